"""ionarc: offline analysis of particle-detector data.

Modules of this package:

* :mod:`ionarc.coinset` -- hit records as plain dicts (or ``pyspark.sql.Row``)
  and the event-level operations ``zip_to_hits``, ``combine``,
  ``as_minsqsum`` and ``filter_duphits``;
* :mod:`ionarc.wavedeck` -- ``LmaReader``, a streaming reader of LMA waveform
  files;
* :mod:`ionarc.lma` -- writing LMA files, and reading runs of them in batches
  of arrays (``iterate``, ``read``, ``header``);
* :mod:`ionarc.columnar` -- the hit operations on whole batches of events,
  Arrow in and Arrow out;
* :mod:`ionarc.pulses` -- constant-fraction pulse finding on waveforms (and,
  through :mod:`ionarc.lma`, on the stored data of LMA files), and pulse and
  digitizer simulators;
* :mod:`ionarc.delayline` -- delay-line anodes (square and hexagonal): pulse
  times to hits (t, x, y), calibration and a detector simulator;
* :mod:`ionarc.spectrometer` -- spectrometer and species descriptions, hits to
  momenta under species hypotheses, calibration;
* :mod:`ionarc.spectra` -- spectra as boost-histogram objects filled natively:
  histograms of columns under gates, PIPICO and TRIPICO maps, covariance and
  partial covariance maps, angles, Newton diagrams and Dalitz plots;
* :mod:`ionarc.pipeline` -- a run description and the whole analysis of a run
  in one call (also ``python -m ionarc run run.toml``);
* :mod:`ionarc.tables` -- runs from pulse tables and hit tables (Parquet,
  Arrow IPC, HDF5): readers, checks and the writer;
* :mod:`ionarc.spark` -- Spark types, column functions, an LMA data source and
  the whole run as one Spark job.

None is imported with the package, so ``import ionarc`` stays cheap: a module
is imported the first time it is used, ``ionarc.pipeline`` as well as
``from ionarc.coinset import combine``. Only :mod:`ionarc.coinset` and
:mod:`ionarc.spark` import pyspark.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing is not imported at run time: ``import ionarc`` stays cheap
    from typing import Any, List

__version__ = "0.1.0"
__all__ = ["__version__"]

#: The public modules, imported on first use.
_SUBMODULES = ("coinset", "wavedeck", "lma", "columnar", "pulses", "delayline", "spectrometer", "spectra", "pipeline",
               "tables", "spark")


def __getattr__(name: str) -> Any:
    if name in _SUBMODULES:
        import importlib

        return importlib.import_module(f"{__name__}.{name}")  # binds ionarc.<name>: called once per module
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted((set(globals()) - {"TYPE_CHECKING", "annotations"}) | set(_SUBMODULES))
