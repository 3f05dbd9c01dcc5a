// The per-event kernels (combine, the minimal square sum, the duplicate
// filter and the fused chain) and their entry points. Validation and views
// are in columnar_views, result builders in columnar_results, the split over
// threads in columnar_schedule, the result memory in columnar_pool.
#include "columnar/columnar_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "columnar/columnar_results.hpp"
#include "columnar/columnar_schedule.hpp"
#include "columnar/columnar_views.hpp"
#include "common/hit_rules.hpp"

namespace ionarc::columnar {

namespace {

using namespace detail;

// ================================================================ random

std::uint64_t mix64(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The generator of one event: a function of the call's seed and the event's
// key only (its number in the call, or the key the caller gives it), so
// results do not depend on threads, chunks or batches.
class EventRandom {
public:
    EventRandom(std::uint64_t seed, std::int64_t event)
        : state_(mix64(seed ^ mix64(static_cast<std::uint64_t>(event)))) {}
    std::uint64_t next() {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix64(state_);
    }
    // Uniform in 0 .. p, without bias.
    std::uint64_t upto(std::uint64_t p) {
        const std::uint64_t range = p + 1;
        if (range == 0) return next();
        unsigned __int128 m = static_cast<unsigned __int128>(next()) * range;
        std::uint64_t low = static_cast<std::uint64_t>(m);
        if (low < range) {
            const std::uint64_t threshold = (0 - range) % range;
            while (low < threshold) {
                m = static_cast<unsigned __int128>(next()) * range;
                low = static_cast<std::uint64_t>(m);
            }
        }
        return static_cast<std::uint64_t>(m >> 64);
    }

private:
    std::uint64_t state_;
};

// ================================================================ events

// The hits of one event that take part, and their names (first of equal keys).
struct Prepared {
    std::vector<std::int64_t> hit;         // rows of the hit view
    std::vector<std::size_t> first{0};     // per hit: its names are names[first[j] .. first[j+1])
    std::vector<std::int64_t> names;       // map entries
    std::vector<std::size_t> name_bytes;   // per hit: total length of its names
    std::vector<double> t;                 // per hit: its time
    std::vector<double> pz, px, py;        // per name: its values, side by side
    std::vector<std::uint32_t> ids;        // per name: its number in a KeyMemo (when one is used)
    bool comma = false;                    // some name holds the separator: keys may coincide

    std::size_t count(std::size_t j) const { return first[j + 1] - first[j]; }
    std::int64_t name(std::size_t j, std::size_t k) const { return names[first[j] + k]; }
};

// Whether a key white list holds the combined key of an assignment, found by
// the numbers of its members' names: a key is joined and looked up only when
// its tuple of names is not among those met lately, not once per assignment.
// The names are views of the input's key bytes, which outlive the call.
class KeyMemo {
public:
    static constexpr std::uint32_t none = 0xffff;  // a name past the numbered ones
    static constexpr std::size_t most_members = 4;  // four 16-bit numbers to a tuple

    // Before each event: tables grown large are started afresh (so that
    // their size stays bounded whatever the input), never within an event.
    void start_event() {
        if (ids_.size() > 4096) {
            ids_.clear();
            for (Short &c : short_) c = Short{};
            for (Tuple &c : tuples_) c = Tuple{};
        }
    }
    // The number of a name: names of up to 8 bytes go through a small table
    // of the last ones met first (a name is mostly one of a few species).
    std::uint32_t id(std::string_view name) {
        if (name.size() > 8) return numbered(name);
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < name.size(); ++i)
            word |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
        Short &c = short_[((word ^ name.size()) * 0x9e3779b97f4a7c15ULL) >> 60];
        if (c.size == name.size() && c.word == word) return c.id;
        const std::uint32_t n = numbered(name);
        if (n != none) c = Short{word, static_cast<std::uint32_t>(name.size()), n};
        return n;
    }
    // Whether the tuple packed from the names' numbers is listed, if met
    // lately (a table of the last tuples met: one that is not there is
    // looked up again, and then remembered).
    const bool *listed(std::uint64_t tuple) const {
        const Tuple &c = tuples_[slot(tuple)];
        return c.tuple == tuple ? &c.listed : nullptr;
    }
    void remember(std::uint64_t tuple, bool listed) { tuples_[slot(tuple)] = Tuple{tuple, listed}; }

private:
    std::uint32_t numbered(std::string_view name) {
        const auto it = ids_.find(name);
        if (it != ids_.end()) return it->second;
        if (ids_.size() >= none) return none;
        const auto n = static_cast<std::uint32_t>(ids_.size());
        ids_.emplace(name, n);
        return n;
    }
    struct Short {
        std::uint64_t word = 0;  // the name's bytes, the first lowest
        std::uint32_t size = 0xff;  // no name: an empty slot
        std::uint32_t id = none;
    };
    struct Tuple {
        std::uint64_t tuple = ~std::uint64_t{0};  // no tuple (numbers are below 0xffff)
        bool listed = false;
    };
    static std::size_t slot(std::uint64_t tuple) { return (tuple * 0x9e3779b97f4a7c15ULL) >> 56; }
    Short short_[16];
    Tuple tuples_[256];
    std::unordered_map<std::string_view, std::uint32_t> ids_;
};

void prepare(const HitView &hits, std::int64_t h0, std::int64_t h1, const WhiteList *white_list, Prepared &p,
             KeyMemo *memo = nullptr) {
    p.hit.clear();
    p.first.assign(1, 0);
    p.names.clear();
    p.name_bytes.clear();
    p.t.clear();
    p.comma = false;
    for (std::int64_t h = h0; h < h1; ++h) {
        const std::size_t before = p.names.size();
        unique_entries(hits.as_, h, p.names);
        bool takes_part = p.names.size() > before;
        if (takes_part && white_list) {
            takes_part = false;
            for (std::size_t q = before; q < p.names.size() && !takes_part; ++q)
                takes_part = white_list->contains(hits.as_.key(p.names[q]));
        }
        if (!takes_part) {
            p.names.resize(before);
            continue;
        }
        std::size_t bytes = 0;
        for (std::size_t q = before; q < p.names.size(); ++q) {
            const std::string_view k = hits.as_.key(p.names[q]);
            bytes += k.size();
            if (has_separator(k, rules::key_separator)) p.comma = true;
        }
        p.hit.push_back(h);
        p.t.push_back(hits.t[h]);
        p.first.push_back(p.names.size());
        p.name_bytes.push_back(bytes);
    }
    const std::size_t n = p.names.size();
    p.pz.resize(n);
    p.px.resize(n);
    p.py.resize(n);
    for (std::size_t q = 0; q < n; ++q) {
        p.pz[q] = hits.as_.pz[p.names[q]];
        p.px[q] = hits.as_.px[p.names[q]];
        p.py[q] = hits.as_.py[p.names[q]];
    }
    if (memo) {
        memo->start_event();
        p.ids.resize(n);
        for (std::size_t q = 0; q < n; ++q) p.ids[q] = memo->id(hits.as_.key(p.names[q]));
    }
}

// Groups of r positions out of n, in lexicographic order; f(members) per group.
template <class F>
void each_group(std::size_t n, std::size_t r, std::vector<std::size_t> &members, F &&f) {
    if (r > n) return;
    members.resize(r);
    for (std::size_t j = 0; j < r; ++j) members[j] = j;
    while (true) {
        f(members);
        std::size_t j = r;
        while (j > 0 && members[j - 1] == n - r + (j - 1)) --j;
        if (j == 0) return;
        ++members[j - 1];
        for (std::size_t q = j; q < r; ++q) members[q] = members[q - 1] + 1;
    }
}

// n zeros (assign() is a call of its own, once per group).
inline void zero(std::vector<std::size_t> &d, std::size_t n) {
    d.resize(n);
    std::fill(d.begin(), d.end(), std::size_t{0});
}

// Per-group state of the assignment walk.
struct Group {
    const HitView &hits;
    const Prepared &p;
    const std::vector<std::size_t> &members;

