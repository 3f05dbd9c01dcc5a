#include "spectrometer/spectrometer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/parallel.hpp"

namespace ionarc::spectrometer {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.14159265358979323846;

// Bounds of a usable description, far beyond any laboratory apparatus: they
// keep every intermediate value of the computation finite.
constexpr double max_length_mm = 1e5;
constexpr double min_length_mm = 1e-6;
constexpr double min_mass = 1e-6;    // u
constexpr double min_charge = 1e-6;  // e
constexpr double max_field = 1e6;   // V/cm
constexpr double max_b = 1e6;       // gauss
constexpr double max_mass = 1e6;    // u
constexpr double max_charge = 1e3;  // e
constexpr double max_velocity = 1e5;  // mm/us
constexpr double max_time_ns = 1e12;  // ns
constexpr double max_position = 1e6;  // mm
constexpr double max_momentum = 1e9;  // a.u.
constexpr double per_ns = 1 / units::time_ns;  // a.u. of time per ns
constexpr double per_mm = 1 / units::bohr_mm;  // bohr per mm

[[noreturn]] void bad(const std::string &what, const std::string &problem) {
    throw DescriptionError(what + ": " + problem);
}

void check_finite(double v, const std::string &what, double bound) {
    if (!std::isfinite(v)) bad(what, "must be a finite number, got " + std::to_string(v));
    if (std::fabs(v) > bound) bad(what, "out of range: |" + std::to_string(v) + "| > " + std::to_string(bound));
}

// (alpha / 2) / sin(alpha / 2), also near alpha = 0.
double half_angle_ratio(double alpha) {
    const double h = 0.5 * alpha;
    if (std::fabs(h) < 1e-4) return 1.0 + h * h / 6.0;
    return h / std::sin(h);
}

}  // namespace

