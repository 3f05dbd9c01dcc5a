// Delay-line hit reconstruction: candidates per event, scored, and the best
// set of candidates that uses no pulse twice.
#include "delayline/delayline.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <thread>

namespace ionarc::delayline {

namespace {

const char *const square_layers[] = {"x", "y"};
const char *const hex_layers[] = {"u", "v", "w"};

const char *layer_name(const Detector &d, int l) { return d.nlayers == 2 ? square_layers[l] : hex_layers[l]; }

bool finite(double v) { return std::isfinite(v); }

// Directions of the layers (see the header).
constexpr double half_root3 = 0.86602540378443864676;

// A number in [0, 1) from t, x and y: two candidates of equal score are
// told apart by it, which favours neither end of a layer nor any channel (an
// order of the candidates would). The values are taken to 1e-4 ns or mm, so
// that times that differ by rounding alone (other units) give the same key.
double tie_key(double t, double x, double y) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (const double v : {t, x, y}) {
        std::uint64_t b;
        if (std::fabs(v) < 1e12) {
            // floor(v * 1e4 + 0.5) without a call into the maths library:
            // truncation toward zero, one less for a negative fraction
            // (|u| < 2^63, and exact where u is already whole).
            const double u = v * 1e4 + 0.5;
            auto r = static_cast<std::int64_t>(u);
            if (static_cast<double>(r) > u) --r;
            b = static_cast<std::uint64_t>(r);
        } else {
            std::memcpy(&b, &v, sizeof b);
        }
        h = (h ^ b) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
    }
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 29;
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// Weight of a candidate in the choice: its score, and exact ties settled by
// the tie key (far below any difference that a score carries).
double weight_of(const Candidate &c) { return c.score + 1e-12 * c.tie; }

// Scores this close are one tie: nothing in the signals tells the candidates apart.
bool same_score(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a)); }

struct Span {
    const double *t = nullptr;
    std::int64_t n = 0;
    // A few pulses are searched faster by counting than by halves: the
    // times are in order, so the count of those before v is its place, and
    // a loop without an early exit has no branch to mispredict.
    std::int64_t lower(double v) const {
        if (n <= 16) {
            std::int64_t i = 0;
            for (std::int64_t k = 0; k < n; ++k) i += t[k] < v;
            return i;
        }
        return std::lower_bound(t, t + n, v) - t;
    }
    std::int64_t upper(double v) const {
        if (n <= 16) {
            std::int64_t i = 0;
            for (std::int64_t k = 0; k < n; ++k) i += !(v < t[k]);
            return i;
        }
        return std::upper_bound(t, t + n, v) - t;
    }
    // lower(lo) and upper(hi) at once (one count of a few pulses)
    void window(double lo, double hi, std::int64_t &b, std::int64_t &e) const {
        if (n <= 16) {
            b = e = 0;
            for (std::int64_t k = 0; k < n; ++k) {
                b += t[k] < lo;
                e += !(hi < t[k]);
            }
            return;
        }
        b = lower(lo);
        e = upper(hi);
    }
};

// One layer's share of a candidate: a complete pair (a, b >= 0) or one end
// and the other reconstructed from the time sum (a or b = -1).
struct Option {
    std::int32_t a, b;
    double c;       // layer coordinate, mm
    double pen;     // (time-sum deviation / half window)^2
    double weight;  // of the coordinate in the position fit
    double tm;      // MCP time this pair implies (pairs formed without MCP)
    int recovered;  // reconstructed ends
    double dev;     // time-sum deviation, ns (complete pairs)
    int shared;     // the recovered end's pulse is there, taken by another hit (see shared_ends)
};

// A list of options that keeps its room from one use to the next, with an
// append the compiler inlines (growing, the rare case, is a call).
class Options {
public:
    void clear() { n_ = 0; }
    void push_back(const Option &o) {
        if (n_ == cap_) grow();
        room_[n_++] = o;
    }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    Option &operator[](std::size_t i) { return room_[i]; }
    const Option &operator[](std::size_t i) const { return room_[i]; }
    Option *begin() { return room_.data(); }
    Option *end() { return room_.data() + n_; }
    const Option *begin() const { return room_.data(); }
    const Option *end() const { return room_.data() + n_; }

private:
    [[gnu::noinline]] void grow() {
        room_.resize(std::max<std::size_t>(16, 2 * room_.size()));
        cap_ = room_.size();
    }
    std::vector<Option> room_;
    std::size_t n_ = 0, cap_ = 0;
};

struct Work {
    Options opt[max_layers];
    std::vector<std::size_t> complete_n = std::vector<std::size_t>(max_layers, 0);  // complete options first in opt[l]
    Options pairs[max_layers];
    Options third, fourth;
    std::vector<char> mark[2];  // pulses of each end in a complete pair near the time sum
    // The second pass: candidates from the fewest signals that fix a hit,
    // of the pulses that the hits of the first pass leave free.
    bool second = false;
    // Ends whose signal came within the dead time of another hit's pulse,
    // so that one pulse stands for both: (MCP pulse, channel, pulse) of
    // each, looked for again with that end recovered (see shared_ends).
    struct Shared {
        std::int32_t mcp, channel, pulse;
    };
    std::vector<Shared> shared;
    bool again = false;  // forming only the candidates of those ends
    std::vector<char> busy[max_channels];  // per pulse of the event: used by a hit of the first pass
    std::vector<Candidate> cand;
    std::vector<std::int32_t> owner[max_channels], taker[max_channels];
    std::vector<std::uint64_t> users[max_channels];
    std::vector<int> parent, order, start, pos;
    std::vector<char> chosen, used;
    std::int64_t work = 0;
    bool capped = false;
    std::int64_t nonfinite = 0;  // candidates left out: t, x or y not finite
    std::int64_t dropped = 0;    // chosen hits of the event left out as ambiguous
    double cs = 1.0, sn = 0.0;   // of the image rotation
    double same_tol = 0.0;       // mm: half the coordinate change a time-sum window allows, largest layer
    double dir[max_layers][2];   // directions of the layers (hexagonal)
    double weight[max_layers];   // of a layer's coordinate in the position fit, 1 / scale^2

    explicit Work(const Detector &d) : cs(std::cos(d.rotation)), sn(std::sin(d.rotation)) {
        const double s = d.hex_sense < 0 ? -1.0 : 1.0;
        const double hex[3][2] = {{1.0, 0.0}, {0.5, s * half_root3}, {-0.5, s * half_root3}};
        for (int l = 0; l < max_layers; ++l)
            for (int k = 0; k < 2; ++k) dir[l][k] = hex[l][k];
        for (int l = 0; l < max_layers; ++l) weight[l] = 1.0 / (d.layer[l].scale * d.layer[l].scale);
        for (int l = 0; l < d.nlayers && l < max_layers; ++l)
            same_tol = std::max(same_tol, 0.5 * d.layer[l].scale * d.layer[l].sum_half);
        cand.reserve(64);
    }

    bool spend(const Detector &d) {
        if (++work > d.max_work) capped = true;
        return !capped;
    }
};

double sum_at(const Layer &L, double c) {
    if (L.table_n < 2) return L.sum_centre;
    const double step = (L.table_hi - L.table_lo) / static_cast<double>(L.table_n - 1);
    double u = (c - L.table_lo) / step;
    if (!(u > 0.0)) return L.sum_centre + L.table[0];  // also NaN
    if (u >= static_cast<double>(L.table_n - 1)) return L.sum_centre + L.table[L.table_n - 1];
    const auto k = static_cast<std::int64_t>(u);
    u -= static_cast<double>(k);
    return L.sum_centre + (1.0 - u) * L.table[k] + u * L.table[k + 1];
}

double coordinate(const Layer &L, double a, double b) { return 0.5 * L.scale * (a - b) + L.offset; }

// May a signal predicted at tau on this channel be reconstructed? Not where
// the channel has a pulse that could be the signal itself: one within
// [tau - half/4, tau + half], or one in [tau - half, tau - half/4) that the
// dead time could not have hidden the signal behind (tau - p >= dead). Any
// other pulse before tau within the dead time could have hidden it, and a
// channel with no pulse near tau plainly lost it.
bool may_recover(const Span &s, double tau, double dead, double half) {
    const std::int64_t i = s.lower(tau - half);
    if (i >= s.n) return true;
    const double p = s.t[i];
    if (p > tau + half) return true;
    if (p >= tau - 0.25 * half) return false;
    if (tau - p >= dead) return false;
    // p could have hidden the signal: any later pulse near tau still blocks
    const std::int64_t j = s.lower(tau - 0.25 * half);
    return !(j < s.n && s.t[j] <= tau + half);
}