    // Number of assignments; 2**31 or more is outside the supported range.
    std::int64_t assignments() const {
        std::int64_t m = 1;
        for (std::size_t j : members) {
            m *= static_cast<std::int64_t>(p.count(j));
            if (m > std::numeric_limits<std::int32_t>::max())
                throw std::overflow_error("combine: a group has 2**31 or more hypothesis assignments");
        }
        return m;
    }
    // Digits of assignment a: member 0 fastest.
    void digits(std::int64_t a, std::vector<std::size_t> &d) const {
        d.resize(members.size());
        for (std::size_t j = 0; j < members.size(); ++j) {
            const auto s = static_cast<std::int64_t>(p.count(members[j]));
            if (s == 1) {  // the usual hit of one name: no division
                d[j] = 0;
                continue;
            }
            d[j] = static_cast<std::size_t>(a % s);
            a /= s;
        }
    }
    bool advance(std::vector<std::size_t> &d) const {
        for (std::size_t j = 0; j < members.size(); ++j) {
            if (++d[j] < p.count(members[j])) return true;
            d[j] = 0;
        }
        return false;
    }
    std::int64_t entry(const std::vector<std::size_t> &d, std::size_t j) const { return p.name(members[j], d[j]); }
    void key(const std::vector<std::size_t> &d, std::string &out) const {
        out.clear();
        for (std::size_t j = 0; j < members.size(); ++j) {
            if (j) out += rules::key_separator;
            out += hits.as_.key(entry(d, j));
        }
    }
    // The combined key of assignment d as a new entry of `out`.
    template <class Map>
    void key_entry(const std::vector<std::size_t> &d, Map &out, const rules::Sum &s) const {
        for (std::size_t j = 0; j < members.size(); ++j) {
            if (j) out.key_byte(rules::key_separator);
            out.key_part(hits.as_.key(entry(d, j)));
        }
        out.end_entry(s.pz, s.px, s.py, s.ke);
    }
    rules::Sum sum(const std::vector<std::size_t> &d) const {
        rules::Sum s;
        const MapView &m = hits.as_;
        for (std::size_t j = 0; j < members.size(); ++j) {
            const std::int64_t e = entry(d, j);
            s.add(m.pz[e], m.px[e], m.py[e], m.ke[e]);
        }
        return s;
    }
    bool flag(std::int32_t &value) const {
        bool have = false;
        for (std::size_t j : members) {
            const std::int64_t h = p.hit[j];
            if (hits.has_flag && hits.flag_valid[h]) {
                value = have ? std::max(value, hits.flag[h]) : hits.flag[h];
                have = true;
            }
        }
        return have;
    }
    template <class Out>
    void copy_members(Out &out) const {
        for (std::size_t j : members) out.copy(hits, p.hit[j], p.names.data() + p.first[j], p.count(j));
    }
};

// Scratch of one thread.
struct Scratch {
    Prepared p;
    std::vector<std::size_t> members, digits, digits2;
    std::string key, key2;
    std::unordered_set<std::string> seen;
    std::vector<std::int64_t> names, found, entries;
    std::vector<std::int32_t> order;
    std::vector<char> kept;
    KeyMemo memo;
    rules::TimePool pool;
    // Sums over all members but the last, for every choice of their names
    // (member 0 fastest); kept while the group's first members stay the same.
    std::vector<double> tpz, tpx, tpy, npz, npx, npy, sq;
    std::vector<std::size_t> prefix;
    bool prefix_valid = false;
    // Hit times as classes, for the fused filter.
    std::vector<std::size_t> classes;
    std::unordered_map<double, std::size_t> class_of;
    rules::ClassPool class_pool;
};

// Numbers the times so that two hits share a number exactly when their
// times are equal (-0.0 and 0.0 equal). A NaN time is equal to nothing, not
// even itself (one NaN hit may be in several kept groups): it gets no number.
constexpr std::size_t no_class = static_cast<std::size_t>(-1);

void time_classes(const std::vector<double> &t, std::vector<std::size_t> &classes,
                  std::unordered_map<double, std::size_t> &class_of) {
    const std::size_t n = t.size();
    classes.resize(n);
    if (n <= 64) {
        for (std::size_t j = 0; j < n; ++j) {
            classes[j] = std::isnan(t[j]) ? no_class : j;
            for (std::size_t i = 0; i < j; ++i)
                if (t[i] == t[j]) {
                    classes[j] = classes[i];
                    break;
                }
        }
        return;
    }
    class_of.clear();
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isnan(t[j])) {
            classes[j] = no_class;
            continue;
        }
        classes[j] = class_of.emplace(t[j] == 0.0 ? 0.0 : t[j], j).first->second;
    }
}

