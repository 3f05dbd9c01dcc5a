# Type information for the compiled core behind the reaction channels of
# ionarc.pipeline (internal).
#
# Candidate sets are dicts {"detector": int, "pz", "px", "py", "ke": float64
# arrays, "ok": uint8 array}; channels are dicts {"slots": [(set, in_sum,
# energy low, energy high)], "max_sum", "random", "exclusive", "max_work"}.
from typing import Any, Dict, List

import numpy as np
import numpy.typing as npt

def search(
    offsets: List[npt.NDArray[np.int64]],
    sets: List[Dict[str, Any]],
    channels: List[Dict[str, Any]],
    keys: npt.NDArray[np.int64],
    seed: int,
    threads: int,
) -> List[Dict[str, Any]]: ...
