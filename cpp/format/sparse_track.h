// The sparse residual track section "chunked_v1" of a chunk: its encoder (what the
// save writes) and its checked decoder (what a reader gets back), side by side. No
// Python in here.
//
// Layout (little-endian): u32 main stream length (0: no main stream) and that many
// bytes, u8 outlier flag. Flag 0 ends the section (no outliers). Flag 1: i32 T,
// H, W, C, u32 offset count (T + 1), T + 1 u64 frame offsets into the frame area
// (from 0, never decreasing, the last one its length), then the frame area: per
// frame f32 step, u32 length + zstd stream of the i32 position deltas within the
// frame (first from 0, then strictly positive), u32 outlier count, u32 length +
// .xz stream of the stored integers (int8 or int16).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/section_streams.h"

namespace dz {
namespace resid {

// ------------------------------------------------------------------ encoder

struct SectionResult {
  std::string bytes;            // the whole section
  bool int8 = false;            // value type: int8 (native mode only) or int16
  uint64_t position_bytes = 0;  // sum of the position stream lengths
  uint64_t value_bytes = 0;     // sum of the value stream lengths
  double outlier_value_scale = 1.0;
};

// Round half to even of a double (the default floating-point rounding mode).
inline double round_half_even(double x) { return std::nearbyint(x); }

// The largest magnitude, in integer steps, of the native-mode integers of the
// track; non-finite differences are left out. `too_wide` is set when an
// integer falls outside the int16 range.
double native_max_steps(const int64_t* pos, const float* vals, size_t n, int64_t bands, const double* band_scales,
                        bool* too_wide);

// Encodes a track (positions need not be sorted) as a "chunked_v1" section.
// `band_scales` (one per band) selects the native value mode; null selects
// per-frame int16 scaling. Positions must lie in [0, frames x height x width x bands).
SectionResult build_chunked_v1(const int64_t* pos, const float* vals, size_t n, int32_t frames, int32_t height,
                               int32_t width, int32_t bands, const double* band_scales, int threads);

// ------------------------------------------------------------------ decoder

using sections::SectionError;

// What the section's header and frame offsets say.
struct TrackLayout {
  bool outliers = false;  // flag 1; without outliers nothing else is set
  int32_t frames = 0, rows = 0, columns = 0, bands = 0;
  size_t area = 0;                // where the frame area starts in the section
  std::vector<uint64_t> offsets;  // frames + 1, into the frame area
};

// The header and the offset table, checked against the section's length and,
// when `shape` is given, against the chunk's shape (compared as a whole). Throws
// SectionError.
TrackLayout read_track_layout(const uint8_t* data, size_t n, const std::vector<int64_t>* shape);

// How the stored integers become values: their width in bytes (1 or 2), times
// the band scales in the native mode, else times each frame's own step; and the
// most outliers the section may hold.
struct TrackRecipe {
  int width = 2;
  bool native = false;                  // the native value mode: values from the band scales
  const double* band_scales = nullptr;  // native mode: one per band
  uint64_t bound = 0;
};

// One frame record of the frame area.
struct FrameRecord {
  int32_t frame = 0;
  uint32_t count = 0;
  float step = 1.0f;
  size_t positions_at = 0, positions_len = 0, values_at = 0, values_len = 0;  // in the section
};

// Every frame record, checked before any stream is inflated: the steps of every
// frame into `steps`, the records of the frames holding outliers returned, their
// outlier total into `total`. Throws SectionError.
std::vector<FrameRecord> read_frame_records(const uint8_t* data, const TrackLayout& layout, const TrackRecipe& recipe,
                                            std::vector<float>* steps, uint64_t* total);

// The outliers of those records, in order (total entries each): flat positions
// ((t*H + y)*W + x)*C + band, the stored integers (recipe.width bytes each, the
// machine's byte order) and the values (stored integer times its band scale, or
// times the frame's step). Each stream is inflated with its expected size as the
// bound; the frames are spread over `threads` workers, the first faulty frame's
// fault is thrown (SectionError).
void decode_track_frames(const uint8_t* data, const TrackLayout& layout, const TrackRecipe& recipe,
                         const std::vector<FrameRecord>& records, int64_t* positions, void* stored, double* values,
                         int threads);

}  // namespace resid
}  // namespace dz