// Whether assignment a repeats the combined key of an earlier one.
bool repeated_key(const Group &g, std::int64_t a, Scratch &s) {
    g.digits(a, s.digits2);
    g.key(s.digits2, s.key);
    for (std::int64_t b = 0; b < a; ++b) {
        g.digits(b, s.digits2);
        g.key(s.digits2, s.key2);
        if (s.key2 == s.key) return true;
    }
    return false;
}

// Sizes of the combine result of one prepared event.
void count_combine(const HitView &hits, const Prepared &p, std::size_t r, Sizes &sz, Scratch &s) {
    each_group(p.hit.size(), r, s.members, [&](const std::vector<std::size_t> &mem) {
        const Group g{hits, p, mem};
        const auto m = static_cast<std::size_t>(g.assignments());
        sz.groups += 1;
        sz.hits += r;
        std::size_t key_bytes = (r - 1) * m;
        for (std::size_t j : mem) {
            sz.hit_entries += p.count(j);
            sz.hit_bytes += p.name_bytes[j];
            key_bytes += p.name_bytes[j] * (m / p.count(j));
        }
        if (!p.comma) {
            sz.entries += m;
            sz.bytes += key_bytes;
            return;
        }
        s.digits.assign(mem.size(), 0);
        s.seen.clear();
        for (std::size_t a = 0; a < m; ++a, g.advance(s.digits)) {
            g.key(s.digits, s.key);
            if (!s.seen.insert(s.key).second) continue;
            sz.entries += 1;
            sz.bytes += s.key.size();
        }
        sz.check();  // no counting on past the bound
    });
}

