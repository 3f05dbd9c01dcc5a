"""Benchmark: LmaReader against a pure-numpy Python decoder of the same files.

Run with ``python benchmarks/bench_wavedeck.py [--events N]``.  Writes a
simulated run with ionarc.lma, decodes it with both, checks that they agree,
and prints the time of each and their ratio (baseline / reader), plus the
peak memory traced while each streams the file.
"""

from __future__ import annotations

import argparse
import os
import struct
import tempfile
import time
import tracemalloc

import numpy as np

from ionarc.lma import LmaChannel, LmaWriter, zero_suppress
from ionarc.wavedeck import LmaReader


def numpy_decode(path):
    """Baseline: the same format decoded with struct, file reads and numpy."""
    with open(path, "rb") as f:
        general = f.read(50)
        head, n = struct.unpack_from("<ih", general, 0)
        (nsamples,) = struct.unpack_from("<i", general, 16)
        (mask,) = struct.unpack_from("<I", general, 40)
        channels = [j for j in range(min(max(n, 0), 32)) if mask >> j & 1]
        calib = []
        for _ in channels:
            _fs, _off, gain, baseline = struct.unpack("<hhdh", f.read(14))
            f.read(10)
            calib.append((gain, baseline))
        keys = [f"channel{c}" for c in channels]
        f.seek(head + 4)
        while True:
            record = f.read(12)
            if not record:
                return
            (tag,) = struct.unpack_from("<i", record)
            arr = np.zeros((len(channels), nsamples), dtype="float64")
            for i, (gain, baseline) in enumerate(calib):
                (m,) = struct.unpack("<h", f.read(2))
                for _ in range(m):
                    first, length = struct.unpack("<ii", f.read(8))
                    samples = np.frombuffer(f.read(2 * length), dtype="<i2")
                    arr[i, first:first + length] = (samples.astype("float64") - baseline) * gain
            event = {"tag": tag}
            event.update(zip(keys, arr))
            yield event


def reader_decode(path):
    with LmaReader(str(path)) as r:
        yield from r


def write_run(path, events, nsamples, rng):
    chans = [LmaChannel(c, gain=0.1 * (c + 1), baseline=200) for c in (0, 1, 3, 6)]
    time_axis = np.arange(nsamples)
    with LmaWriter(path, chans, nsamples, sample_interval=2e-9, digitizer_channels=8) as w:
        for tag in range(events):
            pulses = {}
            for c in (0, 1, 3, 6):
                raw = 200 + rng.normal(0, 1.5, nsamples)
                for _ in range(int(rng.integers(1, 4))):
                    t0, amp = rng.uniform(0, nsamples), rng.uniform(50, 3000)
                    raw += amp * np.exp(-0.5 * ((time_axis - t0) / 4.0) ** 2)
                pulses[c] = zero_suppress(np.round(raw).astype(np.int16), 200, 8, margin=3)
            w.write_event(tag, pulses)


def run(decode, path):
    t0 = time.perf_counter()
    events = checksum = 0
    for event in decode(path):
        events += 1
        checksum += event["tag"]
    return time.perf_counter() - t0, events, checksum


def peak_memory(decode, path):
    tracemalloc.start()
    for _ in decode(path):
        pass
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--nsamples", type=int, default=512)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.lma")
        write_run(path, args.events, args.nsamples, rng)
        size = os.path.getsize(path)

        for a, b in zip(numpy_decode(path), reader_decode(path)):
            assert list(a) == list(b) and a["tag"] == b["tag"]
            assert all(np.array_equal(a[k], b[k]) for k in a if k != "tag")

        best = {}
        for name, decode in (("numpy baseline", numpy_decode), ("LmaReader", reader_decode)):
            best[name] = min(run(decode, path)[0] for _ in range(args.repeat))
        mem = {name: peak_memory(decode, path) for name, decode in
               (("numpy baseline", numpy_decode), ("LmaReader", reader_decode))}

    print(f"file: {args.events} events, 4 channels x {args.nsamples} samples, {size / 1e6:.1f} MB")
    for name, seconds in best.items():
        print(f"{name:>15}: {seconds * 1e3:8.1f} ms  {args.events / seconds:10.0f} events/s"
              f"  peak traced memory {mem[name] / 1e3:8.1f} kB")
    print(f"ratio (baseline time / LmaReader time): {best['numpy baseline'] / best['LmaReader']:.1f}x")
    print(f"one event matrix: {4 * args.nsamples * 8 / 1e3:.1f} kB")


if __name__ == "__main__":
    main()
