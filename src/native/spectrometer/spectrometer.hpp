// Area spectrometer (src/native/spectrometer/): momenta from hits (the
// forward model and its inversion) and their attaching to columns of events,
// behind ionarc._spectrometer. May depend on: columnar (the column views,
// in attach), common and the standard library. Like everything under
// src/native, no Python.
//
// Momentum spectrometers: the exact forward model (time of flight and image
// position of a charged particle with given momenta) and its inversion (the
// momenta of a hit under a species hypothesis).
//
// Plain C++: nothing here knows about Python or Arrow. Inputs are in the
// units of the user (mm, ns, V/cm, gauss, u, e, mm/us); they are converted to
// atomic units once, when a `Solver` is made, and every computation runs in
// atomic units. Momenta are in atomic units, kinetic energies in eV.
//
// Geometry: the particle starts at the origin, the first region begins there
// and the regions follow one another along +z, the flight axis, towards the
// detector at the end of the last. (x, y, z) is right-handed. In each region
// the field along +z is uniform: `field` > 0 accelerates a positive charge
// towards the detector. A particle that starts backwards (pz < 0) turns
// around in the first region when that region pulls it forwards (the field is
// taken to extend far enough behind the origin). A magnetic field B along +z
// (positive along the flight direction) bends the transverse motion into
// cyclotron circles and leaves the motion along z alone.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace ionarc::spectrometer {

// ------------------------------------------------------------ constants
// CODATA 2022.
namespace units {
constexpr double bohr_mm = 5.29177210544e-8;            // 1 bohr in mm
constexpr double time_ns = 2.4188843265864e-8;          // 1 a.u. of time in ns
constexpr double electron_mass_u = 5.485799090441e-4;   // electron mass in u
constexpr double dalton_me = 1.0 / electron_mass_u;     // 1 u in electron masses
constexpr double hartree_ev = 27.211386245981;          // 1 hartree in eV
constexpr double field_v_per_cm = 5.14220675112e9;      // 1 a.u. of electric field in V/cm
constexpr double b_gauss = 2.35051757077e9;             // 1 a.u. of magnetic flux density in gauss
constexpr double velocity_mm_per_us = 2187.69126216;    // 1 a.u. of velocity in mm/us (= km/s)
}  // namespace units

// A description that cannot be used: the message names the parameter.
class DescriptionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// ---------------------------------------------------------- descriptions

// One region along the flight axis: its length (mm) and the uniform field
// along +z in it (V/cm; 0 for a drift).
struct Region {
    double length_mm = 0;
    double field_v_per_cm = 0;
};

// The spectrometer, in the user's units.
struct Description {
    std::vector<Region> regions;
    double b_gauss = 0;        // magnetic field along +z
    double node_cut = 0.02;    // hits this close to a cyclotron node (fraction of a period) get no hypothesis
    double t0_ns = 0;          // measured time of the break-up
    double centre_mm[2] = {0, 0};  // image of the origin, detector coordinates
    double rotation_deg = 0;       // detector axes to spectrometer axes, counter-clockwise
    double jet_mm_per_us[2] = {0, 0};  // target velocity (x, y), spectrometer axes
    double shift[3] = {0, 0, 0};  // added to (pz, px, py) at the end, a.u.
    double scale[3] = {1, 1, 1};  // multiplies (pz, px, py) before the shift
};

// A species hypothesis: mass (u), charge (e) and the cuts of its hits.
struct Species {
    std::string name;
    double mass_u = 0;
    double charge_e = 0;
    double t_min_ns = -std::numeric_limits<double>::infinity();  // window on the measured time
    double t_max_ns = std::numeric_limits<double>::infinity();
    double r_max_mm = std::numeric_limits<double>::infinity();   // radius from the centre
};

// Why a hit has no hypothesis of a species.
enum Status : std::uint8_t {
    ok = 0,
    outside = 1,      // outside the species' time window or radius cut
    no_solution = 2,  // no momentum gives this flight time (too early, before t0, too late)
    node = 3,         // too close to a cyclotron node: the position says nothing of p_perp
    invalid = 4,      // t, x or y not finite
};
constexpr int status_count = 5;

struct Momentum {
    double pz = 0, px = 0, py = 0, ke = 0;
};

struct Image {
    double t_ns = 0, x_mm = 0, y_mm = 0;
};

// ---------------------------------------------------------------- solver

// One species in one spectrometer, in atomic units, ready for many hits.
class Solver {
public:
    // Throws DescriptionError naming the parameter when a value is out of range.
    Solver(const Description &d, const Species &s);

    // Momenta of a hit at measured time t (ns) and detector position (x, y) (mm).
    Status invert(double t_ns, double x_mm, double y_mm, Momentum &out) const;

