"""The command line that the gallery's scripts get while the site is built.

Sphinx-gallery runs them with the Agg backend, as on a machine without a
display, so they save their figures too (and sphinx-gallery draws them into
the pages either way): into docs/_build/gallery-figures rather than beside
the scripts. ``.ci/docs`` checks that every script saved its figure there.
"""

from pathlib import Path

FIGURES = Path(__file__).resolve().parent / "_build" / "gallery-figures"


def argv(gallery_conf, script_vars):
    return ["--output", str(FIGURES)]
