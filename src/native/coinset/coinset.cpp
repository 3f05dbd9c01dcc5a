/*
 * Turns parallel lists of t, x and y into hits, combines hits into groups of r and thins the
 * groups out. combine drops hits whose as_ is empty, and gives a group one joined key and one
 * summed AnalyzedHit per choice of one hypothesis from every member. as_minsqsum cuts as_ down to
 * the entry with the smallest square sum, and filter_duphits selects groups through keep_disjoint
 * after a random shuffle. Collections are passed by value and moved along, so the steps share no
 * state. zip_to_hits leaves as_ empty, so it must be filled before combine.
 */
#include "coinset/coinset.hpp"

#include "common/hit_rules.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

namespace ionarc {

// ---------------------------------------------------------------- records

AnalyzedHit AnalyzedHit::operator+(const AnalyzedHit &other) const {
    AnalyzedHit sum = *this;
    sum += other;
    return sum;
}

namespace {

// "%f" of a double: fixed point, six decimals, every digit of the integer
// part (up to 309 of them for the largest doubles).
void append_number(std::string &out, double value) {
    char buf[400];
    const int len = std::snprintf(buf, sizeof buf, "%f", value);
    // snprintf returns the length it wanted, not the length it wrote, so the count is held to what
    // fits in buf.
    if (len > 0) out.append(buf, static_cast<std::size_t>(std::min<int>(len, sizeof buf - 1)));
}

// "<Name {'a': 1.000000, 'b': ...}>"
std::string record_text(const char *name, std::initializer_list<std::pair<const char *, double>> fields) {
    std::string s = "<";
    s += name;
    // The separator also opens the brace before the first field and becomes a comma afterwards: a
    // Hit of 1, 2, 3 gives <Hit {'t': 1.000000, 'x': 2.000000, 'y': 3.000000}>.
    const char *sep = " {'";
    for (const auto &field : fields) {
        s += sep;
        s += field.first;
        s += "': ";
        append_number(s, field.second);
        sep = ", '";
    }
    s += "}>";
    return s;
}

}  // namespace

AnalyzedHit::operator std::string() const {
    return record_text("AnalyzedHit", {{"pz", pz}, {"px", px}, {"py", py}, {"ke", ke}});
}

Hit::operator std::string() const { return record_text("Hit", {{"t", t}, {"x", x}, {"y", y}}); }

// ----------------------------------------------------------- zip_to_hits

Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y) {
    // The shortest list sets the count: sizes 5, 5 and 3 give 3 hits, and the surplus values are
    // ignored. These hits carry a null flag.
    const std::size_t n = std::min({t.size(), x.size(), y.size()});
    Hits hits;
    hits.reserve(n);
    for (std::size_t i = 0; i < n; ++i) hits.push_back(Hit{t[i], x[i], y[i], {}, nullptr});
    return hits;
}

Hits zip_to_hits(std::vector<double> t, std::vector<double> x, std::vector<double> y,
                 std::vector<std::int32_t> flag) {
    // The flag list takes part in the cut to the shortest length. Each hit gets its own shared
    // constant, which later copies of the hit point to as well.
    const std::size_t n = std::min({t.size(), x.size(), y.size(), flag.size()});
    Hits hits;
    hits.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        hits.push_back(Hit{t[i], x[i], y[i], {}, std::make_shared<const std::int32_t>(flag[i])});
    return hits;
}

// --------------------------------------------------------------- combine

