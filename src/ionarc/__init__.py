"""ionarc: offline analysis of particle-detector data.

Two compiled modules live in this package:

* :mod:`ionarc.coinset` -- hit records as plain dicts (or ``pyspark.sql.Row``)
  and the event-level operations ``zip_to_hits``, ``combine``,
  ``as_minsqsum`` and ``filter_duphits``;
* :mod:`ionarc.wavedeck` -- ``LmaReader``, a streaming reader of LMA waveform
  files.

:mod:`ionarc.lma` writes LMA files and reads runs of them in batches of
arrays (``iterate``, ``read``, ``header``).

Neither is imported here, so ``import ionarc`` stays cheap; import the one you
need, e.g. ``from ionarc.coinset import combine``.
"""

__version__ = "0.1.0"
__all__ = ["__version__"]