// Groups of r out of m, or limit + 1 when there are more than `limit`.
std::uint64_t binomial_at_most(std::uint64_t m, std::uint64_t r, std::uint64_t limit) {
    if (r > m) return 0;
    r = std::min(r, m - r);
    unsigned __int128 c = 1;
    for (std::uint64_t i = 1; i <= r; ++i) {
        c = c * (m - r + i) / i;  // C(m - r + i, i), exactly; it grows with i
        if (c > limit) return limit + 1;
    }
    return static_cast<std::uint64_t>(c);
}

// Hits of one event that take part in combine (a name, with a white list a
// listed one), as prepare() finds them.
std::uint64_t taking_part(const HitView &hits, std::int64_t h0, std::int64_t h1, const WhiteList *white_list) {
    std::uint64_t m = 0;
    const MapView &a = hits.as_;
    for (std::int64_t h = h0; h < h1; ++h) {
        if (a.empty(h)) continue;
        bool listed = !white_list;
        for (std::int64_t e = a.offsets[h]; e < a.offsets[h + 1] && !listed; ++e) listed = white_list->contains(a.key(e));
        m += listed;
    }
    return m;
}

template <class Out>
void combine_event(const HitView &hits, std::int64_t h0, std::int64_t h1, std::int32_t r,
                   const WhiteList *white_list, Out &out, Scratch &s) {
    prepare(hits, h0, h1, white_list, s.p);
    each_group(s.p.hit.size(), static_cast<std::size_t>(r), s.members, [&](const std::vector<std::size_t> &mem) {
        const Group g{hits, s.p, mem};
        const std::int64_t m = g.assignments();
        g.copy_members(out.hits);
        s.digits.assign(mem.size(), 0);
        s.seen.clear();
        for (std::int64_t a = 0; a < m; ++a, g.advance(s.digits)) {
            g.key(s.digits, s.key);
            if (s.p.comma && !s.seen.insert(s.key).second) continue;  // the first of equal keys stays
            const rules::Sum sum = g.sum(s.digits);
            out.as_.entry(s.key, sum.pz, sum.px, sum.py, sum.ke);
        }
        std::int32_t flag = 0;
        const bool has_flag = g.flag(flag);
        out.close_group(has_flag, flag);
    });
    out.close_event();
}

// Whether the key white list holds the combined key of assignment d (the
// names numbered by prepare() with s.memo).
bool listed(const Group &g, const std::vector<std::size_t> &d, const WhiteList &key_white_list, Scratch &s) {
    const std::size_t r = g.members.size();
    if (r <= KeyMemo::most_members) {
        std::uint64_t tuple = 0;
        bool numbered = true;
        for (std::size_t j = 0; j < r; ++j) {
            const std::uint32_t id = g.p.ids[g.p.first[g.members[j]] + d[j]];
            numbered = numbered && id != KeyMemo::none;
            tuple |= static_cast<std::uint64_t>(id) << (16 * j);
        }
        if (numbered) {
            if (const bool *known = s.memo.listed(tuple)) return *known;
            g.key(d, s.key);
            const bool listed = key_white_list.contains(s.key);
            s.memo.remember(tuple, listed);
            return listed;
        }
    }
    g.key(d, s.key);
    return key_white_list.contains(s.key);
}

