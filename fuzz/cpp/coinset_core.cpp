// The hit operations on hits built from the fuzzer's bytes: every result
// keeps the invariants of its operation, whatever the values (nan, inf,
// -0.0, shared times, names with commas, flags at the int32 limits).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "coinset/coinset.hpp"

using namespace ionarc;

namespace {

// Some names contain the comma that also joins the names of a combination, so different choices
// can give the same key. Index draws use below(8), which must stay equal to the number of entries.
const char *const kNames[] = {"p", "d", "", "a,b", "a", "b", "p,d", "\xff"};

double value(fuzz::Input &in) {
    switch (in.below(8)) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return std::numeric_limits<double>::quiet_NaN();
        case 3: return std::numeric_limits<double>::infinity();
        case 4: return static_cast<double>(in.below(5));
        default: return in.raw<double>();
    }
}

// Few distinct times, so that combinations share hits.
double time(fuzz::Input &in) {
    // Draws 0 to 5 become whole times. The -0.0 compares equal to 0.0, so those two hits share a
    // time, while a NaN time equals nothing, itself included.
    const unsigned k = in.below(8);
    if (k == 6) return -0.0;
    if (k == 7) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(k);
}

Flag flag(fuzz::Input &in) {
    if (!in.flip()) return nullptr;
    static const std::int32_t pool[] = {0, -1, 5, std::numeric_limits<std::int32_t>::max(),
                                        std::numeric_limits<std::int32_t>::min()};
    return std::make_shared<const std::int32_t>(pool[in.below(5)]);
}

Hypotheses hypotheses(fuzz::Input &in) {
    Hypotheses as_;
    // try_emplace keeps the first entry when a name is drawn twice, so the map can end up smaller
    // than the number drawn.
    for (unsigned k = in.below(4); k > 0; --k)
        as_.try_emplace(kNames[in.below(8)], AnalyzedHit{value(in), value(in), value(in), value(in)});
    return as_;
}

Hits hits(fuzz::Input &in, unsigned max) {
    Hits out;
    for (unsigned n = in.below(max + 1); n > 0; --n)
        out.push_back(Hit{time(in), value(in), value(in), hypotheses(in), flag(in)});
    return out;
}

WhiteList white_list(fuzz::Input &in) {
    WhiteList wl;
    for (unsigned k = in.below(4); k > 0; --k) wl.insert(kNames[in.below(8)]);
    // No single name in kNames is "p,p", so this item can match only a joined key, such as two
    // members both taken as "p".
    if (in.flip()) wl.insert("p,p");
    return wl;
}

// Plain == would reject two NaNs. 0.0 and -0.0 count as the same here.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Only the number of hypotheses is compared, not their names or values. The flags are dereferenced
// only after both are known to be present or both null.
bool same_hit(const Hit &a, const Hit &b) {
    return same(a.t, b.t) && same(a.x, b.x) && same(a.y, b.y) && a.as_.size() == b.as_.size() &&
           bool(a.flag) == bool(b.flag) && (!a.flag || *a.flag == *b.flag);
}

// Multiplying before dividing keeps each division exact, since c is itself a binomial after every
// step: for n = 5, r = 2 it goes 1, 4, 4 * 5 / 2 = 10. Needs r <= n, or n - r wraps around;
// check_combine returns earlier in that case.
std::uint64_t binomial(std::uint64_t n, std::uint64_t r) {
    std::uint64_t c = 1;
    for (std::uint64_t i = 1; i <= r; ++i) c = c * (n - r + i) / i;
    return c;
}

// The grouping of the sum matters: floating-point addition is not associative, and the checks
// compare these sums exactly.
double square_sum(const AnalyzedHit &a) { return (a.pz * a.pz + a.px * a.px) + a.py * a.py; }

