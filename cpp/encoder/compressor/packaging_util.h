// Low-level helpers of container packaging: IEEE half-precision conversion with
// NumPy's rounding, bit packing of mask frames, a small parallel loop and the
// atomic file write. Header-only so the C++ unit tests can reach them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace dz {
namespace pack {

// float32 -> float16 bits, round to nearest with ties to even; overflow gives
// infinity, NaN stays NaN (the same results as NumPy's astype(float16)).
inline uint16_t float_to_half_bits(float value) {
  uint32_t f;
  std::memcpy(&f, &value, 4);
  const uint32_t h_sgn = (f & 0x80000000u) >> 16;
  uint32_t f_exp = f & 0x7f800000u;
  uint32_t f_sig;
  if (f_exp >= 0x47800000u) {
    if (f_exp == 0x7f800000u) {
      f_sig = f & 0x007fffffu;
      if (f_sig != 0) {
        uint32_t ret = 0x7c00u + (f_sig >> 13);
        if (ret == 0x7c00u) ret++;
        return static_cast<uint16_t>(h_sgn + ret);
      }
      return static_cast<uint16_t>(h_sgn + 0x7c00u);
    }
    return static_cast<uint16_t>(h_sgn + 0x7c00u);
  }
  if (f_exp <= 0x38000000u) {
    if (f_exp < 0x33000000u) return static_cast<uint16_t>(h_sgn);
    f_exp >>= 23;
    f_sig = 0x00800000u + (f & 0x007fffffu);
    f_sig >>= (113 - f_exp);
    if (((f_sig & 0x00003fffu) != 0x00001000u) || (f & 0x000007ffu)) f_sig += 0x00001000u;
    return static_cast<uint16_t>(h_sgn + (f_sig >> 13));
  }
  const uint32_t h_exp = (f_exp - 0x38000000u) >> 13;
  f_sig = f & 0x007fffffu;
  if ((f_sig & 0x00003fffu) != 0x00001000u) f_sig += 0x00001000u;
  return static_cast<uint16_t>(h_sgn + h_exp + (f_sig >> 13));
}

// float64 -> float16 bits, rounded once from the double (NumPy's double path).
inline uint16_t double_to_half_bits(double value) {
  uint64_t d;
  std::memcpy(&d, &value, 8);
  const uint16_t h_sgn = static_cast<uint16_t>((d & 0x8000000000000000ULL) >> 48);
  uint64_t d_exp = d & 0x7ff0000000000000ULL;
  uint64_t d_sig;
  if (d_exp >= 0x40f0000000000000ULL) {
    if (d_exp == 0x7ff0000000000000ULL) {
      d_sig = d & 0x000fffffffffffffULL;
      if (d_sig != 0) {
        uint16_t ret = static_cast<uint16_t>(0x7c00u + (d_sig >> 42));
        if (ret == 0x7c00u) ret++;
        return static_cast<uint16_t>(h_sgn + ret);
      }
      return static_cast<uint16_t>(h_sgn + 0x7c00u);
    }
    return static_cast<uint16_t>(h_sgn + 0x7c00u);
  }
  if (d_exp <= 0x3f00000000000000ULL) {
    if (d_exp < 0x3e60000000000000ULL) return h_sgn;
    d_exp >>= 52;
    d_sig = 0x0010000000000000ULL + (d & 0x000fffffffffffffULL);
    d_sig <<= (d_exp - 998);  // keep every bit: shift into the top of the word
    if ((d_sig & 0x003fffffffffffffULL) != 0x0010000000000000ULL) d_sig += 0x0010000000000000ULL;
    return static_cast<uint16_t>(h_sgn + static_cast<uint16_t>(d_sig >> 53));
  }
  const uint16_t h_exp = static_cast<uint16_t>((d_exp - 0x3f00000000000000ULL) >> 42);
  d_sig = d & 0x000fffffffffffffULL;
  if ((d_sig & 0x000007ffffffffffULL) != 0x0000020000000000ULL) d_sig += 0x0000020000000000ULL;
  return static_cast<uint16_t>(h_sgn + h_exp + static_cast<uint16_t>(d_sig >> 42));
}

inline void put_u16(std::string& out, uint16_t v) {
  char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  out.append(b, 2);
}
inline void put_u32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 4);
}
inline void put_i32(std::string& out, int32_t v) { put_u32(out, static_cast<uint32_t>(v)); }