Solver::Solver(const Description &d, const Species &s) : species_(s) {
    const std::string sp = "species " + (s.name.empty() ? std::string("(unnamed)") : "'" + s.name + "'");
    check_finite(s.mass_u, sp + ": mass", max_mass);
    if (!(s.mass_u >= min_mass)) bad(sp + ": mass", "must be at least 1e-6 u, got " + std::to_string(s.mass_u));
    check_finite(s.charge_e, sp + ": charge", max_charge);
    if (!(std::fabs(s.charge_e) >= min_charge)) bad(sp + ": charge", "must not be zero (|charge| >= 1e-6 e)");
    if (std::isnan(s.t_min_ns) || std::isnan(s.t_max_ns) || !(s.t_min_ns <= s.t_max_ns))
        bad(sp + ": window", "must be two times (ns) with the first not after the second");
    if (std::isnan(s.r_max_mm) || !(s.r_max_mm > 0)) bad(sp + ": max_radius", "must be positive");

    if (d.regions.empty()) bad("regions", "at least one region is needed");
    double total = 0;
    for (std::size_t i = 0; i < d.regions.size(); ++i) {
        const std::string r = "regions[" + std::to_string(i) + "]";
        check_finite(d.regions[i].length_mm, r + ".length", max_length_mm);
        if (!(d.regions[i].length_mm >= min_length_mm)) bad(r + ".length", "must be at least 1e-6 mm");
        check_finite(d.regions[i].field_v_per_cm, r + ".field", max_field);
        total += d.regions[i].length_mm;
    }
    check_finite(d.b_gauss, "magnetic_field", max_b);
    if (!(d.node_cut >= 0 && d.node_cut < 0.5)) bad("node_cut", "must be in [0, 0.5)");
    check_finite(d.t0_ns, "t0", max_time_ns);
    check_finite(d.centre_mm[0], "centre[0]", max_position);
    check_finite(d.centre_mm[1], "centre[1]", max_position);
    check_finite(d.rotation_deg, "rotation", 1e6);
    check_finite(d.jet_mm_per_us[0], "jet[0]", max_velocity);
    check_finite(d.jet_mm_per_us[1], "jet[1]", max_velocity);
    const char *axes[] = {"pz", "px", "py"};
    for (int k = 0; k < 3; ++k) {
        check_finite(d.shift[k], std::string("shift.") + axes[k], max_momentum);
        check_finite(d.scale[k], std::string("scale.") + axes[k], 1e6);
        if (!(std::fabs(d.scale[k]) >= 1e-6)) bad(std::string("scale.") + axes[k], "must not be zero (|scale| >= 1e-6)");
    }

    m_ = s.mass_u * units::dalton_me;
    ke_factor_ = units::hartree_ev / (2 * m_);
    q_ = s.charge_e;
    for (const Region &r : d.regions) {
        const double l = r.length_mm / units::bohr_mm;
        const double e = r.field_v_per_cm / units::field_v_per_cm;
        steps_.push_back({2 * m_ * l, 2 * m_ * q_ * e * l});
    }
    omega_ = q_ * (d.b_gauss / units::b_gauss) / m_;
    node_cut_ = d.node_cut;
    t0_ = d.t0_ns;
    cx_ = d.centre_mm[0];
    cy_ = d.centre_mm[1];
    const double th = d.rotation_deg * pi / 180.0;
    cos_ = std::cos(th);
    sin_ = std::sin(th);
    jet_[0] = d.jet_mm_per_us[0] / units::velocity_mm_per_us;
    jet_[1] = d.jet_mm_per_us[1] / units::velocity_mm_per_us;
    for (int k = 0; k < 3; ++k) {
        shift_[k] = d.shift[k];
        scale_[k] = d.scale[k];
    }
    r_max2_ = s.r_max_mm * s.r_max_mm;

    // The momentum a particle needs to pass every retarding stretch.
    double cum = 0, need = -inf, biggest = 0;
    for (const Step &st : steps_) {
        cum += st.c;
        need = std::max(need, -cum);
        biggest = std::max(biggest, std::fabs(cum));
    }
    t_at0_ = nan;
    d_at0_ = nan;
    p_scale_ = biggest > 0 ? std::sqrt(biggest) : m_ * (total / units::bohr_mm) / (1000.0 / units::time_ns);
    closed_form_ = steps_.size() == 1;

    if (need >= 0) {
        // Only forward particles faster than sqrt(need) arrive; t grows
        // without bound, or to a finite limit, towards that edge.
        p_lo_ = std::sqrt(need);
        const double t = flight_time(p_lo_);
        t_max_ = std::isfinite(t) ? t : inf;
    } else {
        // Backward particles turn around in the first region. t(pz) falls
        // with pz near 0; far enough back it may rise again (long drifts,
        // retarding regions): the solution branch ends where it turns.
        p_lo_ = -inf;
        t_max_ = inf;
        if (!closed_form_) {
            const int n = 1600;
            double prev = 0;
            for (int k = 0; k <= n; ++k) {
                const double s_k = p_scale_ * std::pow(10.0, -4.0 + 8.0 * k / n);
                double dt;
                flight_time(-s_k, &dt);
                if (dt >= 0) {
                    double a = prev, b = s_k;  // dt < 0 at -a, >= 0 at -b
                    for (int it = 0; it < 200 && b - a > 1e-15 * b; ++it) {
                        const double mid = 0.5 * (a + b);
                        flight_time(-mid, &dt);
                        (dt >= 0 ? b : a) = mid;
                    }
                    p_lo_ = -b;
                    t_max_ = flight_time(p_lo_);
                    break;
                }
                prev = s_k;
            }
        }
    }
    if (p_lo_ < 0) t_at0_ = flight_time(0, &d_at0_);

    // Several regions: a table of the inverse, uniform in the flight time,
    // over the momenta of most hits (|pz| up to 3 times the momentum the
    // fields give), for first guesses a Newton step or two from the root.
    if (!closed_form_) {
        const double p_max = 3 * p_scale_;
        const double p_min = std::isfinite(p_lo_) ? p_lo_ + 0.05 * p_scale_ : -p_max;
        const double t_lo = flight_time(p_max), t_hi = flight_time(p_min);
        if (p_min < p_max && std::isfinite(t_lo) && std::isfinite(t_hi) && t_hi > t_lo) {
            const std::size_t n = 512;
            std::vector<double> ps(n + 1), dps(n + 1);
            const double dt = (t_hi - t_lo) / static_cast<double>(n);
            bool good = true;
            for (std::size_t k = 0; k <= n && good; ++k) {
                const double tau = k == n ? t_hi : t_lo + dt * static_cast<double>(k);
                double d;
                good = solve_pz(tau, ps[k]) && (flight_time(ps[k], &d), d < 0 && std::isfinite(d));
                if (good) dps[k] = 1 / d;
            }
            if (good) {
                table_t0_ = t_lo;
                table_dt_ = dt;
                table_per_dt_ = 1 / dt;
                table_p_ = std::move(ps);
                table_dp_ = std::move(dps);
            }
        }
    }
}

