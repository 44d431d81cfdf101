// Floor division by a fixed divisor through its reciprocal, against the hardware division.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "encoder/compressor/slot_map.h"

using dz::slotmap::FloorDivider;

namespace {

// C++ division truncates toward zero, so a nonzero remainder whose sign differs from the divisor's
// needs one step down. For c = -7 and w = 3, q = -2 and r = -1 become q = -3 and r = 2.
void floor_divmod(int64_t c, int64_t w, int64_t& q, int64_t& r) {
  q = c / w;
  r = c % w;
  if (r != 0 && (r < 0) != (w < 0)) {
    --q;
    r += w;
  }
}

}  // namespace

TEST(SlotMapDivider, MatchesFloorDivision) {
  const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> divisors = {1,
                                   2,
                                   3,
                                   7,
                                   10,
                                   255,
                                   256,
                                   1000,
                                   65535,
                                   65536,
                                   999983,
                                   int64_t(1) << 31,
                                   (int64_t(1) << 32) + 1,
                                   int64_t(1) << 62,
                                   big / 3,
                                   big - 1,
                                   big};
  std::mt19937_64 gen(7);
  // The shift of 1 to 62 bits clears the sign bit, so the cast stays positive, and setting the low
  // bit rules out a zero divisor.
  for (int k = 0; k < 20; ++k) divisors.push_back(static_cast<int64_t>(gen() >> (1 + gen() % 62)) | 1);
  for (int64_t w : divisors) {
    const FloorDivider div(w);
    // Values on both sides of a multiple of w are where a quotient that is off by one shows. With
    // w equal to big, -w - 1 is exactly small and does not overflow.
    std::vector<int64_t> values = {0, 1, -1, w - 1, w, -w, -w - 1, big, big - 1, small, small + 1};
    // For w equal to big, w + 1 would be signed overflow; the bound below keeps 5 * w + 1 in range
    // likewise.
    if (w < big) values.push_back(w + 1);
    if (w <= big / 5) values.insert(values.end(), {5 * w - 1, 5 * w, 5 * w + 1});
    for (int k = 0; k < 2000; ++k) values.push_back(static_cast<int64_t>(gen()));
    // Shifting by a random 0 to 63 bits spreads the values over all magnitudes, where the loop
    // before yields mostly huge ones.
    for (int k = 0; k < 2000; ++k) values.push_back(static_cast<int64_t>(gen() >> (gen() % 64)));
    for (int64_t c : values) {
      int64_t q, r, eq, er;
      div.split(c, q, r);
      floor_divmod(c, w, eq, er);
      ASSERT_EQ(q, eq) << c << " // " << w;
      ASSERT_EQ(r, er) << c << " % " << w;
    }
  }
}