// Is a signal predicted at tau hidden behind a pulse of its channel, one
// that came within the dead time before it (and not so close that it could
// be the signal itself)? Such a loss is all but certain, where a signal
// lost in plain sight is a rare event: of two candidates that explain the
// pulses equally well, the one whose lost signal the dead time explains is
// the likelier.
bool shadowed(const Span &s, double tau, double dead, double half) {
    if (!(dead > 0.25 * half)) return false;
    const std::int64_t j = s.lower(tau - dead);
    return j < s.n && s.t[j] < tau - 0.25 * half;
}

// Score given to a recovered end that the dead time explains.
constexpr double shadow_bonus = 0.1;

// may_recover(), and shadowed() in `shadow` where it may: a few pulses
// counted once for the three places both look up.
bool recoverable(const Span &s, double tau, double dead, double half, bool &shadow) {
    if (s.n > 16) {
        if (!may_recover(s, tau, dead, half)) return false;
        shadow = shadowed(s, tau, dead, half);
        return true;
    }
    const double lo = tau - half, near = tau - 0.25 * half, hide = tau - dead;
    std::int64_t i = 0, j = 0, k = 0;
    for (std::int64_t q = 0; q < s.n; ++q) {
        i += s.t[q] < lo;
        j += s.t[q] < near;
        k += s.t[q] < hide;
    }
    // as in may_recover
    if (i < s.n) {
        const double p = s.t[i];
        if (!(p > tau + half)) {
            if (p >= near) return false;
            if (tau - p >= dead) return false;
            if (j < s.n && s.t[j] <= tau + half) return false;
        }
    }
    // as in shadowed
    shadow = dead > 0.25 * half && k < s.n && s.t[k] < near;
    return true;
}

// Options of layer l for an MCP time tm: complete pairs and, if `half`, one
// end with the other reconstructed. The complete pairs come first; their
// number is returned. Every pair and every single end tried spends from the
// event's work.
std::size_t layer_options(const Detector &d, int l, const Span *ch, double tm, bool complete, bool half,
                          Options &out, Work &w) {
    out.clear();
    const Layer &L = d.layer[l];
    const Span &s1 = ch[1 + 2 * l], &s2 = ch[2 + 2 * l];
    const char *busy1 = w.second ? w.busy[1 + 2 * l].data() : nullptr;
    const char *busy2 = w.second ? w.busy[2 + 2 * l].data() : nullptr;
    const double lo1 = tm + L.end_lo[0], hi1 = tm + L.end_hi[0];
    const double lo2 = tm + L.end_lo[1], hi2 = tm + L.end_hi[1];
    std::int64_t i1, e1, i2, e2;
    s1.window(lo1, hi1, i1, e1);
    s2.window(lo2, hi2, i2, e2);
    const double weight = w.weight[l];
    // A pulse paired with a partner within [-half/4, half] of the time sum
    // would find that partner where its lost end is predicted: no recovery.
    // (Without a table the prediction is exactly the pair's deviation.) Such
    // pulses are marked while the pairs are formed.
    bool shortcut = L.table_n < 2 && complete && half;
    if (complete) {
        for (std::int64_t i = i1; i < e1; ++i)
            for (std::int64_t j = i2; j < e2; ++j) {
                if (!w.spend(d)) return out.size();
                if (w.second && (busy1[i] || busy2[j])) continue;
                const double a = s1.t[i], b = s2.t[j];
                const double c = coordinate(L, a, b);
                const double dev = a + b - 2.0 * tm - sum_at(L, c);
                if (std::fabs(dev) <= L.sum_half) {
                    const double r = dev / L.sum_half;
                    out.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), c, r * r, weight, tm, 0, dev, 0});
                }
            }
    }
    const std::size_t ncomplete = out.size();
    if (!half) return ncomplete;
    shortcut = shortcut && ncomplete > 0;
    // A few pairs are searched per pulse (a bounded scan); more are marked.
    const bool scan = ncomplete <= 8;
    if (shortcut && !scan) {
        // (marked from the few pairs found rather than while they are tried)
        const auto n1 = static_cast<std::size_t>(std::max<std::int64_t>(e1 - i1, 0));
        const auto n2 = static_cast<std::size_t>(std::max<std::int64_t>(e2 - i2, 0));
        if (w.mark[0].size() < n1) w.mark[0].resize(n1);
        if (w.mark[1].size() < n2) w.mark[1].resize(n2);
        std::fill_n(w.mark[0].begin(), n1, 0);
        std::fill_n(w.mark[1].begin(), n2, 0);
        for (std::size_t k = 0; k < ncomplete; ++k)
            if (out[k].dev >= -0.25 * L.sum_half) {
                w.mark[0][static_cast<std::size_t>(out[k].a - i1)] = 1;
                w.mark[1][static_cast<std::size_t>(out[k].b - i2)] = 1;
            }
    }
    // Variance of a coordinate from one end and the MCP: four times that of a pair.
    for (int end = 0; end < 2; ++end) {
        const Span &have = end == 0 ? s1 : s2, &lost = end == 0 ? s2 : s1;
        const std::int64_t b0 = end == 0 ? i1 : i2, b1 = end == 0 ? e1 : e2;
        const double llo = end == 0 ? lo2 : lo1, lhi = end == 0 ? hi2 : hi1;
        for (std::int64_t i = b0; i < b1; ++i) {
            if (!w.spend(d)) return ncomplete;
            if (shortcut) {
                bool paired = false;
                if (scan) {
                    for (std::size_t k = 0; k < ncomplete && !paired; ++k)
                        paired = (end == 0 ? out[k].a : out[k].b) == i && out[k].dev >= -0.25 * L.sum_half;
                } else {
                    paired = w.mark[end][static_cast<std::size_t>(i - b0)] != 0;
                }
                if (paired) continue;
            }
            if (w.second && (end == 0 ? busy1 : busy2)[i]) continue;
            const double a = have.t[i];
            const double sign = end == 0 ? 1.0 : -1.0;
            const double c0 = sign * L.scale * (a - tm - 0.5 * L.sum_centre) + L.offset;
            const double tau = sum_at(L, c0) + 2.0 * tm - a;
            if (!(tau >= llo && tau <= lhi)) continue;
            bool shadow = false;
            if (!recoverable(lost, tau, d.dead_anode, L.sum_half, shadow)) continue;
            const double c = end == 0 ? coordinate(L, a, tau) : coordinate(L, tau, a);
            const auto idx = static_cast<std::int32_t>(i);
            const double pen = shadow ? -shadow_bonus : 0.0;
            out.push_back({end == 0 ? idx : -1, end == 0 ? -1 : idx, c, pen, 0.25 * weight, tm, 1, 0.0, 0});
        }
    }
    return ncomplete;
}

// Complete pairs of layer l without an MCP time, each with the MCP time it implies.
void layer_pairs(const Detector &d, int l, const Span *ch, Options &out, Work &w) {
    out.clear();
    const Layer &L = d.layer[l];
    const Span &s1 = ch[1 + 2 * l], &s2 = ch[2 + 2 * l];
    const char *busy1 = w.second ? w.busy[1 + 2 * l].data() : nullptr;
    const char *busy2 = w.second ? w.busy[2 + 2 * l].data() : nullptr;
    // a - b within the difference the two end windows allow
    const double dlo = L.end_lo[0] - L.end_hi[1], dhi = L.end_hi[0] - L.end_lo[1];
    const double weight = w.weight[l];
    for (std::int64_t i = 0; i < s1.n; ++i) {
        if (!w.spend(d)) break;
        if (w.second && busy1[i]) continue;
        const double a = s1.t[i];
        for (std::int64_t j = s2.lower(a - dhi), e = s2.upper(a - dlo); j < e; ++j) {
            if (!w.spend(d)) break;
            if (w.second && busy2[j]) continue;
            const double b = s2.t[j];
            const double c = coordinate(L, a, b);
            const double tm = 0.5 * (a + b - sum_at(L, c));
            if (!(a - tm >= L.end_lo[0] && a - tm <= L.end_hi[0] && b - tm >= L.end_lo[1] && b - tm <= L.end_hi[1]))
                continue;
            // The MCP must be missing at the time each layer implies, too.
            if (!may_recover(ch[0], tm, d.dead_mcp, d.mcp_tolerance)) continue;
            out.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), c, 0.0, weight, tm, 0, 0.0, 0});
        }
    }
    std::sort(out.begin(), out.end(), [](const Option &p, const Option &q) { return p.tm < q.tm; });
}