namespace {

// The hypotheses of one hit as a list, in the order its map iterates them.
using Choices = std::vector<const Hypotheses::value_type *>;

// Number of r-subsets of n items, or `cap` if it is larger.
std::uint64_t binomial_capped(std::uint64_t n, std::uint64_t r, std::uint64_t cap) {
    // Needs r <= n, since n - r is unsigned. For n = 5 and r = 3 the smaller r = 2 is used, and c
    // runs 1, 4, then 4 * 5 / 2 = 10.
    r = std::min(r, n - r);
    std::uint64_t c = 1;
    for (std::uint64_t i = 1; i <= r; ++i) {
        // c * (n - r + i) / i stays exact: c * (n-r+i) is divisible by i.
        const std::uint64_t f = n - r + i;
        // Tested by division before multiplying, so that c * f cannot overflow.
        if (c > cap / f) return cap;
        c = c * f / i;
        if (c > cap) return cap;
    }
    return c;
}

// members holds positions in filtered, and each must have at least one choice. The group copies
// its hits and takes the largest flag among them: null, 3 and 7 give 7, while no flag at all
// leaves it null.
CombinedHit build_group(const Hits &filtered, const std::vector<Choices> &choices,
                        const std::vector<std::size_t> &members) {
    CombinedHit group;
    group.comb.reserve(members.size());

    bool have_flag = false;
    std::int32_t flag = 0;
    std::int64_t m = 1;
    std::size_t key_capacity = 0;
    for (std::size_t pos : members) {
        const Hit &hit = filtered[pos];
        group.comb.push_back(hit);
        if (hit.flag) {
            flag = have_flag ? std::max(flag, *hit.flag) : *hit.flag;
            have_flag = true;
        }
        m *= static_cast<std::int64_t>(choices[pos].size());
        // Checked after every factor, so m is still below 2**31 when the next one is multiplied
        // in, and the throw comes before anything is reserved for the assignments.
        if (m > std::numeric_limits<std::int32_t>::max())
            throw std::overflow_error(
                "combine: a group has 2**31 or more hypothesis assignments");
        std::size_t longest = 0;
        for (const auto *entry : choices[pos]) longest = std::max(longest, entry->first.size());
        key_capacity += longest + 1;
    }
    if (have_flag) group.flag = std::make_shared<const std::int32_t>(flag);

    // Walk the assignments as a mixed-radix odometer, member 0 fastest.
    const std::size_t r = members.size();
    std::vector<std::size_t> digit(r, 0);
    std::string key;
    key.reserve(key_capacity);
    group.as_.reserve(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) {
        key.clear();
        AnalyzedHit summed{0.0, 0.0, 0.0, 0.0};
        for (std::size_t j = 0; j < r; ++j) {
            const auto *entry = choices[members[j]][digit[j]];
            if (j) key += rules::key_separator;
            key += entry->first;
            summed += entry->second;
        }
        // If two assignments join to the same key, the first one stays and the later sum is
        // dropped.
        group.as_.try_emplace(key, summed);
        // Advance the odometer: a digit that reaches its limit returns to 0 and carries on to the
        // next. Two members with 2 and 3 choices go (0,0), (1,0), (0,1), (1,1), (0,2), (1,2).
        for (std::size_t j = 0; j < r; ++j) {
            if (++digit[j] < choices[members[j]].size()) break;
            digit[j] = 0;
        }
    }
    return group;
}

template <class TakesPart>
CombinedHits combine_impl(Hits hits, std::int32_t r, TakesPart takes_part) {
    Hits filtered;
    filtered.reserve(hits.size());
    for (Hit &hit : hits)
        if (takes_part(hit)) filtered.push_back(std::move(hit));

    const std::uint64_t n = filtered.size();
    // A negative r wraps to a huge count: no group, no error.
    const auto group_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(r));
    if (group_size > n) return {};
    // The one group of zero members would have an empty combined key, which
    // cannot lose its trailing separator.
    if (r == 0) throw std::out_of_range("basic_string::erase");

    // The lists point at entries inside the as_ maps of filtered, so filtered must not change
    // until the last group is built.
    std::vector<Choices> choices(filtered.size());
    for (std::size_t i = 0; i < filtered.size(); ++i) {
        choices[i].reserve(filtered[i].as_.size());
        for (const auto &entry : filtered[i].as_) choices[i].push_back(&entry);
    }

    CombinedHits result;
    // Only a reservation: the cap of 1048576 keeps a huge count from claiming its memory at once,
    // and the vector still grows past it.
    result.reserve(binomial_capped(n, group_size, std::uint64_t{1} << 20));

    // Positions of the current group, ascending; visited in lexicographic order.
    std::vector<std::size_t> members(group_size);
    for (std::size_t j = 0; j < members.size(); ++j) members[j] = j;
    const std::size_t k = members.size();
    while (true) {
        result.push_back(build_group(filtered, choices, members));
        // Step to the next subset: skip the trailing positions already at their maximum, raise the
        // one before them and restart the rest right after it. With n = 5 and k = 3, {0,3,4} is
        // followed by {1,2,3}.
        std::size_t j = k;
        while (j > 0 && members[j - 1] == n - k + (j - 1)) --j;
        if (j == 0) break;
        ++members[j - 1];
        for (std::size_t q = j; q < k; ++q) members[q] = members[q - 1] + 1;
    }
    return result;
}

}  // namespace