double Solver::flight_time(double p, double *dt_dp) const {
    // One momentum through the block form: the rule of the regions is written once.
    double t, d;
    flight_times(1, &p, &t, &d);
    if (dt_dp) *dt_dp = d;
    return t;
}

void Solver::flight_times(std::size_t n, const double *p, double *t, double *dt_dp) const {
    // Region by region over all n momenta: the loops have no branch that
    // depends on a momentum (conditions are combined with & and |, values
    // selected), so the compiler makes vector code of them. Per region
    // p_out^2 = p_in^2 + c, the time 2 m L / (p_in + p_out), and
    // dp_out/dp = p / p_out at every boundary (p_out dp_out = p_in dp_in).
    // One division per field region and none per drift: 1 / p_out is
    // carried into the next region.
    double pin[block_size], dpin[block_size], inv_pin[block_size];
    unsigned char lost[block_size];  // 1: the particle never arrives
    for (std::size_t i = 0; i < n; ++i) {
        pin[i] = p[i];
        dpin[i] = 1;
        t[i] = 0;
        dt_dp[i] = 0;
        lost[i] = 0;
    }
    bool have_inv = false;  // inv_pin holds 1 / pin (inf where pin = 0)
    for (const Step &st : steps_) {
        const double c = st.c, two_m_l = st.two_m_l;
        if (c == 0) {
            // A drift: p_out = p_in, reached only going forwards; the time is
            // 2 m L / (2 p_in).
            if (!have_inv)
                for (std::size_t i = 0; i < n; ++i) inv_pin[i] = 1 / (pin[i] > 0 ? pin[i] : 1.0);
            for (std::size_t i = 0; i < n; ++i) {
                lost[i] |= static_cast<unsigned char>(!(pin[i] > 0));
                const double inv = 0.5 * inv_pin[i];
                t[i] += two_m_l * inv;
                dt_dp[i] -= two_m_l * (2 * dpin[i]) * (inv * inv);
            }
            have_inv = true;
            continue;
        }
        const double size_c = std::fabs(c), per_c = 1 / c;
        const unsigned char pulls = c > 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double a = pin[i];
            const double raw2 = a * a + c;
            // Rounding at the edge of arrival: a turning point exactly at a
            // boundary is kept (p_out = 0); below it the particle never arrives.
            lost[i] |= static_cast<unsigned char>((raw2 < 0) & !(raw2 > -1e-13 * (a * a + size_c)));
            const double pout = std::sqrt(raw2 < 0 ? 0.0 : raw2);
            // 1 / (pin + pout) and 1 / pout from one division. A backward
            // start (which needs a field that pulls it forwards: c > 0) turns
            // around: there pin + pout = c / (pout - pin) without cancellation,
            // so its inverse is (pout - pin) / c.
            const bool forward = a >= 0;
            const bool turning = !(pout > 0);  // p_out = 0: the slope is infinite
            const double sum = forward ? a + pout : 1.0;
            lost[i] |= static_cast<unsigned char>(forward ? !(sum > 0) : !pulls);
            const double r = 1 / ((sum > 0 ? sum : 1.0) * (turning ? 1.0 : pout));
            const double inv = forward ? (turning ? r : pout * r) : (pout - a) * per_c;
            const double inv_pout = turning ? inf : forward ? sum * r : r;
            t[i] += two_m_l * inv;
            const double dpout = turning ? inf : p[i] * inv_pout;
            dt_dp[i] -= two_m_l * (dpin[i] + dpout) * (inv * inv);
            dpin[i] = dpout;
            pin[i] = pout;
            inv_pin[i] = inv_pout;
        }
        have_inv = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = lost[i] ? nan : t[i];
        dt_dp[i] = lost[i] ? nan : dt_dp[i];
    }
}