// Adds the candidate made of these layer options (nullptr: layer unused).
template <int NL>
void add(const Detector &d, Work &w, double tm, std::int32_t mcp, const Option *const *opt, double pen) {
    if (w.cand.size() >= static_cast<std::size_t>(d.max_candidates)) {
        w.capped = true;
        return;
    }
    if (w.again) {
        bool any = false;
        for (int l = 0; l < NL; ++l) any = any || (opt[l] && opt[l]->shared);
        if (!any) return;
    }
    double px, py;
    int recovered = mcp < 0 ? 1 : 0, ends = 0, unused = 0, real = mcp < 0 ? 0 : 1;
    for (int l = 0; l < NL; ++l) {
        if (!opt[l]) {
            ++unused;
            continue;
        }
        pen += opt[l]->pen;
        ends += opt[l]->recovered;
        real += 2 - opt[l]->recovered;
    }
    if constexpr (NL == 2) {
        px = opt[0]->c;
        py = opt[1]->c;
    } else {
        // (the layers' agreement first: a candidate that fails it needs no fit)
        if (!unused) {
            const double sum = opt[0]->c - opt[1]->c + opt[2]->c;
            // (twice the tolerance off is off whatever the rounding: no division needed)
            if (!(std::fabs(sum) <= 2.0 * d.hex_tolerance)) return;
            const double r = sum / d.hex_tolerance;
            if (!(std::fabs(r) <= 1.0)) return;
            pen += r * r;
        }
        double axx = 0, axy = 0, ayy = 0, bx = 0, by = 0;
        for (int l = 0; l < 3; ++l) {
            if (!opt[l]) continue;
            const double ex = w.dir[l][0], ey = w.dir[l][1], wt = opt[l]->weight, c = opt[l]->c;
            axx += wt * ex * ex;
            axy += wt * ex * ey;
            ayy += wt * ey * ey;
            bx += wt * c * ex;
            by += wt * c * ey;
        }
        const double det = axx * ayy - axy * axy;
        px = (ayy * bx - axy * by) / det;
        py = (axx * by - axy * bx) / det;
    }
    const double dx = px - d.centre_x, dy = py - d.centre_y;
    if (!(dx * dx + dy * dy <= d.mcp_radius * d.mcp_radius)) return;
    // An unused hexagonal layer costs as much as a reconstructed signal: its check is lost.
    const double score = real - d.recovery_cost * (recovered + ends + unused) - pen;
    if (!(score > 0.0)) return;
    const double t = tm + d.t_offset, x = w.cs * dx - w.sn * dy, y = w.sn * dx + w.cs * dy;
    // Extreme windows, radii or offsets can carry a hit beyond the doubles:
    // such a hit is not formed (and counted).
    if (!(finite(t) && finite(x) && finite(y))) {
        ++w.nonfinite;
        return;
    }
    // (built in its place in the list: a copy of one built aside costs more)
    Candidate &c = w.cand.emplace_back();
    c.t = t;
    c.x = x;
    c.y = y;
    c.score = score;
    c.flag = (mcp < 0 ? mcp_recovered : 0) | (ends == 1 ? end_recovered : 0) | (ends == 2 ? two_ends_recovered : 0) |
             (ends >= 3 ? three_ends_recovered : 0) | (unused ? layer_unused : 0) | (w.second ? fewest_signals : 0);
    c.signal[0] = mcp;
    for (int l = 0; l < NL; ++l) {
        c.signal[1 + 2 * l] = opt[l] ? opt[l]->a : -1;
        c.signal[2 + 2 * l] = opt[l] ? opt[l]->b : -1;
    }
    for (int k = 1 + 2 * NL; k < max_channels; ++k) c.signal[k] = -1;
}

// Options of the ends listed in w.shared for MCP pulse m: each complete
// pair that uses the shared pulse, with that end recovered in its place
// (the dead time explains its loss: the pulse is there). Appended after the
// other options, as recovered ones.
template <int NL>
void add_shared(const Detector &d, const Span *ch, Work &w, std::int32_t m, double tm, const std::size_t *nc) {
    for (const Work::Shared &e : w.shared) {
        if (e.mcp != m) continue;
        w.work += static_cast<std::int64_t>(nc[(e.channel - 1) / 2]);
        if (!w.spend(d)) return;
        const int l = (e.channel - 1) / 2, end = (e.channel - 1) % 2;  // end: the one recovered
        const Layer &L = d.layer[l];
        Options &out = w.opt[l];
        const Span &kept = ch[end == 0 ? 2 + 2 * l : 1 + 2 * l];
        for (std::size_t k = 0; k < nc[l]; ++k) {
            const Option o = out[k];
            if ((end == 0 ? o.a : o.b) != e.pulse) continue;
            const std::int32_t idx = end == 0 ? o.b : o.a;
            const double a = kept.t[idx];
            const double sign = end == 0 ? -1.0 : 1.0;  // of the kept end
            const double c0 = sign * L.scale * (a - tm - 0.5 * L.sum_centre) + L.offset;
            const double tau = sum_at(L, c0) + 2.0 * tm - a;
            // The shared pulse must be able to hide the signal: before it within
            // the dead time, or at the same time.
            const double q = ch[e.channel].t[e.pulse];
            if (!(tau - q < d.dead_anode && q - tau <= L.sum_half)) continue;
            if (!(tau >= tm + L.end_lo[end] && tau <= tm + L.end_hi[end])) continue;
            const double c = end == 0 ? coordinate(L, tau, a) : coordinate(L, a, tau);
            out.push_back({end == 0 ? -1 : idx, end == 0 ? idx : -1, c, -shadow_bonus, 0.25 * o.weight, tm, 1, 0.0, 1});
        }
    }
}

// Candidates with an MCP pulse.
// First pass: square, both layers complete or one with an end recovered;
// hexagonal, the three layers with at most two ends recovered in all, or two
// complete layers and the third unused.
// Second pass (free pulses only): square, one end of each layer; hexagonal,
// one end of each layer, or one complete layer and one end of another, the
// third unused.
template <int NL>
void with_mcp(const Detector &d, const Span *ch, Work &w) {
    const Span &mcp = ch[0];
    const bool hex = NL == 3, second = w.second;
    for (std::int64_t m = 0; m < mcp.n && !w.capped; ++m) {
        if (!w.spend(d)) return;
        if (second && w.busy[0][static_cast<std::size_t>(m)]) continue;
        if (w.again) {
            w.work += static_cast<std::int64_t>(w.shared.size());
            if (!w.spend(d)) return;
            if (std::none_of(w.shared.begin(), w.shared.end(), [&](const Work::Shared &e) { return e.mcp == m; }))
                continue;
        }
        const double tm = mcp.t[m];
        std::size_t nc[max_layers] = {0, 0, 0};
        for (int l = 0; l < NL; ++l) nc[l] = layer_options(d, l, ch, tm, true, true, w.opt[l], w);
        if (w.capped) return;
        if (w.again) {
            add_shared<NL>(d, ch, w, static_cast<std::int32_t>(m), tm, nc);
            if (w.capped) return;
        }
        const auto id = static_cast<std::int32_t>(m);
        // Complete options come first in each list, those with an end recovered after them.
        const auto &U = w.opt[0], &V = w.opt[1], &X = w.opt[2];
        if (!hex) {
            for (std::size_t i = second ? nc[0] : 0; i < U.size(); ++i) {
                // first pass: at most one end recovered; second: one of each layer
                std::size_t b = 0, e = U[i].recovered ? nc[1] : V.size();
                if (second) b = nc[1], e = V.size();
                for (std::size_t j = b; j < e; ++j) {
                    if (!w.spend(d)) return;
                    const Option *o[3] = {&U[i], &V[j], nullptr};
                    add<NL>(d, w, tm, id, o, 0.0);
                }
            }
            continue;
        }
        for (std::size_t i = second ? nc[0] : 0; i < U.size(); ++i)
            for (std::size_t j = second ? nc[1] : 0; j < V.size(); ++j) {
                const int r = U[i].recovered + V[j].recovered;
                const std::size_t b = second ? nc[2] : 0, e = second ? X.size() : (r == 2 ? nc[2] : X.size());
                for (std::size_t k = b; k < e; ++k) {
                    if (!w.spend(d)) return;
                    const Option *o[3] = {&U[i], &V[j], &X[k]};
                    add<NL>(d, w, tm, id, o, 0.0);
                }
            }
        for (int skip = 0; skip < 3; ++skip) {
            const int l1 = skip == 0 ? 1 : 0, l2 = skip == 2 ? 1 : 2;
            const auto &P = w.opt[l1], &Q = w.opt[l2];
            for (std::size_t i = 0; i < P.size(); ++i) {
                // first pass: both complete; second: exactly one complete
                std::size_t b = 0, e = nc[l2];
                if (second) {
                    if (P[i].recovered) e = nc[l2];
                    else b = nc[l2], e = Q.size();
                } else if (P[i].recovered) {
                    break;
                }
                for (std::size_t j = b; j < e; ++j) {
                    if (!w.spend(d)) return;
                    const Option *o[3] = {nullptr, nullptr, nullptr};
                    o[l1] = &P[i];
                    o[l2] = &Q[j];
                    add<NL>(d, w, tm, id, o, 0.0);
                }
            }
        }
    }
}

