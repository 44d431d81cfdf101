// The weight section of a chunk: its encoder kernels (what the save writes) and its
// decoder (what the save's stored-weights replay and every reader get back), side by
// side. No Python in here.
//
// Raw layout (before the section's lossless stage): integer modes store each encoding
// component as round-half-even(x * scale) in little-endian int8 or int16 (the product
// taken in the component's element type), then the decoder's values as IEEE half
// precision; the float16 mode stores every value as half precision.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "encoder/compressor/packaging_util.h"
#include "encoder/compressor/support/parallel.h"

namespace dz {
namespace pack {

// ------------------------------------------------------------------ encoder

// r as a stored integer of type I: NaN as 0, saturated at the type's ends.
template <typename I>
I saturate(double r) {
  if (r != r) return 0;  // NaN has no stored integer: 0
  if (r <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (r >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}

// round-half-even(x * scale) of x[b, e), the product taken in the element type,
// as little-endian integers of `bits` (8 or 16) at out (indexed like x).
template <typename X>
void quantize_range(const X* x, X scale, int bits, size_t b, size_t e, unsigned char* out) {
  for (size_t i = b; i < e; ++i) {
    const double r = static_cast<double>(std::nearbyint(x[i] * scale));
    if (bits == 8)
      out[i] = static_cast<unsigned char>(saturate<int8_t>(r));
    else
      store_le16(out + 2 * i, static_cast<uint16_t>(saturate<int16_t>(r)));
  }
}

// x[b, e) as little-endian IEEE half precision at out (indexed like x), with NumPy's
// rounding.
inline uint16_t to_half_bits(float v) { return float_to_half_bits(v); }
inline uint16_t to_half_bits(double v) { return double_to_half_bits(v); }
template <typename X>
void halves_range(const X* x, size_t b, size_t e, unsigned char* out) {
  for (size_t i = b; i < e; ++i) store_le16(out + 2 * i, to_half_bits(x[i]));
}

// ------------------------------------------------------------------ decoder

// The one decoder of a raw (decompressed) weight section, shared by the save's
// stored-weights replay and the reader (dazuze.format._residual_codec): integer
// modes give round-trip float32(int / scale) per encoding component (the division
// in double) and the decoder's half-precision values; the float16 mode gives every
// value. `sizes`/`scales` describe the encoding components, `decoder_size` the
// decoder (integer modes only); `bits` is 8, 16 or 0 for float16. The raw length
// must match the recipe exactly.
//
// Two steps, so that a caller can place the output between them:
// weight_section_values checks the recipe against the length and counts the
// values; decode_weight_values (no Python, no allocation) writes them.
inline bool weight_section_values(size_t len, int bits, const std::vector<size_t>& sizes,
                                  const std::vector<double>& scales, size_t decoder_size, size_t* values,
                                  std::string* error) {
  if (bits == 0) {
    if (len % 2) {
      *error = "float16 weight section has an odd length";
      return false;
    }
    *values = len / 2;
    return true;
  }
  const size_t width = bits == 8 ? 1 : 2;
  size_t total = 0, want = 2 * decoder_size;
  for (size_t n : sizes) {
    total += n;
    want += width * n;
  }
  if (sizes.size() != scales.size()) {
    *error =
        "the recipe lists " + std::to_string(sizes.size()) + " sizes and " + std::to_string(scales.size()) + " scales";
    return false;
  }
  if (want != len) {
    *error = "weight section is " + std::to_string(len) + " bytes, recipe describes " + std::to_string(want);
    return false;
  }
  *values = total + decoder_size;
  return true;
}

// The values of a section weight_section_values accepted, into out (as many
// floats as it counted).
inline void decode_weight_values(const uint8_t* raw, size_t len, int bits, const std::vector<size_t>& sizes,
                                 const std::vector<double>& scales, size_t decoder_size, float* out) {
  if (bits == 0) {
    halves_to_floats(raw, len / 2, out);
    return;
  }
  const size_t width = bits == 8 ? 1 : 2;
  size_t at = 0, byte = 0;
  for (size_t c = 0; c < sizes.size(); ++c) {
    const double scale = scales[c];
    const uint8_t* src = raw + byte;
    float* dst = out + at;
    par::parallel_for(sizes[c], 1 << 20, 8, [&](size_t b, size_t e, unsigned) {
      for (size_t i = b; i < e; ++i) {
        const int v = width == 1 ? static_cast<int>(static_cast<int8_t>(src[i]))
                                 : static_cast<int>(static_cast<int16_t>(le16(src + 2 * i)));
        dst[i] = static_cast<float>(static_cast<double>(v) / scale);
      }
    });
    at += sizes[c];
    byte += width * sizes[c];
  }
  halves_to_floats(raw + byte, decoder_size, out + at);
}

// Both steps into a vector.
inline bool decode_weight_section(const uint8_t* raw, size_t len, int bits, const std::vector<size_t>& sizes,
                                  const std::vector<double>& scales, size_t decoder_size, std::vector<float>* out,
                                  std::string* error) {
  size_t values = 0;
  if (!weight_section_values(len, bits, sizes, scales, decoder_size, &values, error)) return false;
  out->resize(values);
  decode_weight_values(raw, len, bits, sizes, scales, decoder_size, out->data());
  return true;
}

}  // namespace pack
}  // namespace dz
