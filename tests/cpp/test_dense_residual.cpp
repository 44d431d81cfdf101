// Unit tests of the dense residual code's core: the step and its margins, the
// capture's choice of integers, and the section layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "encoder/compressor/dense_residual.h"
#include "format/mask_section.h"

using dz::dense::band_step;
using dz::resid::DenseCapture;

TEST(DenseStep, KeepsEveryMarginInsideTheBound) {
  // a [0, 1] cube of a 37-wide physical band (the ersst case), bound 1.0 degC
  const auto s = band_step(1.0 / 37.0, 0.0, 1.0, false, 37.0, -2.0);
  EXPECT_GT(s.step, 0.0);
  EXPECT_LT(s.limit, 1.0 / 37.0);
  EXPECT_LE(s.step / 2 + dz::dense::f32_spacing(1.0), s.limit);
  EXPECT_LT(1.0 / 37.0 - s.limit, 1e-5);  // the margin costs almost nothing
  // below what the float32 values allow: no step, and the smallest bound is said
  const auto tiny = band_step(1e-9, 0.0, 1.0, false, 37.0, -2.0);
  EXPECT_EQ(tiny.step, 0.0);
  EXPECT_GT(tiny.smallest, 1e-9);
  // the log transform widens the margins by its slope
  EXPECT_LT(band_step(1.0, 0.0, std::log1p(500.0), true, 1.0, 0.0).limit, band_step(1.0, 0.0, 500.0, false, 1.0, 0.0).limit);
}

TEST(DenseCapture, EveryRebuiltValueWithinItsLimit) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-300.0f, 300.0f), noise(-40.0f, 40.0f);
  const int n = 200000;
  std::vector<int16_t> codes(n, 0);
  DenseCapture cap;
  cap.codes = codes.data();
  cap.values = n;
  // the step leaves the limit one float32 spacing of the largest value for the rebuild's rounding
  cap.limit = {0.01};
  cap.step = {2.0 * (0.01 - dz::dense::f32_spacing(300.0))};
  cap.reset(1);
  std::vector<float> t(n), p(n);
  for (int k = 0; k < n; ++k) {
    t[k] = value(rng);
    p[k] = t[k] + noise(rng) * 1e-3f * static_cast<float>(k % 7);
    cap.add(t[k], p[k], k, 0);
  }
  EXPECT_EQ(cap.misses, 0);
  EXPECT_EQ(cap.too_wide, 0);
  for (int k = 0; k < n; ++k) {
    const float rebuilt = static_cast<float>(static_cast<double>(p[k]) + cap.step[0] * codes[k]);
    ASSERT_LE(std::fabs(static_cast<double>(t[k]) - rebuilt), 0.01) << k;
  }
  EXPECT_LE(cap.max[0], 0.01);
}

TEST(DenseCapture, AResidualBeyondTheCodeRangeIsCountedNotStored) {
  std::vector<int16_t> codes(1, 7);
  DenseCapture cap;
  cap.codes = codes.data();
  cap.values = 1;
  cap.step = {1e-3};
  cap.limit = {5e-4};
  cap.reset(1);
  cap.add(1000.0f, 0.0f, 0, 0);
  EXPECT_EQ(cap.too_wide, 1);
  EXPECT_EQ(codes[0], 7);
}

TEST(DenseSection, HeaderGroupsAndEscapes) {
  // 5 frames of 2 x 3 x 1 with a no-data pixel in every frame (static mask), one escape
  const int T = 5, H = 2, W = 3, C = 1;
  std::vector<int16_t> codes(T * H * W * C, 0);
  codes[1] = 1;
  codes[7] = -200;  // zigzag 399: an escape
  dz::dense::MaskFlags mask;
  mask.present = true;
  mask.is_static = true;
  mask.frames = 1;
  mask.rows = H;
  mask.columns = W;
  mask.nodata = {0, 0, 0, 0, 0, 1};
  const auto sec = dz::dense::build_section(codes.data(), mask, T, H, W, C, {0.5}, 2, 1);
  const std::string& b = sec.bytes;
  uint32_t main_len;
  std::memcpy(&main_len, b.data(), 4);
  EXPECT_EQ(main_len, 0u);
  EXPECT_EQ(static_cast<uint8_t>(b[4]), dz::dense::kLayoutFlag);
  int32_t shape[5];
  std::memcpy(shape, b.data() + 5, 20);
  EXPECT_EQ(shape[0], T);
  EXPECT_EQ(shape[4], T);  // a small cube is one group
  EXPECT_EQ(sec.groups, 1u);
  EXPECT_EQ(sec.escapes, 1u);
  double step;
  std::memcpy(&step, b.data() + 29, 8);
  EXPECT_EQ(step, 0.5);
  // the escape value closes the section
  int32_t last;
  std::memcpy(&last, b.data() + b.size() - 4, 4);
  EXPECT_EQ(last, -200);
}