// Candidates whose MCP time comes from complete layers.
// First pass: two complete layers that agree (on a hexagonal anode the third
// complete and agreeing, with one end recovered, or unused).
// Second pass (free pulses only): one complete layer, and one end of each
// other layer.
template <int NL>
void without_mcp(const Detector &d, const Span *ch, Work &w) {
    const bool hex = NL == 3;
    if (w.second) {
        for (int l = 0; l < NL; ++l) {
            layer_pairs(d, l, ch, w.pairs[l], w);
            if (w.capped) return;
        }
        for (int l = 0; l < NL && !w.capped; ++l) {
            const int la = l == 0 ? 1 : 0, lb = hex ? 3 - l - la : -1;
            for (const Option &p : w.pairs[l]) {
                if (!w.spend(d)) return;
                layer_options(d, la, ch, p.tm, false, true, w.third, w);
                if (hex) layer_options(d, lb, ch, p.tm, false, true, w.fourth, w);
                const Option *o[3] = {nullptr, nullptr, nullptr};
                o[l] = &p;
                for (const Option &a : w.third) {
                    o[la] = &a;
                    if (!hex) {
                        if (!w.spend(d)) return;
                        add<NL>(d, w, p.tm, -1, o, 0.0);
                        continue;
                    }
                    for (const Option &b : w.fourth) {
                        if (!w.spend(d)) return;
                        o[lb] = &b;
                        add<NL>(d, w, p.tm, -1, o, 0.0);
                    }
                }
            }
        }
        return;
    }
    // A hit without its MCP signal needs complete pairs on two layers at
    // least: the last layer's pairs are not looked for when no other layer
    // has any (with every MCP signal present, none has).
    bool any = false;
    for (int l = 0; l < NL; ++l) {
        if (l == NL - 1 && !any) {
            w.pairs[l].clear();
            break;
        }
        layer_pairs(d, l, ch, w.pairs[l], w);
        if (w.capped) return;
        any = any || !w.pairs[l].empty();
    }
    const double tol = d.mcp_tolerance;
    const int combos = hex ? 3 : 1;
    for (int k = 0; k < combos && !w.capped; ++k) {
        const int l1 = k == 2 ? 1 : 0, l2 = k == 0 ? 1 : 2, l3 = 3 - l1 - l2;
        const auto &P = w.pairs[l1], &Q = w.pairs[l2];
        std::size_t first = 0;
        for (const Option &p : P) {
            while (first < Q.size() && Q[first].tm < p.tm - tol) ++first;
            for (std::size_t j = first; j < Q.size() && Q[j].tm <= p.tm + tol; ++j) {
                if (!w.spend(d)) return;
                const Option &q = Q[j];
                const double tm = 0.5 * (p.tm + q.tm);
                const double r = (p.tm - q.tm) / tol;
                if (!may_recover(ch[0], tm, d.dead_mcp, tol)) continue;
                const Option *o[3] = {nullptr, nullptr, nullptr};
                o[l1] = &p;
                o[l2] = &q;
                if (!hex) {
                    add<NL>(d, w, tm, -1, o, r * r);
                    continue;
                }
                // The third layer: one end (the other recovered), unused, or
                // complete and agreeing (first combination only, so that no
                // candidate is formed twice).
                layer_options(d, l3, ch, tm, false, true, w.third, w);
                for (const Option &x : w.third) {
                    o[l3] = &x;
                    add<NL>(d, w, tm, -1, o, r * r);
                }
                o[l3] = nullptr;  // or unused: two agreeing layers alone
                add<NL>(d, w, tm, -1, o, r * r);
                if (k != 0) continue;
                for (const Option &x : w.pairs[l3]) {
                    if (!w.spend(d)) return;
                    if (std::fabs(x.tm - p.tm) > tol || std::fabs(x.tm - q.tm) > tol) continue;
                    const double t3 = (p.tm + q.tm + x.tm) / 3.0;
                    if (!may_recover(ch[0], t3, d.dead_mcp, tol)) continue;
                    const double spread = (std::max({p.tm, q.tm, x.tm}) - std::min({p.tm, q.tm, x.tm})) / tol;
                    o[l3] = &x;
                    add<NL>(d, w, t3, -1, o, spread * spread);
                }
            }
        }
    }
}

bool conflict(const Candidate &a, const Candidate &b, int nch) {
    for (int k = 0; k < nch; ++k)
        if (a.signal[k] >= 0 && a.signal[k] == b.signal[k]) return true;
    return false;
}

int popcount(std::uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((v * 0x0101010101010101ULL) >> 56);
}

struct Exact {
    std::uint64_t adj[64];
    double weight[64];
    double best;
    std::uint64_t best_set;
    std::int64_t nodes;  // branches left; below 0 the search gave up
    // The search ends at the first set of at least this weight (the check
    // for another choice as good as the best one).
    double stop = std::numeric_limits<double>::infinity();
};

// Branches of the exact search per conflict group: a group of up to 19
// candidates never needs more (a binary tree of depth n has 2^(n+1) - 1
// nodes); larger groups fall back to the greedy choice when it runs out.
constexpr std::int64_t exact_nodes = std::int64_t{1} << 20;

// Maximum-weight independent set by branching on the vertex of most
// neighbours, vertices without neighbours taken at once, bounded by the
// weight still available.
void branch(Exact &e, std::uint64_t P, double cur, std::uint64_t set) {
    if (--e.nodes < 0 || e.best >= e.stop) return;
    for (std::uint64_t q = P; q; q &= q - 1) {
        const int v = __builtin_ctzll(q);
        if (!(e.adj[v] & P)) {
            cur += e.weight[v];
            set |= std::uint64_t{1} << v;
            P &= ~(std::uint64_t{1} << v);
        }
    }
    if (!P) {
        if (cur > e.best) {
            e.best = cur;
            e.best_set = set;
        }
        return;
    }
    double bound = cur;
    int pick = -1, most = -1;
    for (std::uint64_t q = P; q; q &= q - 1) {
        const int v = __builtin_ctzll(q);
        bound += e.weight[v];
        const int deg = popcount(e.adj[v] & P);
        if (deg > most) {
            most = deg;
            pick = v;
        }
    }
    if (!(bound > e.best)) return;
    const std::uint64_t bit = std::uint64_t{1} << pick;
    branch(e, P & ~(e.adj[pick] | bit), cur + e.weight[pick], set | bit);
    branch(e, P & ~bit, cur, set);
}

// The same search where every candidate of P conflicts with every other (as
// the candidates of one MCP pulse do): the same steps, nodes spent and
// result, without counting neighbours (each has all the others, so the
// lowest is the one picked, and none is ever alone but the last).
void branch_clique(Exact &e, std::uint64_t P, double cur, std::uint64_t set) {
    for (;;) {
        if (--e.nodes < 0 || e.best >= e.stop) return;
        if (!(P & (P - 1))) {  // one left, taken (or none)
            if (P) {
                cur += e.weight[__builtin_ctzll(P)];
                set |= P;
            }
            if (cur > e.best) {
                e.best = cur;
                e.best_set = set;
            }
            return;
        }
        double bound = cur;
        for (std::uint64_t q = P; q; q &= q - 1) bound += e.weight[__builtin_ctzll(q)];
        if (!(bound > e.best)) return;
        const int pick = __builtin_ctzll(P);
        const std::uint64_t bit = std::uint64_t{1} << pick;
        // the branch that takes it: nothing left beside it
        if (!(--e.nodes < 0 || e.best >= e.stop)) {
            const double with = cur + e.weight[pick];
            if (with > e.best) {
                e.best = with;
                e.best_set = set | bit;
            }
        }
        P &= ~bit;  // the branch that leaves it out
    }
}

// branch() from the top, by the shorter way where P is a clique.
void search(Exact &e, std::uint64_t P) {
    for (std::uint64_t q = P; q; q &= q - 1) {
        const int v = __builtin_ctzll(q);
        if ((e.adj[v] & P) != (P & ~(std::uint64_t{1} << v))) {
            branch(e, P, 0.0, 0);
            return;
        }
    }
    branch_clique(e, P, 0.0, 0);
}

