"""The steps of a run, one small function per call into another module."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Mapping, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa

from .. import columnar

if TYPE_CHECKING:
    from ._description import Combination

# ---------------------------------------------------------- the other modules
#
# Each step of the run goes through one small function here, the only place
# that knows the calls of the module behind it.


def _detector_from(d: Mapping[str, Any]) -> Any:
    from .. import delayline

    return delayline.Detector.from_dict(d)


def _detector_channels(detector: Any) -> Tuple[str, ...]:
    return tuple(detector.channels)


def _detector_dict(detector: Any) -> Dict[str, Any]:
    return detector.to_dict()


def _reconstruct(detector: Any, channels: Mapping[str, Any], threads: int) -> pa.Array:
    from .. import delayline

    return delayline.reconstruct(detector, channels, output="arrow", threads=threads)


def _spectrometer_from(d: Mapping[str, Any], species: Sequence[Mapping[str, Any]]) -> Any:
    """The spectrometer and its species; errors name ``spectrometer`` or ``species[i] 'name'``."""
    from .._internal.fields import within
    from .. import spectrometer
    from ..spectrometer._description import _species_from, _species_tuple

    try:
        spec = spectrometer.Spectrometer.from_dict(d)
    except (ValueError, TypeError) as e:
        raise within("spectrometer", e) from None
    found = [_species_from(s, f"species[{i}]") for i, s in enumerate(species)]
    return spec, list(_species_tuple(found))


def _spectrometer_dict(spec: Any) -> Tuple[Dict[str, Any], List[Dict[str, Any]]]:
    s, species = spec
    return s.to_dict(), [x.to_dict() for x in species]


def _attach(spec: Any, hits: pa.Array, threads: int) -> pa.Array:
    from .. import spectrometer

    s, species = spec
    return spectrometer.attach(hits, s, species, threads=threads)


def _best(events: pa.Array, comb: "Combination", seed: int, keys: np.ndarray, threads: int) -> pa.Array:
    extra = {} if comb.max_sqsum is None else {"max_sqsum": comb.max_sqsum}
    return columnar.best_combinations(events, comb.r, comb.white_list, comb.key_white_list, seed,
                                      event_ids=keys, threads=threads, **extra)


def _find_pulses(waveforms: Any, sample_interval_ns: float, options: Mapping[str, Any], threads: int) -> Any:
    from .. import pulses

    return pulses.find_pulses(waveforms, sample_interval_ns, threads=threads, **options)


def _pulse_batches(name: str, batch_size: Union[int, str], options: Mapping[int, Mapping[str, Any]],
                   threads: int, prefetch: bool = True) -> Iterator[Mapping[str, Any]]:
    """Batches of one file: ``tag``, ``offset`` and per LMA channel its Pulses.

    Found on the stored data where :func:`ionarc.lma.iterate` can
    (``pulses=``), else on the written-out waveforms in batches of at most
    64 MB (the same pulses, slower). With `prefetch`, the next batch is read
    on a thread of its own while this one is used.
    """
    import inspect

    from .. import lma

    iterate: Any = lma.iterate
    if "pulses" in inspect.signature(iterate).parameters:
        yield from iterate(name, step_size=batch_size, pulses=options, threads=threads, prefetch=prefetch)
        return
    head = lma.header(name)
    per_event = 8 * max(int(head["nsamples"]), 1) * len(options)
    step = max(1, min(int(batch_size), (64 << 20) // per_event))
    for batch in lma.iterate(name, step_size=step, channels=sorted(options)):
        out: Dict[str, Any] = {"tag": batch["tag"], "offset": batch["offset"]}
        for c, opts in options.items():
            o = dict(opts)
            dt = o.pop("sample_interval")
            out[f"channel{c}"] = _find_pulses(batch[f"channel{c}"], dt, o, threads)
        yield out