    // invert() for n <= block_size hits at once (the same results, faster).
    static constexpr std::size_t block_size = 128;
    void invert_block(std::size_t n, const double *t, const double *x, const double *y, Momentum *out,
                      Status *status) const;

    // A block of hits in spectrometer axes and atomic units: what every
    // species of one description shares, computed once for all of them.
    struct Hits {
        std::size_t n = 0;
        double t_ns[block_size];   // measured time
        double tau[block_size];    // flight time from t0, a.u.
        double per_tau[block_size];  // 1 / tau
        double r2[block_size];     // squared distance from the centre, mm^2
        double wx[block_size], wy[block_size];  // position in spectrometer axes, a.u.
        bool finite[block_size];   // t, x and y finite
    };
    // Fills `hits` with n <= block_size hits; depends on the description only,
    // so any species' solver of that description gives the same block.
    void load(std::size_t n, const double *t, const double *x, const double *y, Hits &hits) const;
    // invert_block() on a loaded block.
    void invert_block(const Hits &hits, Momentum *out, Status *status) const;
    // Whether load() of the two solvers gives the same block.
    bool same_frame(const Solver &other) const {
        return t0_ == other.t0_ && cx_ == other.cx_ && cy_ == other.cy_ && cos_ == other.cos_ && sin_ == other.sin_;
    }

    // Where and when a particle of momenta (pz, px, py) (a.u., after the
    // final shift and scale) arrives; false when it never does.
    bool forward(double pz, double px, double py, Image &out) const;

    // Flight time (a.u., from t0) of the motion along z only, and its
    // derivative with respect to pz; NaN when the particle never arrives.
    double flight_time(double pz, double *dt_dpz = nullptr) const;
    // flight_time() with its derivative for n <= block_size momenta at once
    // (the same results).
    void flight_times(std::size_t n, const double *pz, double *t, double *dt_dpz) const;

    // pz (a.u., before the final shift and scale) from a flight time (a.u.);
    // false when there is none.
    bool solve_pz(double tau, double &pz) const;

    // The flight times (a.u.) that have a solution: (0, max_time()).
    double max_time() const { return t_max_; }
    // pz below which the flight time no longer falls with pz (-inf if nowhere).
    double branch_floor() const { return p_lo_; }

    const Species &species() const { return species_; }

private:
    struct Step {
        double two_m_l;  // 2 m L
        double c;        // 2 m q U: p_out^2 - p_in^2
    };

    Species species_;
    double m_ = 0, q_ = 0;      // a.u.
    std::vector<Step> steps_;   // regions of nonzero length
    double omega_ = 0;          // q B / m, signed
    double node_cut_ = 0;
    double t0_ = 0;             // a.u.
    double cx_ = 0, cy_ = 0;    // a.u. of length
    double cos_ = 1, sin_ = 0;
    double jet_[2] = {0, 0};    // a.u. of velocity
    double shift_[3] = {0, 0, 0};
    double scale_[3] = {1, 1, 1};
    double r_max2_ = 0;         // mm^2
    bool closed_form_ = false;  // one region: p = m L / tau - c tau / (4 m L)
    double p_lo_ = 0;           // the solution branch is (p_lo_, inf)
    double t_max_ = 0;
    double p_scale_ = 1;        // typical momentum of this geometry, a.u.
    double t_at0_ = 0, d_at0_ = 0;  // flight time at pz = 0 and its slope (NaN off the branch)
    std::vector<double> table_p_, table_dp_;  // pz and dpz/dtau at tau = table_t0_ + k table_dt_
    double table_t0_ = 0, table_dt_ = 0, table_per_dt_ = 0;
    double ke_factor_ = 0;      // hartree / (2 m) in eV

    double transverse_factor(double tau, double &phase_cos, double &phase_sin) const;
    // The steps of invert(): cuts and flight time; pz (first guess, one
    // Newton step that may settle it, the full iteration); the transverse
    // momenta and the kinetic energy.
    Status prepare(const Hits &hits, std::size_t i) const;
    double first_guess(double tau) const;
    bool settle(double tau, double p, double t, double d, double &pz) const;
    bool iterate(double tau, double p, double &pz) const;
    bool solve_closed(double tau, double &pz) const;
    Status finish(double tau, double per_tau, double pz, double wx, double wy, Momentum &out) const;
};

// Every hit under one species: `status` and the four outputs have n elements;
// where status != ok the outputs hold NaN.
void invert_many(const Solver &s, std::int64_t n, const double *t, const double *x, const double *y, double *pz,
                 double *px, double *py, double *ke, std::uint8_t *status, unsigned threads);

// Every particle forward; t of a particle that never arrives is NaN (x, y too).
void forward_many(const Solver &s, std::int64_t n, const double *pz, const double *px, const double *py,
                  double *t, double *x, double *y, unsigned threads);

}  // namespace ionarc::spectrometer