int find(std::vector<int> &parent, int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// Best set of the candidates `members` (at most 64) whose conflicts are
// `adj` (bit j of adj[i]: i and j share a pulse): exact search, or greedy
// where the group is larger than exact_limit or the search runs out.
// A chosen candidate is ambiguous where a candidate left out has the same
// score and conflicts with it alone among those chosen: exchanging the two
// explains the signals as well.
void mark_ties(Work &w, const int *members, const std::uint64_t *adj, std::uint64_t taken) {
    for (std::uint64_t q = taken; q; q &= q - 1) {
        const int i = __builtin_ctzll(q);
        const std::uint64_t bit = std::uint64_t{1} << i;
        Candidate &c = w.cand[members[i]];
        for (std::uint64_t r = adj[i] & ~taken; r; r &= r - 1) {
            const int j = __builtin_ctzll(r);
            if ((adj[j] & taken) == bit && same_score(w.cand[members[j]].score, c.score)) {
                c.flag |= ambiguous;
                break;
            }
        }
    }
}

// Two candidates of the same MCP pulse (or both without one, within the
// MCP tolerance) whose positions differ by no more than a deviation within
// the time-sum windows makes: the same hit, built of other pulses (as where
// two hits' signals came within the dead time and one pulse stands for both).
bool same_hit(const Detector &d, const Work &w, const Candidate &a, const Candidate &b) {
    if (a.signal[0] >= 0 || b.signal[0] >= 0) {
        if (a.signal[0] != b.signal[0]) return false;
    } else if (!(std::fabs(a.t - b.t) <= d.mcp_tolerance)) {
        return false;
    }
    return std::fabs(a.x - b.x) <= w.same_tol && std::fabs(a.y - b.y) <= w.same_tol;
}

// A chosen candidate is ambiguous where another choice of the group, one
// without it, reaches the same total score: the signals are explained as
// well by other hits (an exchange of one candidate for another, or of
// several at once, as when two hits that each lost an end could take each
// other's pulse of the other end). `x` holds the group and its best set.
void mark_alternatives(const Detector &d, Work &w, const int *members, int size, const Exact &x) {
    Exact alt;
    double total = 0.0;
    for (int i = 0; i < size; ++i) {
        alt.adj[i] = x.adj[i];
        alt.weight[i] = w.cand[members[i]].score;
        if (x.best_set >> i & 1) total += alt.weight[i];
    }
    const double tol = 1e-9 * std::max(1.0, std::fabs(total));
    const std::uint64_t all = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
    // Candidates that build the same hit as i (see same_hit): a choice that
    // takes one of them in place of i is no alternative.
    std::uint64_t same[64];
    for (std::uint64_t q = x.best_set; q; q &= q - 1) {
        const int i = __builtin_ctzll(q);
        same[i] = std::uint64_t{1} << i;
        for (std::uint64_t r = x.adj[i] & ~x.best_set; r; r &= r - 1) {
            const int j = __builtin_ctzll(r);
            if (same_hit(d, w, w.cand[members[i]], w.cand[members[j]])) same[i] |= std::uint64_t{1} << j;
        }
    }
    std::uint64_t open = x.best_set;  // chosen candidates not yet shown to be ambiguous
    while (open) {
        const int i = __builtin_ctzll(open);
        const std::uint64_t self = same[i];  // i and the candidates of the same hit
        open &= ~(std::uint64_t{1} << i);
        const std::uint64_t others = x.adj[i] & ~x.best_set & ~self;  // (no chosen one conflicts with i)
        if (!others) continue;  // nothing could take its place
        double sum = 0.0;
        for (std::uint64_t q = others; q; q &= q - 1) sum += alt.weight[__builtin_ctzll(q)];
        if (sum < alt.weight[i] - tol) continue;  // (all of them together are worth less)
        // A choice A without i as good as the best holds neighbours of i
        // worth w_i at least: else A less them, with i, would be better
        // than the best. Looked for among the neighbours first (a small
        // search), then in the whole group.
        bool found = false;
        for (int pass = 0; pass < 2; ++pass) {
            const std::uint64_t P = pass == 0 ? others : all & ~self;
            const double need = pass == 0 ? alt.weight[i] : total;
            const std::int64_t left = std::max<std::int64_t>(d.max_work - w.work, 0);
            const std::int64_t nodes = std::min(exact_nodes, left);
            alt.nodes = nodes;
            alt.best = need - 2.0 * tol;
            alt.stop = need - tol;
            alt.best_set = 0;
            search(alt, P);
            w.work += nodes - std::max<std::int64_t>(alt.nodes, 0);
            found = alt.best >= alt.stop;
            if (!found) break;
        }
        if (!found) continue;
        // every chosen candidate that the other choice leaves out, hit and all, is ambiguous
        for (std::uint64_t q = x.best_set & ~alt.best_set; q; q &= q - 1) {
            const int j = __builtin_ctzll(q);
            if (j != i && (same[j] & alt.best_set)) continue;
            w.cand[members[j]].flag |= ambiguous;
            open &= ~(std::uint64_t{1} << j);
        }
    }
}

void choose_group(const Detector &d, Work &w, const int *members, int size, const std::uint64_t *adj) {
    if (size == 1) {
        w.chosen[members[0]] = 1;
        return;
    }
    for (int i = 0; i < size; ++i) {  // (found only where a choice is made)
        Candidate &c = w.cand[members[i]];
        c.tie = tie_key(c.t, c.x, c.y);
    }
    if (size == 2 && d.exact_limit >= 2) {
        // Two candidates in conflict: the better one, ambiguous where the
        // other scores as much (what the search below would find).
        const int k = weight_of(w.cand[members[1]]) > weight_of(w.cand[members[0]]) ? 1 : 0;
        Candidate &c = w.cand[members[k]];
        const double other = w.cand[members[1 - k]].score;
        w.chosen[members[k]] = 1;
        if (other >= c.score - 1e-9 * std::max(1.0, std::fabs(c.score))) c.flag |= ambiguous;
        return;
    }
    if (size <= d.exact_limit) {
        Exact x;
        for (int i = 0; i < size; ++i) {
            x.weight[i] = weight_of(w.cand[members[i]]);
            x.adj[i] = adj[i];
        }
        x.best = -1.0;
        x.best_set = 0;
        // The search spends from the event's work as well.
        const std::int64_t left = std::max<std::int64_t>(d.max_work - w.work, 0);
        const std::int64_t nodes = std::min(exact_nodes, left);
        x.nodes = nodes;
        const std::uint64_t all = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
        search(x, all);
        w.work += nodes - std::max<std::int64_t>(x.nodes, 0);
        if (x.nodes >= 0) {
            for (int i = 0; i < size; ++i)
                if (x.best_set >> i & 1) w.chosen[members[i]] = 1;
            mark_alternatives(d, w, members, size, x);
            return;
        }
        if (nodes < exact_nodes) w.capped = true;
    }
    // Greedy: best score first, skipping candidates that conflict with one taken.
    int by[64];
    for (int i = 0; i < size; ++i) by[i] = i;
    std::stable_sort(by, by + size,
                     [&](int p, int q) { return weight_of(w.cand[members[p]]) > weight_of(w.cand[members[q]]); });
    std::uint64_t taken = 0;
    for (int k = 0; k < size; ++k) {
        const int i = by[k];
        if (adj[i] & taken) continue;
        taken |= std::uint64_t{1} << i;
        w.chosen[members[i]] = 1;
        w.cand[members[i]].flag |= greedy;
    }
    mark_ties(w, members, adj, taken);
}

// Marks in w.chosen the best set of the candidates from `base` on that
// shares no pulse, group by group of candidates linked by shared pulses.
template <int NL>
void choose(const Detector &d, const Span *ch, Work &w, int base) {
    const int nch = (1 + 2 * NL);
    const int n = static_cast<int>(w.cand.size()) - base;
    if (base == 0) w.chosen.assign(w.cand.size(), 0);
    else w.chosen.resize(w.cand.size(), 0);
    if (n <= 0) return;
    Candidate *cand = w.cand.data() + base;
    char *chosen = w.chosen.data() + base;
    std::uint64_t adj[64];
    if (n <= 8) {
        // A few candidates: each pair compared
        for (int i = 0; i < n; ++i) adj[i] = 0;
        for (int i = 1; i < n; ++i)
            for (int j = 0; j < i; ++j) {
                bool shared = false;
                for (int k = 0; k < nch; ++k)
                    shared |= (cand[i].signal[k] >= 0) & (cand[i].signal[k] == cand[j].signal[k]);
                if (shared) {
                    adj[i] |= std::uint64_t{1} << j;
                    adj[j] |= std::uint64_t{1} << i;
                }
            }
    } else if (n <= 64) {
        // Conflicts through the pulses: the candidates using each pulse as a bit set.
        // (kept all zero between events: grown as needed, cleared after use)
        for (int k = 0; k < nch; ++k)
            if (w.users[k].size() < static_cast<std::size_t>(ch[k].n)) w.users[k].resize(static_cast<std::size_t>(ch[k].n), 0);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < nch; ++k) {
                const std::int32_t s = cand[i].signal[k];
                if (s >= 0) w.users[k][s] |= std::uint64_t{1} << i;
            }
        for (int i = 0; i < n; ++i) {
            std::uint64_t a = 0;
            for (int k = 0; k < nch; ++k) {
                const std::int32_t s = cand[i].signal[k];
                if (s >= 0) a |= w.users[k][s];
            }
            adj[i] = a & ~(std::uint64_t{1} << i);
        }
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < nch; ++k) {
                const std::int32_t s = cand[i].signal[k];
                if (s >= 0) w.users[k][s] = 0;
            }
    }
    if (n <= 64) {
        const std::uint64_t all = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
        std::uint64_t left = all;
        int members[64], place[64];
        std::uint64_t sub[64];
        while (left) {
            // the group of the lowest candidate left: grow it through conflicts
            const std::uint64_t low = left & (~left + 1);
            if (!(adj[__builtin_ctzll(low)])) {  // alone: kept
                left &= ~low;
                chosen[__builtin_ctzll(low)] = 1;
                continue;
            }
            std::uint64_t group = low, grown = 0;
            while (grown != group) {
                const std::uint64_t fresh = group & ~grown;
                grown = group;
                for (std::uint64_t q = fresh; q; q &= q - 1) group |= adj[__builtin_ctzll(q)];
            }
            left &= ~group;
            int size = 0;
            for (std::uint64_t q = group; q; q &= q - 1) {
                place[__builtin_ctzll(q)] = size;
                members[size++] = base + __builtin_ctzll(q);
            }
            if (group == all) {  // (one group of every candidate: numbered as it is)
                choose_group(d, w, members, size, adj);
                continue;
            }
            const int lo = members[0] - base;
            if (!((group >> lo) & ((group >> lo) + 1))) {
                // candidates one after the other (as those of one MCP pulse
                // are formed): numbered from the first
                for (int i = 0; i < size; ++i) sub[i] = adj[lo + i] >> lo;
                choose_group(d, w, members, size, sub);
                continue;
            }
            for (int i = 0; i < size; ++i) {
                // adj of member i, renumbered to positions within the group
                sub[i] = 0;
                for (std::uint64_t q = adj[members[i] - base]; q; q &= q - 1)
                    sub[i] |= std::uint64_t{1} << place[__builtin_ctzll(q)];
            }
            choose_group(d, w, members, size, sub);
        }
        return;
    }
    // Many candidates: groups through the pulses they use.
    w.parent.resize(n);
    for (int i = 0; i < n; ++i) w.parent[i] = i;
    for (int k = 0; k < nch; ++k) w.owner[k].assign(static_cast<std::size_t>(ch[k].n), -1);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < nch; ++k) {
            const std::int32_t s = cand[i].signal[k];
            if (s < 0) continue;
            std::int32_t &o = w.owner[k][s];
            if (o < 0)
                o = i;
            else
                w.parent[find(w.parent, i)] = find(w.parent, o);
        }
    w.start.assign(n + 1, 0);
    for (int i = 0; i < n; ++i) ++w.start[find(w.parent, i) + 1];
    for (int i = 0; i < n; ++i) w.start[i + 1] += w.start[i];
    w.order.resize(n);
    w.pos.assign(w.start.begin(), w.start.end() - 1);
    for (int i = 0; i < n; ++i) w.order[w.pos[find(w.parent, i)]++] = base + i;
    for (int g = 0; g < n; ++g) {
        const int b = w.start[g], e = w.start[g + 1], size = e - b;
        if (size == 0) continue;
        const int *members = w.order.data() + b;
        if (size <= 64) {
            for (int i = 0; i < size; ++i) {
                adj[i] = 0;
                for (int j = 0; j < size; ++j)
                    if (i != j && conflict(w.cand[members[i]], w.cand[members[j]], nch)) adj[i] |= std::uint64_t{1} << j;
            }
            choose_group(d, w, members, size, adj);
            continue;
        }
        // Larger groups: greedy over the pulses' owners.
        for (int i = 0; i < size; ++i) {
            Candidate &c = w.cand[members[i]];
            c.tie = tie_key(c.t, c.x, c.y);
        }
        std::vector<int> by(members, members + size);
        std::stable_sort(by.begin(), by.end(), [&](int p, int q) { return weight_of(w.cand[p]) > weight_of(w.cand[q]); });
        for (int i : by) {
            bool free = true;
            for (int k = 0; k < nch && free; ++k) {
                const std::int32_t s = w.cand[i].signal[k];
                if (s >= 0 && w.owner[k][s] == -2) free = false;
            }
            if (!free) continue;
            for (int k = 0; k < nch; ++k)
                if (w.cand[i].signal[k] >= 0) w.owner[k][w.cand[i].signal[k]] = -2;
            w.chosen[i] = 1;
            w.cand[i].flag |= greedy;
        }
    }
}

