"""The import-circle check of .ci/layout: quiet on the package, loud on a circle."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
CHECK = ROOT / ".ci" / "import_cycles.py"


def _check(package):
    return subprocess.run([sys.executable, str(CHECK), str(package)], capture_output=True, text=True)


def test_the_package_has_no_import_circle():
    proc = _check(ROOT / "src" / "ionarc")
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("files, circle", [
    # a submodule importing its own package's sibling: no circle
    ({"a/__init__.py": "from ._x import f\n", "a/_x.py": "from . import _y\n", "a/_y.py": ""}, None),
    # two packages through their __init__: importing a._x runs a/__init__.py
    ({"a/__init__.py": "from ._x import f\n", "a/_x.py": "from ..b import g\n",
      "b/__init__.py": "from ._y import g\n", "b/_y.py": "from ..a._x import f\n"}, "pkg.a -> pkg.a._x -> pkg.b"),
    # under a module-level try or if, still run at import
    ({"m.py": "try:\n    from . import n\nexcept ImportError:\n    pass\n", "n.py": "if True:\n    import pkg.m\n"},
     "pkg.m -> pkg.n -> pkg.m"),
    # for the type checker only, or at call time: not a circle
    ({"m.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from . import n\n", "n.py": "from . import m\n"},
     None),
    ({"m.py": "def f():\n    from . import n\n", "n.py": "from .m import f\n"}, None),
])
def test_circles_are_found(tmp_path, files, circle):
    pkg = tmp_path / "pkg"
    for name, text in {"__init__.py": "", **files}.items():
        (pkg / name).parent.mkdir(parents=True, exist_ok=True)
        (pkg / name).write_text(text)
    proc = _check(pkg)
    if circle is None:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode == 1 and circle in proc.stderr, proc.stderr
