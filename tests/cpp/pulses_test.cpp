// Checks of the plain C++ pulse-finding interface that Python never reaches:
// the shape check against the size of the data, strided rows, and the fields
// of the non-finite error. Prints one line per failed check; exits 1 if any.
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pulses/pulses.hpp"

namespace pl = ionarc::pulses;

static int failures = 0;

static void expect(bool ok, const char *what) {
    if (!ok) {
        std::printf("failed: %s\n", what);
        ++failures;
    }
}

template <class F>
static void expect_invalid(F f, const char *what) {
    try {
        f();
    } catch (const std::invalid_argument &) {
        return;
    }
    std::printf("no invalid_argument: %s\n", what);
    ++failures;
}

int main() {
    // Shapes: negative sizes, overlapping rows, rows beyond the data.
    expect_invalid([] { pl::check_shape({-1, 4, 4}); }, "negative n");
    expect_invalid([] { pl::check_shape({2, 4, -4}); }, "negative row stride");
    expect_invalid([] { pl::check_shape({3, 4, 5}, 13); }, "last row past the data");
    expect_invalid([] { pl::check_shape({1, 8, 8}, 7); }, "one row past the data");
    expect_invalid([] { pl::check_shape({std::numeric_limits<std::int64_t>::max(), 2, 2}, 100); },
                   "huge n against a small buffer");
    pl::check_shape({3, 4, 5}, 14);
    pl::check_shape({0, 4, 5}, 0);
    pl::check_shape({5, 0, 0}, 0);
    pl::check_shape({1000, 4, 0}, 4);  // one row, repeated

    pl::Options bad;
    bad.delay = 0;
    expect_invalid([&] { pl::check_options(bad); }, "delay 0");

    // Two rows of 12 samples, 20 values apart; the gap holds values that
    // would arm the discriminator if the stride were ignored.
    std::vector<double> data(40, 0.0);
    const double pulse[] = {0, 0, 0, 0, -2, -10, -20, -10, -2, 0, 0, 0};
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 12; ++i) data[r * 20 + i] = pulse[i];
    for (int i = 12; i < 20; ++i) data[i] = -50.0;
    pl::Options o;
    o.threshold = 5.0;
    o.baseline = pl::Baseline::none;
    o.delay = 2;
    const auto res = pl::find_pulses(data.data(), {2, 12, 20}, o, 2);
    expect(res.offsets.size() == 3 && res.offsets[1] == 1 && res.offsets[2] == 2, "one pulse per row");
    expect(res.time.size() == 2 && res.time[0] == res.time[1], "same time in both rows");
    // c = 0.5 u[i] - u[i-2] falls from 8 at sample 6 to -5 at sample 7: 6 + 8/13 - 2.
    expect(res.time.size() == 2 && std::fabs(res.time[0] - (4.0 + 8.0 / 13.0)) < 1e-12, "crossing time");
    expect(res.amplitude.size() == 2 && res.amplitude[0] == 20.0, "amplitude");

    data[20 + 9] = std::numeric_limits<double>::quiet_NaN();
    try {
        pl::find_pulses(data.data(), {2, 12, 20}, o, 1);
        expect(false, "NaN raises");
    } catch (const pl::NonFiniteSample &e) {
        expect(e.waveform == 1 && e.sample == 9, "NaN position");
        expect(std::string(e.what()) == "waveform 1 has a non-finite value (nan) at sample 9", e.what());
    }

    if (failures) std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}