void event_spans(const Detector &d, const Input &in, std::int64_t i, Span *ch) {
    for (int k = 0; k < channel_count(d); ++k) {
        const Channel &c = in.channel[k];
        ch[k].t = c.times + c.offsets[i];
        ch[k].n = c.offsets[i + 1] - c.offsets[i];
    }
}

// The second pass looks for hits among the pulses that the first pass left
// free: worth it only where the channels with a free pulse could make up one
// of its forms (see with_mcp and without_mcp). Sets which of the two searches
// could find a hit; false where neither could.
template <int NL>
bool second_pass(const Detector &, const Span *ch, Work &w, bool &mcp_forms, bool &anode_forms) {
    const int nch = (1 + 2 * NL);
    // The chosen hits use distinct pulses of a channel: fewer hits using a
    // channel than it has pulses leaves one free.
    std::int64_t used[max_channels] = {0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < w.cand.size(); ++i)
        if (w.chosen[i])
            for (int k = 0; k < nch; ++k) used[k] += w.cand[i].signal[k] >= 0;
    bool free[max_channels];
    for (int k = 0; k < nch; ++k) free[k] = used[k] < ch[k].n;
    bool end[max_layers] = {false, false, false}, both[max_layers] = {false, false, false};
    for (int l = 0; l < NL; ++l) {
        end[l] = free[1 + 2 * l] || free[2 + 2 * l];
        both[l] = free[1 + 2 * l] && free[2 + 2 * l];
    }
    mcp_forms = anode_forms = false;
    if (NL == 2) {
        // the MCP and one end of each layer; one complete layer and one end of the other
        mcp_forms = free[0] && end[0] && end[1];
        anode_forms = (both[0] && end[1]) || (both[1] && end[0]);
    } else {
        // the MCP and one end of each layer, or the MCP, one complete layer
        // and one end of another; one complete layer and one end of each other
        bool pair_and_end = false;
        for (int l = 0; l < 3; ++l)
            for (int m = 0; m < 3; ++m) pair_and_end = pair_and_end || (l != m && both[l] && end[m]);
        mcp_forms = free[0] && ((end[0] && end[1] && end[2]) || pair_and_end);
        for (int l = 0; l < 3; ++l) anode_forms = anode_forms || (both[l] && end[(l + 1) % 3] && end[(l + 2) % 3]);
    }
    if (!mcp_forms && !anode_forms) return false;
    for (int k = 0; k < nch; ++k) w.busy[k].assign(static_cast<std::size_t>(ch[k].n), 0);
    for (std::size_t i = 0; i < w.cand.size(); ++i)
        if (w.chosen[i])
            for (int k = 0; k < nch; ++k)
                if (w.cand[i].signal[k] >= 0) w.busy[k][static_cast<std::size_t>(w.cand[i].signal[k])] = 1;
    return true;
}

