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
