/*
 * Checks that dz::intake::mask_and_fill flags pixels holding a non-finite value and rewrites those
 * values in place: NaN becomes 0, an infinity the largest finite value of its sign. Values are
 * interleaved, with band c of pixel p at p * bands + c. Small inputs are checked against results
 * written out by hand, a large threaded one against a serial reference that runs on a copy. The
 * per-band seen flags and empty inputs have their own cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "encoder/compressor/intake_util.h"

namespace {

template <typename T>
void reference(std::vector<T>& v, std::size_t bands, std::vector<char>& mask) {
  const T big = std::numeric_limits<T>::max();
  for (std::size_t p = 0; p < mask.size(); ++p) {
    bool bad = false;
    // The loop goes on after the first bad band, since every non-finite value of the pixel has to
    // be replaced.
    for (std::size_t c = 0; c < bands; ++c) {
      T& x = v[p * bands + c];
      if (std::isnan(x)) {
        bad = true;
        x = 0;
      } else if (std::isinf(x)) {
        bad = true;
        x = x > 0 ? big : -big;
      }
    }
    mask[p] = bad;
  }
}

TEST(IntakeKernels, MaskAndFillSmall) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Three pixels of three bands: (1, nan, 2), (3, 4, 5) and (-inf, 6, inf).
  std::vector<float> v = {1, nan, 2, 3, 4, 5, -inf, 6, inf};
  bool mask[3];
  dz::intake::mask_and_fill(v.data(), 3, 3, mask);
  EXPECT_TRUE(mask[0]);
  EXPECT_FALSE(mask[1]);
  EXPECT_TRUE(mask[2]);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[6], -std::numeric_limits<float>::max());
  EXPECT_EQ(v[8], std::numeric_limits<float>::max());
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[7], 6.0f);
}

TEST(IntakeKernels, ThreadedMatchesReference) {
  const std::size_t pixels = 700001, bands = 2;  // uneven split over the workers
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> v(pixels * bands);
  for (auto& x : v) {
    double r = u(gen);
    x = r < 0.01 ? std::numeric_limits<double>::quiet_NaN() : r < 0.012 ? -std::numeric_limits<double>::infinity() : r;
  }
  // The copy must be taken before the call, because both routines overwrite their input.
  std::vector<double> ref = v;
  std::vector<char> ref_mask(pixels);
  reference(ref, bands, ref_mask);
  // A std::vector<bool> packs its bits and cannot supply a bool pointer.
  std::unique_ptr<bool[]> mask(new bool[pixels]);
  dz::intake::mask_and_fill(v.data(), pixels, bands, mask.get(), 8);
  for (std::size_t p = 0; p < pixels; ++p) ASSERT_EQ(mask[p], bool(ref_mask[p])) << p;
  // Exact comparison works here because the fill has left no NaN in the reference.
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], ref[i]) << i;
}

TEST(IntakeKernels, BandSeenOverThreadedRanges) {
  // band 1 finite in one pixel near the end only, band 2 never: the ranges' flags merge
  const std::size_t pixels = 600000, bands = 3;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v(pixels * bands, nan);
  for (std::size_t p = 0; p < pixels; ++p) v[p * bands] = 1.0;
  // Pixel 599998 holds the only finite value of band 1, so a merge that kept just the first
  // range's flags would report 0 for it.
  v[(pixels - 2) * bands + 1] = 2.0;
  std::unique_ptr<bool[]> mask(new bool[pixels]);
  std::vector<unsigned char> seen;
  dz::intake::mask_and_fill(v.data(), pixels, bands, mask.get(), 8, &seen);
  EXPECT_EQ(seen, (std::vector<unsigned char>{1, 1, 0}));
  std::vector<unsigned char> none;
  // Even with no pixels the seen vector gets one zero entry per band.
  dz::intake::mask_and_fill(static_cast<double*>(nullptr), 0, 2, mask.get(), 8, &none);
  EXPECT_EQ(none, (std::vector<unsigned char>{0, 0}));
}

TEST(IntakeKernels, NoBandsMeansValid) {
  // The mask starts out true, so the test passes only if false is written for pixels without
  // bands.
  bool mask[4] = {true, true, true, true};
  dz::intake::mask_and_fill(static_cast<float*>(nullptr), 4, 0, mask);
  for (bool m : mask) EXPECT_FALSE(m);
}

}  // namespace