// Two hits whose signals on one channel came within the dead time leave one
// pulse for both: each has a complete candidate with it, only one of them
// can be chosen, and the other hit would need that end recovered, which a
// pulse at the very time predicted forbids (it could be the signal itself).
// Where complete candidates of two MCP pulses share a pulse and one of
// them was left out, the shared end of each is listed, to be looked for
// again with that end recovered; so is the end of a complete candidate left
// out for a pulse that a chosen hit of another MCP pulse took (which may
// itself have taken it for want of its own). True where any is.
template <int NL>
bool shared_ends(const Detector &d, const Span *ch, Work &w) {
    const int nch = (1 + 2 * NL);
    w.shared.clear();
    bool any = false;
    for (std::size_t i = 0; i < w.cand.size() && !any; ++i) any = !w.chosen[i] && w.cand[i].flag == 0;
    if (!any) return false;
    // per pulse: the first complete candidate that uses it, and the chosen one
    for (int k = 1; k < nch; ++k) {
        w.owner[k].assign(static_cast<std::size_t>(ch[k].n), -1);
        w.taker[k].assign(static_cast<std::size_t>(ch[k].n), -1);
    }
    for (std::size_t i = 0; i < w.cand.size(); ++i)
        if (w.chosen[i])
            for (int k = 1; k < nch; ++k)
                if (w.cand[i].signal[k] >= 0)
                    w.taker[k][static_cast<std::size_t>(w.cand[i].signal[k])] = static_cast<std::int32_t>(i);
    // (each look through the list spends from the event's work)
    const auto listed = [&](std::int32_t m, int k, std::int32_t p) {
        w.work += static_cast<std::int64_t>(w.shared.size());
        if (!w.spend(d)) return;
        for (const Work::Shared &e : w.shared)
            if (e.mcp == m && e.channel == k && e.pulse == p) return;
        w.shared.push_back({m, k, p});
    };
    for (std::size_t i = 0; i < w.cand.size() && !w.capped; ++i) {
        const Candidate &c = w.cand[i];
        if (c.flag != 0 || c.signal[0] < 0) continue;
        for (int k = 1; k < nch; ++k) {
            const std::int32_t p = c.signal[k];
            // left out for a pulse that a chosen hit of another MCP pulse took
            const std::int32_t t = w.taker[k][static_cast<std::size_t>(p)];
            if (!w.chosen[i] && t >= 0 && w.cand[static_cast<std::size_t>(t)].signal[0] != c.signal[0])
                listed(c.signal[0], k, p);
            std::int32_t &o = w.owner[k][static_cast<std::size_t>(p)];
            if (o < 0) {
                o = static_cast<std::int32_t>(i);
                continue;
            }
            const Candidate &f = w.cand[static_cast<std::size_t>(o)];
            if (f.signal[0] == c.signal[0] || (w.chosen[i] && w.chosen[static_cast<std::size_t>(o)])) continue;
            listed(f.signal[0], k, p);
            listed(c.signal[0], k, p);
        }
    }
    return !w.capped && !w.shared.empty();
}

template <int NL>
void event_candidates(const Detector &d, const Span *ch, Work &w) {
    w.cand.clear();
    w.work = 0;
    w.capped = false;
    w.second = false;
    w.dropped = 0;
    with_mcp<NL>(d, ch, w);
    if (!w.capped) without_mcp<NL>(d, ch, w);
    choose<NL>(d, ch, w, 0);
    if (!w.capped && shared_ends<NL>(d, ch, w)) {
        w.again = true;
        with_mcp<NL>(d, ch, w);
        w.again = false;
        for (auto &c : w.cand) c.flag &= ~(ambiguous | greedy);  // (marks of the first choice)
        choose<NL>(d, ch, w, 0);
    }
    bool mcp_forms = false, anode_forms = false;
    if (!w.capped && second_pass<NL>(d, ch, w, mcp_forms, anode_forms)) {
        const int first = static_cast<int>(w.cand.size());
        w.second = true;
        if (mcp_forms) with_mcp<NL>(d, ch, w);
        if (anode_forms && !w.capped) without_mcp<NL>(d, ch, w);
        w.second = false;
        choose<NL>(d, ch, w, first);
    }
    // Ties: a hit of the fewest signals has nothing that could settle one
    // and is left out; any other is kept with its flag unless asked otherwise.
    for (std::size_t i = 0; i < w.cand.size(); ++i) {
        const std::int32_t f = w.cand[i].flag;
        if (w.chosen[i] && (f & ambiguous) && (d.drop_ambiguous || (f & fewest_signals))) {
            w.chosen[i] = 0;
            ++w.dropped;
        }
    }
    if (w.capped)
        for (auto &c : w.cand) c.flag |= capped;
}

struct Block {
    Buffer<double> t, x, y, score;
    Buffer<std::int32_t> flag;
    std::vector<std::int64_t> counts;
    Buffer<std::uint8_t> capped;
    std::int64_t ambiguous = 0, nonfinite = 0;
};

template <int NL>
void run_block(const Detector &d, const Input &in, std::int64_t b, std::int64_t e, Block &out, Work &w) {
    Span ch[max_channels];
    std::vector<int> pick;
    for (std::int64_t i = b; i < e; ++i) {
        event_spans(d, in, i, ch);
        event_candidates<NL>(d, ch, w);
        pick.clear();
        for (int k = 0; k < static_cast<int>(w.cand.size()); ++k)
            if (w.chosen[k]) pick.push_back(k);
        out.ambiguous += w.dropped;
        std::sort(pick.begin(), pick.end(), [&](int p, int q) {
            const Candidate &a = w.cand[p], &c = w.cand[q];
            return a.t < c.t || (a.t == c.t && p < q);
        });
        for (int k : pick) {
            const Candidate &c = w.cand[k];
            out.t.push_back(c.t);
            out.x.push_back(c.x);
            out.y.push_back(c.y);
            out.score.push_back(c.score);
            out.flag.push_back(c.flag);
        }
        out.counts.push_back(static_cast<std::int64_t>(pick.size()));
        out.capped.push_back(w.capped ? 1 : 0);
    }
    out.nonfinite += w.nonfinite;
    w.nonfinite = 0;
}

std::string channel_label(const Detector &d, int k) {
    if (k == 0) return "mcp";
    return std::string(layer_name(d, (k - 1) / 2)) + ((k - 1) % 2 == 0 ? "1" : "2");
}

}  // namespace

int channel_count(const Detector &d) { return 1 + 2 * d.nlayers; }

void check_detector(const Detector &d) {
    if (d.nlayers != 2 && d.nlayers != 3) throw InputError("a detector has 2 layers (square) or 3 (hexagonal)");
    for (int l = 0; l < d.nlayers; ++l) {
        const Layer &L = d.layer[l];
        const std::string n = std::string("layer ") + layer_name(d, l) + ": ";
        // Within [1e-6, 1e6] mm/ns (physical anodes run near 1): the weights
        // 1 / scale**2 of the position fit then neither underflow nor overflow.
        if (!(finite(L.scale) && L.scale > 0)) throw InputError(n + "scale must be positive and finite");
        if (!(L.scale >= 1e-6 && L.scale <= 1e6)) throw InputError(n + "scale must be within [1e-6, 1e6] mm/ns");
        if (!finite(L.offset)) throw InputError(n + "offset must be finite");
        if (!finite(L.sum_centre)) throw InputError(n + "time_sum must be finite");
        if (!(finite(L.sum_half) && L.sum_half > 0)) throw InputError(n + "time_sum_half_width must be positive and finite");
        for (int e = 0; e < 2; ++e)
            if (!(finite(L.end_lo[e]) && finite(L.end_hi[e]) && L.end_lo[e] <= L.end_hi[e]))
                throw InputError(n + "end " + std::to_string(e + 1) + " window must be finite, low <= high");
        if (L.table_n == 1 || L.table_n < 0) throw InputError(n + "a time-sum table needs at least 2 values");
        if (L.table_n >= 2) {
            if (!(finite(L.table_lo) && finite(L.table_hi) && L.table_lo < L.table_hi))
                throw InputError(n + "time-sum table range must be finite, low < high");
            if (!((L.table_hi - L.table_lo) / static_cast<double>(L.table_n - 1) > 0))
                throw InputError(n + "time-sum table range too narrow for its values");
            for (std::int64_t k = 0; k < L.table_n; ++k)
                if (!finite(L.table[k])) throw InputError(n + "time-sum table values must be finite");
        }
    }
    if (!(d.mcp_radius > 0) || std::isnan(d.mcp_radius)) throw InputError("mcp_radius must be positive");
    if (!(finite(d.dead_mcp) && d.dead_mcp >= 0)) throw InputError("mcp_dead_time must be finite and >= 0");
    if (!(finite(d.dead_anode) && d.dead_anode >= 0)) throw InputError("anode_dead_time must be finite and >= 0");
    if (!(finite(d.centre_x) && finite(d.centre_y))) throw InputError("centre must be finite");
    if (!finite(d.rotation)) throw InputError("rotation must be finite");
    if (!finite(d.t_offset)) throw InputError("time_offset must be finite");
    if (!(finite(d.mcp_tolerance) && d.mcp_tolerance > 0)) throw InputError("mcp_tolerance must be positive and finite");
    if (!(finite(d.hex_tolerance) && d.hex_tolerance > 0)) throw InputError("hex_tolerance must be positive and finite");
    if (!(d.recovery_cost >= 0 && d.recovery_cost <= 3)) throw InputError("recovery_cost must be within [0, 3]");
    if (d.exact_limit < 0 || d.exact_limit > 64) throw InputError("exact_limit must be within [0, 64]");
    if (d.max_candidates < 1) throw InputError("max_candidates must be at least 1");
    if (d.max_work < 1) throw InputError("max_work must be at least 1");
}

