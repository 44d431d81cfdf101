// The no-data mask of a streamed source, built by reading the source's frames a few
// at a time (as many as the streaming memory budget holds), for the mask section of
// a save.
#pragma once

#include <string>
#include <vector>

#include "support/py_glue.h"

namespace dz {

// The packed frames of the mask section of the streamed source of `self` (one frame
// when `is_static`: the pixels with no data in every frame; else one per frame), each
// frame the no-data flags of `height` x `width` pixels as bits (first pixel in the
// most significant bit) in a zstd frame. A pixel with a non-finite band is no data.
// False, with nothing read, when `self` holds no streaming source.
bool streamed_mask_frames(const py::object& self, bool is_static, long long frames, long long height,
                          long long width, std::vector<std::string>* out);

}  // namespace dz