double Solver::first_guess(double tau) const {
    // From the table of the inverse, or the line through pz = 0 when that is
    // on the branch.
    double p;
    const double u = table_p_.empty() ? -1.0 : (tau - table_t0_) * table_per_dt_;
    if (u >= 0 && u <= static_cast<double>(table_p_.size() - 1)) {
        // Cubic Hermite on pz(tau): node values and slopes 1 / t'(pz).
        const auto k = std::min<std::size_t>(static_cast<std::size_t>(u), table_p_.size() - 2);
        const double x = u - static_cast<double>(k), x2 = x * x, x3 = x2 * x;
        p = (2 * x3 - 3 * x2 + 1) * table_p_[k] + (x3 - 2 * x2 + x) * table_dt_ * table_dp_[k] +
            (-2 * x3 + 3 * x2) * table_p_[k + 1] + (x3 - x2) * table_dt_ * table_dp_[k + 1];
    } else if (std::isfinite(t_at0_) && d_at0_ < 0) {
        p = (tau - t_at0_) / d_at0_;
    } else {
        p = (std::isfinite(p_lo_) ? p_lo_ : 0) + p_scale_;
    }
    if (!(p > p_lo_)) p = std::isfinite(p_lo_) ? p_lo_ + p_scale_ : p;
    return p;
}

bool Solver::settle(double tau, double p, double t, double d, double &pz) const {
    if (std::isnan(t)) return false;
    const double f = t - tau;
    // The time is reproduced to the precision of a double: one more Newton step and done.
    const double t_tolerance = 8 * std::numeric_limits<double>::epsilon() * tau * static_cast<double>(steps_.size());
    if (std::fabs(f) <= t_tolerance) {
        const double last = p - f / d;
        pz = (d < 0 && std::isfinite(last) && last > p_lo_) ? last : p;
        return true;
    }
    // Without a branch: the sign of f is that of the guess's error,
    // unpredictable, and known only at the end of a long computation.
    const bool above = f > 0;
    const double lo = above ? p : p_lo_, hi = above ? inf : p;
    const double next = p - f / d;
    // A step this small leaves an error of order step^2 / scale, the scale
    // over which t(pz) bends (p_scale, or the distance to the edge of
    // arrival, where t grows like 1 / distance): below the precision of a
    // double, without another evaluation.
    const double bend = std::isfinite(p_lo_) ? std::min(p_scale_, p - p_lo_) : p_scale_;
    if (d < 0 && std::fabs(next - p) <= 1e-8 * bend && next > lo && next < hi) {
        pz = next;
        return true;
    }
    return false;
}

bool Solver::solve_closed(double tau, double &pz) const {
    const Step &st = steps_[0];
    const double a = st.two_m_l / tau;  // p + P
    const double p = 0.5 * (a - st.c / a);
    const double big_p = 0.5 * (a + st.c / a);
    if (!(big_p >= 0) || !std::isfinite(p)) return false;
    pz = p;
    return true;
}

bool Solver::solve_pz(double tau, double &pz) const {
    if (!(tau > 0) || !(tau < t_max_) || !std::isfinite(tau)) return false;
    if (closed_form_) return solve_closed(tau, pz);
    const double p = first_guess(tau);
    double d;
    const double t = flight_time(p, &d);
    if (settle(tau, p, t, d, pz)) return true;
    return iterate(tau, p, pz);
}

bool Solver::iterate(double tau, double p, double &pz) const {
    // Safeguarded Newton iteration: the root stays bracketed in (lo, hi); a
    // step that leaves the bracket (or a wrong slope) becomes a bisection, or
    // a doubling while one side is still open.
    double lo = p_lo_, hi = inf;
    const double t_tolerance = 8 * std::numeric_limits<double>::epsilon() * tau * static_cast<double>(steps_.size());
    for (int it = 0; it < 400; ++it) {
        double d;
        const double t = flight_time(p, &d);
        double next;
        if (std::isnan(t)) {
            lo = p;  // below the edge of arrival (rounding): the root is above
            next = std::isfinite(hi) ? lo + 0.5 * (hi - lo) : lo + 2 * std::max(std::fabs(lo), p_scale_);
        } else {
            const double f = t - tau;
            if (std::fabs(f) <= t_tolerance) {
                const double last = p - f / d;
                pz = (d < 0 && std::isfinite(last) && last > lo && last < hi) ? last : p;
                return true;
            }
            (f > 0 ? lo : hi) = p;
            next = p - f / d;
            const double bend = std::isfinite(p_lo_) ? std::min(p_scale_, p - p_lo_) : p_scale_;
            if (d < 0 && std::fabs(next - p) <= 1e-8 * bend && next > lo && next < hi) {
                pz = next;
                return true;
            }
            if (!(d < 0) || !(next > lo && next < hi) || !std::isfinite(next)) {
                if (std::isfinite(lo) && std::isfinite(hi)) next = lo + 0.5 * (hi - lo);
                else if (std::isfinite(lo)) next = lo + 2 * std::max(std::fabs(lo), p_scale_);
                else next = hi - 2 * std::max(std::fabs(hi), p_scale_);
            }
        }
        if (!std::isfinite(next) || std::fabs(next) > 1e300) return false;
        const double step = std::fabs(next - p);
        p = next;
        if (step <= 4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(p), 1e-30 * p_scale_) ||
            (std::isfinite(lo) && std::isfinite(hi) &&
             hi - lo <= 4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(lo), std::fabs(hi))))
            break;
    }
    // The root must reproduce the time (guards against a bracket that closed on an edge).
    const double t = flight_time(p);
    if (!std::isfinite(t) || std::fabs(t - tau) > 1e-9 * tau) return false;
    pz = p;
    return true;
}

