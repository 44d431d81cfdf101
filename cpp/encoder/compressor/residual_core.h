// Plain C++ core of the residual track: the per-batch error/outlier accumulator
// used by both replays (the "chunked_v1" section's codec is format/sparse_track.h).
// Nothing here touches the interpreter, so it runs with the GIL released and is
// unit-tested directly.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "format/sparse_track.h"

namespace dz {

// Memory exhaustion that says what was being allocated; reaches Python as MemoryError
// with this text.
struct OutOfMemory : std::bad_alloc {
  std::string text;
  explicit OutOfMemory(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

namespace resid {

// The dense code's capture during a replay: every measured value's residual
// r = target - prediction (double) becomes q = round(r / step) of its band, kept
// where the rebuilt float32 value float32(prediction + step * q) lies within
// `limit` of the target (the next integer towards r is tried when the rounding of
// the rebuild pushes it out). Codes are int16; a wider one marks the capture unusable.
struct DenseCapture {
  int16_t* codes = nullptr;  // one per value of the unpadded cube, zero-filled by the owner
  int64_t values = 0;        // length of `codes`
  std::vector<double> step, limit;  // per band
  std::vector<double> sse, sae, max;  // errors after correction (from the rebuilt float32 values)
  long long too_wide = 0, misses = 0, nonzero = 0, count = 0;

  void reset(int bands) {
    sse.assign(bands, 0.0);
    sae.assign(bands, 0.0);
    max.assign(bands, 0.0);
    too_wide = misses = nonzero = count = 0;
  }

  // One value: target t and prediction p in the cube's units, at flat index k, band b.
  inline void add(float t, float p, int64_t k, int b) {
    const double r = static_cast<double>(t) - static_cast<double>(p);
    const double s = step[b];
    double err;
    int32_t q = 0;
    if (!std::isfinite(r)) {
      err = std::fabs(r);  // a value without a finite residual is left to the statistics
    } else {
      const double qd = std::nearbyint(r / s);
      if (!(std::fabs(qd) <= 32767.0)) {
        ++too_wide;
        return;
      }
      q = static_cast<int32_t>(qd);
      err = rebuilt_error(t, p, s, q);
      if (err > limit[b]) {
        const int32_t other = q + (r > s * q ? 1 : -1);
        const double e2 = rebuilt_error(t, p, s, other);
        if (e2 < err && other >= -32767 && other <= 32767) {
          q = other;
          err = e2;
        }
        if (err > limit[b]) ++misses;
      }
    }
    if (k < 0 || k >= values) throw std::out_of_range("dense residual index " + std::to_string(k) + " lies outside the cube");
    codes[k] = static_cast<int16_t>(q);
    nonzero += q != 0;
    ++count;
    sse[b] += err * err;
    sae[b] += err;
    if (std::isnan(err) || err > max[b]) max[b] = err;
  }

  // |target - float32(prediction + step * q)|, as the reader rebuilds the value.
  static inline double rebuilt_error(float t, float p, double s, int32_t q) {
    const float v = static_cast<float>(static_cast<double>(p) + s * static_cast<double>(q));
    return std::fabs(static_cast<double>(t) - static_cast<double>(v));
  }
};

// Error statistics before and after correction, and the growing outlier track.
struct Accumulator {
  int bands = 0;
  std::vector<float> thresholds;  // one per band, float32
  std::vector<double> model_sse, model_sae, model_max;
  std::vector<double> resid_sse, resid_sae, resid_max;
  long long valid_total = 0;
  std::vector<int64_t> out_index;
  std::vector<float> out_value;
  int64_t pixel_limit = INT64_MAX;  // exclusive bound of a valid pixel index
  DenseCapture* dense = nullptr;     // the dense code's capture, when a save asks for it

  Accumulator() = default;
  Accumulator(int band_count, const std::vector<float>& thr)
      : bands(band_count),
        thresholds(thr),
        model_sse(band_count, 0.0),
        model_sae(band_count, 0.0),
        model_max(band_count, 0.0),
        resid_sse(band_count, 0.0),
        resid_sae(band_count, 0.0),
        resid_max(band_count, 0.0) {}

  static inline void nan_max(double& m, double v) {
    // element-wise maximum that keeps a NaN once seen (as numpy.maximum does)
    if (std::isnan(v) || v > m) m = v;
  }

  // One batch of n rows with `slots` slots of `bands` bands each. `targets` and
  // `prediction` are [n, slots * bands] float32 in physical units; `valid` and
  // `pixels` are the slot map [n, slots]; `pixel_ok` (optional, [n, slots])
  // removes slots whose data is missing. Returns the number of slots measured.
  long long add_batch(const float* targets, const float* prediction, const uint8_t* valid, const int64_t* pixels,
                      int64_t n, int slots, const uint8_t* pixel_ok = nullptr) {
    const long long measured = count_measured(valid, pixel_ok, n * static_cast<int64_t>(slots));
    if (measured == 0) return 0;  // a batch without a slot to measure is skipped
    std::vector<double> batch_max(bands, 0.0), batch_resid_max(bands, 0.0);
    const int64_t row_width = static_cast<int64_t>(slots) * bands;
    // slot k = row * slots + slot, walked in that order
    for (int64_t row = 0, k = 0; row < n; ++row)
      for (int64_t slot = 0; slot < slots; ++slot, ++k) {
        if (!valid[k] || (pixel_ok && !pixel_ok[k])) continue;
        const int64_t pix = pixels[k];
        if (pix < 0 || pix >= pixel_limit)
          throw std::out_of_range("pixel index " + std::to_string(pix) + " of the slot map lies outside the cube");
        add_slot(targets + row * row_width + slot * bands, prediction + row * row_width + slot * bands, pix,
                 batch_max.data(), batch_resid_max.data());
      }
    for (int b = 0; b < bands; ++b) {
      nan_max(model_max[b], batch_max[b]);
      nan_max(resid_max[b], batch_resid_max[b]);
    }
    valid_total += measured;
    return measured;
  }

 private:
  // The slots of a batch that are measured: valid, and holding data when `pixel_ok` is given.
  static long long count_measured(const uint8_t* valid, const uint8_t* pixel_ok, int64_t slots) {
    long long m = 0;
    for (int64_t k = 0; k < slots; ++k) m += (valid[k] && (!pixel_ok || pixel_ok[k])) ? 1 : 0;
    return m;
  }

  // One slot's bands: both error sums, and either the corrected sums (below the
  // band's threshold) or a track entry.
  inline void add_slot(const float* t, const float* p, int64_t pix, double* batch_max, double* batch_resid_max) {
    for (int b = 0; b < bands; ++b) {
      if (dense) dense->add(t[b], p[b], pix * bands + b, b);
      const float d = t[b] - p[b];
      const float ad = std::fabs(d);
      const double dd = static_cast<double>(d);
      model_sse[b] += dd * dd;
      model_sae[b] += static_cast<double>(ad);
      nan_max(batch_max[b], static_cast<double>(ad));
      const bool dead = ad < thresholds[b];
      if (dead) {
        resid_sse[b] += dd * dd;
        resid_sae[b] += static_cast<double>(ad);
        nan_max(batch_resid_max[b], static_cast<double>(ad));
      } else {
        out_index.push_back(pix * bands + b);
        out_value.push_back(d);
      }
    }
  }
};

}  // namespace resid
}  // namespace dz
