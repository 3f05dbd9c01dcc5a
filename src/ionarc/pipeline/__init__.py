"""A whole run, from LMA files to the best combinations of every event, in one call.

A run is described once, as plain data (a TOML file or its dict):

* the LMA files and the Parquet file to write,
* which LMA channel carries which detector signal, and the constant-fraction
  settings of each (the options of :func:`ionarc.pulses.find_pulses`),
* the delay-line detector (the dict form of :class:`ionarc.delayline.Detector`),
* the spectrometer and the species (the dict forms of :mod:`ionarc.spectrometer`),
* the combination (hits per group, white lists, the cut on the square sum of
  the summed momenta) and the seed of the random choices.

:func:`run` then reads the files batch by batch: pulses, hits
(:func:`ionarc.delayline.reconstruct`), hypotheses (:mod:`ionarc.spectrometer`),
the best combinations (:func:`ionarc.columnar.best_combinations`), and writes
one Parquet row per event. Memory is bounded by the batch. The random choices
of an event depend on the seed and the event's key only (its place in the
run, or its LMA tag), so the result does not depend on the batch size, the
threads or, on Spark (:func:`ionarc.spark.run`), the partitioning: the Spark
job gives the same rows.

From the command line (``--overwrite`` to replace an output that exists)::

    python -m ionarc simulate demo-run --events 20000   # the demo's run and its description
    python -m ionarc run demo-run/run.toml

Runs of several detectors and reaction channels (``[detectors.<name>]`` and
``[[reactions]]``: :class:`ReactionRun`, :func:`run_reactions`, one flat
coincidence table per channel) are described in the user guide's page
"Ions and electrons"; :func:`run`, :func:`ionarc.spark.run` and the
command line hand such a description to :func:`run_reactions` (on the
run's pool of workers, as a one-detector run). Such a run also starts from pulse
tables (per detector channel ``<detector>.<channel>``, one clock) or hit
tables (``<detector>.t``, ``.x``, ``.y``): ``source`` and ``[table]`` as
below, :func:`detector_batches` and :func:`ionarc.tables.convert` write
them.

Description fields and their units
----------------------------------
Top level:

``source`` (``"lma"``, ``"pulses"`` or ``"hits"``), default ``"lma"``
    Where the events come from: LMA waveform files, or pulse tables or hit
    tables (:mod:`ionarc.tables`, laid out as the ``[table]`` section says).
    A run from pulse tables has no ``[channels]`` and ``[pulses]``; a run
    from hit tables no ``[detector]`` either (the hits enter at the momenta).
``files`` (list of str)
    LMA files (or table files) or glob patterns, relative to the
    description's directory.
``output`` (str)
    The Parquet file written, relative to the description's directory.
``batch_size`` (int, events), default 10000
    Largest batch of events analysed at once (memory grows with it: a few
    hundred bytes per event, plus the stored data of the batch).
``seed`` (int in [0, 2**64)), default 0
    Seed of the random choices of :func:`ionarc.columnar.best_combinations`.
``event_key`` (``"position"`` or ``"tag"``), default ``"position"``
    The key of an event's random choices: ``"position"`` is
    ``file_number * 2**40 + event_number`` (both from 0, files in the order
    given, patterns sorted); ``"tag"`` the event's LMA tag (for runs written
    with unique tags). Runs from tables: ``"position"`` is ``file_number *
    2**40 + offset`` (the event's place in its file), ``"tag"`` the table's
    tag, ``"event"`` the table's event id.
``keep_hits`` (bool), default false
    Also write each event's hits (with their hypotheses).
``on_damage`` (``"error"`` or ``"skip"``), default ``"error"``
    What a damaged file does: ``"error"`` stops the run (nothing is
    written); ``"skip"`` analyses the file's intact events before the
    damage, goes on with the other files, and names every damaged file with
    the byte offset and the events lost in the summary and in a report
    beside the output (:func:`damage_report`).

``[channels]``: per detector channel (``mcp``, ``x1``, ``x2``, ``y1``,
``y2``; ``u1`` ... ``w2`` for a hexagonal anode) its LMA channel number, or
a table ``{index = 7, offset = -0.656}`` with the channel's time offset (ns,
added to its pulse times: cable delays, the discriminator's own offset),
which joins the detector's ``channel_offsets``. The detector table may also
set ``ambiguous = "drop"`` (hits that another candidate explains as well are
left out) and, hexagonal, ``hex_directions``.

``[pulses]``: constant-fraction settings for every channel, and
``[pulses.<channel>]`` tables overriding them for one channel. The keys are
those of :func:`ionarc.pulses.find_pulses`: ``threshold`` (signal units, the
LMA values ``gain * (sample - baseline)``; required), ``fraction`` (1),
``delay`` (samples), ``polarity`` (``"negative"``/``"positive"``),
``baseline`` (``"median"``, ``"mean"``, ``"none"`` or a value in signal
units), ``baseline_samples`` (samples), ``dead_time`` (ns), ``interpolation``
(``"linear"``/``"cubic"``). Pulse times are in ns from the first sample of
the event's waveforms (the sample interval comes from each file's header).
The pulses are found on the stretches the files store, without writing the
waveforms out (:func:`ionarc.lma.iterate` with ``pulses=``): ``baseline =
"none"`` is what calibrated LMA data want.

``[detector]``: :meth:`ionarc.delayline.Detector.from_dict` (lengths mm,
times ns, scale factors mm/ns).

``[spectrometer]`` and ``[[species]]``: the dict forms of
:mod:`ionarc.spectrometer` (lengths mm, fields V/cm, magnetic field gauss,
times ns, masses u, charges e). Without them the hits have no hypotheses
and no combination forms (of use with ``keep_hits``, for the detector alone).

``[table]``: the layout of the table files (:class:`ionarc.tables.Table`:
format, layout, column or dataset of each quantity, ``time_unit`` in ns per
stored unit, per-channel ``offsets`` in ns); only with a table source.

``[combination]``: ``r`` (hits per group, default 2), ``white_list``
(hypothesis names that let a hit take part), ``key_white_list`` (combined
keys such as ``"p,d"`` that may win), ``max_sqsum`` (a.u.², the largest
square sum of the summed momenta a combination may have).

``[[spectra]]``: spectra filled during the pass, each the dict form of
:class:`ionarc.spectra.Spectrum` (``name``, required and unique; ``kind``;
``axes``; ``quantities``; ``weight``; ``gate``; ``max_hits``) and its
``source``: ``"hits"`` (the columns ``t`` ns, ``x``, ``y``, ``r`` mm,
``flag`` and ``event`` of every hit; the only source of ``"pipico"`` and
``"tripico"`` maps, their default) or ``"combinations"`` (``ke`` eV, the
KER of a complete break-up; ``pz``, ``px``, ``py`` and ``psum`` a.u., the
momentum sum and its length; ``event``, ``combination``; the default of a
``"histogram"``), of the combinations kept. They are saved beside the output
as ``<output>.spectra.json`` (:func:`ionarc.spectra.load` reads it).
"""

