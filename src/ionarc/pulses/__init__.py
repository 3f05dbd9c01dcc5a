"""Finding pulses in sampled waveforms: a constant-fraction discriminator.

:func:`find_pulses` turns waveforms (one pulse, a ``(n, nsamples)`` block, an
Arrow list array, or a batch of LMA channels in any form ``ionarc.lma`` reads) into
pulse times, amplitudes and widths, returned as ragged arrays (:class:`Pulses`):
no Python object per pulse or sample.  The work is native, runs without the
interpreter lock and is split over threads by waveform.

:func:`simulate` makes sampled pulses of a realistic shape at known
sub-sample times, with noise and a baseline, and :func:`write_lma` writes such
waveforms to an LMA file as a digitizer would, for tests and demonstrations.

The discriminator, per waveform ``x`` with baseline ``b``:

* the signal ``u = polarity * (x - b)`` makes pulses positive;
* the CFD signal is ``c[i] = fraction * u[i] - u[i - delay]``;
* a pulse is armed where ``u`` reaches ``threshold`` while ``c`` is positive
  (on a leading edge);
* its time is where ``c`` then crosses zero, minus ``delay``: for a pulse of a
  fixed shape this point does not move with the amplitude, which is what
  removes the walk of a plain threshold.

The exact rules are listed in the docstring of :func:`find_pulses`.

Example::

    import numpy as np
    from ionarc.pulses import find_pulses, simulate

    rng = np.random.default_rng(1)
    waves = simulate([[30.2], [55.7, 80.1]], [[40.0], [25.0, 60.0]], 128, noise=1.0, rng=rng)
    pulses = find_pulses(waves, 1e-9, threshold=5.0)
    pulses[1].time          # seconds since the first sample, two pulses
"""

from __future__ import annotations

from .._internal.pulse_records import (  # noqa: F401
    Pulses,
    WaveformPulses,
    _cfd_options,
    _FloatArray,
    _IntArray,
)
from ._finder import (  # noqa: F401
    find_pulses,
)
from ._simulate import (  # noqa: F401
    pulse_shape,
    simulate,
    simulate_lma,
    write_lma,
)

__all__ = ["Pulses", "WaveformPulses", "find_pulses", "pulse_shape", "simulate", "simulate_lma", "write_lma"]
