// Plain C++ core of the residual track: the per-batch error/outlier accumulator
// used by both replays, and the "chunked_v1" section encoder. Nothing here
// touches the interpreter, so it runs with the GIL released and is unit-tested
// directly.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace dz {
namespace resid {

// Error statistics before and after correction, and the growing outlier track.
struct Accumulator {
  int C = 0;
  std::vector<float> thresholds;  // one per band, float32
  std::vector<double> model_sse, model_sae, model_max;
  std::vector<double> resid_sse, resid_sae, resid_max;
  long long valid_total = 0;
  std::vector<int64_t> out_index;
  std::vector<float> out_value;
  int64_t pixel_limit = INT64_MAX;  // exclusive bound of a valid pixel index

  Accumulator() = default;
  Accumulator(int bands, const std::vector<float>& thr)
      : C(bands), thresholds(thr), model_sse(bands, 0.0), model_sae(bands, 0.0), model_max(bands, 0.0),
        resid_sse(bands, 0.0), resid_sae(bands, 0.0), resid_max(bands, 0.0) {}

  static inline void nan_max(double& m, double v) {
    // element-wise maximum that keeps a NaN once seen (as numpy.maximum does)
    if (std::isnan(v) || v > m) m = v;
  }

  // One batch of n rows with S slots of C bands each. `targets` and
  // `prediction` are [n, S*C] float32 in physical units; `valid` and `pixels`
  // are the slot map [n, S]; `pixel_ok` (optional, [n, S]) removes slots whose
  // data is missing. Returns the number of slots measured.
  long long add_batch(const float* targets, const float* prediction, const uint8_t* valid, const int64_t* pixels,
                      int64_t n, int S, const uint8_t* pixel_ok = nullptr) {
    // Pass 1: does the batch hold any slot at all? A batch without one is skipped.
    long long m = 0;
    const int64_t slots = n * static_cast<int64_t>(S);
    for (int64_t k = 0; k < slots; ++k) m += (valid[k] && (!pixel_ok || pixel_ok[k])) ? 1 : 0;
    if (m == 0) return 0;
    std::vector<double> bmax(C, 0.0), brmax(C, 0.0);
    const int64_t SC = static_cast<int64_t>(S) * C;
    // slot k = row * S + slot, walked in that order
    for (int64_t row = 0, k = 0; row < n; ++row)
    for (int64_t slot = 0; slot < S; ++slot, ++k) {
      if (!valid[k] || (pixel_ok && !pixel_ok[k])) continue;
      const int64_t pix = pixels[k];
      if (pix < 0 || pix >= pixel_limit)
        throw std::out_of_range("pixel index " + std::to_string(pix) + " of the slot map lies outside the cube");
      const float* t = targets + row * SC + slot * C;
      const float* p = prediction + row * SC + slot * C;
      for (int b = 0; b < C; ++b) {
        const float d = t[b] - p[b];
        const float ad = std::fabs(d);
        const double dd = static_cast<double>(d);
        model_sse[b] += dd * dd;
        model_sae[b] += static_cast<double>(ad);
        nan_max(bmax[b], static_cast<double>(ad));
        const bool dead = ad < thresholds[b];
        if (dead) {
          resid_sse[b] += dd * dd;
          resid_sae[b] += static_cast<double>(ad);
          nan_max(brmax[b], static_cast<double>(ad));
        } else {
          out_index.push_back(pix * C + b);
          out_value.push_back(d);
        }
      }
    }
    for (int b = 0; b < C; ++b) {
      nan_max(model_max[b], bmax[b]);
      nan_max(resid_max[b], brmax[b]);
    }
    valid_total += m;
    return m;
  }
};

// v -> v * scale + dmin per column (float32, two rounded operations), for
// rows of `width` values.
inline void to_physical(const float* src, float* dst, int64_t rows, int64_t width, const float* scale,
                        const float* dmin) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* s = src + r * width;
    float* o = dst + r * width;
    for (int64_t c = 0; c < width; ++c) {
      const float prod = s[c] * scale[c];
      o[c] = prod + dmin[c];
    }
  }
}

// As to_physical, except that the columns flagged in `wide` (bands whose float32
// width max - min overflows) are mapped in double precision with `scale_wide` and
// `dmin_wide` and rounded once to float32.
inline void to_physical_wide(const float* src, float* dst, int64_t rows, int64_t width, const float* scale,
                             const float* dmin, const double* scale_wide, const double* dmin_wide, const char* wide) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* s = src + r * width;
    float* o = dst + r * width;
    for (int64_t c = 0; c < width; ++c) {
      if (wide[c]) {
        o[c] = static_cast<float>(static_cast<double>(s[c]) * scale_wide[c] + dmin_wide[c]);
      } else {
        const float prod = s[c] * scale[c];
        o[c] = prod + dmin[c];
      }
    }
  }
}

// ---- "chunked_v1" section -------------------------------------------------

struct SectionResult {
  std::string bytes;           // the whole section
  bool int8 = false;           // value type: int8 (native mode only) or int16
  uint64_t position_bytes = 0;  // sum of the position stream lengths
  uint64_t value_bytes = 0;     // sum of the value stream lengths
  double outlier_value_scale = 1.0;
};

// Round half to even of a double (the default floating-point rounding mode).
inline double round_half_even(double x) { return std::nearbyint(x); }

// The largest magnitude, in integer steps, of the native-mode integers of the
// track; non-finite differences are left out. `too_wide` is set when an
// integer falls outside the int16 range.
double native_max_steps(const int64_t* pos, const float* vals, size_t n, int64_t C, const double* band_scales,
                        bool* too_wide);

// Encodes a track (positions need not be sorted) as a "chunked_v1" section.
// `band_scales` (C entries) selects the native value mode; null selects
// per-frame int16 scaling. Positions must lie in [0, T*H*W*C).
SectionResult build_chunked_v1(const int64_t* pos, const float* vals, size_t n, int32_t T, int32_t H, int32_t W,
                               int32_t C, const double* band_scales, int threads);

}  // namespace resid
}  // namespace dz
