"""ionarc.spectrometer physics: the inversion against an independent
integration of the equations of motion, textbook figures, hits without
solution, and descriptions."""

import math

import numpy as np
import pytest
from scipy import constants as sc
from scipy.integrate import solve_ivp

from ionarc import spectrometer as S

# Independent of the module: SI constants from scipy, the motion integrated
# numerically in mm, ns and mm/ns.
AU_MOMENTUM = sc.physical_constants["atomic unit of momentum"][0]  # kg m/s
EV = sc.electron_volt
U = sc.physical_constants["atomic mass constant"][0]
ME_U = sc.m_e / U


def integrate(regions, mass_u, charge, p_au, b_gauss=0.0):
    """(t ns, x mm, y mm) at the detector by DOP853 through each region; None if it never arrives.

    regions: [(length mm, field V/cm)]; the first region extends behind the origin.
    """
    m = mass_u * U
    q = charge * sc.e
    v = np.asarray(p_au, dtype=float) * AU_MOMENTUM / m * 1e-6  # m/s -> mm/ns
    bz = b_gauss * 1e-4  # T
    state = np.array([0.0, 0.0, 0.0, v[1], v[2], v[0]])  # x, y, z, vx, vy, vz
    t = 0.0
    z0 = 0.0
    for i, (length, field) in enumerate(regions):
        az = q * field * 100.0 / m * 1e-15  # (V/m) -> m/s^2 -> mm/ns^2
        wz = q * bz / m * 1e-9  # rad/ns

        def rhs(_t, s, az=az, wz=wz):
            return [s[3], s[4], s[5], wz * s[4], -wz * s[3], az]

        end = z0 + length

        def exit_(_t, s, end=end):
            return s[2] - end

        exit_.terminal, exit_.direction = True, 1

        def back(_t, s, z0=z0):
            return s[2] - z0

        back.terminal, back.direction = True, -1
        events = [exit_] if i == 0 else [exit_, back]
        # A horizon long enough for any turn-around, in steps that resolve the gyration.
        speed = max(abs(state[5]), 1e-9)
        horizon = 10 * (length / speed + (2 * speed / abs(az) if az else 0) + math.sqrt(2 * length / abs(az) if az else 0))
        sol = solve_ivp(rhs, (t, t + horizon), state, method="DOP853", rtol=1e-13, atol=1e-15,
                        events=events, dense_output=False, max_step=(0.05 * 2 * math.pi / abs(wz)) if wz else np.inf)
        if len(sol.t_events[0]) == 0:
            return None
        t = sol.t_events[0][0]
        state = sol.y_events[0][0]
        z0 = end
    return t, state[0], state[1]


P = ("p", 1.00727646688, 1.0)
N2 = ("N2+", 28.0061, 1.0)
AR2 = ("Ar2+", 39.9613, 2.0)
ELECTRON = ("e", ME_U, -1.0)

ION_GEOMETRIES = {
    "one region": [(60.0, 25.0)],
    "Wiley-McLaren": [(50.0, 30.0), (100.0, 0.0)],
    "three regions": [(30.0, 40.0), (20.0, -15.0), (150.0, 0.0)],
}
ELECTRON_GEOMETRIES = {
    "one region": [(80.0, -8.0)],
    "Wiley-McLaren": [(60.0, -6.0), (120.0, 0.0)],
    "three regions": [(40.0, -5.0), (30.0, -12.0), (100.0, 0.0)],
}


def _momenta(rng, n, scale):
    """Isotropic momenta with magnitudes in [scale/4, scale] (KE well away from zero)."""
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    return d * rng.uniform(scale / 4, scale, size=(n, 1))


CASES = [(g, sp, 0.0, 60.0) for g in ION_GEOMETRIES for sp in (P, N2, AR2)]
CASES += [(g, ELECTRON, 0.0, 0.8) for g in ELECTRON_GEOMETRIES]
CASES += [(g, ELECTRON, 12.0, 0.8) for g in ("one region", "three regions")]
CASES += [("Wiley-McLaren", P, 40.0, 60.0)]


