// The plain C++ spectrometer core without Python: the inversion in blocks
// gives what the inversion hit by hit gives, bit for bit, on geometries that
// take each path (closed form, a settling Newton step, the full iteration,
// hits without solution); descriptions out of range throw DescriptionError.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "spectrometer/spectrometer.hpp"

using namespace ionarc::spectrometer;

// Sends random momenta through the forward model to make hits, then inverts them both in blocks
// and one at a time and demands the same status and the same bits. The round trip back to the
// starting momenta is not compared. A second part changes one value of a working description or
// species at a time and expects the constructor to throw. Failed checks only raise the shared
// counter, which decides the exit code.
static int failures = 0;
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

// Compares bytes, so 0.0 and -0.0 differ while a NaN equals an identical NaN, unlike with ==.
static bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

static void blocks_equal_single_hits(std::vector<Region> regions, double b_gauss, double mass, double charge) {
    Description d;
    d.regions = regions;
    d.b_gauss = b_gauss;
    d.t0_ns = 7;
    d.centre_mm[0] = 0.3;
    Species s;
    s.name = "x";
    s.mass_u = mass;
    s.charge_e = charge;
    s.t_max_ns = 1e6;
    const Solver solver(d, s);
    std::mt19937 g(5);
    // Width in atomic units: 0.5 for the electron case, 30 for the ions.
    std::normal_distribution<double> n(0, mass < 0.01 ? 0.5 : 30.0);
    const std::size_t count = 1000;
    std::vector<double> t(count), x(count), y(count);
    for (std::size_t i = 0; i < count; ++i) {
        Image im;
        // -1 ns lies before t0 = 7 ns, so the flight time is negative and no momentum fits.
        if (!solver.forward(n(g), n(g), n(g), im)) im.t_ns = -1;  // no solution
        // Hits 0, 97, 194 and so on get a NaN time, mixing invalid hits into blocks of good ones.
        t[i] = i % 97 == 0 ? NAN : im.t_ns;
        x[i] = im.x_mm;
        y[i] = im.y_mm;
    }
    for (std::size_t b = 0; b < count; b += Solver::block_size) {
        // 1000 hits make seven full blocks of 128 and a last one of 104, so a partly filled block
        // is covered too.
        const std::size_t k = std::min(Solver::block_size, count - b);
        Momentum m[Solver::block_size];
        Status st[Solver::block_size];
        solver.invert_block(k, &t[b], &x[b], &y[b], m, st);
        for (std::size_t j = 0; j < k; ++j) {
            Momentum one;
            const Status s1 = solver.invert(t[b + j], x[b + j], y[b + j], one);
            CHECK(s1 == st[j]);
            // Momenta are compared only for solved hits; the status must agree for all.
            if (s1 == ok)
                CHECK(same(one.pz, m[j].pz) && same(one.px, m[j].px) && same(one.py, m[j].py) && same(one.ke, m[j].ke));
        }
    }
}

static bool throws(Description d, Species s) {
    try {
        Solver solver(d, s);
    } catch (const DescriptionError &) {
        return true;
    }
    return false;
}

int main() {
    blocks_equal_single_hits({{60, 25}}, 0, 1.00728, 1);
    blocks_equal_single_hits({{50, 30}, {100, 0}}, 0, 2.01355, 1);
    blocks_equal_single_hits({{30, 40}, {20, -15}, {150, 0}}, 0, 39.96, 2);
    // +120 V then -140 V: a proton needs over 20 eV along z, about 52 a.u., to arrive.
    blocks_equal_single_hits({{40, 30}, {20, -70}}, 0, 1.00728, 1);  // retarding: many without solution
    blocks_equal_single_hits({{5, 2}, {400, 0}}, 0, 1.00728, 1);     // backward branch
    blocks_equal_single_hits({{60, -6}, {120, 0}}, 12, 5.485799090441e-4, -1);

    Description d;
    d.regions = {{10, 1}};
    Species s;
    s.name = "p";
    s.mass_u = 1;
    s.charge_e = 1;
    // The unchanged pair must be accepted, otherwise the throws below would prove nothing.
    CHECK(!throws(d, s));
    Species bad = s;
    bad.mass_u = 0;
    CHECK(throws(d, bad));
    bad = s;
    bad.charge_e = NAN;
    CHECK(throws(d, bad));
    Description bd = d;
    bd.regions = {};
    CHECK(throws(bd, s));
    bd = d;
    bd.regions[0].field_v_per_cm = INFINITY;
    CHECK(throws(bd, s));
    bd = d;
    bd.scale[1] = 0;
    CHECK(throws(bd, s));
    std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}
