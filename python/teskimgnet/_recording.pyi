"""Stub of the optional C++ module that reads TIFF recordings (built where libtiff is)."""

from typing import List, Tuple

import numpy as np

def read_pages(path: str) -> List[Tuple[np.ndarray, str]]: ...