double Solver::transverse_factor(double tau, double &c, double &s) const {
    if (omega_ == 0) {
        c = 1;
        s = 0;
        return 1;
    }
    const double alpha = omega_ * tau;
    c = std::cos(0.5 * alpha);
    s = std::sin(0.5 * alpha);
    return half_angle_ratio(alpha);
}

void Solver::load(std::size_t n, const double *t, const double *x, const double *y, Hits &hits) const {
    hits.n = n;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - cx_, dy = y[i] - cy_;
        hits.finite[i] = std::isfinite(t[i]) && std::isfinite(x[i]) && std::isfinite(y[i]);
        hits.t_ns[i] = t[i];
        hits.tau[i] = (t[i] - t0_) * per_ns;
        hits.per_tau[i] = 1 / (hits.tau[i] != 0 ? hits.tau[i] : 1.0);  // used only where tau > 0
        hits.r2[i] = dx * dx + dy * dy;
        hits.wx[i] = (cos_ * dx - sin_ * dy) * per_mm;
        hits.wy[i] = (sin_ * dx + cos_ * dy) * per_mm;
    }
}

Status Solver::prepare(const Hits &hits, std::size_t i) const {
    // Selects rather than branches: whether a hit passes is unpredictable.
    const double t = hits.t_ns[i], tau = hits.tau[i];
    const bool inside = t >= species_.t_min_ns && t <= species_.t_max_ns && hits.r2[i] <= r_max2_;
    // Beyond 1000 s of flight momenta are of order 1e-300: no solution.
    const bool arrives = tau <= max_time_ns * per_ns && tau > 0 && tau < t_max_;
    return !hits.finite[i] ? invalid : !inside ? outside : !arrives ? no_solution : ok;
}

Status Solver::finish(double tau, double per_tau, double pz, double wx, double wy, Momentum &out) const {
    double ux, uy;
    if (omega_ != 0) {
        const double turns = omega_ * tau / (2 * pi);
        const double n = std::nearbyint(turns);
        if (n != 0 && std::fabs(turns - n) <= node_cut_) return node;
        double c, s;
        const double k = transverse_factor(tau, c, s);
        if (!std::isfinite(k)) return node;
        // Lab velocity: (w / tau) k e^{i alpha / 2}.
        const double k_tau = k * per_tau;
        ux = k_tau * (wx * c - wy * s);
        uy = k_tau * (wx * s + wy * c);
    } else {
        ux = wx * per_tau;
        uy = wy * per_tau;
    }
    const double px = m_ * (ux - jet_[0]), py = m_ * (uy - jet_[1]);
    out.pz = scale_[0] * pz + shift_[0];
    out.px = scale_[1] * px + shift_[1];
    out.py = scale_[2] * py + shift_[2];
    out.ke = (out.pz * out.pz + out.px * out.px + out.py * out.py) * ke_factor_;
    const bool finite = std::isfinite(out.pz) && std::isfinite(out.px) && std::isfinite(out.py) && std::isfinite(out.ke);
    return finite ? ok : no_solution;
}

Status Solver::invert(double t_ns, double x_mm, double y_mm, Momentum &out) const {
    Status status;
    invert_block(1, &t_ns, &x_mm, &y_mm, &out, &status);
    return status;
}

void Solver::invert_block(std::size_t n, const double *t, const double *x, const double *y, Momentum *out,
                          Status *status) const {
    Hits hits;
    load(n, t, x, y, hits);
    invert_block(hits, out, status);
}

