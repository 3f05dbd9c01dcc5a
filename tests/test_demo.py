"""The demo of the README's first command runs and finds what it simulates.

The demo's run is checked against the truth it keeps (``--keep``): the
momenta that the simulation gave the fragments, not anything the analysis
computes.
"""

import importlib.util
import pathlib
import re
import subprocess
import sys

import numpy as np
import pyarrow.parquet as pq
import pytest

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo.py"
EVENTS = 3000


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """One run of the demo: (its stdout, the pictures' directory, the kept run's directory)."""
    tmp = tmp_path_factory.mktemp("demo")
    out, keep = tmp / "pictures", tmp / "kept"
    proc = subprocess.run([sys.executable, str(DEMO), "--events", str(EVENTS), "--output", str(out),
                           "--keep", str(keep)], capture_output=True, text=True, timeout=300, cwd=tmp)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout, out, keep


def member_momenta(best, name):
    """Per kept pair (in order), the momentum (pz, px, py) of the member that the pair takes as `name`."""
    groups = best.combine_chunks().flatten()
    first = np.asarray(groups.field("as_").keys.to_numpy(zero_copy_only=False)) == f"{name},{'D+' if name == 'H+' else 'H+'}"
    members = groups.field("comb").flatten()
    hyp = members.field("as_")
    offsets = np.asarray(hyp.offsets, dtype=np.int64)
    at = np.flatnonzero(np.asarray(hyp.keys.to_numpy(zero_copy_only=False)) == name)
    owner = np.searchsorted(offsets, at + offsets[0], side="right") - 1
    entry = np.full(len(members), -1)
    entry[owner] = at
    pick = entry.reshape(-1, 2)[np.arange(len(groups)), np.where(first, 0, 1)]
    assert np.all(pick >= 0), "a pair's member lacks the hypothesis the pair gives it"
    items = hyp.items
    return np.stack([items.field(f).to_numpy()[pick] for f in ("pz", "px", "py")], axis=1)


def test_demo_finds_the_simulated_break_ups(demo):
    stdout, _, keep = demo
    truth = np.load(keep / "truth.npz")
    table = pq.read_table(keep / "run.parquet")
    assert sorted(table.column("tag").to_pylist()) == list(range(1, EVENTS + 1))
    best = table.column("best")
    event = np.repeat(np.asarray(table.column("tag")) - 1, [len(b) for b in best.to_pylist()])
    # A pair is the break-up's when the momenta it gives its H+ and its D+ are
    # those the simulation gave them (the resolution is well below 1 a.u.).
    h, d = member_momenta(best, "H+"), member_momenta(best, "D+")
    right = (np.linalg.norm(h - truth["p1"][event], axis=1) < 1.0) & (np.linalg.norm(d - truth["p2"][event], axis=1) < 1.0)
    assert right.mean() > 0.98
    assert len(np.unique(event[right])) > 0.9 * EVENTS
    # The summary says as much, and its counts are those of the result.
    found = re.search(r"([\d,]+) events, ([\d,]+) hits, ([\d,]+) H\+/D\+ pairs kept", stdout)
    counts = [int(g.replace(",", "")) for g in found.groups()]
    assert counts == [EVENTS, int(np.sum(table.column("nhits"))), len(event)]
    share = re.search(r"the true H\+ and D\+ of their break-up \(([\d.]+)%\)", stdout)
    assert float(share.group(1)) == pytest.approx(100.0 * right.mean(), abs=0.1)
    # The KER peaks where the simulation put them.
    ker = np.array([g["as_"][0][1]["ke"] for b in best.to_pylist() for g in b])
    for lo, hi in ((0.0, 2.3), (2.3, 10.0)):
        assert np.median(ker[(ker >= lo) & (ker < hi)]) == pytest.approx(
            np.median(truth["ker"][(truth["ker"] >= lo) & (truth["ker"] < hi)]), abs=0.03)
    peaks = [float(v) for v in re.findall(r"(\d+\.\d+) eV \([\d,]+ pairs\)", stdout)]
    assert peaks[0] == pytest.approx(1.2, abs=0.05) and peaks[1] == pytest.approx(3.5, abs=0.1)


def test_demo_keeps_a_run_the_command_line_reproduces(demo, tmp_path):
    stdout, _, keep = demo
    assert f"the run is kept in {keep}" in stdout and f"python -m ionarc run {keep / 'run.toml'}" in stdout
    from ionarc import lma

    assert lma.read(keep / "run_000.lma", channels=[0])["tag"].tolist() == list(range(1, EVENTS + 1))
    again = tmp_path / "again.parquet"
    proc = subprocess.run([sys.executable, "-m", "ionarc", "run", str(keep / "run.toml"), "-o", str(again), "-q"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert pq.read_table(again).equals(pq.read_table(keep / "run.parquet"))


def test_demo_pictures(demo):
    stdout, out, _ = demo
    if importlib.util.find_spec("matplotlib") is None:
        assert "pictures skipped" in stdout
    else:
        for name in ("waveform.png", "ker.png"):
            assert (out / name).stat().st_size > 10000
            assert str(out / name) in stdout
