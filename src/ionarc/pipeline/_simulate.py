"""The demo's simulated run: LMA files and their description."""

from __future__ import annotations

import math
import os
from typing import Any, Dict, Iterator, List, Mapping, NamedTuple, Optional, Tuple, Union

import numpy as np
import pyarrow as pa

from .._internal.threads import thread_count
from .._internal.toml import toml_text
from ._description import Run, load

# ------------------------------------------------------------ a demo run


class Truth(NamedTuple):
    """What :func:`simulate` made, per event of the run (files in order).

    The fields: ``ker`` (the kinetic-energy release of the break-up, eV);
    ``p1``, ``p2`` (``(events, 3)``: momenta (pz, px, py) of the first and
    the second fragment, a.u.); ``hits`` (int64, the true hits of each event:
    the two fragments and the stray hits).
    """

    ker: np.ndarray
    p1: np.ndarray
    p2: np.ndarray
    hits: np.ndarray


# The demo's digitizer: 5 channels of 2,600 samples of 0.5 ns from 500 ns
# after the break-up; pulses of 2 to 2.5 ns FWHM, 2 mV noise, 0.25 mV counts.
_SAMPLE_NS = 0.5
_NSAMPLES = 2600
_WINDOW_NS = 500.0
_NOISE = 2.0
_GAIN = 0.25
_AMPLITUDE = 60.0
_WIDTH = 4.5  # samples
_CFD: Dict[str, Any] = {"threshold": 10.0, "fraction": 0.5, "delay": 3, "baseline": "none", "dead_time": 10.0}


def _demo_description(files: List[str], output: str, seed: int, t0: float) -> Dict[str, Any]:
    return {
        "files": files,
        "output": output,
        "batch_size": 20_000,
        "seed": seed,
        "channels": {"mcp": 0, "x1": 1, "x2": 2, "y1": 3, "y2": 4},
        "pulses": dict(_CFD),
        "detector": _demo_detector().to_dict(),
        "spectrometer": {"regions": [{"length": 50.0, "field": 10.44}], "t0": t0},
        "species": [{"name": "H+", "mass": 1.00728, "charge": 1.0, "window": [700.0 + t0, 1300.0 + t0]},
                    {"name": "D+", "mass": 2.01355, "charge": 1.0, "window": [1150.0 + t0, 1750.0 + t0]}],
        "combination": {"r": 2, "key_white_list": ["H+,D+", "D+,H+"], "max_sqsum": 25.0},
    }


def _demo_detector() -> Any:
    from .. import delayline

    # A hit whose lost end another pulse could stand for as well is left out
    # (ambiguous="drop"): a pair with a wrong position is worse than none.
    return delayline.Detector.square(scale=1.0, time_sum=100.0, time_sum_half_width=2.0, mcp_radius=40.0,
                                     mcp_dead_time=10.0, anode_dead_time=10.0, ambiguous="drop")


def _cfd_delay() -> float:
    """How much earlier than its peak the discriminator times a demo pulse, ns."""
    from .. import pulses

    wave = pulses.simulate([[100.0]], _AMPLITUDE, 256, width=_WIDTH)
    found = pulses.find_pulses(wave, _SAMPLE_NS, float(_CFD["threshold"]), float(_CFD["fraction"]), int(_CFD["delay"]),
                               baseline=None)
    return 100.0 * _SAMPLE_NS - float(found.time[0])