void Solver::invert_block(const Hits &hits, Momentum *out, Status *status) const {
    // In stages: each stage's loop is short, so the processor works on
    // several hits at once instead of waiting out one hit's chain of square
    // roots and divisions. Only the hits that pass the species' cuts go
    // through the stages (their places gathered first, without a branch).
    const std::size_t n = hits.n;
    std::size_t at[block_size];
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        status[i] = prepare(hits, i);
        at[k] = i;
        k += status[i] == ok;
    }
    if (closed_form_) {
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t i = at[j];
            double pz;
            status[i] = solve_closed(hits.tau[i], pz)
                            ? finish(hits.tau[i], hits.per_tau[i], pz, hits.wx[i], hits.wy[i], out[i])
                            : no_solution;
        }
        return;
    }
    double tau[block_size], p[block_size] = {}, tt[block_size], dd[block_size];  // p: quiets a false warning at -O1
    for (std::size_t j = 0; j < k; ++j) tau[j] = hits.tau[at[j]];
    for (std::size_t j = 0; j < k; ++j) p[j] = first_guess(tau[j]);
    flight_times(k, p, tt, dd);
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t i = at[j];
        double pz;
        const bool found = settle(tau[j], p[j], tt[j], dd[j], pz) || iterate(tau[j], p[j], pz);
        status[i] = found ? finish(tau[j], hits.per_tau[i], pz, hits.wx[i], hits.wy[i], out[i]) : no_solution;
    }
}

bool Solver::forward(double pz, double px, double py, Image &out) const {
    if (!std::isfinite(pz) || !std::isfinite(px) || !std::isfinite(py)) return false;
    const double p = (pz - shift_[0]) / scale_[0];
    const double tau = flight_time(p);
    if (!std::isfinite(tau) || !(tau > 0)) return false;
    const double ux = (px - shift_[1]) / scale_[1] / m_ + jet_[0];
    const double uy = (py - shift_[2]) / scale_[2] / m_ + jet_[1];
    double c, s;
    const double k = transverse_factor(tau, c, s);
    // w = u tau e^{-i alpha / 2} / k
    const double wx = tau * (ux * c + uy * s) / k;
    const double wy = tau * (-ux * s + uy * c) / k;
    const double dx = (cos_ * wx + sin_ * wy) * units::bohr_mm;
    const double dy = (-sin_ * wx + cos_ * wy) * units::bohr_mm;
    out.t_ns = t0_ + tau * units::time_ns;
    out.x_mm = cx_ + dx;
    out.y_mm = cy_ + dy;
    return std::isfinite(out.t_ns) && std::isfinite(out.x_mm) && std::isfinite(out.y_mm);
}

void invert_many(const Solver &s, std::int64_t n, const double *t, const double *x, const double *y, double *pz,
                 double *px, double *py, double *ke, std::uint8_t *status, unsigned threads) {
    const auto parts = static_cast<std::size_t>(count_parts(n, threads, 4096));
    parallel(parts, [&](std::size_t p) {
        Momentum m[Solver::block_size];
        Status st[Solver::block_size];
        const std::int64_t end = part_begin(n, p + 1, parts);
        for (std::int64_t b = part_begin(n, p, parts); b < end; b += Solver::block_size) {
            const auto k = static_cast<std::size_t>(std::min<std::int64_t>(Solver::block_size, end - b));
            s.invert_block(k, t + b, x + b, y + b, m, st);
            for (std::size_t j = 0; j < k; ++j) {
                const bool good = st[j] == ok;
                status[b + j] = st[j];
                pz[b + j] = good ? m[j].pz : nan;
                px[b + j] = good ? m[j].px : nan;
                py[b + j] = good ? m[j].py : nan;
                ke[b + j] = good ? m[j].ke : nan;
            }
        }
    });
}

void forward_many(const Solver &s, std::int64_t n, const double *pz, const double *px, const double *py,
                  double *t, double *x, double *y, unsigned threads) {
    const auto parts = static_cast<std::size_t>(count_parts(n, threads, 4096));
    parallel(parts, [&](std::size_t p) {
        for (std::int64_t i = part_begin(n, p, parts), end = part_begin(n, p + 1, parts); i < end; ++i) {
            Image im;
            if (!s.forward(pz[i], px[i], py[i], im)) im.t_ns = im.x_mm = im.y_mm = nan;
            t[i] = im.t_ns;
            x[i] = im.x_mm;
            y[i] = im.y_mm;
        }
    });
}

}  // namespace ionarc::spectrometer
