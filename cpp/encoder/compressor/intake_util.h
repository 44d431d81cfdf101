// Raw-buffer kernels of the dataset intake: the no-data mask of a frame stack and
// the in-place replacement of its non-finite values. Plain C++, no Python calls,
// so the callers run them with the GIL released.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/parallel.h"

namespace dz {
namespace intake {

// For every pixel (a run of `bands` consecutive values) sets mask[p] when any of its
// values is not finite, then rewrites the pixel in place: NaN -> 0, +inf -> the largest
// finite value, -inf -> the most negative one (NumPy's nan_to_num with nan=0.0).
// The mask is decided from the values as they were before the rewrite. With `seen`,
// seen[c] is set when band c holds a finite value in one of the pixels.
template <typename T>
void mask_and_fill_range(T* values, std::size_t bands, bool* mask, std::size_t begin, std::size_t end,
                         unsigned char* seen = nullptr) {
  const T big = std::numeric_limits<T>::max();
  for (std::size_t p = begin; p < end; ++p) {
    T* v = values + p * bands;
    bool bad = false;
    for (std::size_t c = 0; c < bands; ++c) {
      const T x = v[c];
      if (!std::isfinite(x)) {
        bad = true;
        v[c] = std::isnan(x) ? T(0) : (x > 0 ? big : -big);
      } else if (seen) {
        seen[c] = 1;
      }
    }
    mask[p] = bad;
  }
}

// Splits the pixels over worker threads when the stack is large enough to pay for them.
// With `band_seen` (one entry per band), band_seen[c] tells whether band c holds a
// finite value anywhere.
template <typename T>
void mask_and_fill(T* values, std::size_t pixels, std::size_t bands, bool* mask, unsigned max_threads = 0,
                   std::vector<unsigned char>* band_seen = nullptr) {
  if (band_seen) band_seen->assign(bands, 0);
  if (bands == 0) {
    std::fill(mask, mask + pixels, false);
    return;
  }
  constexpr std::size_t kMinPerThread = std::size_t(1) << 18;
  const int workers =
      par::worker_count(static_cast<std::uint64_t>(pixels) * bands, kMinPerThread, static_cast<int>(max_threads));
  // one row of flags per range, merged afterwards
  std::vector<unsigned char> seen(band_seen ? static_cast<std::size_t>(std::max(workers, 1)) * bands : 0, 0);
  unsigned char* rows = seen.empty() ? nullptr : seen.data();
  par::run_ranges(pixels, workers, [=](std::size_t b, std::size_t e, int k) {
    mask_and_fill_range(values, bands, mask, b, e, rows ? rows + static_cast<std::size_t>(k) * bands : nullptr);
  });
  if (!band_seen) return;
  for (std::size_t i = 0; i < seen.size(); ++i) (*band_seen)[i % bands] |= seen[i];
}

}  // namespace intake
}  // namespace dz
