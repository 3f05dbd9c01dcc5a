"""The plain C++ spectrometer core, compiled without Python and run directly."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_block_inversion_equals_single_hits_and_bad_descriptions_throw(tmp_path):
    exe = tmp_path / "spectrometer_test"
    subprocess.run(
        ["g++", "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-pthread", "-I", str(ROOT / "src/native"),
         str(ROOT / "tests/cpp/spectrometer_test.cpp"), str(ROOT / "src/native/spectrometer/spectrometer.cpp"),
         "-o", str(exe)],
        check=True,
    )
    proc = subprocess.run([str(exe)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout
