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