@pytest.mark.parametrize(
    "geometry, species, b_gauss, scale", CASES,
    ids=[f"{g}-{s[0]}-B{b:g}" for g, s, b, _ in CASES],
)
def test_inversion_matches_integrated_motion(geometry, species, b_gauss, scale):
    regions = (ELECTRON_GEOMETRIES if species is ELECTRON else ION_GEOMETRIES)[geometry]
    name, mass, charge = species
    spec = S.Spectrometer(tuple(S.Region(l, f) for l, f in regions), magnetic_field=b_gauss, t0=17.0,
                          centre=(0.4, -0.7))
    sp = S.Species(name, mass, charge)
    rng = np.random.default_rng(hash((geometry, name, b_gauss)) % 2**32)
    truth, hits = [], []
    for p in _momenta(rng, 12, scale):
        h = integrate(regions, mass, charge, p, b_gauss)
        assert h is not None
        truth.append(p)
        hits.append(h)
    truth, hits = np.array(truth), np.array(hits)
    h = S.hypotheses(spec, sp, hits[:, 0] + 17.0, hits[:, 1] + 0.4, hits[:, 2] - 0.7)
    ok = h.status == S.OK
    if b_gauss and charge < 0:
        # Near a node the hypothesis is withheld; the rest must be exact.
        period = 2 * math.pi * ME_U * U / (sc.e * b_gauss * 1e-4) * 1e9
        turns = hits[:, 0] / period
        near = (np.abs(turns - np.round(turns)) <= spec.node_cut) & (np.round(turns) != 0)
        np.testing.assert_array_equal(h.status[near], S.NODE)
        np.testing.assert_array_equal(ok, ~near)
        assert ok.sum() >= 6
    else:
        assert ok.all(), h.status
    got = np.stack([h.pz, h.px, h.py], axis=1)[ok]
    assert np.max(np.abs(got - truth[ok])) <= 1e-6
    ke_true = (truth[ok] ** 2).sum(axis=1) * AU_MOMENTUM**2 / (2 * mass * U) / EV
    np.testing.assert_allclose(h.ke[ok], ke_true, rtol=1e-8, atol=0)


@pytest.mark.parametrize("regions", [[(60.0, 25.0)], [(50.0, 30.0), (100.0, 0.0)]], ids=["one region", "drift"])
@pytest.mark.parametrize("mass, charge", [(1.00728, 1.0), (39.96, 2.0)])
def test_slope_near_zero_momentum(regions, mass, charge):
    # p_z ~ 8.04e-3 q E[V/cm] dt[ns] around the zero-momentum time.
    spec = S.Spectrometer(tuple(S.Region(l, f) for l, f in regions))
    sp = S.Species("ion", mass, charge)
    t_zero = S.forward(spec, sp, 0.0)[0][0]
    h = S.hypotheses(spec, sp, [t_zero - 0.5, t_zero + 0.5], [0.0, 0.0], [0.0, 0.0])
    slope = (h.pz[0] - h.pz[1]) / 1.0
    assert slope == pytest.approx(8.04e-3 * charge * regions[0][1], rel=2e-3)


@pytest.mark.parametrize("b_gauss", [5.0, 20.0])
def test_cyclotron_period_and_nodes(b_gauss):
    # Textbook: 357.2 ns / B[G]; hits at whole periods after t0 sit on a node.
    period = S.cyclotron_period(b_gauss)
    assert period == pytest.approx(357.2 / b_gauss, rel=2e-4)
    spec = S.Spectrometer((S.Region(500.0, -1.0),), magnetic_field=b_gauss, t0=3.0)
    e = S.Species.electron()
    t = 3.0 + period * np.array([1.0, 2.0, 1.0 + 1.5 * spec.node_cut, 1.5])
    h = S.hypotheses(spec, e, t, [0.5] * 4, [0.0] * 4)
    np.testing.assert_array_equal(h.status, [S.NODE, S.NODE, S.OK, S.OK])
    # Half a period: p_perp = |q| B R / 2 (|sin(alpha/2)| = 1), 4.02e-3 B[G] R[mm] a.u.
    assert math.hypot(h.px[3], h.py[3]) == pytest.approx(4.02e-3 * b_gauss * 0.5 / 2 * 2, rel=2e-3)


