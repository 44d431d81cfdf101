// Positions of the true entries of a byte mask (nonzero = true), ascending. Plain
// C++, no Python: call it without the GIL.
//
// - write_positions: one thread, the output sized to the count of true entries.
// - write_positions_roomy: one thread, branch-free; the output has room for every
//   entry of the range.
// - PositionScan: a whole mask on several threads, counted per chunk of kChunk
//   entries first, then each chunk written at its own offset.
//
// A position is the entry's index in the mask (not in the range). Callers pick the
// output type with with_position_type: uint32 while every index fits, else Wide.
#pragma once

#include "parallel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dz {
namespace maskpos {

constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;

// True when every index below n fits in 32 bits.
inline bool fits_u32(std::uint64_t n) { return n <= 0xFFFFFFFFull; }

// fn(uint32_t{}) when every index below n fits in 32 bits, else fn(Wide{}).
template <class Wide, class Fn>
auto with_position_type(std::uint64_t n, Fn&& fn) {
  if (fits_u32(n)) return fn(std::uint32_t{});
  return fn(Wide{});
}

// Writes the i in [begin, end) with mask[i] true to out; returns their count.
template <class T>
std::uint64_t write_positions(const std::uint8_t* mask, std::uint64_t begin, std::uint64_t end, T* out) {
  std::uint64_t k = 0;
  for (std::uint64_t i = begin; i < end; ++i)
    if (mask[i]) out[k++] = static_cast<T>(i);
  return k;
}

// As write_positions, without a branch: out needs room for end - begin entries.
template <class T>
std::uint64_t write_positions_roomy(const std::uint8_t* mask, std::uint64_t begin, std::uint64_t end,
                                    T* __restrict out) {
  std::uint64_t k = 0;
  for (std::uint64_t i = begin; i < end; ++i) {
    out[k] = static_cast<T>(i);
    k += mask[i] ? 1 : 0;
  }
  return k;
}

// The true entries of mask[0, n) on up to `cap` threads (0: every core): count()
// after construction, then write() into an output of that many entries.
class PositionScan {
 public:
  PositionScan(const std::uint8_t* mask, std::uint64_t n, int cap = 0)
      : mask_(mask), n_(n), chunks_((n + kChunk - 1) / kChunk), cap_(cap), starts_(chunks_ + 1, 0) {
    par::parallel_for(static_cast<std::size_t>(chunks_), 1, cap_, [&](std::size_t b, std::size_t e) {
      for (std::size_t c = b; c < e; ++c) {
        const std::uint64_t lo = c * kChunk, hi = std::min(n_, lo + kChunk);
        std::uint64_t k = 0;
        for (std::uint64_t i = lo; i < hi; ++i) k += mask_[i] ? 1 : 0;
        starts_[c + 1] = k;
      }
    });
    for (std::size_t c = 1; c < starts_.size(); ++c) starts_[c] += starts_[c - 1];
  }

  std::uint64_t count() const { return starts_.back(); }

  template <class T>
  void write(T* out) const {
    par::parallel_for(static_cast<std::size_t>(chunks_), 1, cap_, [&](std::size_t b, std::size_t e) {
      for (std::size_t c = b; c < e; ++c) {
        const std::uint64_t lo = c * kChunk, hi = std::min(n_, lo + kChunk);
        write_positions(mask_, lo, hi, out + starts_[c]);
      }
    });
  }

 private:
  const std::uint8_t* mask_;
  std::uint64_t n_, chunks_;
  int cap_;
  std::vector<std::uint64_t> starts_;  // true entries before each chunk; the last is the total
};

}  // namespace maskpos
}  // namespace dz