void check_input(const Detector &d, const Input &in, const char *const *names, unsigned threads) {
    if (in.nevents < 0) throw InputError("negative number of events");
    const std::int64_t n = in.nevents;
    const auto parts = static_cast<std::size_t>(count_parts(n, threads, 4096));
    for (int k = 0; k < channel_count(d); ++k) {
        const Channel &c = in.channel[k];
        const std::string name = "channel '" + (names ? std::string(names[k]) : channel_label(d, k)) + "'";
        if (!c.offsets) throw InputError(name + ": no offsets");
        if (c.offsets[0] < 0) throw InputError(name + ": offsets start below 0");
        // The first failing part rethrows first: the first fault in event order.
        parallel(parts, [&](std::size_t p) {
            for (std::int64_t i = part_begin(n, p, parts), end = part_begin(n, p + 1, parts); i < end; ++i) {
                const std::int64_t b = c.offsets[i], e = c.offsets[i + 1];
                if (e < b) throw InputError(name + ": offsets decrease at event " + std::to_string(i));
                // Offsets are checked in event order within a part; a part
                // after the first starts where an earlier event may have
                // ended below 0 or decreased: its own first offset is checked too.
                if (b < 0) throw InputError(name + ": offsets decrease at event " + std::to_string(i));
                if (e > c.ntimes)
                    throw InputError(name + ": offsets point past the " + std::to_string(c.ntimes) +
                                     " pulse times at event " + std::to_string(i));
                if (e - b > std::numeric_limits<std::int32_t>::max())
                    throw InputError(name + ": more than 2**31 - 1 pulses in event " + std::to_string(i));
                // Every time finite and none below the one before: tested
                // without a branch per time, the fault looked for only in an
                // event that has one.
                // (Counted in a double: a form the compiler vectorises.)
                double fault = 0.0;
                for (std::int64_t j = b; j < e; ++j)
                    fault += std::fabs(c.times[j]) <= std::numeric_limits<double>::max() ? 0.0 : 1.0;
                for (std::int64_t j = b + 1; j < e; ++j) fault += c.times[j] < c.times[j - 1] ? 1.0 : 0.0;
                if (fault == 0.0) continue;
                for (std::int64_t j = b; j < e; ++j) {
                    if (!finite(c.times[j]))
                        throw InputError(name + ", event " + std::to_string(i) + ": pulse time " +
                                         std::to_string(j - b) + " is not finite");
                    if (j > b && c.times[j] < c.times[j - 1])
                        throw InputError(name + ", event " + std::to_string(i) +
                                         ": pulse times not in increasing order");
                }
            }
        });
    }
}

Hits reconstruct(const Detector &d, const Input &in, unsigned threads) {
    const std::int64_t n = in.nevents;
    const std::int64_t parts = thread_count(threads, n, 256);  // 0: one per core; never more than the cores
    // Blocks handed out as threads come free, so that a slow thread holds up no other.
    const std::int64_t nblocks = parts == 1 ? 1 : std::min<std::int64_t>(n, parts * 16);
    std::vector<Block> blocks(static_cast<std::size_t>(std::max<std::int64_t>(nblocks, 1)));
    // Room for about one hit per MCP pulse in every block, taken here: memory
    // that the calling thread asks for is reused from one call to the next,
    // while a worker thread's goes back to the system when it ends (and
    // would be faulted in again by the next call).
    const Channel &mcp = in.channel[0];
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const std::int64_t b = n * static_cast<std::int64_t>(k) / static_cast<std::int64_t>(blocks.size());
        const std::int64_t e = n * static_cast<std::int64_t>(k + 1) / static_cast<std::int64_t>(blocks.size());
        const auto expect = static_cast<std::size_t>(std::max<std::int64_t>(mcp.offsets[e] - mcp.offsets[b], 0)) + 16;
        Block &blk = blocks[k];
        for (auto *v : {&blk.t, &blk.x, &blk.y, &blk.score}) v->reserve(expect);
        blk.flag.reserve(expect);
        blk.counts.reserve(static_cast<std::size_t>(e - b));
        blk.capped.reserve(static_cast<std::size_t>(e - b));
    }
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> failed{false};
    parallel(static_cast<std::size_t>(parts), [&](std::size_t) {
        Work w(d);
        for (;;) {
            const std::int64_t k = next++;
            if (k >= nblocks || failed) return;
            try {
                Block &blk = blocks[static_cast<std::size_t>(k)];
                if (d.nlayers == 2) run_block<2>(d, in, n * k / nblocks, n * (k + 1) / nblocks, blk, w);
                else run_block<3>(d, in, n * k / nblocks, n * (k + 1) / nblocks, blk, w);
            } catch (...) {
                failed = true;
                throw;
            }
        }
    });
    // The blocks' hits one after the other: moved when there is one block,
    // copied in place by every thread otherwise.
    Hits out;
    std::vector<std::int64_t> hit_base(blocks.size() + 1, 0), event_base(blocks.size() + 1, 0);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        out.ambiguous += blocks[k].ambiguous;
        out.nonfinite += blocks[k].nonfinite;
        hit_base[k + 1] = hit_base[k] + static_cast<std::int64_t>(blocks[k].t.size());
        event_base[k + 1] = event_base[k] + static_cast<std::int64_t>(blocks[k].counts.size());
    }
    const auto total = static_cast<std::size_t>(hit_base.back());
    out.offsets.resize(static_cast<std::size_t>(n) + 1);
    out.offsets[0] = 0;
    if (blocks.size() == 1) {
        Block &b = blocks[0];
        out.t = std::move(b.t);
        out.x = std::move(b.x);
        out.y = std::move(b.y);
        out.score = std::move(b.score);
        out.flag = std::move(b.flag);
        out.capped = std::move(b.capped);
    } else {
        for (auto *v : {&out.t, &out.x, &out.y, &out.score}) v->resize(total);
        out.flag.resize(total);
        out.capped.resize(static_cast<std::size_t>(n));
    }
    const auto nb = blocks.size();
    const auto copiers = static_cast<std::size_t>(std::min<std::int64_t>(parts, static_cast<std::int64_t>(nb)));
    parallel(copiers, [&](std::size_t p) {
        for (std::size_t k = static_cast<std::size_t>(part_begin(static_cast<std::int64_t>(nb), p, copiers)),
                         end = static_cast<std::size_t>(part_begin(static_cast<std::int64_t>(nb), p + 1, copiers));
             k < end; ++k) {
            Block &b = blocks[k];
            const auto h0 = static_cast<std::size_t>(hit_base[k]);
            const auto e0 = static_cast<std::size_t>(event_base[k]);
            if (nb > 1) {
                std::copy(b.t.begin(), b.t.end(), out.t.begin() + static_cast<std::ptrdiff_t>(h0));
                std::copy(b.x.begin(), b.x.end(), out.x.begin() + static_cast<std::ptrdiff_t>(h0));
                std::copy(b.y.begin(), b.y.end(), out.y.begin() + static_cast<std::ptrdiff_t>(h0));
                std::copy(b.score.begin(), b.score.end(), out.score.begin() + static_cast<std::ptrdiff_t>(h0));
                std::copy(b.flag.begin(), b.flag.end(), out.flag.begin() + static_cast<std::ptrdiff_t>(h0));
                std::copy(b.capped.begin(), b.capped.end(), out.capped.begin() + static_cast<std::ptrdiff_t>(e0));
            }
            std::int64_t o = hit_base[k];
            for (std::size_t i = 0; i < b.counts.size(); ++i) out.offsets[e0 + i + 1] = (o += b.counts[i]);
            b = Block();
        }
    });
    return out;
}

void candidates(const Detector &d, const Input &in, std::int64_t event, std::vector<Candidate> &out,
                std::vector<char> &chosen) {
    if (event < 0 || event >= in.nevents) throw InputError("event " + std::to_string(event) + " out of range");
    Work w(d);
    Span ch[max_channels];
    event_spans(d, in, event, ch);
    if (d.nlayers == 2) event_candidates<2>(d, ch, w);
    else event_candidates<3>(d, ch, w);
    out = std::move(w.cand);
    chosen = std::move(w.chosen);
}

Sample sample(const Detector &d, const Input &in) {
    Sample s;
    Span ch[max_channels];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < in.nevents; ++i) {
        event_spans(d, in, i, ch);
        for (std::int64_t m = 0; m < ch[0].n; ++m) {
            const double tm = ch[0].t[m];
            s.mcp.push_back(tm);
            for (int l = 0; l < d.nlayers; ++l)
                for (int e = 0; e < 2; ++e) {
                    const Span &c = ch[1 + 2 * l + e];
                    const std::int64_t b = c.lower(tm + d.layer[l].end_lo[e]), f = c.upper(tm + d.layer[l].end_hi[e]);
                    s.end[2 * l + e].push_back(f - b == 1 ? c.t[b] - tm : nan);
                }
        }
    }
    return s;
}

}  // namespace ionarc::delayline
