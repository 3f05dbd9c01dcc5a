"""[[spectra]] of a run description, filled during the pass: equal to numpy and
a plain pair loop on the rows written, the same for any batch size, on Spark
the parts merged into the spectra of the whole run; bad tables named."""

import dataclasses
import itertools
import math

import numpy as np
import pyarrow.parquet as pq
import pytest

from ionarc import pipeline, spectra
from ionarc import spark as isp
from ionarc import spectrometer as sp

SPECTRA = [
    {"name": "ker", "kind": "histogram", "quantities": ["ke"], "axes": [{"regular": [60, 0.0, 30.0]}],
     "gate": {"psum": [0.0, 5.0]}},
    {"name": "image", "kind": "histogram", "source": "hits", "quantities": ["x", "y"],
     "axes": [{"regular": [40, -50.0, 50.0]}, {"edges": [-50.0, -10.0, 0.0, 10.0, 50.0]}]},
    {"name": "pipico", "kind": "pipico", "axes": [{"regular": [80, 0.0, 4000.0]}] * 2, "gate": {"r": [0.0, 45.0]}},
    # a hit column that only the gate reads (r), beside one the quantity reads (t)
    {"name": "inner_t", "kind": "histogram", "source": "hits", "quantities": ["t"],
     "axes": [{"regular": [50, 0.0, 4000.0]}], "gate": {"r": [0.0, 20.0]}},
]


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    directory = tmp_path_factory.mktemp("spectrarun")
    run, _ = pipeline.simulate(directory, 400, files=2, seed=7, strays=1.0)
    d = run.to_dict()
    d.update(spectra=SPECTRA, keep_hits=True, batch_size=50)
    run = pipeline.Run.from_dict(d)
    summary = pipeline.run(run, progress=False)
    return run, summary, pq.read_table(summary.output), spectra.load(summary.spectra)


def flow_index(edges, v):
    return np.searchsorted(np.asarray(edges), v, side="right")


def test_spectra_of_the_pass_equal_references_from_the_rows(demo):
    run, summary, table, got = demo
    assert summary.spectra == summary.output + ".spectra.json"
    # KER of the kept combinations with |p_sum| < 5 a.u.
    v = sp.combination_values(table.column("best"))
    psum = np.sqrt(v["pz"] ** 2 + v["px"] ** 2 + v["py"] ** 2)
    keep = (psum >= 0) & (psum < 5.0)
    edges = got["ker"].axes[0].edges
    ref = np.bincount(flow_index(edges, v["ke"][keep]), minlength=len(edges) + 1)
    np.testing.assert_array_equal(got["ker"].view(flow=True), ref)
    assert got["ker"].rejected == int((~keep).sum()) and keep.sum() > 100
    # the detector image of every hit
    events = table.column("hits").to_pylist()
    hits = [h for ev in events for h in ev]
    x, y = np.array([h["x"] for h in hits]), np.array([h["y"] for h in hits])
    ex, ey = (a.edges for a in got["image"].axes)
    ref = np.zeros((len(ex) + 1, len(ey) + 1), np.int64)
    np.add.at(ref, (flow_index(ex, x), flow_index(ey, y)), 1)
    np.testing.assert_array_equal(got["image"].view(flow=True), ref)
    t, r = np.array([h["t"] for h in hits]), np.hypot(x, y)
    inner = r < 20.0
    ref = np.bincount(flow_index(got["inner_t"].axes[0].edges, t[inner]), minlength=52)
    np.testing.assert_array_equal(got["inner_t"].view(flow=True), ref)
    assert got["inner_t"].rejected == int((~inner).sum()) and 0 < inner.sum() < len(hits)
    # every pair of hits within 45 mm of the centre
    e = got["pipico"].axes[0].edges
    ref = np.zeros((len(e) + 1,) * 2, np.int64)
    for ev in events:
        inside = [h["t"] for h in ev if math.hypot(h["x"], h["y"]) < 45.0]
        for a, b in itertools.combinations(inside, 2):
            ref[flow_index(e, min(a, b)), flow_index(e, max(a, b))] += 1
    np.testing.assert_array_equal(got["pipico"].view(flow=True), ref)
    assert ref.sum() > 100


@pytest.mark.parametrize("batch_size, threads", [(1000, 2), (13, 5)])
def test_spectra_do_not_depend_on_the_batches(demo, tmp_path, batch_size, threads):
    # with 5 threads the two files' batches are analysed at once, their spectra merged in run order
    run, _, _, got = demo
    other = pipeline.run(dataclasses.replace(run, batch_size=batch_size), output=str(tmp_path / "one.parquet"),
                         progress=False, threads=threads)
    again = spectra.load(other.spectra)
    for name, h in got.items():
        assert again[name] == h and again[name].nan == h.nan and again[name].rejected == h.rejected, name


def test_description_round_trip_and_bad_tables(demo):
    run, *_ = demo
    assert pipeline.Run.from_dict(run.to_dict()) == run
    base = run.to_dict()
    for tables, match in [
        ([{"kind": "histogram", "quantities": ["ke"], "axes": [{"regular": [4, 0.0, 1.0]}]}], r"spectra\[0\]\.name"),
        ([SPECTRA[0], SPECTRA[0]], "used twice"),
        ([{**SPECTRA[0], "quantities": ["t"]}], "'t' is not a column of the combinations"),
        ([{**SPECTRA[2], "source": "combinations"}], "filled from the hits"),
        ([{**SPECTRA[0], "axes": [{"regular": [4, 1.0, 0.0]}]}], r"spectra\[0\]: .*lo < hi"),
        ([{**SPECTRA[1], "source": "pulses"}], r"spectra\[0\]\.source"),
    ]:
        with pytest.raises(ValueError, match=match):
            pipeline.Run.from_dict({**base, "spectra": tables})


def test_spark_parts_merge_into_the_run_spectra(spark, demo, tmp_path):
    run, _, _, got = demo
    summary = isp.run(spark, run, output=str(tmp_path / "spark_out"))
    merged = spectra.load(summary.spectra)
    for name, h in got.items():
        assert merged[name] == h and merged[name].rejected == h.rejected, name
    assert not list((tmp_path / "spark_out").glob("*.json"))  # the parts' files are gone
    with pytest.raises(ValueError, match="writer='workers'"):
        isp.run(spark, run, output=str(tmp_path / "spark_out2"), writer="spark")
