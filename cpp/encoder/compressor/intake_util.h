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
// The mask is decided from the values as they were before the rewrite.
template <typename T>
void mask_and_fill_range(T* values, std::size_t bands, bool* mask, std::size_t begin, std::size_t end) {
  const T big = std::numeric_limits<T>::max();
  for (std::size_t p = begin; p < end; ++p) {
    T* v = values + p * bands;
    bool bad = false;
    for (std::size_t c = 0; c < bands; ++c) {
      const T x = v[c];
      if (!std::isfinite(x)) {
        bad = true;
        v[c] = std::isnan(x) ? T(0) : (x > 0 ? big : -big);
      }
    }
    mask[p] = bad;
  }
}

// Splits the pixels over worker threads when the stack is large enough to pay for them.
template <typename T>
void mask_and_fill(T* values, std::size_t pixels, std::size_t bands, bool* mask, unsigned max_threads = 0) {
  if (bands == 0) {
    std::fill(mask, mask + pixels, false);
    return;
  }
  constexpr std::size_t kMinPerThread = std::size_t(1) << 18;
  const int workers =
      par::worker_count(static_cast<std::uint64_t>(pixels) * bands, kMinPerThread, static_cast<int>(max_threads));
  par::run_ranges(pixels, workers,
                  [=](std::size_t b, std::size_t e) { mask_and_fill_range(values, bands, mask, b, e); });
}

}  // namespace intake
}  // namespace dz