void check_combine(const Hits &in, std::int32_t r, const WhiteList *wl) {
    Hits taking;
    for (const Hit &h : in) {
        // A hit can join a combination if it has at least one hypothesis, or, with a white list,
        // at least one listed name.
        bool takes = wl == nullptr ? !h.as_.empty() : false;
        if (wl)
            for (const auto &e : h.as_) takes = takes || wl->count(e.first);
        if (takes) taking.push_back(h);
    }
    CombinedHits out;
    try {
        out = wl ? combine(in, r, *wl) : combine(in, r);
    } catch (const std::out_of_range &) {
        // out_of_range is accepted for r == 0 only, and the check after the try block demands it
        // there.
        FUZZ_CHECK(r == 0);
        return;
    }
    FUZZ_CHECK(r != 0);
    if (r < 0 || static_cast<std::size_t>(r) > taking.size()) {
        FUZZ_CHECK(out.empty());
        return;
    }
    // Every choice of r takers gives a group, shared times or not. As r <= taking.size(), there is
    // at least one, which the later out.front() relies on.
    FUZZ_CHECK(out.size() == binomial(taking.size(), static_cast<std::uint64_t>(r)));
    for (const CombinedHit &g : out) {
        FUZZ_CHECK(g.comb.size() == static_cast<std::size_t>(r));
        // The product is only an upper bound, because joined keys can coincide: "a", "b", "p,d"
        // and "a,b", "p", "d" both give "a,b,p,d".
        std::size_t assignments = 1;
        bool have_flag = false;
        std::int32_t top = 0;
        for (const Hit &m : g.comb) {
            assignments *= m.as_.size();
            if (m.flag) {
                // The first flag replaces the initial 0 instead of being compared with it;
                // otherwise a group whose only flag is -1 would expect 0.
                top = have_flag ? std::max(top, *m.flag) : *m.flag;
                have_flag = true;
            }
        }
        FUZZ_CHECK(!g.as_.empty() && g.as_.size() <= assignments);
        FUZZ_CHECK(bool(g.flag) == have_flag && (!have_flag || *g.flag == top));
        // Every key is made of one name per member, joined by commas.
        for (const auto &e : g.as_) FUZZ_CHECK(std::count(e.first.begin(), e.first.end(), ',') >= r - 1);
    }
    // Members appear in input order: the first group is the first r takers.
    for (std::size_t j = 0; j < out.front().comb.size(); ++j) FUZZ_CHECK(same_hit(out.front().comb[j], taking[j]));
}

void check_minsqsum_one(const CombinedHit &in, const CombinedHit &got, const WhiteList *wl) {
    FUZZ_CHECK(got.comb.size() == in.comb.size() && bool(got.flag) == bool(in.flag));
    bool any_listed = false;
    for (const auto &e : in.as_) any_listed = any_listed || !wl || wl->count(e.first);
    FUZZ_CHECK(got.as_.size() == (any_listed ? 1u : 0u));
    if (!any_listed) return;
    const auto &win = *got.as_.begin();
    auto found = in.as_.find(win.first);
    FUZZ_CHECK(found != in.as_.end() && (!wl || wl->count(win.first)));
    const double s = square_sum(win.second);
    FUZZ_CHECK(same(s, square_sum(found->second)));
    // A NaN sum cannot be ordered, so the minimum is checked only for a winner that is a number.
    // Writing !(x < s) lets NaN entries pass.
    if (!std::isnan(s))
        for (const auto &e : in.as_)
            if (!wl || wl->count(e.first)) FUZZ_CHECK(!(square_sum(e.second) < s));
}

