"""Every input kept for a fuzz harness replays cleanly: its seed corpus
(fuzz/corpus/NAME/) and every input that once made it fail
(fuzz/regressions/NAME/).  Python harnesses are fuzz/NAME.py; C++ ones are
listed in fuzz/cpp/harnesses.txt and replayed without libFuzzer."""

from __future__ import annotations

import importlib
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from reliability import sanitized

FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
ROOT = FUZZ.parent


def cpp_harnesses():
    table = {}
    for line in (FUZZ / "cpp" / "harnesses.txt").read_text().splitlines():
        if line[:1].isalpha():
            name, *sources = line.split()
            table[name] = sources
    return table


CPP = cpp_harnesses()


def kept_inputs():
    for kind in ("corpus", "regressions"):
        for folder in sorted((FUZZ / kind).iterdir()):
            for path in sorted(folder.iterdir()):
                if path.name != ".gitkeep":
                    yield pytest.param(folder.name, path, id=f"{kind}/{folder.name}/{path.name}")


INPUTS = list(kept_inputs())


def test_every_input_folder_has_a_harness():
    for kind in ("corpus", "regressions"):
        for folder in (FUZZ / kind).iterdir():
            assert (FUZZ / f"{folder.name}.py").is_file() or folder.name in CPP, folder


@pytest.fixture(scope="module")
def replayer(tmp_path_factory):
    """Builds a C++ harness with the replay main() once per test module."""
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    built = {}

    def get(name):
        if name not in built:
            exe = tmp_path_factory.mktemp("replay") / name
            sources = [FUZZ / "cpp" / f"{name}.cpp", *(ROOT / s for s in CPP[name]), FUZZ / "cpp" / "replay_main.cpp"]
            # Under the sanitizer suite the harnesses replay with the sanitizers too.
            flags = ["-fsanitize=address,undefined,float-cast-overflow,float-divide-by-zero",
                     "-fno-sanitize-recover=undefined,float-cast-overflow,float-divide-by-zero"] if sanitized() else []
            subprocess.run([compiler, "-std=c++17", "-O1", *flags, f"-I{ROOT / 'src' / 'native'}", f"-I{FUZZ / 'cpp'}",
                            *map(str, sources), "-o", str(exe)], check=True)
            built[name] = exe
        return built[name]

    return get


@pytest.mark.parametrize("name, path", INPUTS)
def test_kept_input_replays(name, path, request):
    if name in CPP:
        replayer = request.getfixturevalue("replayer")
        proc = subprocess.run([str(replayer(name)), str(path)], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        return
    sys.path.insert(0, str(FUZZ))
    try:
        harness = importlib.import_module(name)
    finally:
        sys.path.remove(str(FUZZ))
    harness.check(path.read_bytes())
