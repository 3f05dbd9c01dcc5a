"""The plain C++ pulse-finding interface, compiled and run directly."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_shapes_strides_and_errors_of_the_core(tmp_path):
    exe = tmp_path / "pulses_test"
    subprocess.run(
        ["g++", "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-pthread", "-I", str(ROOT / "src/native"),
         str(ROOT / "tests/cpp/pulses_test.cpp"), str(ROOT / "src/native/pulses/pulses.cpp"), "-o", str(exe)],
        check=True,
    )
    proc = subprocess.run([str(exe)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout
