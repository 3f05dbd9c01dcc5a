"""The demo of the README's first command runs and finds what it simulates."""

import pathlib
import re
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def test_demo_runs():
    proc = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    found = re.search(r"(\d+) momentum-conserving H\+/D\+ pairs found, (\d+) of them", proc.stdout)
    assert found and int(found.group(2)) > 0.9 * 2000
    assert proc.stdout.count("event ") == 5