def test_hits_without_solution():
    # 120 V up, then 140 V down to the detector: only ions faster than 20 eV
    # along z arrive, and the latest arrival is finite.
    spec = S.Spectrometer((S.Region(40.0, 30.0), S.Region(20.0, -70.0)), t0=100.0)
    sp = S.Species("p", 1.00728, 1.0, window=(0.0, 1e7), max_radius=30.0)
    p_min = math.sqrt(2 * 1.00728 / ME_U * 20.0 / sc.physical_constants["Hartree energy in eV"][0])
    t_latest = S.forward(spec, sp, p_min * (1 + 1e-9))[0][0]
    assert math.isfinite(t_latest) and np.isnan(S.forward(spec, sp, p_min * (1 - 1e-6))[0][0])
    t_fast = S.forward(spec, sp, 200.0)[0][0]
    t = [np.nan, 50.0, 100.0, t_fast, t_latest * 0.999, t_latest * 1.01, 2e7, t_fast]
    x = [0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0, 40.0]
    h = S.hypotheses(spec, sp, t, x, [0.0] * 8)
    np.testing.assert_array_equal(
        h.status, [S.INVALID, S.NO_SOLUTION, S.NO_SOLUTION, S.OK, S.OK, S.NO_SOLUTION, S.OUTSIDE, S.OUTSIDE]
    )
    assert np.isnan(h.pz[h.status != S.OK]).all() and np.isfinite(h.pz[h.status == S.OK]).all()
    assert h.pz[3] == pytest.approx(200.0, abs=1e-9) and h.pz[4] > p_min


def test_backward_branch_in_long_drift():
    # Weak extraction, long drift: the flight time of backward ions rises
    # again with pz below a floor (here -0.3 a.u.). Hits on the branch above
    # it are exact; a slower backward ion shares its time with a forward one
    # and gets the forward root; times beyond the branch have no hypothesis.
    regions = [(5.0, 2.0), (400.0, 0.0)]
    spec = S.Spectrometer(tuple(S.Region(l, f) for l, f in regions))
    sp = S.Species("p", 1.00728, 1.0)
    for pz in (-0.2, 0.0, 25.0):
        t, x, y = integrate(regions, 1.00728, 1.0, [pz, 2.0, 0.0])
        h = S.hypotheses(spec, sp, t, x, y)
        assert h.status[0] == S.OK and abs(h.pz[0] - pz) < 1e-6
    t, x, y = integrate(regions, 1.00728, 1.0, [-3.0, 0.0, 0.0])
    h = S.hypotheses(spec, sp, t, x, y)
    assert h.status[0] == S.OK and h.pz[0] > 0
    assert integrate(regions, 1.00728, 1.0, [h.pz[0], 0.0, 0.0])[0] == pytest.approx(t, rel=1e-10)
    t_top = max(S.forward(spec, sp, np.linspace(-1, 0, 2001))[0])
    assert S.hypotheses(spec, sp, t_top * 1.001, 0.0, 0.0).status[0] == S.NO_SOLUTION


_SPECIES_TOML = """
[[regions]]
length = 10.0

[[species]]
name = 'p'
mass = 1.0
charge = 1.0

[[species]]
name = 'd'
{second}
charge = 1.0
"""