// Assignment of the least square sum among the listed keys (first met wins
// ties; a NaN never replaces), or -1; keys already met earlier do not count.
std::int64_t winner(const Group &g, const WhiteList *key_white_list, Scratch &s) {
    const std::int64_t m = g.assignments();
    std::int64_t best = -1;
    double best_sum = 0.0;
    zero(s.digits, g.members.size());
    for (std::int64_t a = 0; a < m; ++a, g.advance(s.digits)) {
        if (key_white_list && !listed(g, s.digits, *key_white_list, s)) continue;
        rules::Sum sum;
        for (std::size_t j = 0; j < g.members.size(); ++j) {
            const std::int64_t e = g.entry(s.digits, j);
            sum.add(g.hits.as_.pz[e], g.hits.as_.px[e], g.hits.as_.py[e], 0.0);
        }
        const double sq = rules::square_sum(sum.pz, sum.px, sum.py);
        if (best >= 0 && !(sq < best_sum)) continue;
        if (g.p.comma && repeated_key(g, a, s)) continue;  // a key met before was the one kept
        best = a;
        best_sum = sq;
    }
    return best;
}

// The position a scan from the front settles on when it takes the first sum
// as the best and replaces the best only by a strictly smaller sum: so ties
// keep the first, a NaN never replaces, and a NaN in front stays. That is the
// first place of the least sum that is not NaN (0 if sq[0] is NaN or if every
// sum is +inf), found here by four interleaved scans.
std::int64_t first_least(const double *sq, std::int64_t m) {
    if (m < 16) {  // a plain scan
        std::int64_t best = 0;
        double best_value = sq[0];
        for (std::int64_t a = 1; a < m; ++a) {
            const bool less = sq[a] < best_value;
            best = less ? a : best;
            best_value = less ? sq[a] : best_value;
        }
        return best;
    }
    if (std::isnan(sq[0])) return 0;
    constexpr double inf = std::numeric_limits<double>::infinity();
    double value[4] = {inf, inf, inf, inf};
    std::int64_t at[4] = {m, m, m, m};
    std::int64_t a = 0;
    for (; a + 4 <= m; a += 4)
        for (int l = 0; l < 4; ++l)
            if (sq[a + l] < value[l]) {  // rarely taken after the first few
                at[l] = a + l;
                value[l] = sq[a + l];
            }
    for (; a < m; ++a) {
        const int l = static_cast<int>(a & 3);
        const bool less = sq[a] < value[l];
        at[l] = less ? a : at[l];
        value[l] = less ? sq[a] : value[l];
    }
    std::int64_t best = m;
    double best_value = inf;
    for (int l = 0; l < 4; ++l)
        if (at[l] < m && (value[l] < best_value || (value[l] == best_value && at[l] < best))) {
            best = at[l];
            best_value = value[l];
        }
    return best == m ? 0 : best;
}

// The same without a key white list: the sums of all members but the last
// are tabled once for every group that starts with the same members.
std::int64_t winner_fast(const Group &g, Scratch &s) {
    const std::int64_t m = g.assignments();
    if (m > (std::int64_t{1} << 16)) return winner(g, nullptr, s);  // tables would outgrow a small working set
    const Prepared &p = g.p;
    const std::vector<std::size_t> &mem = g.members;
    const std::size_t r = mem.size();
    if (!s.prefix_valid || !std::equal(mem.begin(), mem.end() - 1, s.prefix.begin(), s.prefix.end())) {
        s.prefix.assign(mem.begin(), mem.end() - 1);
        s.prefix_valid = true;
        s.tpz.assign(1, 0.0);
        s.tpx.assign(1, 0.0);
        s.tpy.assign(1, 0.0);
        for (std::size_t j = 0; j + 1 < r; ++j) {
            const std::size_t size = s.tpz.size(), count = p.count(mem[j]), base = p.first[mem[j]];
            s.npz.resize(size * count);
            s.npx.resize(size * count);
            s.npy.resize(size * count);
            for (std::size_t b = 0; b < count; ++b)
                for (std::size_t t = 0; t < size; ++t) {
                    s.npz[t + size * b] = s.tpz[t] + p.pz[base + b];
                    s.npx[t + size * b] = s.tpx[t] + p.px[base + b];
                    s.npy[t + size * b] = s.tpy[t] + p.py[base + b];
                }
            s.tpz.swap(s.npz);
            s.tpx.swap(s.npx);
            s.tpy.swap(s.npy);
        }
    }
    const std::size_t size = s.tpz.size(), count = p.count(mem[r - 1]), base = p.first[mem[r - 1]];
    const double *tpz = s.tpz.data(), *tpx = s.tpx.data(), *tpy = s.tpy.data();
    if (!p.comma) {  // every key distinct: all square sums, then a scan without branches
        s.sq.resize(static_cast<std::size_t>(m));
        double *sq = s.sq.data();
        for (std::size_t c = 0; c < count; ++c) {
            const double lpz = p.pz[base + c], lpx = p.px[base + c], lpy = p.py[base + c];
            double *out = sq + size * c;
            for (std::size_t t = 0; t < size; ++t)
                out[t] = rules::square_sum(tpz[t] + lpz, tpx[t] + lpx, tpy[t] + lpy);
        }
        return first_least(sq, m);
    }
    std::int64_t best = -1;
    double best_sum = 0.0;
    for (std::size_t c = 0; c < count; ++c) {
        const double lpz = p.pz[base + c], lpx = p.px[base + c], lpy = p.py[base + c];
        for (std::size_t t = 0; t < size; ++t) {
            const double sq = rules::square_sum(tpz[t] + lpz, tpx[t] + lpx, tpy[t] + lpy);
            if (best >= 0 && !(sq < best_sum)) continue;
            const auto a = static_cast<std::int64_t>(t + size * c);
            if (p.comma && repeated_key(g, a, s)) continue;
            best = a;
            best_sum = sq;
        }
    }
    return best;
}

