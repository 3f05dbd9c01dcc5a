"""ionarc demo: from detector waveforms to coincident ion pairs.

HD+ ions break up into H+ and D+; both fragments fly through a spectrometer
to a position-sensitive detector: a microchannel plate (MCP) whose pulse gives
the arrival time, and a delay-line anode whose two ends per direction give the
position from the difference of their pulse times.  The demo

1. simulates a run (``ionarc.pipeline.simulate``): the break-ups with stray
   hits, their flight through the spectrometer (``ionarc.spectrometer``), the
   detector's signals (``ionarc.delayline``) and the five digitizer channels
   that record them, zero-suppressed in an LMA file, with the run's
   description ``run.toml``;
2. analyses the run in one pass (``ionarc.pipeline.run``): pulses found on the
   stored data of the file, hits from the delay-line anode, H+ and D+ momenta
   of every hit from the spectrometer, and per event the momentum-conserving
   H+/D+ pairs that share no hit, written to Parquet;
3. prints a summary, checked against the simulated truth, and, if matplotlib
   is installed, draws a waveform with its CFD signal and the
   kinetic-energy-release spectrum of the pairs found.

Run with ``python examples/demo.py [--events N] [--output DIR] [--keep DIR]``;
``--keep DIR`` keeps the run (the LMA file, ``run.toml``, the truth and the
Parquet result) so that ``python -m ionarc run DIR/run.toml`` analyses it
again.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

import numpy as np

KEYS = ("H+,D+", "D+,H+")  # the combined keys of an H+/D+ pair: which member is which


def pair_columns(best):
    """Per kept pair: its event's row, the member times (n, 2) and which member is the H+ (0 or 1).

    `best` is the ``best`` column of the pipeline's output (``list<COMBINED>``
    of pairs, one ``as_`` entry each).
    """
    import pyarrow as pa

    best = best.combine_chunks() if isinstance(best, pa.ChunkedArray) else best
    offsets = np.asarray(best.offsets, dtype=np.int64)
    row = np.repeat(np.arange(len(best)), np.diff(offsets))
    groups = best.flatten()
    members = groups.field("comb")
    times = members.flatten().field("t").to_numpy(zero_copy_only=False).reshape(-1, 2)
    keys = groups.field("as_").keys.to_numpy(zero_copy_only=False)
    return row, times, np.where(keys == KEYS[0], 0, 1)


def true_times(run, truth):
    """Measured times (ns) of the true H+ and D+ of every event, through the spectrometer's forward model."""
    from ionarc import spectrometer as sp

    d = run.to_dict()
    spec = sp.Spectrometer.from_dict(d["spectrometer"])
    h, deut = (sp.Species.from_dict(s) for s in d["species"])
    th = sp.forward(spec, h, truth.p1[:, 0], truth.p1[:, 1], truth.p1[:, 2])[0]
    td = sp.forward(spec, deut, truth.p2[:, 0], truth.p2[:, 1], truth.p2[:, 2])[0]
    return spec, th, td


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--events", type=int, default=20_000, help="number of break-ups (default 20,000)")
    parser.add_argument("--output", default="ionarc-demo", help="directory for the pictures (default ./ionarc-demo)")
    parser.add_argument("--keep", metavar="DIR", default=None,
                        help="keep the simulated run in DIR: run_000.lma, its description run.toml, the truth "
                             "truth.npz and the result run.parquet (default: a temporary directory, deleted)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the simulation and of the analysis")
    args = parser.parse_args(argv)
    if args.events < 10:
        parser.error("--events must be at least 10")

    import pyarrow.parquet as pq

    from ionarc import pipeline
    from ionarc import spectrometer as sp

    print("ionarc demo: HD+ -> H+ + D+ break-ups on an MCP with a delay-line anode")
    with tempfile.TemporaryDirectory() as tmp:
        directory = args.keep or tmp
        start = time.perf_counter()
        run, truth = pipeline.simulate(directory, args.events, seed=args.seed)
        seconds = time.perf_counter() - start
        (lma_file,) = run.files
        nstray = int(truth.hits.sum()) - 2 * args.events
        print(f"  simulated {args.events:,} events ({2 * args.events:,} fragment hits, {nstray:,} stray hits) and "
              f"wrote them zero-suppressed to an LMA file of {os.path.getsize(lma_file) / 1e6:.1f} MB: "
              f"{seconds:.2f} s, {args.events / seconds:,.0f} events/s")

        summary = pipeline.run(run, progress=False)
        table = pq.read_table(summary.output, columns=["tag", "nhits", "best"])
        c = run.combination
        print(f"  ionarc.pipeline.run: {summary.events:,} events, {summary.hits:,} hits, {summary.combinations:,} "
              f"H+/D+ pairs kept (|momentum sum| <= {c.max_sqsum ** 0.5:g} a.u., no hit used twice): "
              f"{summary.seconds:.2f} s, {summary.events_per_second:,.0f} events/s")

        # The pairs against the simulated truth: a pair is the break-up's when
        # its H+ and its D+ are the true fragments (times within 1 ns).
        spec, th, td = true_times(run, truth)
        row, times, h_member = pair_columns(table.column("best"))
        event = np.asarray(table.column("tag"), dtype=np.int64)[row] - 1  # tags count the events from 1
        k = np.arange(len(row))
        right = ((np.abs(times[k, h_member] - th[event]) < 1.0) & (np.abs(times[k, 1 - h_member] - td[event]) < 1.0))
        nright = int(np.count_nonzero(right))
        print(f"  against the simulated truth: {nright:,} of the pairs kept are the true H+ and D+ of their "
              f"break-up ({100.0 * nright / max(len(row), 1):.1f}%), found in "
              f"{100.0 * len(np.unique(event[right])) / args.events:.1f}% of the events")
        ker = sp.ker(table.column("best"))
        split = 2.3  # eV, between the two break-up channels
        low, high = ker[ker < split], ker[ker >= split]
        tlow, thigh = truth.ker[truth.ker < split], truth.ker[truth.ker >= split]
        print(f"  kinetic-energy release (ionarc.spectrometer.ker): {np.median(low) if len(low) else np.nan:.2f} eV "
              f"({len(low):,} pairs) and {np.median(high) if len(high) else np.nan:.2f} eV ({len(high):,} pairs); "
              f"simulated {np.median(tlow):.2f} eV ({len(tlow):,}) and {np.median(thigh):.2f} eV ({len(thigh):,})")
        print(f"  (pairs sharing a hit are chosen at random, seeded per event by seed {run.seed}: the same pairs "
              "on every run, for any batch size or thread count)")
        if args.keep:
            np.savez(os.path.join(directory, "truth.npz"), ker=truth.ker, p1=truth.p1, p2=truth.p2,
                     hits=truth.hits, h_time=th, d_time=td)
            print(f"  the run is kept in {directory}: {os.path.basename(lma_file)} (events tagged 1 to "
                  f"{args.events}; LMA channels 0 to 4: MCP, x1, x2, y1, y2), its description run.toml, the "
                  f"truth truth.npz (per event: KER in eV, momenta pz, px, py in a.u. of the H+ (p1) and the D+ "
                  f"(p2), hits, true times) and the result {os.path.basename(summary.output)}; "
                  f"`python -m ionarc run {os.path.join(directory, 'run.toml')}` analyses it again")
        picture(args.output, run, lma_file, spec, th, td, truth, ker)
    return 0


