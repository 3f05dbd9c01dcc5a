"""The demo of the README's first command runs and finds what it simulates."""

import importlib.util
import pathlib
import re
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def test_demo_runs(tmp_path):
    out = tmp_path / "pictures"
    proc = subprocess.run([sys.executable, str(DEMO), "--output", str(out)], capture_output=True, text=True,
                          timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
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
