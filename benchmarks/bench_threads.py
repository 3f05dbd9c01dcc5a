"""What Python threads gain with ionarc.coinset, measured in one run.

    python benchmarks/bench_threads.py [--quick] [--threads N]

Every call releases the interpreter lock around its native part only;
converting the argument records into native ones and building the result
dicts hold the lock. This script runs the same batch of events once in one
thread and once split over N threads (2 by default) and prints the wall
time of each and the speed-up (1 thread / N threads): the operations on
typical events, and combine on events with many groups per call. In every
operation the records to convert grow with the native work (combine's
result, as_minsqsum's and filter_duphits' input), so the part that runs in
parallel stays a modest share of the call.
"""

from __future__ import annotations

import argparse
import os
import random
import threading
import time

from ionarc import coinset


def make_event(rng, nhits, names):
    return [
        {"t": rng.uniform(0, 100), "x": rng.uniform(-40, 40), "y": rng.uniform(-40, 40),
         "as_": {n: {"pz": rng.gauss(0, 1), "px": rng.gauss(0, 1), "py": rng.gauss(0, 1),
                     "ke": rng.uniform(0, 10)} for n in names},
         "flag": i % 3}
        for i in range(nhits)
    ]


def run(work, items, nthreads):
    """Wall time of work(item) for every item, spread over nthreads threads."""
    chunks = [items[i::nthreads] for i in range(nthreads)]
    threads = [threading.Thread(target=lambda c=c: [work(x) for x in c]) for c in chunks]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def best_of(fn, repeat):
    return min(fn() for _ in range(repeat))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small batches, a few seconds")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    rng = random.Random(7)
    nevents = 200 if args.quick else 2000
    repeat = 2 if args.quick else 5

    typical = [make_event(rng, 12, "pd") for _ in range(nevents)]
    pairs = [coinset.combine(e, 2) for e in typical]
    quads = [make_event(rng, 8, "pdt") for _ in range(max(nevents // 20, 4))]
    cases = [
        ("combine, 12 hits x 2 names, r=2", lambda e: coinset.combine(e, 2), typical),
        ("as_minsqsum of those pairs", coinset.as_minsqsum, pairs),
        ("filter_duphits of those pairs", coinset.filter_duphits, pairs),
        ("combine, 8 hits x 3 names, r=4", lambda e: coinset.combine(e, 4), quads),
    ]
    print(f"{os.cpu_count()} CPUs; 1 thread vs {args.threads} threads, best of {repeat}")
    for name, work, items in cases:
        one = best_of(lambda: run(work, items, 1), repeat)
        many = best_of(lambda: run(work, items, args.threads), repeat)
        print(f"{name:<36} {len(items):5d} calls  1 thread {one * 1e3:8.1f} ms  "
              f"{args.threads} threads {many * 1e3:8.1f} ms  speed-up {one / many:4.2f}x")


if __name__ == "__main__":
    main()
