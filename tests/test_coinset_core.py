"""The C++ record interface (text forms, sums), compiled and run directly."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_record_text_forms_and_sums(tmp_path):
    exe = tmp_path / "records_test"
    subprocess.run(
        ["g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "src/native"),
         str(ROOT / "tests/cpp/records_test.cpp"), str(ROOT / "src/native/coinset/coinset.cpp"), "-o", str(exe)],
        check=True,
    )
    proc = subprocess.run([str(exe)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout
