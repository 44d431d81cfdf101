// Low-level helpers of container packaging: IEEE half-precision conversion with
// NumPy's rounding and bit packing of mask frames (the weight section's codec is
// format/weight_section.h).
// Header-only so the C++ unit tests can reach them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/parallel.h"

namespace dz {
namespace pack {

namespace half_detail {

// The float16 bits of a value too large for float16: infinity, or, for a NaN (an
// all-ones exponent with a nonzero significand `sig`), the top ten bits of its
// payload, kept nonzero so that it stays a NaN. `Drop` is the number of
// significand bits float16 has fewer.
template <int Drop, typename U>
inline uint16_t beyond_range(uint32_t h_sgn, bool all_ones_exponent, U sig) {
  if (all_ones_exponent && sig != 0) {
    uint32_t ret = 0x7c00u + static_cast<uint32_t>(sig >> Drop);
    if (ret == 0x7c00u) ret++;
    return static_cast<uint16_t>(h_sgn + ret);
  }
  return static_cast<uint16_t>(h_sgn + 0x7c00u);
}

// sig >> Drop, rounded to nearest with ties to even; `sticky` marks bits already
// shifted out below sig (a tie is then no tie).
template <int Drop, typename U>
inline U round_shift(U sig, bool sticky = false) {
  constexpr U half = U(1) << (Drop - 1);
  constexpr U tie_at_even = (U(1) << (Drop + 1)) - 1;
  if ((sig & tie_at_even) != half || sticky) sig += half;
  return sig >> Drop;
}

}  // namespace half_detail

// float32 -> float16 bits, round to nearest with ties to even; overflow gives
// infinity, NaN stays NaN (the same results as NumPy's astype(float16)).
inline uint16_t float_to_half_bits(float value) {
  uint32_t f;
  std::memcpy(&f, &value, 4);
  const uint32_t h_sgn = (f & 0x80000000u) >> 16;
  uint32_t f_exp = f & 0x7f800000u;
  if (f_exp >= 0x47800000u) return half_detail::beyond_range<13>(h_sgn, f_exp == 0x7f800000u, f & 0x007fffffu);
  if (f_exp <= 0x38000000u) {  // a float16 subnormal, or zero
    if (f_exp < 0x33000000u) return static_cast<uint16_t>(h_sgn);
    f_exp >>= 23;
    const uint32_t f_sig = (0x00800000u + (f & 0x007fffffu)) >> (113 - f_exp);
    return static_cast<uint16_t>(h_sgn + half_detail::round_shift<13>(f_sig, (f & 0x000007ffu) != 0));
  }
  const uint32_t h_exp = (f_exp - 0x38000000u) >> 13;
  return static_cast<uint16_t>(h_sgn + h_exp + half_detail::round_shift<13>(f & 0x007fffffu));
}

// float64 -> float16 bits, rounded once from the double (NumPy's double path).
inline uint16_t double_to_half_bits(double value) {
  uint64_t d;
  std::memcpy(&d, &value, 8);
  const uint16_t h_sgn = static_cast<uint16_t>((d & 0x8000000000000000ULL) >> 48);
  uint64_t d_exp = d & 0x7ff0000000000000ULL;
  if (d_exp >= 0x40f0000000000000ULL)
    return half_detail::beyond_range<42>(h_sgn, d_exp == 0x7ff0000000000000ULL, d & 0x000fffffffffffffULL);
  if (d_exp <= 0x3f00000000000000ULL) {  // a float16 subnormal, or zero
    if (d_exp < 0x3e60000000000000ULL) return h_sgn;
    d_exp >>= 52;
    // keep every bit: shift into the top of the word
    const uint64_t d_sig = (0x0010000000000000ULL + (d & 0x000fffffffffffffULL)) << (d_exp - 998);
    return static_cast<uint16_t>(h_sgn + static_cast<uint16_t>(half_detail::round_shift<53>(d_sig)));
  }
  const uint16_t h_exp = static_cast<uint16_t>((d_exp - 0x3f00000000000000ULL) >> 42);
  return static_cast<uint16_t>(h_sgn + h_exp +
                               static_cast<uint16_t>(half_detail::round_shift<42>(d & 0x000fffffffffffffULL)));
}

// Packs n flags (nonzero = 1) into ceil(n / 8) bytes, first flag in the most
// significant bit; the unused low bits of the last byte stay 0.
inline void pack_bits_msb(const uint8_t* flags, size_t n, uint8_t* out) {
  const size_t full = n / 8;
  for (size_t b = 0; b < full; ++b) {
    const uint8_t* p = flags + 8 * b;
    out[b] = static_cast<uint8_t>(((p[0] != 0) << 7) | ((p[1] != 0) << 6) | ((p[2] != 0) << 5) | ((p[3] != 0) << 4) |
                                  ((p[4] != 0) << 3) | ((p[5] != 0) << 2) | ((p[6] != 0) << 1) | (p[7] != 0));
  }
  if (n % 8) {
    uint8_t v = 0;
    for (size_t k = full * 8; k < n; ++k)
      if (flags[k]) v |= static_cast<uint8_t>(0x80u >> (k % 8));
    out[full] = v;
  }
}

// float16 bits -> float32, exact (every half-precision value is a float32 value).
inline float half_bits_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0x1fu) {
    bits = sign | 0x7f800000u | (mant << 13);  // inf, NaN (payload kept)
  } else if (exp != 0) {
    bits = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {  // subnormal half: normalise
    int e = -1;
    do {
      ++e;
      mant <<= 1;
    } while ((mant & 0x400u) == 0);
    bits = sign | ((112u - static_cast<uint32_t>(e)) << 23) | ((mant & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The 16-bit little-endian value at p, and v stored so at out.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void store_le16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v & 0xff);
  out[1] = static_cast<uint8_t>(v >> 8);
}

// n little-endian float16 values at src as float32, in parallel.
inline void halves_to_floats(const uint8_t* src, size_t n, float* dst) {
  par::parallel_for(n, 1 << 20, 8, [&](size_t b, size_t e, unsigned) {
    for (size_t i = b; i < e; ++i) dst[i] = half_bits_to_float(le16(src + 2 * i));
  });
}

}  // namespace pack
}  // namespace dz
