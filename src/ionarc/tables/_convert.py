"""A run converted once into a pulse or hit table, with the description that reads it back."""

from __future__ import annotations

import os
from typing import Any, Dict, Optional, Union

from ._write import write


def convert(description: Any, path: "Union[str, os.PathLike[str]]", *, level: str = "pulses",
            format: Optional[str] = None, layout: Optional[str] = None,
            threads: Optional[int] = None) -> Dict[str, Any]:
    """Write a run's pulses (or hits) as one table file, and say how to read it.

    Parameters
    ----------
    description : ionarc.pipeline.Run or ReactionRun, dict or path of a TOML file
        The run (any source). A run of several detectors
        (:class:`ionarc.pipeline.ReactionRun`) is written as one table of
        all its detectors (:func:`ionarc.pipeline.detector_batches`): its
        columns ``<detector>.<channel>`` (pulses) or ``<detector>.t``,
        ``.x``, ``.y``, ``.flag`` (hits; not in the long layout).
    path : path
        The table file (format from the extension unless given).
    level : {"pulses", "hits"}, default "pulses"
        Pulse times per channel (the hits are then built again when the
        table is read), or the hits (t, x, y, flag) before their hypotheses.
    format, layout : str, optional
        As in :func:`write`.
    threads : int, optional
        Threads of the native steps (default: every core).

    Returns
    -------
    dict
        The run description (dict form) of the same run from the table:
        ``source``, ``files``, ``[table]`` and ``event_key = "event"`` (the
        event ids written are the run's keys), the rest as in `description`.
        :func:`ionarc.pipeline.run` on it gives the run's rows (but ``file``
        and ``offset``). For a run of several detectors, the description of
        the same :class:`~ionarc.pipeline.ReactionRun` from the table: the
        detectors keep their channels' time offsets only (pulses), or lose
        their channels, pulse options and delay-line descriptions (hits);
        :func:`ionarc.pipeline.run_reactions` on it gives the run's
        coincidence rows (but ``file`` and ``offset``).
    """
    from .. import pipeline
    from .._internal.threads import thread_count
    from ..pipeline._coincidences import _as_reaction_run, _reaction_description

    if level not in ("pulses", "hits"):
        raise ValueError(f"level must be 'pulses' or 'hits', got {level!r}")
    if _reaction_description(description):
        return _convert_reactions(_as_reaction_run(description), os.fspath(path), level, format, layout,
                                  thread_count(threads))
    run = pipeline._as_run(description)
    if run.source == "hits" and level == "pulses":
        raise ValueError("level 'pulses': a run from hit tables has no pulses")
    path = os.fspath(path)
    table = write(path, pipeline.batches(run, level=level, threads=thread_count(threads)), format=format,
                  layout=layout)
    d: Dict[str, Any] = dict(run.to_dict())
    for k in ("channels", "pulses") + (("detector",) if level == "hits" else ()):
        d.pop(k, None)
    d.update(source=level, files=[os.path.abspath(path)], table=table, event_key="event")
    return d


def _convert_reactions(run: Any, path: str, level: str, format: Optional[str], layout: Optional[str],
                       threads: int) -> Dict[str, Any]:
    from .. import pipeline

    table = write(path, pipeline.detector_batches(run, level=level, threads=threads), format=format, layout=layout)
    d: Dict[str, Any] = dict(run.to_dict())
    for det in d["detectors"].values():
        det.pop("pulses", None)
        if level == "hits":
            for k in ("channels", "delayline"):
                det.pop(k, None)
        elif "channels" in det:
            det["channels"] = {c: {"offset": v["offset"]} for c, v in det["channels"].items()
                               if isinstance(v, dict) and v.get("offset")}
    d.update(source=level, files=[os.path.abspath(path)], table=table, event_key="event")
    return d