@pytest.mark.parametrize(
    "make, match",
    [
        (lambda: S.Region(0.0, 1.0), "length"),
        (lambda: S.Region(10.0, float("nan")), "field"),
        (lambda: S.Region(10.0, "5"), "field"),
        (lambda: S.Spectrometer((S.Region(10.0, 1e9),)), r"regions\[0\].field"),
        (lambda: S.Spectrometer(()), "regions"),
        (lambda: S.Spectrometer((S.Region(10.0, 1.0),), t0=float("inf")), "t0"),
        (lambda: S.Spectrometer((S.Region(10.0, 1.0),), magnetic_field=1e12), "magnetic_field"),
        (lambda: S.Spectrometer((S.Region(10.0, 1.0),), node_cut=0.5), "node_cut"),
        (lambda: S.Spectrometer((S.Region(10.0, 1.0),), scale=(1, 0, 1)), "scale.px"),
        (lambda: S.Species("x", 0.0, 1.0), "mass"),
        (lambda: S.Species("x", 1.0, 0.0), "charge"),
        (lambda: S.Species("x", 1.0, 1.0, window=(5.0, 1.0)), "window"),
        (lambda: S.Species("x", 1.0, 1.0, max_radius=-1), "max_radius"),
        (lambda: S.Spectrometer.from_dict({"regions": [{"length": 10, "field": 1, "voltage": 2}]}), r"regions\[0\]"),
        (lambda: S.Spectrometer.from_dict({"regions": [{"length": 10}], "tzero": 1}), "tzero"),
        # a misspelt key is named rather than the key it lacks, and a species by its place and name
        (lambda: S.Spectrometer.from_dict({"regions": [{"lenght": 10}]}), r"^regions\[0\]: unknown key 'lenght'$"),
        (lambda: S.Species.from_dict({"name": "p", "mas": 1, "charge": 1}), r"^species 'p': unknown key 'mas'$"),
        (lambda: S.loads(_SPECIES_TOML.format(second="mas = 2")), r"^species\[1\] 'd': unknown key 'mas'$"),
        (lambda: S.loads(_SPECIES_TOML.format(second="mass = 'two'")), r"^species\[1\] 'd': mass: expected a number"),
        (lambda: S.loads(_SPECIES_TOML.format(second="mass = 2").replace("'d'", "'p'")),
         r"^species\[1\]: name 'p' appears twice$"),
        (lambda: S.attach_dicts([], {"regions": [{"length": 10}]}, [{"name": 3, "mass": 1, "charge": 1}]),
         r"^species\[0\]: name: expected a non-empty str"),
    ],
)
def test_bad_descriptions_name_the_parameter(make, match):
    with pytest.raises((ValueError, TypeError), match=match):
        make()


# Each exported constant, the CODATA name scipy gives it and the factor from SI to its unit.
_CODATA = [
    ("BOHR_MM", "Bohr radius", 1e3),
    ("AU_TIME_NS", "atomic unit of time", 1e9),
    ("ELECTRON_MASS", "electron mass in u", 1.0),
    ("DALTON_ME", "electron mass in u", -1),  # its inverse
    ("HARTREE_EV", "Hartree energy in eV", 1.0),
    ("AU_FIELD_V_PER_CM", "atomic unit of electric field", 1e-2),
    ("AU_MAGNETIC_FIELD_GAUSS", "atomic unit of mag. flux density", 1e4),
    ("AU_VELOCITY_MM_PER_US", "atomic unit of velocity", 1e-3),
    ("AU_MOMENTUM_KG_M_PER_S", "atomic unit of momentum", 1.0),
    ("DALTON_KG", "atomic mass constant", 1.0),
]


def test_constants_are_codata_2022_in_full_as_documented():
    import inspect
    import re

    if sc.physical_constants["Bohr radius"][0] != 5.29177210544e-11:
        pytest.skip("this scipy carries another CODATA release than 2022")
    source = inspect.getsource(__import__("ionarc.spectrometer._constants", fromlist=["_"]))
    for name, codata, factor in _CODATA:
        value = getattr(S, name)
        si = sc.physical_constants[codata][0]
        assert value == pytest.approx(1 / si if factor == -1 else si * factor, rel=1e-15), name
        assert name in S.__all__
        # the value its documentation gives, the digits in full
        (documented,) = re.findall(rf"#: [^\n]*: ([0-9.e-]+)[^\n]*\n{name}:", source)
        assert float(documented) == pytest.approx(value, rel=1e-12), name


def test_toml_round_trip_and_voltage_form(tmp_path):
    spec = S.Spectrometer((S.Region.from_voltage(50.0, 100.0), S.Region(100.0)), magnetic_field=-3.5, t0=12.25,
                          centre=(0.5, -1.0), rotation=2.0, jet=(1.1, 0.2), shift=(0.1, 0, 0), scale=(1.01, 1, 1))
    species = (S.Species("p", 1.00728, 1, window=(1000.0, 2000.0), max_radius=40.0), S.Species.electron())
    assert spec.regions[0].field == pytest.approx(20.0)  # 100 V over 5 cm
    path = tmp_path / "setup.toml"
    path.write_text(S.dumps(spec, species))
    assert S.load(path) == (spec, species)
    text = '[[regions]]\nlength = 50.0\nvoltage = 100.0\n[[regions]]\nlength = 100.0\n'
    assert S.loads(text)[0].regions == spec.regions