def picture(output, run, lma_file, spec, th, td, truth, ker) -> None:
    """Find the event of the waveform picture and draw both pictures."""
    from ionarc import lma
    from ionarc.pulses import find_pulses

    dt = lma.header(lma_file)["sample_interval"] * 1e9
    mcp = run.channels["mcp"]
    batch = next(lma.iterate(lma_file, step_size=200, channels=[mcp]))
    waves = batch[f"channel{mcp}"]
    options = dict(run.pulses["mcp"])
    found = find_pulses(waves, dt, **options)
    # The picture's event: the first with two stray hits or more whose MCP pulses are all found apart.
    event = next((i for i in range(len(waves)) if truth.hits[i] >= 4 and len(found[i].time) == truth.hits[i]), 0)
    draw(output, waves[event], dt, options, spec.t0, th[event] - spec.t0, td[event] - spec.t0, ker, truth.ker,
         len(truth.ker))


def draw(output: str, wave: np.ndarray, dt: float, options: dict, t0: float, h_flight: float, d_flight: float,
         ker: np.ndarray, true_ker: np.ndarray, nevents: int) -> None:
    """Save the pictures, if matplotlib is there."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("  pictures skipped: matplotlib is not installed (pip install \".[plot]\")")
        return
    from ionarc.pulses import find_pulses

    os.makedirs(output, exist_ok=True)
    found = find_pulses(wave, dt, **options)[0]
    threshold, d, f = options["threshold"], options.get("delay", 3), options.get("fraction", 0.5)
    u = -wave  # the pulses, made positive
    cfd = np.full_like(u, np.nan)
    cfd[d:] = f * u[d:] - u[:-d]
    # The time axis: after the break-up, the spectrometer's time zero t0
    # on the clock of the samples; a pulse's CFD time is then its flight time.
    t = dt * np.arange(len(u)) - t0
    cfd_times = found.time - t0
    # What each pulse is: the H+, the D+ (true flight times, within 1 ns) or a stray hit.
    names = []
    for ct in cfd_times:
        name = "H+" if abs(ct - h_flight) < 1.0 else "D+" if abs(ct - d_flight) < 1.0 else "stray"
        names.append(name)

    fig, axes = plt.subplots(2, 1, figsize=(9, 7), constrained_layout=True)
    ax = axes[0]
    ax.plot(t, u, color="tab:blue", lw=1, label="MCP signal (inverted)")
    ax.plot(t, cfd, color="tab:orange", lw=0.8, alpha=0.8,
            label=f"CFD signal: {f:g} x signal - signal {d} samples ({d * dt:g} ns) earlier")
    ax.axhline(threshold, color="gray", ls="--", lw=1, label=f"threshold {threshold:g} mV")
    ax.axhline(0.0, color="black", lw=0.5)
    top = np.nanmax(u)
    ax.plot(cfd_times, np.full(len(cfd_times), -0.12 * top), "^", color="tab:red", ms=7,
            label="pulse found: its CFD time")
    for ct, name in zip(cfd_times, names):
        peak = np.max(u[np.abs(t - ct) < 4.0])
        colour = "tab:green" if name in ("H+", "D+") else "0.35"
        ax.annotate(name if name != "stray" else "stray hit", (ct, peak), xytext=(0, 6), textcoords="offset points",
                    ha="center", fontsize=9, color=colour, fontweight="bold" if colour != "0.35" else "normal")
    ax.set_xlim(cfd_times[0] - 40.0, cfd_times[-1] + 40.0)
    ax.set_ylim(-0.25 * top, 1.2 * top)
    ax.set_xlabel("time after the break-up (ns)")
    ax.set_ylabel("mV")
    # The legend in the widest gap between the pulses, where one is wide enough; else below the axes.
    lo, hi = cfd_times[0] - 40.0, cfd_times[-1] + 40.0
    edges = np.concatenate([[lo], cfd_times, [hi]])
    gap = int(np.argmax(np.diff(edges)))
    if np.diff(edges)[gap] > 0.5 * (hi - lo):
        ax.legend(loc="center left", bbox_to_anchor=((edges[gap] + 8.0 - lo) / (hi - lo), 0.62), fontsize=8)
    else:
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.2), ncol=2, fontsize=8)
    nstray = sum(n == "stray" for n in names)
    ax.set_title(f"one event's MCP channel: {len(found.time)} pulses found, the H+ and D+ of the break-up "
                 f"and {nstray} stray hits", fontsize=10)

    # Zoom on the H+ pulse (here the first of the pair).
    ax = axes[1]
    k = names.index("H+") if "H+" in names else 0
    ct = cfd_times[k]
    style = dict(lw=1, ms=4, marker=".")
    ax.plot(t, u, color="tab:blue", label="MCP signal (inverted), one dot per sample", **style)
    ax.plot(t, cfd, color="tab:orange", label="CFD signal", **style)
    ax.axhline(threshold, color="gray", ls="--", lw=1)
    ax.axhline(0.0, color="black", lw=0.5)
    ax.plot([ct + d * dt], [0.0], "x", color="tab:red", ms=9, mew=2, label="CFD zero crossing")
    ax.axvline(ct, color="tab:red", lw=1.2,
               label=f"CFD time: the zero crossing less the delay ({d * dt:g} ns) = the hit time of the analysis")
    ax.axvline(h_flight, color="tab:green", lw=1.2, ls="--", label="true flight time of the H+ (simulation)")
    ax.set_xlim(min(ct, h_flight) - 3.0, max(ct, h_flight) + 7.0)
    ax.set_xlabel("time after the break-up (ns)")
    ax.set_ylabel("mV")
    ax.legend(loc="upper right", fontsize=8)
    ax.set_title(f"the H+ pulse up close: CFD time {ct:.2f} ns, true flight time {h_flight:.2f} ns", fontsize=10)
    waveform_png = os.path.join(output, "waveform.png")
    fig.savefig(waveform_png, dpi=110)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(7, 4.5), constrained_layout=True)
    bins = np.linspace(0.0, 5.0, 101)
    ax.hist(true_ker, bins=bins, histtype="step", color="gray", label=f"simulated break-ups ({nevents:,})")
    ax.hist(ker, bins=bins, histtype="stepfilled", alpha=0.6, color="tab:blue",
            label=f"pairs found from the waveforms ({len(ker):,})")
    ax.set_xlabel("kinetic-energy release (eV)")
    ax.set_ylabel("pairs per 0.05 eV")
    ax.set_title(f"HD+ -> H+ + D+: {nevents:,} break-ups simulated, {len(ker):,} pairs found", fontsize=10)
    ax.legend(fontsize=8)
    ker_png = os.path.join(output, "ker.png")
    fig.savefig(ker_png, dpi=110)
    plt.close(fig)
    print(f"  pictures written: {waveform_png}, {ker_png}")


if __name__ == "__main__":
    sys.exit(main())
