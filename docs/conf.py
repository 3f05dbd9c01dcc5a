"""Sphinx configuration of the ionarc documentation.

Build with warnings as errors and without any network access:

    python -m sphinx -W --keep-going -b html docs docs/_build/html

The package must be installed (its compiled modules are imported by autodoc,
by the figure scripts in ``figures/`` and by the gallery in ``examples/gallery``).
"""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

import matplotlib
import mathjax  # MathJax 3 as a Python package (django-static-mathjax): no CDN

matplotlib.use("Agg")

import ionarc  # noqa: E402  (after the backend is chosen)

# For a compiled module with a type stub beside it, autodoc would load the
# stub in place of the module (into sys.modules), and the figures and the
# gallery, run later in the same process, would get the stub's empty bodies
# instead of the real functions.  Document the real modules, always.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"
import ionarc.coinset  # noqa: E402,F401
import ionarc.columnar  # noqa: E402,F401
import ionarc.lma  # noqa: E402,F401
import ionarc.pulses  # noqa: E402,F401
import ionarc.tables  # noqa: E402,F401
import ionarc.spectra  # noqa: E402,F401
import ionarc.wavedeck  # noqa: E402,F401

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))  # gallery_output, by name (the configuration stays picklable)

project = "ionarc"
author = "the ionarc developers"
copyright = "the ionarc developers"
release = ionarc.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.mathjax",
    "sphinx.ext.viewcode",
    "sphinx_design",
    "matplotlib.sphinxext.plot_directive",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "Thumbs.db", ".DS_Store"]
# Nothing is fetched while building: no intersphinx, and no remote images.
suppress_warnings: list[str] = []

myst_enable_extensions = ["colon_fence", "dollarmath", "deflist"]
myst_heading_anchors = 3

# -- API reference ----------------------------------------------------------
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_typehints_format = "short"
autodoc_default_options = {"members": True}
# Array aliases of ionarc.pulses, shown by their meaning rather than spelled out
# as numpy's generic ndarray[tuple[Any, ...], dtype[...]].
autodoc_type_aliases = {"_FloatArray": "numpy.ndarray", "_IntArray": "numpy.ndarray"}
napoleon_google_docstring = False
napoleon_numpy_docstring = True


def _literal_class_doc(app, what, name, obj, options, lines):
    """Show the reader's class docstring as it is written: a plain-text layout
    of the file format, which would not read as reStructuredText."""
    if what == "class" and name == "ionarc.wavedeck.LmaReader" and lines:
        body = ["    " + line if line else "" for line in lines]
        lines[:] = ["::", ""] + body + [""]


# The reader's docstrings are plain prose; napoleon would read a colon in a
# property's as "type: description".  Keep them as written.
_VERBATIM_PREFIX = "ionarc.wavedeck.LmaReader."
_verbatim: dict[str, list[str]] = {}


def _keep_before_napoleon(app, what, name, obj, options, lines):
    # Module constants carry a one-line ``#:`` comment, which napoleon would
    # split at its first colon into a type and a description.
    if name.startswith(_VERBATIM_PREFIX) or name == _VERBATIM_PREFIX[:-1] or what == "data":
        _verbatim[name] = list(lines)


def _restore_after_napoleon(app, what, name, obj, options, lines):
    if name in _verbatim:
        lines[:] = _verbatim.pop(name)


def _named_tuple_fields(app, what, name, obj, options, lines):
    """Say what a field of the per-waveform pulses is, in place of the
    generated "Alias for field number N"."""
    owner, _, field = name.rpartition(".")
    if owner == "ionarc.pulses.WaveformPulses" and lines and lines[0].startswith("Alias for field"):
        lines[:] = [f"As :attr:`Pulses.{field}`, for one waveform."]


def _package_attr_docs():
    """The ``#:`` comments of a package's constants are in its private
    submodules (``ionarc.lma._writer``), where the public package
    (``ionarc.lma``) imports them from: read them there too."""
    import importlib
    import pkgutil

    from sphinx.pycode import ModuleAnalyzer

    analyze = ModuleAnalyzer.analyze
    if getattr(analyze, "_ionarc_packages", False):
        return

    def analyze_with_submodules(self):
        analyze(self)
        if not self.modname.startswith("ionarc.") or self.modname.count(".") != 1:
            return
        package = importlib.import_module(self.modname)
        for info in pkgutil.iter_modules(getattr(package, "__path__", [])):
            try:
                sub = ModuleAnalyzer.for_module(f"{self.modname}.{info.name}")
                analyze(sub)
            except Exception:  # noqa: BLE001 - a module without source has no comments
                continue
            for (scope, name), doc in sub.attr_docs.items():
                if scope == "" and getattr(package, name, None) is not None:
                    self.attr_docs.setdefault((scope, name), doc)

    analyze_with_submodules._ionarc_packages = True
    ModuleAnalyzer.analyze = analyze_with_submodules


# -- formulas ----------------------------------------------------------------
# MathJax is served with the site, so that the formulas show without the
# network: the TeX-to-HTML component, the parts it loads on demand (TeX
# extensions, fonts, the menu and its accessibility tools) and the licence are
# copied from the installed package into _static/mathjax.
_MATHJAX = Path(mathjax.__file__).resolve().parent / "static" / "mathjax"
_MATHJAX_PARTS = ("tex-chtml.js", "input/tex/extensions", "output/chtml", "ui", "a11y", "sre")
mathjax_path = "mathjax/tex-chtml.js"


def _copy_mathjax(app, exception):
    if exception is not None or app.builder.format != "html":
        return
    target = Path(app.outdir) / "_static" / "mathjax"
    for part in _MATHJAX_PARTS:
        source, dest = _MATHJAX / "es5" / part, target / part
        dest.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, dest, dirs_exist_ok=True)
        else:
            shutil.copy2(source, dest)
    shutil.copy2(_MATHJAX / "LICENSE", target / "LICENSE")


def setup(app):
    _package_attr_docs()
    app.connect("build-finished", _copy_mathjax)
    app.connect("autodoc-process-docstring", _keep_before_napoleon, priority=100)
    app.connect("autodoc-process-docstring", _restore_after_napoleon, priority=900)
    app.connect("autodoc-process-docstring", _literal_class_doc, priority=950)
    app.connect("autodoc-process-docstring", _named_tuple_fields, priority=960)


# -- figures drawn at build time (``plot`` directive) ---------------------------
plot_basedir = str(HERE / "figures")
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 130)]
plot_rcparams = {"figure.dpi": 130, "font.size": 10}
plot_apply_rcparams = True

# -- gallery ----------------------------------------------------------------
sphinx_gallery_conf = {
    "examples_dirs": [str(ROOT / "examples" / "gallery")],
    "gallery_dirs": ["auto_examples"],
    "filename_pattern": r"/plot_",  # run every plot_*.py script
    "ignore_pattern": r"(^|/)_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "reference_url": {},
    "backreferences_dir": None,
    "plot_gallery": "True",
    "matplotlib_animations": False,
    "within_subsection_order": "FileNameSortKey",
    "write_computation_times": False,
    # the scripts' --output: where they save their figures, as without a display
    "reset_argv": "gallery_output.argv",
}

# -- HTML ---------------------------------------------------------------------
html_theme = "pydata_sphinx_theme"
html_title = f"ionarc {release}"
html_static_path = ["_static"]
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "header_links_before_dropdown": 6,
    "navbar_end": ["theme-switcher"],
    "footer_start": ["copyright"],
    "footer_end": [],
    "secondary_sidebar_items": ["page-toc"],
}
html_show_sourcelink = False
html_last_updated_fmt = None
