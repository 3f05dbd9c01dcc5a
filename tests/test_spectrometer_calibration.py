"""Calibrations of ionarc.spectrometer recover simulated parameters within their errors."""

import numpy as np
import pytest

from ionarc import spectrometer as S
from test_spectrometer import integrate

H = S.Species("H+", 1.00728, 1.0)
D = S.Species("D+", 2.01355, 1.0)
N2 = S.Species("N2+", 28.0061, 1.0)


def within(value, truth, error, n=4.0):
    return abs(value - truth) <= n * error


def test_tof_calibration():
    # Peak times of ions at rest from the integrated motion, with 0.3 ns of noise.
    regions = [(50.0, 30.0), (100.0, 0.0)]
    rng = np.random.default_rng(3)
    species = [H, D, S.Species("H2O+", 18.0106, 1.0), N2, S.Species("Ar2+", 39.9624, 2.0), S.Species("Ar+", 39.9624, 1.0)]
    peaks = [(sp, integrate(regions, sp.mass, sp.charge, [0.0, 0.0, 0.0])[0] + 37.0 + rng.normal(0, 0.3))
             for sp in species]
    start = S.Spectrometer((S.Region(50.0, 25.0), S.Region(100.0, 0.0)))
    fit = S.calibrate_tof(start, peaks, sigma=[0.3] * len(peaks))
    q = fit.quality
    assert within(q["parameters"]["t0"], 37.0, q["errors"]["t0"])
    assert within(q["parameters"]["field_factor"], 1.2, q["errors"]["field_factor"])
    assert within(fit.spectrometer.regions[0].field, 30.0, 25 * q["errors"]["field_factor"])
    assert fit.spectrometer.regions[1].field == 0.0 and q["ndf"] == 4
    assert q["chi2"] < 20
    with pytest.raises(ValueError, match="two species"):
        S.calibrate_tof(start, peaks[:1])


def test_image_calibration():
    truth = S.Spectrometer((S.Region(50.0, 30.0), S.Region(100.0, 0.0)), centre=(1.2, -0.8), jet=(1.5, 0.3))
    rng = np.random.default_rng(4)
    groups = []
    for sp in (H, N2):
        p = rng.normal(0, 8.0, size=(3000, 3))
        t, x, y = S.forward(truth, sp, *p.T)
        groups.append((sp, t, x + rng.normal(0, 0.1, len(x)), y + rng.normal(0, 0.1, len(y))))
    fit = S.calibrate_image(truth.replace(centre=(0.0, 0.0), jet=(0.0, 0.0)), groups)
    q = fit.quality
    for name, value in (("centre_x", 1.2), ("centre_y", -0.8), ("jet_x", 1.5), ("jet_y", 0.3)):
        assert within(q["parameters"][name], value, q["errors"][name]), (name, q)
    assert fit.spectrometer.centre == (q["parameters"]["centre_x"], q["parameters"]["centre_y"])


def test_fine_tuning_on_two_body_breakups():
    truth = S.Spectrometer((S.Region(50.0, 30.0), S.Region(100.0, 0.0)), t0=25.0, centre=(0.5, -0.4))
    rng = np.random.default_rng(5)
    n = 4000
    p1, p2 = S.two_body_momenta(H, D, 4.5, n, seed=rng, thermal=1.0)
    hits = []
    for sp, p in ((H, p1), (D, p2)):
        t, x, y = S.forward(truth, sp, *p.T)
        hits.append((t + rng.normal(0, 0.1, n), x + rng.normal(0, 0.1, n), y + rng.normal(0, 0.1, n)))
    start = truth.replace(t0=26.5, centre=(0.0, 0.0)).with_fields_scaled(0.98)
    fit = S.fine_tune(start, H, D, hits[0], hits[1], ker=4.5)
    q = fit.quality
    assert q["success"] and q["pairs"] == n
    truths = {"t0": 25.0, "field": 1 / 0.98, "centre_x": 0.5, "centre_y": -0.4}
    for name, value in truths.items():
        assert within(q["parameters"][name], value, q["errors"][name]), (name, q["parameters"], q["errors"])
    assert np.all(q["width_after"] < q["width_before"])
    assert q["ker_mean"] == pytest.approx(4.5, rel=0.02)
    with pytest.raises(ValueError, match="vary"):
        S.fine_tune(start, H, D, hits[0], hits[1], vary=("rotation",))


def test_cyclotron_calibration():
    rng = np.random.default_rng(6)
    b, t0 = -7.3, -4.0
    period = 357.2387 / abs(b)
    orders = np.array([1, 2, 3, 5])
    times = t0 + orders * period + rng.normal(0, 0.2, len(orders))
    start = S.Spectrometer((S.Region(80.0, -5.0),), magnetic_field=-5.0)
    fit = S.calibrate_cyclotron(start, times, orders=orders, sigma=[0.2] * len(orders))
    q = fit.quality
    assert within(q["parameters"]["magnetic_field"], b, q["errors"]["magnetic_field"])
    assert within(q["parameters"]["t0"], t0, q["errors"]["t0"])
    assert fit.spectrometer.magnetic_field < 0  # the sign is kept
    with pytest.raises(ValueError, match="orders"):
        S.calibrate_cyclotron(start, times, orders=[1, 1, 1, 1])
