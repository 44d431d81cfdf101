// The strided pass walk: entry j of a complete pass over n samples is
// (offset + j * stride) mod n, with a stride coprime to n. Plain C++, shared by
// the host-batch producer and the resident-pool / streaming drivers.
#pragma once

#include <cstdint>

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

}  // namespace dz
