"""Whole batches of events through ``combine``, ``as_minsqsum`` and
``filter_duphits``: Arrow in, Arrow out.

The operations of :mod:`ionarc.coinset`, applied to every event of a column
at once. An event column is a ``list<HIT>`` array (one element per event); the
combinations of an event are a ``list<COMBINED>`` element. Per event, every
function returns what the function of the same name in :mod:`ionarc.coinset`
returns for that event, bit for bit (see :func:`to_pylist`), with one
exception: where a choice is between equals (two assignments of a group that
give the same combined key, as names with commas can; square sums that tie or
are NaN), the columnar functions keep the first in a fixed order (assignment
order, member 0 changing fastest, each hit's names in its map's entry order),
while :mod:`ionarc.coinset` keeps the first in the order of its own internal
tables, which may differ.

The native kernels read the Arrow buffers in place, run with the interpreter
lock released and split the events over threads; results are built as Arrow
buffers directly, and the memory of released results (up to 256 MiB) is kept
for the next ones. Input columns are checked first: a null where a value is
needed, offsets out of range or a wrong type end in :class:`ValueError` or
:class:`TypeError` naming the column and the event.

Accepted event columns: a :class:`pyarrow.Array` or :class:`pyarrow.ChunkedArray`
(e.g. a column of a Table), anything that exports the Arrow PyCapsule interface
(``__arrow_c_array__`` or ``__arrow_c_stream__``), and an awkward Array when
awkward is installed.
"""

# mypy: ignore-errors
# (users type-check against the package's stub, __init__.pyi, not this part)

from __future__ import annotations

from ._arrays import (  # noqa: F401
    ANALYZED,
    COMBINED,
    HIT,
    HYPOTHESES,
    _build,
    _child,
    _column,
    _event_levels,
    _map,
    _max_sqsum,
    _normalized,
)
from ._ops import (  # noqa: F401
    as_minsqsum,
    best_combinations,
    combine,
    filter_duphits,
    zip_to_hits,
)
from ._dicts import (  # noqa: F401
    to_arrow,
    to_pylist,
)

__all__ = [
    "ANALYZED",
    "HYPOTHESES",
    "HIT",
    "COMBINED",
    "zip_to_hits",
    "combine",
    "as_minsqsum",
    "filter_duphits",
    "best_combinations",
    "to_arrow",
    "to_pylist",
]
