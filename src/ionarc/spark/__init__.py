"""ionarc on Spark: schemas, column functions and an LMA data source.

Everything here runs on a Spark engine (local or a cluster) and returns
ordinary Spark objects:

- :data:`HIT`, :data:`COMBINED`, :data:`EVENT`, :data:`COMBINED_EVENT` and
  :data:`PULSES` are the Spark types of the records of :mod:`ionarc.columnar`
  and :mod:`ionarc.pulses` (``*_DDL`` are the same as DDL strings). Spark's
  Arrow form of each is exactly the pyarrow type of the columnar engine.
- :func:`zip_to_hits`, :func:`combine`, :func:`as_minsqsum`,
  :func:`filter_duphits`, :func:`best_combinations` and :func:`find_pulses`
  take DataFrame columns and return :class:`pyspark.sql.Column`\\ s.
- :func:`register` adds the data sources ``lma`` (events) and ``lma.header``
  (header values) to a session: ``spark.read.format("lma").load("run/*.lma")``.

How the column functions run
----------------------------
They are Arrow UDFs (:func:`pyspark.sql.functions.arrow_udf`): Spark hands
each Python worker whole Arrow record batches of the input columns
(``spark.sql.execution.arrow.maxRecordsPerBatch`` rows, 10,000 by default) and
takes an Arrow array back, so the native kernels of :mod:`ionarc.columnar` and
:mod:`ionarc.pulses` read Spark's buffers in place and no Python object is made
per event, hit or pulse. Every function also takes ``mode="rows"``: a plain
Python UDF that hands each event to :mod:`ionarc.coinset` as a list of dicts,
the reference the columnar path is tested against (and much slower).

Nulls and errors
----------------
A null ``flag`` is "no flag" and a null ``as_`` "no hypotheses", on both
paths. A null event is an error, as in :mod:`ionarc.columnar`: the job fails
with a message naming the function, the row within the Arrow batch and what
to do. Every error raised in a worker reaches the driver as a
``PythonException`` whose message holds ionarc's own message (for the data
source: the file and the byte offset of the damaged event).
"""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

from ._types import (  # noqa: F401
    ANALYZED,
    COMBINED,
    COMBINED_DDL,
    COMBINED_EVENT,
    COMBINED_EVENT_DDL,
    EVENT,
    EVENT_DDL,
    HIT,
    HIT_DDL,
    HYPOTHESES,
    PULSE,
    PULSES,
    PULSES_DDL,
)
from ._workers import (  # noqa: F401
    _by_id,
)
from ._columns import (  # noqa: F401
    _pulses_batch,
    _zip_batch,
    as_minsqsum,
    best_combinations,
    combine,
    delayline_hits,
    filter_duphits,
    find_pulses,
    hypotheses,
    zip_to_hits,
)
from ._sources import (  # noqa: F401
    LmaDataSource,
    LmaHeaderDataSource,
    lma_headers,
    register,
)
from ._job import (  # noqa: F401
    run,
)

__all__ = [
    "ANALYZED",
    "HYPOTHESES",
    "HIT",
    "COMBINED",
    "EVENT",
    "COMBINED_EVENT",
    "PULSE",
    "PULSES",
    "HIT_DDL",
    "COMBINED_DDL",
    "EVENT_DDL",
    "COMBINED_EVENT_DDL",
    "PULSES_DDL",
    "zip_to_hits",
    "combine",
    "as_minsqsum",
    "filter_duphits",
    "best_combinations",
    "find_pulses",
    "register",
    "lma_headers",
    "LmaDataSource",
    "LmaHeaderDataSource",
    "run",
]
__all__ += ['hypotheses', 'delayline_hits']
from ._reactions_job import run_reactions  # noqa: E402,F401

__all__ += ["run_reactions"]
