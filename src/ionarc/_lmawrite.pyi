"""Native encoding of LMA event records and simulated recordings (used by ionarc.lma and ionarc.pulses)."""

from typing import Any, List, Sequence, Tuple

import numpy as np
import numpy.typing as npt

_Recording = Tuple[int, str, float, int, float, float, int, bool, int, int]

def encode_rows(
    tags: npt.NDArray[np.int32],
    numbers: Sequence[int],
    blocks: List[npt.NDArray[np.int16]],
    nsamples: int,
    suppress: bool,
    baselines: Sequence[int],
    threshold: int,
    margin: int,
    threads: int,
) -> bytes: ...
def simulate(
    tags: npt.NDArray[np.int32],
    numbers: Sequence[int],
    recordings: Sequence[_Recording],
    offsets: List[npt.NDArray[np.int64]],
    times: List[npt.NDArray[np.float64]],
    amplitudes: List[npt.NDArray[np.float64]],
    seed: int,
    first_event: int,
    threads: int,
) -> bytes: ...