// The cut on a winning assignment's square sum: `sq <= max` keeps, so a NaN
// never passes; without a cut every group passes.
bool passes(const std::optional<double> &max_sqsum, double sq) { return !max_sqsum || sq <= *max_sqsum; }

void best_event(const HitView &hits, std::int64_t h0, std::int64_t h1, std::int32_t r, const WhiteList *white_list,
                const WhiteList *key_white_list, std::uint64_t seed, std::int64_t event,
                const std::optional<double> &max_sqsum, Builder &out, Scratch &s) {
    prepare(hits, h0, h1, white_list, s.p, key_white_list ? &s.memo : nullptr);
    s.prefix_valid = false;
    // The groups of one event are numbered by 32-bit integers and every
    // surviving one is kept until the choice: more than that many fail at
    // once, before they are enumerated (C(40, 20) in an event of 40 hits).
    const std::uint64_t groups = binomial_at_most(s.p.hit.size(), static_cast<std::uint64_t>(r), max_offset);
    if (groups > static_cast<std::uint64_t>(max_offset))
        throw std::overflow_error("best_combinations: an event of " + std::to_string(s.p.hit.size()) +
                                  " hits has 2**31 or more groups of " + std::to_string(r) +
                                  ": split the event or lower r");
    // Surviving groups: r members then the winning assignment.
    std::vector<std::int64_t> &found = s.found;
    found.clear();
    const auto r_ = static_cast<std::size_t>(r);
    each_group(s.p.hit.size(), r_, s.members, [&](const std::vector<std::size_t> &mem) {
        const Group g{hits, s.p, mem};
        const std::int64_t a = key_white_list ? winner(g, key_white_list, s) : winner_fast(g, s);
        if (a < 0) return;
        if (max_sqsum) {  // the sums the result would hold, as as_minsqsum sees them after combine
            g.digits(a, s.digits);
            const rules::Sum sum = g.sum(s.digits);
            if (!passes(max_sqsum, rules::square_sum(sum.pz, sum.px, sum.py))) return;
        }
        for (std::size_t j : mem) found.push_back(static_cast<std::int64_t>(j));
        found.push_back(a);
    });
    const std::size_t n = found.size() / (r_ + 1);
    if (n <= 1) {  // no choice: a lone group shares no hit with another (and draws nothing)
        s.kept.assign(n, 1);
    } else {
        s.order.resize(n);
        for (std::size_t i = 0; i < n; ++i) s.order[i] = static_cast<std::int32_t>(i);
        EventRandom random(seed, event);
        rules::shuffle(s.order, [&random](std::size_t p) { return random.upto(p); });
        time_classes(s.p.t, s.classes, s.class_of);
        s.class_pool.resize(s.p.t.size());
        rules::keep_disjoint(s.order, s.kept, s.class_pool, [&](std::int32_t i, auto &&f) {
            const std::int64_t *g = found.data() + static_cast<std::size_t>(i) * (r_ + 1);
            for (std::size_t j = 0; j < r_; ++j) {
                const std::size_t c = s.classes[static_cast<std::size_t>(g[j])];
                if (c != no_class) f(c);
            }
        });
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!s.kept[i]) continue;
        const std::int64_t *gp = found.data() + i * (r_ + 1);
        s.members.assign(gp, gp + r_);
        const Group g{hits, s.p, s.members};
        g.copy_members(out.hits);
        g.digits(gp[r_], s.digits);
        g.key_entry(s.digits, out.as_, g.sum(s.digits));
        std::int32_t flag = 0;
        const bool has_flag = g.flag(flag);
        out.close_group(has_flag, flag);
    }
    out.close_event();
}

