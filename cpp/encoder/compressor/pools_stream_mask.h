// Streamed reads outside training held to the streaming memory budget: the no-data
// mask of a streamed source, read a few frames at a time for the mask section of a
// save, and the frames a replay reads at once.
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

// Frames a streamed replay may read at once: `asked`, fewer when the frames read, their
// transformed copy and the rows made of them would exceed the streaming memory budget
// (DAZUZE_STREAMING_MEMORY_BUDGET_MB); at least 1.
long long streaming_read_frames(const py::object& self, long long asked);

}  // namespace dz