def _write_lma(path: str, times: Mapping[int, Tuple[np.ndarray, np.ndarray]], amplitudes: Mapping[int, np.ndarray],
               seed: int, first_tag: int, threads: int) -> None:
    """One file of simulated channels: pulse times (samples) per LMA channel, zero-suppressed."""
    from .. import pulses

    events = len(next(iter(times.values()))[1]) - 1
    tags = np.arange(first_tag, first_tag + events, dtype=np.int64)
    if hasattr(pulses, "simulate_lma"):
        pulses.simulate_lma(path, {c: (o, t, amplitudes[c]) for c, (t, o) in times.items()}, _NSAMPLES,
                            _SAMPLE_NS * 1e-9, width=_WIDTH, noise=_NOISE, gain=_GAIN, suppress=4 * _NOISE,
                            seed=seed, tags=tags, threads=threads)
        return
    rng = np.random.default_rng(seed)

    def blocks() -> Iterator[Dict[int, np.ndarray]]:
        for lo in range(0, events, 500):
            hi = min(lo + 500, events)
            out = {}
            for c, (t, o) in times.items():
                rows = [t[o[i]:o[i + 1]] for i in range(lo, hi)]
                amps = [amplitudes[c][o[i]:o[i + 1]] for i in range(lo, hi)]
                out[c] = pulses.simulate(rows, amps, _NSAMPLES, width=_WIDTH, noise=_NOISE, rng=rng)
            yield out

    pulses.write_lma(path, blocks(), _SAMPLE_NS * 1e-9, gain=_GAIN, suppress=4 * _NOISE, tags=list(tags))


