"""The installed package describes itself consistently."""

from importlib import metadata

import ionarc


def test_version_is_written_once():
    assert ionarc.__version__ == metadata.version("ionarc")


def test_license_is_shipped():
    dist = metadata.distribution("ionarc")
    assert dist.metadata["License-Expression"] == "MIT"
    (licence,) = [f for f in dist.files or () if f.name == "LICENSE"]
    assert "MIT License" in licence.read_text()


def test_the_test_extra_brings_every_module_a_test_skips_without():
    # A plain `pip install ".[test]"` must run the whole suite: a module a test
    # imports with pytest.importorskip is a dependency or in the test extra.
    import pathlib
    import re

    wanted = set()
    for path in pathlib.Path(__file__).parent.glob("*.py"):
        wanted.update(re.findall(r"importorskip\(\s*[\"']([\w.]+)[\"']", path.read_text()))
    installed = set()
    for req in metadata.requires("ionarc") or ():
        name, _, marker = req.partition(";")
        if not marker.strip() or re.search(r"extra\s*==\s*[\"']test[\"']", marker):
            installed.add(re.split(r"[\s<>=!~\[]", name.strip(), maxsplit=1)[0].lower())
    assert wanted and {m.split(".")[0].lower() for m in wanted} <= installed


def test_submodules_are_offered_and_imported_on_first_use():
    # In a fresh interpreter: `import ionarc` imports no submodule; every one
    # is an attribute of the package and listed by dir(); only coinset and
    # spark bring pyspark in.
    import subprocess
    import sys

    script = """
import sys, ionarc
public = ionarc._SUBMODULES
assert not [m for m in sys.modules if m.startswith("ionarc.")], sorted(sys.modules)
assert set(public) <= set(dir(ionarc)), dir(ionarc)
assert ionarc.pipeline.run is sys.modules["ionarc.pipeline"].run
for name in public:
    if name not in ("coinset", "spark"):
        getattr(ionarc, name)
assert "pyspark" not in sys.modules, [m for m in sys.modules if m.startswith("pyspark")][:3]
assert callable(ionarc.spark.run) and "pyspark" in sys.modules
try:
    ionarc.nothing
except AttributeError as e:
    assert "'ionarc' has no attribute 'nothing'" in str(e)
else:
    raise AssertionError("ionarc.nothing")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # ... and the list holds every public module the package ships.
    import pkgutil

    shipped = {m.name for m in pkgutil.iter_modules(ionarc.__path__) if not m.name.startswith("_")}
    assert set(ionarc._SUBMODULES) == shipped
