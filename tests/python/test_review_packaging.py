"""Packaging edge cases: oversized mask dimensions, long and non-UTF-8 file names."""
import numpy as np
import pytest

from _pack_fixtures import make_compressor


@pytest.mark.parametrize("mode", ["static", "dynamic"])
def test_mask_dimensions_whose_product_wraps_are_refused(mode):
    # 2**62 * 2 * 2 wraps to 0 in 64 bits: it must not pass for an empty flag array
    comp = make_compressor()
    del comp._native_pixel_mask
    comp.cpu_mask = np.zeros(0, dtype=bool)
    with pytest.raises(ValueError, match=r"cannot reshape array of size 0 into shape \(4611686018427387904,2,2\)"):
        comp._build_mask_bytes(mode, 2**62, 2, 2)