void check_filter(const CombinedHits &in) {
    // Follow each combination through its position, kept in the flag.
    CombinedHits tagged = in;
    for (std::size_t i = 0; i < tagged.size(); ++i)
        tagged[i].flag = std::make_shared<const std::int32_t>(static_cast<std::int32_t>(i));
    const CombinedHits out = filter_duphits(tagged);
    std::vector<double> used;
    std::vector<bool> kept(tagged.size(), false);
    std::int32_t last = -1;
    for (const CombinedHit &g : out) {
        // Strictly rising tags mean that the output keeps the input order and repeats no
        // combination. Starting from -1 admits position 0.
        FUZZ_CHECK(g.flag && *g.flag > last);
        last = *g.flag;
        kept[static_cast<std::size_t>(last)] = true;
        for (const Hit &m : g.comb) {
            for (double u : used) FUZZ_CHECK(!(m.t == u));
        }
        // Times are added only after the whole group has been checked, since members of one group
        // may share a time with each other.
        for (const Hit &m : g.comb) used.push_back(m.t);
    }
    // This runs after all kept times are collected. A combination with no members, or with only
    // NaN times, can share nothing and so must have been kept.
    for (std::size_t i = 0; i < tagged.size(); ++i) {
        if (kept[i]) continue;
        bool shares = false;
        for (const Hit &m : tagged[i].comb)
            for (double u : used) shares = shares || m.t == u;
        FUZZ_CHECK(shares);  // maximal: a dropped combination meets a kept one
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const Hits event = hits(in, 7);
    // r runs from -1 to 5, covering the negative, zero and too-large cases of check_combine.
    const std::int32_t r = static_cast<std::int32_t>(in.below(7)) - 1;
    const WhiteList wl = white_list(in);
    const bool listed = in.flip();
    check_combine(event, r, listed ? &wl : nullptr);

    CombinedHits groups;
    try {
        groups = combine(event, std::max(r, 1));
    } catch (const std::exception &) {
        FUZZ_CHECK(false);
    }
    // These groups need not look like results of combine: they may have no members, no hypotheses,
    // or a flag unrelated to their members.
    for (unsigned k = in.below(3); k > 0; --k) groups.push_back(CombinedHit{hits(in, 3), hypotheses(in), flag(in)});
    const WhiteList keys = white_list(in);
    for (const CombinedHit &g : groups) {
        check_minsqsum_one(g, as_minsqsum(g), nullptr);
        check_minsqsum_one(g, as_minsqsum(g, keys), &keys);
    }
    for (const WhiteList *w : {static_cast<const WhiteList *>(nullptr), &keys}) {
        const CombinedHits best = w ? as_minsqsum(groups, *w) : as_minsqsum(groups);
        // j advances only for groups that keep an entry, so the column form must drop the others
        // and preserve the order. The final j == best.size() rules out extra results.
        std::size_t j = 0;
        for (const CombinedHit &g : groups) {
            const CombinedHit one = w ? as_minsqsum(g, *w) : as_minsqsum(g);
            if (one.as_.empty()) continue;
            FUZZ_CHECK(j < best.size() && best[j].as_.begin()->first == one.as_.begin()->first);
            ++j;
        }
        FUZZ_CHECK(j == best.size());
    }
    check_filter(groups);

    std::vector<double> t, x, y;
    std::vector<std::int32_t> f;
    // The four lengths are drawn independently, from 0 to 4, so that zip_to_hits must stop at the
    // shortest column, which may be empty.
    for (unsigned n = in.below(5); n > 0; --n) t.push_back(value(in));
    for (unsigned n = in.below(5); n > 0; --n) x.push_back(value(in));
    for (unsigned n = in.below(5); n > 0; --n) y.push_back(value(in));
    for (unsigned n = in.below(5); n > 0; --n) f.push_back(in.raw<std::int32_t>());
    const std::size_t n3 = std::min({t.size(), x.size(), y.size()});
    const Hits plain = zip_to_hits(t, x, y);
    FUZZ_CHECK(plain.size() == n3);
    const Hits flagged = zip_to_hits(t, x, y, f);
    FUZZ_CHECK(flagged.size() == std::min(n3, f.size()));
    for (std::size_t i = 0; i < flagged.size(); ++i)
        FUZZ_CHECK(same(flagged[i].t, t[i]) && flagged[i].flag && *flagged[i].flag == f[i]);
    for (const Hit &h : plain) FUZZ_CHECK(!h.flag && h.as_.empty() && !std::string(h).empty());
    return 0;
}