// Packs n flags (nonzero = 1) into ceil(n / 8) bytes, first flag in the most
// significant bit; the unused low bits of the last byte stay 0.
inline void pack_bits_msb(const uint8_t* flags, size_t n, uint8_t* out) {
  const size_t full = n / 8;
  for (size_t b = 0; b < full; ++b) {
    const uint8_t* p = flags + 8 * b;
    out[b] = static_cast<uint8_t>(((p[0] != 0) << 7) | ((p[1] != 0) << 6) | ((p[2] != 0) << 5) |
                                  ((p[3] != 0) << 4) | ((p[4] != 0) << 3) | ((p[5] != 0) << 2) |
                                  ((p[6] != 0) << 1) | (p[7] != 0));
  }
  if (n % 8) {
    uint8_t v = 0;
    for (size_t k = full * 8; k < n; ++k)
      if (flags[k]) v |= static_cast<uint8_t>(0x80u >> (k % 8));
    out[full] = v;
  }
}

inline unsigned worker_count(size_t work, size_t grain, unsigned cap = 8) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  size_t by_work = grain ? (work + grain - 1) / grain : 1;
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>({hw, cap, by_work})));
}

// Runs fn(begin, end, worker) over [0, n) split into contiguous ranges.
inline void parallel_ranges(size_t n, size_t grain, const std::function<void(size_t, size_t, unsigned)>& fn) {
  const unsigned nt = worker_count(n, grain);
  if (nt <= 1) {
    fn(0, n, 0);
    return;
  }
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errors(nt);
  const size_t step = (n + nt - 1) / nt;
  for (unsigned t = 0; t < nt; ++t) {
    const size_t b = std::min(n, t * step), e = std::min(n, b + step);
    if (b >= e) break;
    auto run = [&fn, &errors, b, e, t] {
      try {
        fn(b, e, t);
      } catch (...) {
        errors[t] = std::current_exception();
      }
    };
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      run();  // no thread to be had (a process or memory limit): this range runs here
    }
  }
  for (auto& th : threads) th.join();
  for (auto& err : errors)
    if (err) std::rethrow_exception(err);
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

// The weights of a raw (decompressed) weight section as a reader decodes them:
// integer modes give round-trip float32(int / scale) per encoding component
// (the division in double) and the decoder's half-precision values; the
// float16 mode gives every value. `sizes`/`scales` describe the encoding
// components, `decoder_size` the decoder (integer modes only); `bits` is 8, 16
// or 0 for float16. The raw length must match the recipe exactly.
inline bool decode_weight_section(const uint8_t* raw, size_t len, int bits, const std::vector<size_t>& sizes,
                                  const std::vector<double>& scales, size_t decoder_size, std::vector<float>* out,
                                  std::string* error) {
  if (bits == 0) {
    if (len % 2) {
      *error = "float16 weight section has an odd length";
      return false;
    }
    out->resize(len / 2);
    float* o = out->data();
    parallel_ranges(len / 2, 1 << 20, [&](size_t b, size_t e, unsigned) {
      for (size_t i = b; i < e; ++i) o[i] = half_bits_to_float(static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
    });
    return true;
  }
  const size_t width = bits == 8 ? 1 : 2;
  size_t total = 0, want = 2 * decoder_size;
  for (size_t n : sizes) {
    total += n;
    want += width * n;
  }
  if (sizes.size() != scales.size()) {
    *error = "the recipe lists " + std::to_string(sizes.size()) + " sizes and " + std::to_string(scales.size()) +
             " scales";
    return false;
  }
  if (want != len) {
    *error = "weight section is " + std::to_string(len) + " bytes, recipe describes " + std::to_string(want);
    return false;
  }
  out->resize(total + decoder_size);
  float* o = out->data();
  size_t at = 0, byte = 0;
  for (size_t c = 0; c < sizes.size(); ++c) {
    const double scale = scales[c];
    const uint8_t* src = raw + byte;
    float* dst = o + at;
    parallel_ranges(sizes[c], 1 << 20, [&](size_t b, size_t e, unsigned) {
      for (size_t i = b; i < e; ++i) {
        const int v = width == 1 ? static_cast<int>(static_cast<int8_t>(src[i]))
                                 : static_cast<int>(static_cast<int16_t>(src[2 * i] | (src[2 * i + 1] << 8)));
        dst[i] = static_cast<float>(static_cast<double>(v) / scale);
      }
    });
    at += sizes[c];
    byte += width * sizes[c];
  }
  const uint8_t* src = raw + byte;
  float* dst = o + at;
  parallel_ranges(decoder_size, 1 << 20, [&](size_t b, size_t e, unsigned) {
    for (size_t i = b; i < e; ++i) dst[i] = half_bits_to_float(static_cast<uint16_t>(src[2 * i] | (src[2 * i + 1] << 8)));
  });
  return true;
}

}  // namespace pack
}  // namespace dz
