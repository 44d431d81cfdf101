// The no-data mask section of a chunk: its encoder (what the save writes) and its
// checked decoder (what a reader gets back), side by side. No Python in here.
//
// Layout: empty (no mask stored), or u8 type (0 static, 1 per frame), i32 frame
// count F, i32 rows H, i32 columns W, then F records of u32 length + the stored
// frame: one or more zstd frames holding the frame's H x W no-data flags (1 = no
// data) packed row-major, first pixel in the most significant bit, the unused low
// bits of the last byte 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/compressor/support/bytes.h"
#include "format/section_streams.h"

namespace dz {
namespace mask {

using sections::SectionError;

// The bytes of hw packed flags.
inline size_t packed_size(size_t hw) { return (hw + 7) / 8; }

// ------------------------------------------------------------------ encoder

// One stored frame: hw no-data flags (nonzero = no data) packed into `packed`
// (packed_size(hw) bytes, reused by the caller), in one zstd frame.
std::string encode_frame(const uint8_t* nodata, size_t hw, std::vector<uint8_t>* packed, bytes::ZstdContext& zstd);

// The section from its stored frames (encode_frame's results, in order).
std::string assemble_section(bool is_static, int32_t frame_count, int32_t rows, int32_t columns,
                             const std::vector<std::string>& frames);

// Both steps: the section storing `frame_count` frames of rows x columns flags at
// `nodata` (frame-major, nonzero = no data). A static mask stores its one frame.
std::string encode_section(bool is_static, const uint8_t* nodata, int32_t frame_count, int32_t rows,
                           int32_t columns);

// ------------------------------------------------------------------ decoder

// The chunk a section must describe: T frames (or one, a static mask) of H x W.
struct ChunkShape {
  int64_t frames, rows, columns;
};

struct Header {
  uint8_t kind = 0;  // 0 static, 1 per frame
  int32_t frames = 0, rows = 0, columns = 0;
};

// The section's header, checked against the section's length and, when `chunk` is
// given, against the chunk; without it the section may describe at most
// `max_pixels` pixels. `data` must not be empty (an empty section stores no mask).
// Throws SectionError.
Header read_header(const uint8_t* data, size_t n, const ChunkShape* chunk, uint64_t max_pixels);

// Every frame of a section read_header accepted, as frames x rows x columns flags
// (1 = no data) at out. Each stored frame is decompressed with its packed size as
// the bound. Throws SectionError; out is then partly written.
void decode_frames(const uint8_t* data, size_t n, const Header& header, uint8_t* out);

}  // namespace mask
}  // namespace dz