// A combination of the input copied with the given entries of its map.
void copy_group(const CombinedView &v, std::int64_t g, const std::int64_t *entries, std::size_t count,
                Builder &out, Scratch &s) {
    for (std::int64_t h = v.comb[g]; h < v.comb[g + 1]; ++h) {
        s.names.clear();
        unique_entries(v.hits.as_, h, s.names);
        out.hits.copy(v.hits, h, s.names.data(), s.names.size());
    }
    for (std::size_t q = 0; q < count; ++q) out.as_.copy(v.as_, entries[q]);
    const bool has_flag = v.has_flag && v.flag_valid[g];
    out.close_group(has_flag, has_flag ? v.flag[g] : 0);
}

void minsqsum_event(const CombinedView &v, std::int64_t i, const WhiteList *key_white_list,
                    const std::optional<double> &max_sqsum, Builder &out, Scratch &s) {
    const MapView &m = v.as_;
    for (std::int64_t g = v.offsets[i]; g < v.offsets[i + 1]; ++g) {
        if (m.empty(g)) continue;
        std::int64_t best = -1;
        double best_sum = 0.0;
        for (std::int64_t e = m.offsets[g]; e < m.offsets[g + 1]; ++e) {
            if (key_white_list && !key_white_list->contains(m.key(e))) continue;
            const double sq = rules::square_sum(m.pz[e], m.px[e], m.py[e]);
            if (best >= 0 && !(sq < best_sum)) continue;
            bool repeat = false;  // the first of equal keys counts
            for (std::int64_t b = m.offsets[g]; b < e && !repeat; ++b) repeat = m.key(b) == m.key(e);
            if (repeat) continue;
            best = e;
            best_sum = sq;
        }
        if (best >= 0 && passes(max_sqsum, best_sum)) copy_group(v, g, &best, 1, out, s);
    }
    out.close_event();
}

void filter_event(const CombinedView &v, std::int64_t i, std::uint64_t seed, std::int64_t event, Builder &out,
                  Scratch &s) {
    const std::int64_t g0 = v.offsets[i];
    const auto n = static_cast<std::size_t>(v.offsets[i + 1] - g0);
    s.order.resize(n);
    for (std::size_t k = 0; k < n; ++k) s.order[k] = static_cast<std::int32_t>(k);
    EventRandom random(seed, event);
    rules::shuffle(s.order, [&random](std::size_t p) { return random.upto(p); });
    rules::keep_disjoint(s.order, s.kept, s.pool, [&](std::int32_t k, auto &&f) {
        const std::int64_t g = g0 + k;
        for (std::int64_t h = v.comb[g]; h < v.comb[g + 1]; ++h) f(v.hits.t[h]);
    });
    std::vector<std::int64_t> &entries = s.entries;
    for (std::size_t k = 0; k < n; ++k) {
        if (!s.kept[k]) continue;
        const std::int64_t g = g0 + static_cast<std::int64_t>(k);
        entries.clear();
        unique_entries(v.as_, g, entries);
        copy_group(v, g, entries.data(), entries.size(), out, s);
    }
    out.close_event();
}

void check_keys(const EventKeys *keys, std::int64_t events) {
    if (keys && static_cast<std::int64_t>(keys->size()) != events)
        throw InputError("event_ids: " + std::to_string(keys->size()) + " ids for " + std::to_string(events) +
                         " events");
}

void check_r(std::int32_t r) {
    if (r == 0) throw std::invalid_argument("r must not be 0: a group needs at least one member");
}

}  // namespace

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