from __future__ import annotations

from ._steps import (  # noqa: F401
    _pulse_batches,
    _reconstruct,
)
from ._description import (  # noqa: F401
    Combination,
    KEY_FILE_SHIFT,
    Run,
    _as_run,
    _channels,
    _pulse_options,
    load,
)
from ._run import (  # noqa: F401
    OUTPUT_SCHEMA,
    Damage,
    Summary,
    analyse,
    batches,
    damage_report,
    run,
    fillers,
    schema,
    spectra_path,
    write,
)
from ._simulate import (  # noqa: F401
    Truth,
    simulate,
)
from ._reactions import (  # noqa: F401
    DetectorSide,
    Reaction,
    ReactionRun,
    is_reaction_description,
    load_reactions,
)
from ._simulate_reactions import (  # noqa: F401
    ReactionTruth,
    simulate_reactions,
)
from ._calibrate_reactions import (  # noqa: F401
    SideCalibration,
    calibrate_electron_side,
)
from ._coincidences import (  # noqa: F401
    ReactionSummary,
    coincidences,
    detector_batches,
    hits_of_detectors,
    reaction_batches,
    reaction_schema,
    run_reactions,
    write_reactions,
)

__all__ = ["Run", "Combination", "Summary", "Damage", "Truth", "load", "run", "write", "batches", "analyse", "schema",
           "simulate", "damage_report", "OUTPUT_SCHEMA", "KEY_FILE_SHIFT", "ReactionRun", "DetectorSide", "Reaction",
           "ReactionSummary", "load_reactions", "run_reactions", "write_reactions", "reaction_batches", "coincidences",
           "hits_of_detectors", "detector_batches", "reaction_schema", "SideCalibration", "calibrate_electron_side",
           "ReactionTruth", "simulate_reactions"]
