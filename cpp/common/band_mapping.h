// The mapping of the engine's outputs back to the data's values from each band's
// training range [min, max]: v * (max - min) + min per output, in float32 (a product
// and a sum, each rounded), except for a band whose float32 width max - min
// overflows while its double width does not ("wide"), which is mapped in double
// precision and rounded once to float32.
//
// Plain C++ with no Python: the compressor's replays and the reader's decoder both
// map their outputs here, so the values they give are the same bits. Outputs are
// slot-major: the bands of a block's first pixel, then those of the next.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace dz {
namespace bands {

struct BandRanges {
  std::vector<float> min, max;
  std::size_t size() const { return min.size(); }
};

// One output in float32: v * scale + offset, two rounded operations.
inline float map_value(float v, float scale, float offset) {
  const float prod = v * scale;
  return prod + offset;
}

// One output of a wide band (and the reader's value mapping to physical units, the
// same operations): v * scale + offset in double, rounded once to float32.
inline float map_value_wide(float v, double scale, double offset) {
  return static_cast<float>(static_cast<double>(v) * scale + offset);
}

// v -> v * scale + offset per column (float32, two rounded operations), for rows
// of `width` values. `dst` may be `src`.
inline void to_physical(const float* src, float* dst, int64_t rows, int64_t width, const float* scale,
                        const float* offset) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* s = src + r * width;
    float* o = dst + r * width;
    for (int64_t c = 0; c < width; ++c) o[c] = map_value(s[c], scale[c], offset[c]);
  }
}

// As to_physical, except that the columns flagged in `wide` are mapped in double
// precision with `scale_wide` and `offset_wide` and rounded once to float32.
inline void to_physical_wide(const float* src, float* dst, int64_t rows, int64_t width, const float* scale,
                             const float* offset, const double* scale_wide, const double* offset_wide,
                             const char* wide) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* s = src + r * width;
    float* o = dst + r * width;
    for (int64_t c = 0; c < width; ++c)
      o[c] = wide[c] ? map_value_wide(s[c], scale_wide[c], offset_wide[c]) : map_value(s[c], scale[c], offset[c]);
  }
}

// Per-output scale and offset, in float32 and in double precision, and which
// outputs take the double-precision mapping.
struct OutputMapping {
  std::vector<float> scale, offset;
  std::vector<double> scale_wide, offset_wide;
  std::vector<char> wide;
  bool any_wide = false;

  std::size_t size() const { return scale.size(); }

  // Rows of `width` (== size()) engine values to the data's values.
  void apply(const float* src, float* dst, int64_t rows, int64_t width) const {
    if (any_wide)
      to_physical_wide(src, dst, rows, width, scale.data(), offset.data(), scale_wide.data(), offset_wide.data(),
                       wide.data());
    else
      to_physical(src, dst, rows, width, scale.data(), offset.data());
  }

  // The mapping for rows of `width` outputs: this one when it has `width`
  // outputs, its one output repeated when it has one, else an empty mapping.
  OutputMapping broadcast(long long width) const {
    const long long n_out = static_cast<long long>(size());
    OutputMapping m;
    if (n_out != width && n_out != 1) return m;
    m.scale.resize(static_cast<std::size_t>(width));
    m.offset.resize(static_cast<std::size_t>(width));
    m.scale_wide.resize(static_cast<std::size_t>(width));
    m.offset_wide.resize(static_cast<std::size_t>(width));
    m.wide.resize(static_cast<std::size_t>(width));
    for (long long o = 0; o < width; ++o) {
      const std::size_t i = n_out == 1 ? 0 : static_cast<std::size_t>(o);
      m.scale[o] = scale[i];
      m.offset[o] = offset[i];
      m.scale_wide[o] = scale_wide[i];
      m.offset_wide[o] = offset_wide[i];
      m.wide[o] = wide[i];
      m.any_wide = m.any_wide || m.wide[o];
    }
    return m;
  }
};

// The mapping of every output of a block of `slots` pixels from each band's range.
inline OutputMapping output_mapping(const BandRanges& r, long long slots) {
  const std::size_t n = r.size();
  OutputMapping m;
  std::vector<float> scale(n);
  std::vector<double> scale_wide(n), offset_wide(n);
  std::vector<char> wide(n, 0);
  for (std::size_t b = 0; b < n; ++b) {
    scale[b] = r.max[b] - r.min[b];
    offset_wide[b] = static_cast<double>(r.min[b]);
    scale_wide[b] = static_cast<double>(r.max[b]) - static_cast<double>(r.min[b]);
    wide[b] = !std::isfinite(scale[b]) && std::isfinite(scale_wide[b]);
    m.any_wide = m.any_wide || wide[b];
  }
  for (long long s = 0; s < slots; ++s) {
    m.scale.insert(m.scale.end(), scale.begin(), scale.end());
    m.offset.insert(m.offset.end(), r.min.begin(), r.min.end());
    m.scale_wide.insert(m.scale_wide.end(), scale_wide.begin(), scale_wide.end());
    m.offset_wide.insert(m.offset_wide.end(), offset_wide.begin(), offset_wide.end());
    m.wide.insert(m.wide.end(), wide.begin(), wide.end());
  }
  if (slots <= 0) m.any_wide = false;
  return m;
}

// What is wrong with a table of ranges a file records.
enum class RangeFault {
  none,
  not_finite,  // a bound that is not a finite float32 number
  reversed,    // a maximum below its minimum
};

// Reads a recorded [bands, 2] table of [min, max] doubles (row-major) into float32
// ranges. Refuses (and leaves `out` alone) a bound that is not finite or lies beyond
// the float32 range, then a row whose maximum lies below its minimum (compared as
// recorded, in double). A band whose float32 width overflows is accepted: its
// mapping is the wide one (output_mapping).
inline RangeFault read_range_table(const double* table, std::size_t bands, BandRanges* out) {
  const double f32_max = static_cast<double>(std::numeric_limits<float>::max());
  for (std::size_t i = 0; i < 2 * bands; ++i)
    if (!(std::fabs(table[i]) <= f32_max)) return RangeFault::not_finite;
  for (std::size_t b = 0; b < bands; ++b)
    if (table[2 * b + 1] < table[2 * b]) return RangeFault::reversed;
  out->min.resize(bands);
  out->max.resize(bands);
  for (std::size_t b = 0; b < bands; ++b) {
    out->min[b] = static_cast<float>(table[2 * b]);
    out->max[b] = static_cast<float>(table[2 * b + 1]);
  }
  return RangeFault::none;
}

}  // namespace bands
}  // namespace dz
