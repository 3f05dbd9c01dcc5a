// Area spectra (src/native/spectra/): histograms of columns and of events,
// filled over threads, behind ionarc._spectra. May depend on: columnar (its
// event views and their validation), common (the thread split, the block
// pool) and the standard library. Like everything under src/native, no
// Python.
//
// Every kernel computes bin counts into a plain buffer that includes the
// under- and overflow bins of every axis, laid out in C order (the last axis
// varies fastest); the Python layer hands the buffer to a histogram object.
// Where a value lands is decided by one function, `Axis::index` (the column
// fills skip it for a computed bin that is sure, `Binner::sure`).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "columnar/columnar_kernels.hpp"

namespace ionarc::spectra {

// Largest histogram a kernel fills, under- and overflow bins included: the
// counts of every thread are held at once.
constexpr std::int64_t max_bins = std::int64_t{1} << 26;

// Memory that the threads' private copies of a histogram may take together;
// fewer threads fill a larger histogram.
constexpr std::int64_t thread_copies_budget = std::int64_t{256} << 20;

// A wrong argument (edges, lengths, limits): a ValueError in Python.
class SpectraError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The edge rule, for every kernel: bin i holds edges[i] <= v < edges[i+1],
// the last bin included (a value equal to the top edge is overflow);
// v < edges[0] (-inf too) is underflow, v >= edges[n] (+inf too) overflow; a
// NaN is in no bin and no flow bin. `Binner::index` is the rule; the kernels
// copy a Binner into their loops.
struct Binner {
    static constexpr std::int64_t nan_index = -1;
    const double *e = nullptr;  // n + 1 finite increasing edges
    // The lower edge of each flow-included bin: NaN, e[0], ..., e[n], NaN
    // (n + 3 values; no comparison with a NaN holds).
    const double *lower = nullptr;
    std::int64_t n = 0;
    double inv_width = 0.0;  // n / (e[n] - e[0]) when evenly spaced
    double top = 0.0;        // n + 1
    // Evenly spaced edges: a guess g = (v - e[0]) n / (e[n] - e[0]) + 1 whose
    // fraction is within `sure` of 1/2 is more than the guess' error away
    // from the edges of its bin, so that floor(g) is the bin with no
    // comparison (see Axis). Negative (never sure) for other axes.
    double sure = -1.0;
    bool regular = false;

    // g within [0, top]; NaN and -inf: 0 (a NaN value is sorted out apart).
    static double clamp_guess(double g, double top) {
#if defined(__SSE2__)
        // maxsd gives its second operand when one is NaN: as the plain code
        // below, without the branch compilers make of it.
        return _mm_cvtsd_f64(_mm_min_sd(_mm_max_sd(_mm_set_sd(g), _mm_setzero_pd()), _mm_set_sd(top)));
#else
        g = 0.0 < g ? g : 0.0;
        return g < top ? g : top;
#endif
    }

    // Flow-included index: 0 underflow, 1 .. n the bins, n + 1 overflow;
    // nan_index for a NaN.
    std::int64_t index(double v) const {
        if (regular) {
            // Evenly spaced edges: the product is the bin up to rounding, far
            // less than a bin (see Axis), so that the guess, clamped to the
            // flow bins, is off by at most one bin; one comparison with each
            // edge of the guessed bin corrects it. The comparisons with the
            // exact edges, not the product, decide where v lands. No branch:
            // which bin comes next is not predictable.
            const double g = clamp_guess((v - e[0]) * inv_width + 1.0, top);
            const std::int64_t k = static_cast<std::int64_t>(g);
            // Both edges of the guess at once: at most one comparison holds.
            const std::int64_t i = k - static_cast<std::int64_t>(v < lower[k]) +
                                   static_cast<std::int64_t>(v >= lower[k + 1]);
            return v == v ? i : nan_index;
        }
        const double lo_edge = e[0], hi_edge = e[n];
        if (!(v >= lo_edge && v < hi_edge))  // flow or NaN: one test for the usual case
            return v != v ? nan_index : v < lo_edge ? 0 : n + 1;
        std::int64_t a = 0, b = n;  // e[a] <= v < e[b]
        while (b - a > 1) {
            const std::int64_t mid = a + (b - a) / 2;
            if (v < e[mid]) b = mid;
            else a = mid;
        }
        return a + 1;
    }
};

// The bins of one axis: edges[0] < edges[1] < ... < edges[n], all finite.
class Axis {
public:
    static constexpr std::int64_t nan_index = Binner::nan_index;

    // `regular`: the edges are evenly spaced, so that the bin is computed and
    // then checked against the edges rather than searched for.
    Axis(std::vector<double> edges, bool regular, const std::string &name);