CombinedColumns combine(const Chunks<EventLevels> &events, std::int32_t r, const WhiteList *white_list,
                        unsigned threads) {
    check_r(r);
    const auto col = make_column(events, "events");
    // The groups' hits by number alone first, over the whole batch: a result
    // beyond the bound fails at once instead of after counting its groups
    // one by one (C(40, 20) of them in an event of 40 hits).
    std::atomic<std::uint64_t> all_hits{0};
    std::atomic<bool> failed{false};
    return run_sized(
        col.length, threads,
        [&](Sizes &sizes, std::int64_t begin, std::int64_t end) {
            Scratch s;
            const auto rr = static_cast<std::uint64_t>(r);
            std::uint64_t hits = 0;
            const bool checked = col.passes(begin, end);
            col.each(begin, end, [&](const EventView &v, std::int64_t i, std::int64_t event) {
                if (!checked) check_event(v, i, col.name, event);
                if (r < 0 || failed.load(std::memory_order_relaxed)) return;
                const std::uint64_t m = taking_part(v.hits, v.offsets[i], v.offsets[i + 1], white_list);
                hits += binomial_at_most(m, rr, max_offset) * rr;  // below 2**62
                if (hits > static_cast<std::uint64_t>(max_offset)) {
                    failed = true;
                    grow_check(hits, "hits");
                }
            });
            if (all_hits.fetch_add(hits) + hits > static_cast<std::uint64_t>(max_offset)) {
                failed = true;
                grow_check(all_hits.load(), "hits");
            }
            col.each(begin, end, [&](const EventView &v, std::int64_t i, std::int64_t) {
                sizes.events += 1;
                if (r < 0 || failed.load(std::memory_order_relaxed)) return;
                prepare(v.hits, v.offsets[i], v.offsets[i + 1], white_list, s.p);
                count_combine(v.hits, s.p, static_cast<std::size_t>(r), sizes, s);
            });
        },
        [&](BuilderT<Place> &out, std::int64_t begin, std::int64_t end) {
            Scratch s;
            col.each(begin, end, [&](const EventView &v, std::int64_t i, std::int64_t) {
                if (r < 0) {
                    out.close_event();
                    return;
                }
                combine_event(v.hits, v.offsets[i], v.offsets[i + 1], r, white_list, out, s);
            });
        });
}

CombinedColumns best_combinations(const Chunks<EventLevels> &events, std::int32_t r, const WhiteList *white_list,
                                  const WhiteList *key_white_list, std::uint64_t seed, unsigned threads,
                                  std::optional<double> max_sqsum, const EventKeys *keys) {
    check_r(r);
    const auto col = make_column(events, "events");
    check_keys(keys, col.length);
    return run_parts(col.length, threads, [&](Builder &out, std::int64_t begin, std::int64_t end) {
        Scratch s;
        const bool checked = col.passes(begin, end);
        col.each(begin, end, [&](const EventView &v, std::int64_t i, std::int64_t event) {
            if (!checked) check_event(v, i, col.name, event);
            if (r < 0) {
                out.close_event();
                return;
            }
            best_event(v.hits, v.offsets[i], v.offsets[i + 1], r, white_list, key_white_list, seed,
                       keys ? (*keys)[static_cast<std::size_t>(event)] : event, max_sqsum, out, s);
        });
    });
}

CombinedColumns as_minsqsum(const Chunks<CombinedLevels> &combined, const WhiteList *white_list,
                            unsigned threads, std::optional<double> max_sqsum) {
    const auto col = make_column(combined, "combined");
    return run_parts(col.length, threads, [&](Builder &out, std::int64_t begin, std::int64_t end) {
        Scratch s;
        const bool checked = col.passes(begin, end);
        col.each(begin, end, [&](const CombinedView &v, std::int64_t i, std::int64_t event) {
            if (!checked) check_event(v, i, col.name, event);
            minsqsum_event(v, i, white_list, max_sqsum, out, s);
        });
    });
}

CombinedColumns filter_duphits(const Chunks<CombinedLevels> &combined, std::uint64_t seed, unsigned threads,
                               const EventKeys *keys) {
    const auto col = make_column(combined, "combined");
    check_keys(keys, col.length);
    return run_parts(col.length, threads, [&](Builder &out, std::int64_t begin, std::int64_t end) {
        Scratch s;
        const bool checked = col.passes(begin, end);
        col.each(begin, end, [&](const CombinedView &v, std::int64_t i, std::int64_t event) {
            if (!checked) check_event(v, i, col.name, event);
            filter_event(v, i, seed, keys ? (*keys)[static_cast<std::size_t>(event)] : event, out, s);
        });
    });
}

}  // namespace ionarc::columnar
