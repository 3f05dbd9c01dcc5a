"""Writing LMA waveform files.

An LMA file is what :class:`ionarc.wavedeck.LmaReader` reads: a header that
describes the digitizer channels in use, then one record per event holding,
for every used channel, the partial pulses (zero-suppressed stretches of raw
int16 samples) of that channel.  This module writes such files, for tests,
benchmarks and for simulating acquisitions.

Layout (all fields little-endian, integers signed unless noted)::

    general block, 50 bytes
        int32    header size - 4        int16    digitizer channels, n
        int16    bytes per sample       float64  sample interval
        int32    samples per full pulse float64  (unused)
        int16    (unused)               float64  (unused)
        int16    (unused)               uint32   used-channel mask (bit j: channel j)
        uint32   (unused)               int16    (unused)
    one channel block per used channel, ascending channel number, 24 bytes
        int16 full scale, int16 offset, float64 gain, int16 baseline,
        int16 (unused), int32 (unused), int32 (unused)
    event records up to the end of the file
        int32 tag, float64 horpos, then per used channel:
            int16 m, then m partial pulses: int32 first index, int32 length,
            length x int16 raw samples

The reader turns raw samples into ``gain * (sample - baseline)`` at positions
``first .. first + length - 1`` of a zero-filled full pulse of ``nsamples``
values.

Example::

    from ionarc.lma import LmaChannel, LmaWriter

    chans = [LmaChannel(0, gain=0.5, baseline=100), LmaChannel(2)]
    with LmaWriter("run.lma", chans, nsamples=64, sample_interval=2e-9) as w:
        w.write_event(1, {0: [(10, [120, 180, 130])], 2: []})

Reading a run of files in batches of arrays, decoded natively::

    from ionarc import lma

    for batch in lma.iterate("run7/*.lma", step_size="16 MB"):
        batch["file"], batch["tag"], batch["channel0"]   # str, (n,), (n, nsamples)

See :func:`iterate`, :func:`read` and :func:`header`.
"""

from __future__ import annotations

from ._files import (  # noqa: F401
    ARROW_METADATA_KEYS,
    Files,
    PathLike,
    Progress,
    _expand,
    _parse_step,
)
from ._reader import (  # noqa: F401
    header,
    iterate,
    read,
)
from ._stored import (  # noqa: F401
    _pulse_batches,
    find_pulses,
)
from ._writer import (  # noqa: F401
    CHANNEL_BLOCK,
    GENERAL_BLOCK,
    MAX_CHANNEL,
    EventPulses,
    LmaChannel,
    LmaWriter,
    PartialPulse,
    encode_event,
    encode_header,
    zero_suppress,
)

__all__ = [
    "LmaChannel",
    "LmaWriter",
    "encode_header",
    "encode_event",
    "zero_suppress",
    "GENERAL_BLOCK",
    "CHANNEL_BLOCK",
    "iterate",
    "read",
    "find_pulses",
    "header",
    "ARROW_METADATA_KEYS",
]