    std::int64_t bins() const { return n_; }
    std::int64_t size() const { return n_ + 2; }  // with the flow bins
    const std::vector<double> &edges() const { return edges_; }
    Binner binner() const {
        return {edges_.data(), lower_.data(), n_, inv_width_, static_cast<double>(n_ + 1), sure_, regular_};
    }
    std::int64_t index(double v) const { return binner().index(v); }

private:
    std::vector<double> edges_;
    std::vector<double> lower_;  // Binner::lower
    std::int64_t n_ = 0;
    bool regular_ = false;
    double inv_width_ = 0.0;
    double sure_ = -1.0;  // Binner::sure
};

// The axes of one histogram; `size()` bins with flow, C order.
struct Axes {
    std::vector<Axis> axes;
    std::vector<std::int64_t> strides;  // per axis, in bins
    std::int64_t size = 1;
};
// Throws SpectraError beyond max_bins (naming the count).
Axes make_axes(std::vector<Axis> axes);

// lo <= q < hi on one column; a NaN never passes.
struct Condition {
    const double *values = nullptr;
    double lo = 0.0, hi = 0.0;
    bool pass(std::int64_t i) const {
        const double q = values[i];
        return lo <= q && q < hi;
    }
};

// What happened to the entries that are not in a bin: NaN in a filled
// quantity or weight (in no bin and no flow bin), and stopped by a gate.
struct Tally {
    std::int64_t nan = 0;
    std::int64_t rejected = 0;
    std::int64_t skipped_events = 0;  // events beyond max_hits (pairs, triples)
    void add(const Tally &o) {
        nan += o.nan;
        rejected += o.rejected;
        skipped_events += o.skipped_events;
    }
};

// Counts (or sums of weights and of their squares) per bin, flow included.
struct Counts {
    std::vector<std::int64_t> counts;  // unweighted
    std::vector<double> sumw, sumw2;   // weighted
    Tally tally;
};

// Histogram of rows: row i at (values[0][i], values[1][i], ...) when every
// gate condition holds, weighted by weight[i] when weight is given.
// One value column per axis, each of n rows.
Counts fill(const Axes &axes, const std::vector<const double *> &values, std::int64_t n, const double *weight,
            const std::vector<Condition> &gate, unsigned threads);

// ----------------------------------------------------------- event columns

// A property of a hit that gates and maps use: its time, position, radius
// sqrt(x*x + y*y) or flag (a null flag is NaN).
enum class HitQuantity : int { t = 0, x = 1, y = 2, r = 3, flag = 4 };

struct HitCondition {
    HitQuantity quantity = HitQuantity::t;
    double lo = 0.0, hi = 0.0;
};

using EventChunks = columnar::Chunks<columnar::EventLevels>;

// Checks every event of a column (offsets, nulls), naming it `name`.
void check_events(const EventChunks &events, const std::string &name);

// Every unordered pair of distinct hits of an event that pass the gate, once,
// at (the earlier t, the later t); with `second`, every pair of one hit of
// `events` and one of `second` from the same event, at (t of the first, t of
// the second). Events with more than max_hits hits (after the gate) are
// skipped and counted. Pairs with a NaN time go to the NaN tally.
Counts pipico(const EventChunks &events, const EventChunks *second, const Axes &axes,
              const std::vector<HitCondition> &gate, std::int64_t max_hits, unsigned threads);

// Every triple of distinct hits of an event that pass the gate, once, at
// their times in increasing order (t1 <= t2 <= t3).
Counts tripico(const EventChunks &events, const Axes &axes, const std::vector<HitCondition> &gate,
               std::int64_t max_hits, unsigned threads);

// Sums over events for a covariance map of hit quantity qx of `events` (axis
// 0) against qy of `second` (or of `events` again) on axis 1, with an
// intensity per event. With an intensity, its values enter shifted by
// `shift` (a value near their mean, so that the sums do not cancel); the
// double sums are compensated (value and correction, value + correction is
// the sum).
struct CovarianceSums {
    std::int64_t events = 0;
    std::vector<std::int64_t> sx, sy, sxy;  // per bin of each axis, per bin of the map
    bool with_intensity = false;
    double si[2] = {0, 0}, sii[2] = {0, 0};
    std::vector<double> sxi, sxi_c, syi, syi_c;
    Tally tally;  // nan: hits with NaN values; rejected: hits stopped by the gate;
                  // skipped_events: events with a NaN intensity, or beyond max_hits
};
CovarianceSums covariance_sums(const EventChunks &events, const EventChunks *second, HitQuantity qx,
                               HitQuantity qy, const Axes &axes, const double *intensity, std::int64_t n_intensity,
                               double shift, const std::vector<HitCondition> &gate, std::int64_t max_hits,
                               unsigned threads);

// The covariance map from the sums: cov(X_i, Y_j) over events, and with an
// intensity the partial covariance cov(X_i, Y_j) - cov(X_i, I) cov(I, Y_j) / var(I).
// The count part is computed in 128-bit integers, so that it is exact up to
// the final division. NaN everywhere for no events (or var(I) = 0).
std::vector<double> covariance_map(const CovarianceSums &s, std::int64_t nx, std::int64_t ny, bool partial);

// The JSON text of an array of integers of the given shape (C order) as
// nested lists, exactly as Python's json.dumps writes the nested lists of
// the same numbers with its default separators: "[[1, 2], [3, 4]]". One
// dimension at least; the product of the shape is the number of values.
std::string json_int_lists(const std::int64_t *values, const std::vector<std::int64_t> &shape);

}  // namespace ionarc::spectra
