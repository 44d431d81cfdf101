// The strided pass walk: entry j of a complete pass over n samples is
// (offset + j * stride) mod n, with a stride coprime to n. Plain C++, shared by
// the host-batch producer and the resident-pool / streaming drivers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace dz {

// Entry j of a pass walk, (offset + j * stride) mod n, exact for any 64-bit
// operands (j * stride + offset < 2^128 is formed in 128 bits), so that a pass
// over a huge cube neither skips nor repeats samples. offset < n is not required.
inline uint64_t walk_entry(uint64_t offset, uint64_t j, uint64_t stride, uint64_t n) {
  const unsigned __int128 v = static_cast<unsigned __int128>(j) * stride + offset;
  return static_cast<uint64_t>(v % n);
}

// (a * b) mod n in 128 bits.
inline uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t n) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) % n);
}

// (a + b) mod n in 128 bits.
inline uint64_t add_mod(uint64_t a, uint64_t b, uint64_t n) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) + b) % n);
}

// The entries j, j + 1, ... of a pass walk, one stride at a time (no multiply per
// entry). Needs stride < n.
class WalkCursor {
 public:
  WalkCursor(uint64_t offset, uint64_t j, uint64_t stride, uint64_t n)
      : cur_(walk_entry(offset, j, stride, n)), stride_(stride), n_(n) {}
  uint64_t next() {
    const uint64_t e = cur_;
    cur_ += stride_;
    if (cur_ >= n_) cur_ -= n_;
    return e;
  }

 private:
  uint64_t cur_, stride_, n_;
};

// The stride and offset of one pass over n samples.
struct PassDraw {
  uint64_t stride = 1, offset = 0;
};

// Draws a pass as every training driver does: the stride is draw(max(1, n / 4), n)
// moved up to the first value coprime to n (1 when n <= 2, with no draw), then the
// offset is draw(0, n). draw(lo, hi) returns a number in [lo, hi).
template <class Draw>
PassDraw draw_pass(long long n, Draw&& draw) {
  PassDraw p;
  if (n > 2) {
    long long s = draw(std::max<long long>(n / 4, 1), n);
    while (std::gcd(s, n) != 1) ++s;
    p.stride = static_cast<uint64_t>(s);
  }
  p.offset = static_cast<uint64_t>(draw(0LL, n));
  return p;
}

}  // namespace dz
