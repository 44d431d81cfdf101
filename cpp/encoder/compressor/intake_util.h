// Raw-buffer kernels of the dataset intake: the no-data mask of a frame stack and
// the in-place replacement of its non-finite values. Plain C++, no Python calls,
// so the callers run them with the GIL released.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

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
  unsigned hw = max_threads ? max_threads : std::max(1u, std::thread::hardware_concurrency());
  std::size_t work = pixels * bands;
  std::size_t n = std::min<std::size_t>(hw, std::max<std::size_t>(1, work / kMinPerThread));
  n = std::min(n, std::max<std::size_t>(1, pixels));
  if (n <= 1) {
    mask_and_fill_range(values, bands, mask, 0, pixels);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(n);
  const std::size_t step = (pixels + n - 1) / n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = i * step, e = std::min(pixels, b + step);
    if (b >= e) break;
    try {
      workers.emplace_back([=] { mask_and_fill_range(values, bands, mask, b, e); });
    } catch (const std::exception&) {
      // No more threads to be had: the calling thread takes the rest.
      mask_and_fill_range(values, bands, mask, b, pixels);
      break;
    }
  }
  for (auto& w : workers) w.join();
}

}  // namespace intake
}  // namespace dz
