// Fuzz harness of the delay-line core: a detector and events of pulse times
// built from the bytes (NaN, inf, unsorted times, offsets out of range,
// windows that admit everything, tiny caps; windows, radii, time offsets and
// pulse times up to the largest doubles; either sense of the hexagonal
// layers, ambiguous hits kept or dropped), through check_detector,
// check_input, reconstruct (one and two threads), candidates and sample.
//
// Checked: a bad detector or input ends in InputError only; accepted input
// gives offsets consistent with the hits, finite hits with known flags, the
// same hits on one thread and two, candidates within the caps whose chosen
// set uses no pulse twice and is what reconstruct returns for the event.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "delayline/delayline.hpp"
#include "fuzz_input.hpp"

namespace dl = ionarc::delayline;

namespace {

// Cases 5 to 15 share the default, so most draws give a finite, non-negative number: a byte of 0
// to 255 over 64 puts it between 0 and just under 4 times the scale. With scale 20, a byte of 96
// gives 30. Once the input has run out, the case is 0 and the result NaN.
double value(fuzz::Input &in, double scale) {
    switch (in.below(16)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -scale;
        case 3: return 0.0;
        case 4: return in.raw<double>();
        default: return scale * (static_cast<double>(in.byte()) / 64.0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    dl::Detector d;
    d.nlayers = in.flip() ? 3 : 2;
    // wide: windows that admit everything nearby; extreme: windows, radii
    // and tolerances up to the largest doubles, and pulse times as large
    const unsigned range = in.below(4);
    const bool wide = range == 1, extreme = range == 3;
    static const double huge[8] = {1e5, 1e12, 1e100, 1e200, 8e307, 1e308, 1.6e308, 1.7e308};
    const double big = extreme ? huge[in.below(8)] : 0.0;
    for (int l = 0; l < d.nlayers; ++l) {
        dl::Layer &L = d.layer[l];
        L.scale = in.below(8) != 7 ? 0.5 + in.below(8) * 0.1 : value(in, 1.0);
        L.offset = in.below(8) != 7 ? 0.0 : value(in, 2.0);
        L.sum_centre = in.below(8) != 7 ? 20.0 : value(in, 40.0);
        L.sum_half = extreme ? big : wide ? 1e3 : (in.below(8) != 7 ? 1.0 + in.below(4) : value(in, 2.0));
        for (int e = 0; e < 2; ++e) {
            L.end_lo[e] = extreme ? -big : wide ? -1e4 : (in.below(8) != 7 ? -20.0 : value(in, 30.0));
            L.end_hi[e] = extreme ? big : wide ? 1e4 : (in.below(8) != 7 ? 40.0 : value(in, 60.0));
        }
    }
    std::vector<double> table;
    if (in.below(4) == 0) {
        const unsigned n = in.below(6);
        for (unsigned k = 0; k < n; ++k) table.push_back(value(in, 1.0));
        d.layer[0].table = table.data();
        d.layer[0].table_n = static_cast<std::int64_t>(table.size());
        d.layer[0].table_lo = -value(in, 30.0);
        d.layer[0].table_hi = value(in, 30.0);
    }
    d.mcp_radius = extreme ? big : in.below(4) != 3 ? 1e3 : value(in, 20.0);
    d.dead_mcp = in.below(4) != 3 ? 5.0 : value(in, 10.0);
    d.dead_anode = in.below(4) != 3 ? 5.0 : value(in, 10.0);
    d.rotation = in.below(4) != 3 ? 0.0 : value(in, 3.0);
    d.mcp_tolerance = extreme ? big : wide ? 1e3 : (in.below(4) != 3 ? 1.0 : value(in, 2.0));
    d.hex_tolerance = extreme ? big : wide ? 1e3 : (in.below(4) != 3 ? 1.0 : value(in, 2.0));
    d.recovery_cost = in.below(4) != 3 ? 1.0 : value(in, 1.0);
    if (extreme) d.t_offset = in.flip() ? big : 0.0;
    d.exact_limit = static_cast<int>(in.below(70));
    d.max_candidates = 1 + in.below(200);
    d.max_work = 1 + static_cast<std::int64_t>(in.below(200)) * 100;
    d.hex_sense = in.flip() ? 1.0 : -1.0;
    d.drop_ambiguous = in.flip();
    try {
        dl::check_detector(d);
    } catch (const dl::InputError &) {
        return 0;
    }

    const int nch = dl::channel_count(d);
    const std::int64_t nevents = in.below(6);
    std::vector<double> times[dl::max_channels];
    std::vector<std::int64_t> offsets[dl::max_channels];
    dl::Input input;
    input.nevents = nevents;
    for (int k = 0; k < nch; ++k) {
        offsets[k].push_back(0);
        for (std::int64_t e = 0; e < nevents; ++e) {
            const unsigned n = in.below(12);
            double t = 0.0;
            if (!extreme) {
                t = 10.0 * static_cast<double>(in.below(8));
            } else {
                const unsigned start = in.below(4);  // 0, +huge, -huge or near 0
                if (start == 1 || start == 2) t = (start == 1 ? 1.0 : -1.0) * huge[in.below(8)];
                if (start == 3) t = 10.0 * static_cast<double>(in.below(8));
            }
            for (unsigned j = 0; j < n; ++j) {
                if (in.below(32) == 0)
                    t = value(in, 50.0);  // anything, unsorted or not finite
                else
                    t += static_cast<double>(in.byte()) / 8.0;
                times[k].push_back(t);
            }
            offsets[k].push_back(static_cast<std::int64_t>(times[k].size()));
        }
        if (in.below(32) == 0 && !offsets[k].empty())  // damaged offsets
            offsets[k][in.below(static_cast<unsigned>(std::min<std::size_t>(offsets[k].size(), 256)))] +=
                static_cast<std::int8_t>(in.byte());
        input.channel[k] = {times[k].data(), static_cast<std::int64_t>(times[k].size()), offsets[k].data()};
    }
    try {
        dl::check_input(d, input, nullptr);
    } catch (const dl::InputError &) {
        return 0;
    }

    const dl::Hits one = dl::reconstruct(d, input, 1);
    FUZZ_CHECK(one.offsets.size() == static_cast<std::size_t>(nevents) + 1);
    FUZZ_CHECK(one.capped.size() == static_cast<std::size_t>(nevents));
    FUZZ_CHECK(one.offsets.front() == 0 && one.offsets.back() == static_cast<std::int64_t>(one.t.size()));
    FUZZ_CHECK(one.x.size() == one.t.size() && one.y.size() == one.t.size() && one.flag.size() == one.t.size());
    for (std::size_t i = 0; i + 1 < one.offsets.size(); ++i) FUZZ_CHECK(one.offsets[i] <= one.offsets[i + 1]);
    for (std::size_t i = 0; i < one.t.size(); ++i) {
        FUZZ_CHECK(std::isfinite(one.t[i]) && std::isfinite(one.x[i]) && std::isfinite(one.y[i]));
        FUZZ_CHECK((one.flag[i] & ~511) == 0);
        FUZZ_CHECK(one.score[i] > 0);
    }
    const dl::Hits two = dl::reconstruct(d, input, 2);
    FUZZ_CHECK(two.offsets == one.offsets && two.flag == one.flag);
    for (std::size_t i = 0; i < one.t.size(); ++i)
        FUZZ_CHECK(two.t[i] == one.t[i] && two.x[i] == one.x[i] && two.y[i] == one.y[i]);

    for (std::int64_t e = 0; e < nevents; ++e) {
        std::vector<dl::Candidate> c;
        std::vector<char> chosen;
        dl::candidates(d, input, e, c, chosen);
        FUZZ_CHECK(c.size() <= static_cast<std::size_t>(d.max_candidates));
        FUZZ_CHECK(chosen.size() == c.size());
        std::int64_t kept = 0;
        for (std::size_t i = 0; i < c.size(); ++i) {
            for (int k = 0; k < nch; ++k) {
                const std::int64_t count = offsets[k][e + 1] - offsets[k][e];
                FUZZ_CHECK(c[i].signal[k] >= -1 && c[i].signal[k] < count);
            }
            if (!chosen[i]) continue;
            ++kept;
            for (std::size_t j = i + 1; j < c.size(); ++j) {
                if (!chosen[j]) continue;
                for (int k = 0; k < nch; ++k) FUZZ_CHECK(c[i].signal[k] < 0 || c[i].signal[k] != c[j].signal[k]);
            }
        }
        FUZZ_CHECK(kept == one.offsets[e + 1] - one.offsets[e]);
    }

    const dl::Sample s = dl::sample(d, input);
    for (int k = 0; k < 2 * d.nlayers; ++k) FUZZ_CHECK(s.end[k].size() == s.mcp.size());
    return 0;
}
