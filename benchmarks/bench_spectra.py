"""Speed of ionarc.spectra against numpy, boost-histogram and fast-histogram, in one run.

    python benchmarks/bench_spectra.py              # 10^7 events
    python benchmarks/bench_spectra.py --quick      # 10^6 events
    python benchmarks/bench_spectra.py --threads 6  # N (default: min(8, usable cores))
    taskset -c 0-5 python benchmarks/bench_spectra.py  # on cores 0-5 alone

Events of 0 to 8 hits (binomial, mean 3), times uniform over 0-1000 ns,
positions normal; an event column (list<HIT>) built once from flat arrays.

- PIPICO (every pair of hits of every event on a 500 x 500 map): ionarc on 1,
  2, 4, ... and N threads (in turn, best of several rounds) against an exact numpy version (pairs built per event size
  with triu indices, earlier/later time, bins by searchsorted on the edges,
  np.bincount), against boost-histogram's own fill of the numpy pairs with
  threads=1 and threads=N (the pair construction counted, as a user pays
  it) and fast-histogram's histogram2d (its own bin rule, not the exact one).
  Targets: >= 10x numpy per core, and N threads >= 0.75 N x one thread.
- 1-D (1000 bins of t) and 2-D (200 x 200 of t, x) of the flat hit columns:
  ionarc against boost-histogram's regular-axis fill on the same threads,
  numpy (searchsorted + bincount, exact) and fast-histogram.
  Target: >= boost-histogram on the same threads.
- Partial covariance (200 x 200 map of t, intensity per event): ionarc
  against numpy (per-event histograms by bincount in blocks of 10^5 events,
  X^T X and X^T I by BLAS). Target: >= 10x numpy.
- A whole run (ionarc.pipeline, the simulated demo run, 200 000 events;
  20 000 with --quick) with and without three [[spectra]] tables (KER under
  a momentum-sum gate, the detector image, PIPICO), and apart the writing of
  the spectra file (a fixed cost, whatever the run's length), over several
  rounds of one run with and one without in turn: the median, the range and
  the round-by-round difference. Target: <= 10 % more time.

Each figure is the best of several turns (wall time); on a machine shared
with other work the thread figures need idle cores: say so beside them.
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import boost_histogram as bh
import numpy as np

from ionarc import columnar, spectra
from ionarc._internal.threads import usable_cores

try:
    import fast_histogram
except ImportError:  # pragma: no cover
    fast_histogram = None


def best_of(fn, repeat):
    out, times = None, []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def make_events(n, rng):
    counts = rng.binomial(8, 3 / 8, n)
    offsets = np.zeros(n + 1, np.int64)
    np.cumsum(counts, out=offsets[1:])
    h = int(offsets[-1])
    t = rng.uniform(0, 1000, h)
    x, y = rng.normal(0, 10, h), rng.normal(0, 10, h)
    return counts, offsets, t, x, y


def exact_bins(edges, v):
    """Flow-included bins by edges[k] <= v < edges[k+1] (NaN-free data here)."""
    return np.searchsorted(edges, v, side="right")


def numpy_pairs(counts, offsets, t):
    """Earlier and later time of every pair of hits of every event, by event size."""
    lo, hi = [], []
    for k in range(2, int(counts.max()) + 1):
        starts = offsets[:-1][counts == k]
        if not len(starts):
            continue
        i, j = np.triu_indices(k, 1)
        a = t[starts[:, None] + i[None, :]].ravel()
        b = t[starts[:, None] + j[None, :]].ravel()
        lo.append(np.minimum(a, b))
        hi.append(np.maximum(a, b))
    return np.concatenate(lo), np.concatenate(hi)


def numpy_pipico(counts, offsets, t, edges):
    lo, hi = numpy_pairs(counts, offsets, t)
    n = len(edges) + 1
    return np.bincount(exact_bins(edges, lo) * n + exact_bins(edges, hi), minlength=n * n).reshape(n, n)


def numpy_covariance(counts, offsets, t, intensity, edges, block=100_000):
    n_ev, nb = len(counts), len(edges) + 1
    sxy = np.zeros((nb, nb))
    sx = np.zeros(nb)
    sxi = np.zeros(nb)
    d = intensity - intensity.mean()
    for a in range(0, n_ev, block):
        b = min(a + block, n_ev)
        h0, h1 = offsets[a], offsets[b]
        ev = np.repeat(np.arange(b - a), counts[a:b])
        X = np.bincount(ev * nb + exact_bins(edges, t[h0:h1]), minlength=(b - a) * nb).reshape(b - a, nb).astype(float)
        sxy += X.T @ X
        sx += X.sum(0)
        sxi += X.T @ d[a:b]
    cov = sxy / n_ev - np.outer(sx, sx) / n_ev**2
    cxi = sxi / n_ev - sx / n_ev * d.mean()
    return cov - np.outer(cxi, cxi) / np.mean(d * d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=min(8, usable_cores()))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--run-rounds", type=int, default=9, help="runs with and without spectra, in turn")
    args = ap.parse_args()
    N, rep = args.threads, args.repeat
    n = 10**6 if args.quick else 10**7
    rng = np.random.default_rng(1)
    counts, offsets, t, x, y = make_events(n, rng)
    events = columnar.zip_to_hits(t=t, x=x, y=y, offsets=offsets.astype(np.int32))
    pairs = int((counts * (counts - 1) // 2).sum())
    print(f"{n:,} events, {len(t):,} hits, {pairs:,} pairs; {usable_cores()} usable cores "
          f"of {os.cpu_count()}, N = {N}; "
          f"load average {os.getloadavg()[0]:.1f} (a busy machine makes the thread figures noisy)")

    # ---------------------------------------------------------------- PIPICO
    ax = bh.axis.Regular(500, 0, 1000)
    edges = ax.edges
    # 1, 2, 4, ... and N threads, in turn within each round (a change of load meets them all)
    counts_of_threads = sorted({1, N} | {k for k in (2, 4, 8, 16, 32) if k < N})
    tk = {k: [] for k in counts_of_threads}
    for _ in range(rep + 2):
        for k in counts_of_threads:
            tk[k].append(best_of(lambda: spectra.pipico(events, [ax, ax], threads=k), 1)[0])
    tk = {k: min(v) for k, v in tk.items()}
    t1, tN = tk[1], tk[N]
    sub = slice(0, n // 10 if not args.quick else n)  # numpy on a tenth at full size (memory)
    nsub = len(counts[sub])
    o_sub = offsets[: nsub + 1]
    tn, ref = best_of(lambda: numpy_pipico(counts[:nsub], o_sub, t, edges), 1)
    pairs_sub = int((counts[:nsub] * (counts[:nsub] - 1) // 2).sum())
    check = spectra.pipico(events.slice(0, nsub), [ax, ax], threads=N)
    assert np.array_equal(check.view(flow=True), ref), "numpy and ionarc differ"

    def bh_fill(threads):
        lo, hi = numpy_pairs(counts[:nsub], o_sub, t)
        h = bh.Histogram(ax, ax, storage=bh.storage.Int64())
        h.fill(lo, hi, threads=threads)
        return h

    tb1, _ = best_of(lambda: bh_fill(1), 1)
    tbN, _ = best_of(lambda: bh_fill(N), 1)
    print("\nPIPICO, 500 x 500 (pairs/s; numpy and boost-histogram on "
          f"{nsub:,} events, their pair construction included)")
    rate = lambda p, s: f"{p / s / 1e6:8.1f} M pairs/s"  # noqa: E731
    for k in counts_of_threads:
        if k == 1:
            print(f"  ionarc 1 thread        {rate(pairs, t1)}   ({1e3 * t1:.0f} ms)")
        else:
            print(f"  ionarc {k:<2d} threads      {rate(pairs, tk[k])}   ({1e3 * tk[k]:.0f} ms) x{t1 / tk[k]:.2f} of 1 thread "
                  f"(target >= {0.75 * k:.2f}: {'met' if t1 / tk[k] >= 0.75 * k else 'not met'})")
    print(f"  numpy exact            {rate(pairs_sub, tn)}   ionarc 1 thread / numpy = {pairs / t1 / (pairs_sub / tn):.1f}x (target >= 10)")
    print(f"  boost-histogram t=1    {rate(pairs_sub, tb1)}")
    print(f"  boost-histogram t={N}    {rate(pairs_sub, tbN)}   ionarc {N} threads / it = {pairs / tN / (pairs_sub / tbN):.1f}x")
    if fast_histogram is not None:
        def fh():
            lo, hi = numpy_pairs(counts[:nsub], o_sub, t)
            return fast_histogram.histogram2d(lo, hi, 500, [[0, 1000], [0, 1000]])

        tf, _ = best_of(fh, 1)
        print(f"  fast-histogram         {rate(pairs_sub, tf)}   (its own edge rule)")

    # ----------------------------------------------------------- 1-D and 2-D
    hits = len(t)
    print(f"\nColumns of {hits:,} hits (M values/s)")
    for title, axes, cols in [("1-D t, 1000 bins", [bh.axis.Regular(1000, 0, 1000)], (t,)),
                              ("2-D t x, 200 x 200", [bh.axis.Regular(200, 0, 1000), bh.axis.Regular(200, -40, 40)],
                               (t, x))]:
        out = {}
        for threads in (1, N):
            ti, hi_ = best_of(lambda: spectra.fill(list(axes), *cols, threads=threads), rep)

            def bfill():
                h = bh.Histogram(*axes, storage=bh.storage.Int64())
                h.fill(*cols, threads=threads)
                return h

            tb, hb = best_of(bfill, rep)
            out[threads] = (ti, tb)
            print(f"  {title:20s} threads={threads:<2d} ionarc {hits / ti / 1e6:7.1f}  boost-histogram "
                  f"{hits / tb / 1e6:7.1f}   ratio {tb / ti:.2f} (target >= 1)")
        def nfill():
            idx = 0
            for a, c in zip(axes, cols):
                idx = idx * (a.size + 2) + exact_bins(a.edges, c)
            return np.bincount(idx, minlength=int(np.prod([a.size + 2 for a in axes])))

        tn1, _ = best_of(nfill, 1)
        line = f"  {title:20s} numpy exact {hits / tn1 / 1e6:7.1f}"
        if fast_histogram is not None:
            if len(axes) == 1:
                tf, _ = best_of(lambda: fast_histogram.histogram1d(t, 1000, [0, 1000]), rep)
            else:
                tf, _ = best_of(lambda: fast_histogram.histogram2d(t, x, 200, [[0, 1000], [-40, 40]]), rep)
            line += f"   fast-histogram {hits / tf / 1e6:7.1f} (its own edge rule)"
        print(line)

    # -------------------------------------------------------- covariance
    intensity = rng.uniform(0.5, 1.5, n)
    cax = [bh.axis.Regular(200, 0, 1000)] * 2
    tc1, c1 = best_of(lambda: spectra.CovarianceMap(cax).fill(events, intensity, threads=1).histogram(), rep)
    tcN, _ = best_of(lambda: spectra.CovarianceMap(cax).fill(events, intensity, threads=N).histogram(), rep)
    m = n // 10 if not args.quick else n
    tcn, cref = best_of(lambda: numpy_covariance(counts[:m], offsets[: m + 1], t, intensity[:m],
                                                 cax[0].edges), 1)
    mine = spectra.CovarianceMap(cax).fill(events.slice(0, m), intensity[:m]).histogram().view(flow=True)
    assert np.allclose(mine, cref, atol=1e-9 * np.abs(cref).max()), "covariance differs from numpy"
    print(f"\nPartial covariance 200 x 200 (M events/s; numpy on {m:,} events)")
    print(f"  ionarc 1 thread   {n / tc1 / 1e6:7.2f}   ionarc / numpy = {n / tc1 / (m / tcn):.1f}x (target >= 10)")
    print(f"  ionarc {N} threads  {n / tcN / 1e6:7.2f}   x{tc1 / tcN:.2f} of 1 thread")
    print(f"  numpy             {m / tcn / 1e6:7.2f}")

    # ------------------------------------------------------- during a run
    import dataclasses
    import tempfile

    from ionarc import pipeline

    tables = [
        {"name": "ker", "kind": "histogram", "quantities": ["ke"], "axes": [{"regular": [100, 0.0, 30.0]}],
         "gate": {"psum": [0.0, 5.0]}},
        {"name": "image", "kind": "histogram", "source": "hits", "quantities": ["x", "y"],
         "axes": [{"regular": [200, -50.0, 50.0]}] * 2},
        {"name": "pipico", "kind": "pipico", "axes": [{"regular": [400, 0.0, 4000.0]}] * 2},
    ]
    with tempfile.TemporaryDirectory() as tmp:
        events = 20_000 if args.quick else 200_000
        run, _ = pipeline.simulate(tmp, events, files=2, seed=3, strays=1.0)
        with_spectra = dataclasses.replace(run, spectra=pipeline.Run.from_dict(
            {**run.to_dict(), "spectra": tables}).spectra)
        out = os.path.join(tmp, "out.parquet")
        pipeline.run(run, output=out, threads=N, progress=False)  # warm: files in the page cache
        # Runs with and without in turn, so that a change of load meets both.
        tr, ts = [], []
        for _ in range(max(rep, args.run_rounds)):
            tr.append(best_of(lambda: pipeline.run(run, output=out, threads=N, progress=False), 1)[0])
            ts.append(best_of(lambda: pipeline.run(with_spectra, output=out, threads=N, progress=False), 1)[0])
        kept = spectra.load(out + ".spectra.json")
        tw, _ = best_of(lambda: spectra.save(os.path.join(tmp, "again.json"), kept), rep)
    tr, ts = np.array(tr), np.array(ts)
    paired = 100 * (ts / tr - 1)
    print(f"\nA run of {events:,} events on {N} threads, {len(tr)} rounds: median {np.median(tr):.3f} s "
          f"[{tr.min():.3f}-{tr.max():.3f}], with three spectra {np.median(ts):.3f} s [{ts.min():.3f}-{ts.max():.3f}]: "
          f"{100 * (np.median(ts) / np.median(tr) - 1):+.1f} % (target <= 10 %; round by round "
          f"{np.median(paired):+.1f} % median, {paired.min():+.1f} to {paired.max():+.1f}), "
          f"of which {tw:.3f} s write the spectra file")


if __name__ == "__main__":
    main()