TEST(DenseSection, RangeCodedGroupsHaveTheirOwnFlagAndNoDictionary) {
  // 50 frames of 2 x 3 x 1 under a static mask
  const int T = 50, H = 2, W = 3, C = 1;
  std::vector<int16_t> codes(T * H * W * C, 0);
  for (size_t k = 0; k < codes.size(); k += 5) codes[k] = static_cast<int16_t>(k % 3) - 1;
  dz::dense::MaskFlags mask;
  mask.present = true;
  mask.is_static = true;
  mask.frames = 1;
  mask.rows = H;
  mask.columns = W;
  mask.nodata = {0, 1, 0, 0, 0, 0};
  const auto v2 = dz::dense::build_section(codes.data(), mask, T, H, W, C, {0.25}, 2, 2);
  const std::string& b = v2.bytes;
  EXPECT_EQ(static_cast<uint8_t>(b[4]), dz::dense::kLayoutFlagV2);
  EXPECT_EQ(v2.version, 2);
  int32_t F;
  uint32_t G;
  std::memcpy(&F, b.data() + 21, 4);
  std::memcpy(&G, b.data() + 25, 4);
  EXPECT_EQ(G, v2.groups);
  EXPECT_EQ(G, static_cast<uint32_t>((T + F - 1) / F));
  // the offsets follow the steps at once and end at the section's end
  std::vector<uint64_t> off(G + 1);
  std::memcpy(off.data(), b.data() + 29 + 8 * C, 8 * (G + 1));
  const size_t area = 29 + 8 * C + 8 * (G + 1);
  EXPECT_EQ(off[0], 0u);
  EXPECT_EQ(off[G], b.size() - area);
  EXPECT_THROW(dz::dense::build_section(codes.data(), mask, T, H, W, C, {0.25}, 2, 3), std::invalid_argument);
}

TEST(DenseSection, ReadsTheMaskTheSaveWritesThroughTheMaskCodec) {
  // 3 frames of 5 x 7: a per-frame mask, and a static one (its one frame for every frame)
  std::vector<uint8_t> flags(3 * 5 * 7);
  for (size_t k = 0; k < flags.size(); ++k) flags[k] = (k * 7 + k / 11) % 3 == 0;
  const std::string per_frame = dz::mask::encode_section(false, flags.data(), 3, 5, 7);
  const auto m = dz::dense::read_mask_section(per_frame.data(), per_frame.size(), 3, 5, 7);
  ASSERT_TRUE(m.present);
  EXPECT_FALSE(m.is_static);
  EXPECT_EQ(m.nodata, flags);
  const std::string one = dz::mask::encode_section(true, flags.data(), 1, 5, 7);
  const auto s = dz::dense::read_mask_section(one.data(), one.size(), 3, 5, 7);
  ASSERT_TRUE(s.present && s.is_static);
  EXPECT_EQ(0, std::memcmp(s.frame(2), flags.data(), 35));
  EXPECT_FALSE(dz::dense::read_mask_section(nullptr, 0, 3, 5, 7).present);  // no mask stored
  EXPECT_THROW(dz::dense::read_mask_section(per_frame.data(), per_frame.size(), 3, 5, 8), std::runtime_error);
  EXPECT_THROW(dz::dense::read_mask_section(per_frame.data(), per_frame.size() - 1, 3, 5, 7), std::runtime_error);
}