CombinedHits combine(Hits hits, std::int32_t r) {
    return combine_impl(std::move(hits), r, [](const Hit &hit) { return !hit.as_.empty(); });
}

// One listed key is enough to admit a hit, and its unlisted hypotheses then enter the groups too.
CombinedHits combine(Hits hits, std::int32_t r, const WhiteList &white_list) {
    return combine_impl(std::move(hits), r, [&white_list](const Hit &hit) {
        for (const auto &entry : hit.as_)
            if (white_list.count(entry.first)) return true;
        return false;
    });
}

// ----------------------------------------------------------- as_minsqsum

namespace {

// ke takes no part in the comparison.
double square_sum(const AnalyzedHit &a) { return rules::square_sum(a.pz, a.px, a.py); }

// Keep only the winning entry of `hit.as_`; `listed` decides which keys may win.
template <class Listed>
CombinedHit minsqsum_impl(CombinedHit hit, Listed listed) {
    auto best = hit.as_.end();
    double best_sum = 0.0;
    for (auto it = hit.as_.begin(); it != hit.as_.end(); ++it) {
        if (!listed(it->first)) continue;
        const double s = square_sum(it->second);
        // Strictly less: ties keep the first met, and NaN never replaces.
        if (best == hit.as_.end() || s < best_sum) {
            best = it;
            best_sum = s;
        }
    }
    if (best == hit.as_.end()) {
        hit.as_.clear();
    } else {
        // Take the winner out before clearing, which would destroy it; the node goes back in
        // without copying its key or value.
        auto node = hit.as_.extract(best);
        hit.as_.clear();
        hit.as_.insert(std::move(node));
    }
    return hit;
}

template <class Listed>
CombinedHits minsqsum_all(CombinedHits hits, Listed listed) {
    CombinedHits ret;
    ret.reserve(hits.size());
    for (CombinedHit &hit : hits) {
        CombinedHit reduced = minsqsum_impl(std::move(hit), listed);
        // A group left without a listed hypothesis disappears from the list, whereas the overloads
        // for a single hit return it with an empty as_.
        if (!reduced.as_.empty()) ret.push_back(std::move(reduced));
    }
    return ret;
}

struct Anything {
    bool operator()(const std::string &) const { return true; }
};

struct InList {
    // A reference, so the list must outlive this object; it is used only within the as_minsqsum
    // call.
    const WhiteList &list;
    bool operator()(const std::string &key) const { return list.count(key) != 0; }
};

}  // namespace

CombinedHit as_minsqsum(CombinedHit hit) { return minsqsum_impl(std::move(hit), Anything{}); }

CombinedHit as_minsqsum(CombinedHit hit, const WhiteList &white_list) {
    return minsqsum_impl(std::move(hit), InList{white_list});
}

CombinedHits as_minsqsum(CombinedHits hits) { return minsqsum_all(std::move(hits), Anything{}); }

CombinedHits as_minsqsum(CombinedHits hits, const WhiteList &white_list) {
    return minsqsum_all(std::move(hits), InList{white_list});
}

// -------------------------------------------------------- filter_duphits

CombinedHits filter_duphits(CombinedHits hits) {
    const std::size_t n = hits.size();
    std::vector<std::int32_t> index(n);
    for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<std::int32_t>(i);

    std::random_device device;
    std::mt19937 generator(device());
    // Shuffles positions rather than the groups themselves. The seed is drawn anew on each call,
    // so equal input may give a different selection.
    rules::shuffle(index, [&generator](std::size_t p) {
        return std::uniform_int_distribution<std::uint64_t>(0, p)(generator);
    });

    rules::TimePool pool;
    std::vector<char> kept;
    // The callback hands over only the t of the members, so x and y have no influence on which
    // groups are kept.
    rules::keep_disjoint(index, kept, pool, [&hits](std::int32_t i, auto &&f) {
        for (const Hit &h : hits[static_cast<std::size_t>(i)].comb) f(h.t);
    });

    // kept is read by original position, so the survivors come out in input order despite the
    // shuffle.
    CombinedHits ret;
    for (std::size_t i = 0; i < n; ++i)
        if (kept[i]) ret.push_back(std::move(hits[i]));
    return ret;
}

}  // namespace ionarc
