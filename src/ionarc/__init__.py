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
* :mod:`ionarc.pulses` -- constant-fraction pulse finding on waveforms, and a
  pulse simulator;
* :mod:`ionarc.spark` -- Spark types, column functions and an LMA data source.

None is imported here, so ``import ionarc`` stays cheap; import the one you
need, e.g. ``from ionarc.coinset import combine``.
"""

__version__ = "0.1.0"
__all__ = ["__version__"]