def simulate(directory: Union[str, "os.PathLike[str]"], events: int, *, files: int = 1, seed: int = 0,
             strays: float = 0.5, threads: Optional[int] = None, source: str = "lma",
             tdc_bin: float = 0.025) -> Tuple[Run, Truth]:
    """Simulate the demo's run and write it with its run description.

    HD+ ions break up into H+ and D+ (kinetic-energy release of about 1.2
    or 3.5 eV, isotropic) in a one-region spectrometer (50 mm, 10.44 V/cm);
    both fragments and a Poisson number of stray hits (mean `strays`) reach a
    square delay-line detector, whose five channels a digitizer records
    (2,600 samples of 0.5 ns from 500 ns after the break-up, zero-suppressed).

    Parameters
    ----------
    directory : path
        Where ``run_NNN.lma`` and ``run.toml`` are written (created if needed).
    events : int
        Events of the run, shared out over the files.
    files : int, default 1
    seed : int, default 0
        Seed of the simulation and of the run's random choices.
    strays : float, default 0.5
        Mean number of stray hits per event.
    threads : int, optional
    source : {"lma", "pulses"}, default "lma"
        ``"pulses"``: a multi-hit TDC's run instead of a digitizer's: per
        event and channel the signal times (the digitizer's timing, without
        its waveforms) in TDC bins of `tdc_bin` ns, as Parquet pulse tables
        ``run_NNN.parquet`` (wide layout, int64 bins; the description's
        ``[table]`` says so).
    tdc_bin : float, default 0.025
        The TDC's bin, ns.

    Returns
    -------
    (Run, Truth)
        The description (also in ``directory/run.toml``) and the truth.
    """
    from .. import delayline, spectrometer

    nthreads = thread_count(threads)
    if source not in ("lma", "pulses"):
        raise ValueError(f"source must be 'lma' or 'pulses', got {source!r}")
    if not (isinstance(tdc_bin, (int, float)) and math.isfinite(tdc_bin) and tdc_bin > 0):
        raise ValueError(f"tdc_bin must be a positive number of ns, got {tdc_bin!r}")
    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(seed)
    detector = _demo_detector()
    t0 = -_WINDOW_NS + _cfd_delay()  # the times are the discriminator's, counted from the first sample
    ext = "lma" if source == "lma" else "parquet"
    desc = _demo_description([f"run_{i:03d}.{ext}" for i in range(files)], "run.parquet", seed, t0)
    if source == "pulses":
        for k in ("channels", "pulses"):
            desc.pop(k)
        desc["source"] = "pulses"
        desc["table"] = {"format": "parquet", "layout": "wide", "event": "event", "tag": "tag",
                         "time_unit": float(tdc_bin)}
    spec = spectrometer.Spectrometer.from_dict(desc["spectrometer"])
    h, d = (spectrometer.Species.from_dict(x) for x in desc["species"])
    ker = np.where(rng.random(events) < 0.5, 1.2, 3.5) * np.exp(rng.normal(0.0, 0.03, events))
    p1, p2 = spectrometer.two_body_momenta(h, d, ker, events, seed=rng)
    ta, xa, ya = spectrometer.forward(spec, h, p1[:, 0], p1[:, 1], p1[:, 2], threads=nthreads)
    tb, xb, yb = spectrometer.forward(spec, d, p2[:, 0], p2[:, 1], p2[:, 2], threads=nthreads)
    nstray = rng.poisson(strays, events)
    nhits = 2 + nstray
    offsets = np.zeros(events + 1, dtype=np.int64)
    np.cumsum(nhits, out=offsets[1:])
    total = int(offsets[-1])
    first = offsets[:-1]
    t = rng.uniform(600.0, 1700.0, total) + t0  # measured times, ns; strays uniform
    radius = 35.0 * np.sqrt(rng.random(total))
    angle = rng.uniform(0.0, 2 * np.pi, total)
    x, y = radius * np.cos(angle), radius * np.sin(angle)
    for j, (tt, xx, yy) in ((0, (ta, xa, ya)), (1, (tb, xb, yb))):
        t[first + j], x[first + j], y[first + j] = tt, xx, yy
    # Hits in order of time within each event, as a detector records them.
    order = np.lexsort((t, np.repeat(np.arange(events), nhits)))
    t, x, y = t[order], x[order], y[order]
    # The channel signals: the peaks come the discriminator's delay after the measured times.
    signals = delayline.simulate(detector, t + _cfd_delay(), x, y, offsets, jitter=0.05, rng=rng).channels
    bounds = np.linspace(0, events, files + 1).astype(np.int64)
    if source == "pulses":
        for i in range(files):
            _write_tdc(os.path.join(directory, desc["files"][i]), signals, int(bounds[i]), int(bounds[i + 1]),
                       _cfd_delay(), float(tdc_bin))
        with open(os.path.join(directory, "run.toml"), "w", encoding="utf-8") as f:
            f.write(toml_text(desc))
        return load(os.path.join(directory, "run.toml")), Truth(ker, p1, p2, nhits)
    numbers = desc["channels"]
    for i in range(files):
        lo, hi = int(bounds[i]), int(bounds[i + 1])
        times, amps = {}, {}
        for name, (ct, co) in signals.items():
            a, b = int(co[lo]), int(co[hi])
            times[numbers[name]] = (ct[a:b] / _SAMPLE_NS, co[lo:hi + 1] - a)
            amps[numbers[name]] = _AMPLITUDE * np.exp(rng.normal(0.0, 0.2, b - a))
        _write_lma(os.path.join(directory, desc["files"][i]), times, amps, seed * 1000 + i, lo + 1, nthreads)
    with open(os.path.join(directory, "run.toml"), "w", encoding="utf-8") as f:
        f.write(toml_text(desc))
    return load(os.path.join(directory, "run.toml")), Truth(ker, p1, p2, nhits)


def _write_tdc(path: str, signals: Mapping[str, Tuple[np.ndarray, np.ndarray]], lo: int, hi: int, delay: float,
               tdc_bin: float) -> None:
    """Events lo..hi-1 of simulated channel signals as a TDC's pulse table: int64 bins per channel."""
    import pyarrow.parquet as pq

    cols: Dict[str, pa.Array] = {"event": pa.array(np.arange(lo, hi, dtype=np.int64)),
                                 "tag": pa.array(np.arange(lo + 1, hi + 1, dtype=np.int32))}
    for name, (ct, co) in signals.items():
        a, b = int(co[lo]), int(co[hi])
        bins = np.rint((ct[a:b] - delay) / tdc_bin).astype(np.int64)
        cols[name] = pa.ListArray.from_arrays(pa.array((co[lo:hi + 1] - a).astype(np.int32)), pa.array(bins))
    pq.write_table(pa.table(cols), path, row_group_size=20_000)
