from typing import Tuple

import numpy as np
import numpy.typing as npt

def find(
    block: npt.NDArray[np.floating],
    sample_interval: float,
    threshold: float,
    fraction: float,
    delay: int,
    polarity: int,
    baseline: str,
    baseline_value: float,
    baseline_samples: int,
    dead_time: float,
    interpolation: str,
    threads: int,
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
def check_options(
    sample_interval: float,
    threshold: float,
    fraction: float,
    delay: int,
    polarity: int,
    baseline: str,
    baseline_value: float,
    baseline_samples: int,
    dead_time: float,
    interpolation: str,
) -> None: ...
