"""The shipped type stubs agree with the compiled modules and type-check a
typical use."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ALLOWLIST = Path(__file__).parent / "stubtest_allowlist.txt"


def test_stubs_match_the_modules():
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "ionarc.coinset", "ionarc.wavedeck", "ionarc.lma",
         "ionarc._lmabatch", "ionarc._lmawrite", "ionarc.pulses", "ionarc._pulses", "ionarc.columnar", "ionarc._columnar", "ionarc.spark",
         "ionarc.spectrometer", "ionarc._spectrometer", "ionarc.spectra", "ionarc._spectra", "ionarc._reactions", "--allowlist", str(ALLOWLIST)],
        capture_output=True, text=True,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typical_use_type_checks(tmp_path):
    script = tmp_path / "use.py"
    script.write_text(textwrap.dedent(
        """
        import numpy as np
        from ionarc import columnar
        from ionarc.coinset import as_minsqsum, combine, filter_duphits, zip_to_hits
        from ionarc.wavedeck import LmaReader
        from ionarc import lma
        from pathlib import Path

        hits = zip_to_hits([1.0, 2.0], [0.0, 0.0], [0.0, 0.0], [1, 2])
        for h in hits:
            h["as_"] = {"p": {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 0.0}}
        best = as_minsqsum(combine(hits, 2, {"p"}))
        kept: float = filter_duphits(best)[0]["comb"][0]["t"]
        one_as = as_minsqsum(best[0])["as_"]
        batch = lma.read("run.lma", channels=[0])
        first: int = int(batch["tag"][0])
        for b in lma.iterate(["run.lma", Path("more")], step_size="10 MB", progress="always"):
            size: int = b["channel0"].nbytes
        info: float = lma.header("run.lma")["sample_interval"]
        col_events = columnar.zip_to_hits([1.0, 2.0], [0.0, 0.0], [0.0, 0.0], [0, 2])
        chain = columnar.filter_duphits(columnar.as_minsqsum(columnar.combine(col_events, 2, {"p"}), None), seed=3)
        fused = columnar.best_combinations(col_events, 2, key_white_list=["p,p"], seed=np.random.default_rng(1),
                                           threads=2)
        first_pair: list[dict[str, object]] = columnar.to_pylist(fused)[0]
        again = columnar.to_arrow(columnar.to_pylist(chain), combined=True)
        import boost_histogram as bh
        from ionarc import spectra
        t_axis = bh.axis.Regular(4, 0.0, 4.0)
        pairs = spectra.pipico(col_events, [t_axis, t_axis], gate={"r": (0.0, 1.0)}, threads=2)
        ker_h = spectra.fill(t_axis, "ke", data={"ke": np.ones(3)}, gate=spectra.Gate.loads("ke = [0.0, 2.0]"))
        pcov = spectra.CovarianceMap([t_axis, t_axis]).fill(col_events, [1.0]).histogram(partial=False)
        spectra.save("s.json", {"pairs": pairs, "ker": ker_h})
        back = spectra.load("s.json")
        first_axis_edges = back["pairs"].axes[0].edges
        with LmaReader("run.lma") as r:
            n: int = r.nchannels
            for event in r:
                tag = event["tag"]

        import numpy as np
        from ionarc.pulses import Pulses, find_pulses, simulate, write_lma

        waves = simulate([[10.5], [20.0, 40.0]], 30.0, 64, noise=1.0, rng=np.random.default_rng(1))
        found: Pulses = find_pulses(waves, 1e-9, 5.0, 0.5, 3, "negative", dead_time=4.0, threads=2)
        first_time: float = float(found[0].time[0])
        per_channel = find_pulses({"channel0": waves}, 1e-9, 5.0, baseline=None)
        counts = per_channel["channel0"].counts
        written: int = write_lma("run.lma", {0: waves}, 1e-9, gain=0.5, baseline=100)

        from pyspark.sql import SparkSession, functions as F
        from ionarc import spark as isp

        session = SparkSession.builder.getOrCreate()
        isp.register(session)
        df = session.read.format("lma").option("channels", "0").load("run/*.lma")
        pulses_col = isp.find_pulses("channel0", 1e-9, 5.0, dead_time=2e-9)
        hit_col = isp.zip_to_hits(F.col("t"), "x", "y", flag="flag")
        best_col = isp.best_combinations(hit_col, 2, {"p"}, ["p,p"], seed=1, event_id="id", threads=2)
        pair_col = isp.as_minsqsum(isp.combine("ev", 2, mode="rows"), None)
        kept_col = isp.filter_duphits(pair_col, seed=3, event_id=F.monotonically_increasing_id())
        ddl: str = isp.EVENT_DDL
        heads = isp.lma_headers(session, ["a.lma", Path("b.lma")]).collect()

        from ionarc import pipeline

        run = pipeline.load("run.toml")
        summary = pipeline.run(run, output="out.parquet", threads=2, progress=False)
        rate: float = summary.events_per_second
        on_spark: pipeline.Summary = isp.run(session, "run.toml", output="out", writer="workers")
        keyed = columnar.best_combinations(col_events, 2, seed=1, event_ids=np.arange(2), threads=1)

        from ionarc import tables

        layout = tables.Table.from_dict({"time_unit": 0.025}, "pulses", run.detector_channels)
        for table_batch in tables.read("pulses.parquet", layout, batch_size=1000, prefetch=True):
            rows_read: int = table_batch.num_rows
        table_desc: dict[str, object] = tables.write("copy.h5", pipeline.batches(run, level="pulses"), layout="ragged")
        parts: int = tables.pieces("pulses.parquet", layout)

        from ionarc import spectrometer as sp

        setup, ions = sp.load("setup.toml")
        spec = sp.Spectrometer((sp.Region(50.0, 30.0), sp.Region.from_voltage(100.0, 0.0)), t0=12.0)
        h_ion = sp.Species("H+", 1.00728, 1.0, window=(1000.0, 1400.0))
        t_arr, x_arr, y_arr = sp.forward(spec, h_ion, [0.0, 5.0], 1.0, 0.0)
        hyp = sp.hypotheses(spec, h_ion, t_arr, x_arr, y_arr, threads=1)
        good: int = int((hyp.status == sp.OK).sum())
        filled = sp.attach(col_events, spec, [h_ion, sp.Species.electron()])
        filled2, by_status = sp.attach(col_events, spec, ions, return_counts=True)
        n_ok: int = by_status["H+"]["ok"]
        kers = sp.ker(columnar.best_combinations(filled, 2), None)
        sums = sp.momentum_sum(fused, "p,p")
        cal = sp.calibrate_tof(spec, [(h_ion, 1200.0), ((2.014, 1.0), 1650.0)])
        new_spec: sp.Spectrometer = cal.spectrometer
        t0_err: float = cal.quality["errors"]["t0"]
        """
    ))
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(script)],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
