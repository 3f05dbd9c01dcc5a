"""The demo of the README's first command runs and finds what it simulates."""

import importlib.util
import pathlib
import re
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def test_demo_runs(tmp_path):
    out = tmp_path / "pictures"
    keep = tmp_path / "kept"
    proc = subprocess.run([sys.executable, str(DEMO), "--output", str(out), "--keep", str(keep)],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    # The run is kept, the summary says where, and it reads back whole.
    from ionarc import lma

    assert f"the run is kept in {keep / 'run.lma'}" in proc.stdout
    run = lma.read(keep / "run.lma", channels=[0])
    assert run["tag"].tolist() == list(range(1, 1001)) and run["channel0"].shape == (1000, 2600)
    timing = re.search(r"time error (\d+) ps RMS", proc.stdout)
    assert timing and int(timing.group(1)) < 50
    found = re.search(r"(\d+) momentum-conserving H\+/D\+ pairs found, (\d+) of them", proc.stdout)
    assert found and int(found.group(2)) > 0.9 * 1000 and int(found.group(2)) > 0.98 * int(found.group(1))
    assert "may change from run to run" in proc.stdout
    if importlib.util.find_spec("matplotlib") is None:
        assert "pictures skipped" in proc.stdout
    else:
        for name in ("waveform.png", "ker.png"):
            assert (out / name).stat().st_size > 10000
            assert str(out / name) in proc.stdout
