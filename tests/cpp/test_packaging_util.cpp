// Bit packing and half-precision rounding of container packaging.
#include <gtest/gtest.h>

#include <cmath>

#include "encoder/compressor/packaging_util.h"

using namespace dz::pack;

TEST(PackBits, FirstFlagInMostSignificantBit) {
  const uint8_t flags[3] = {1, 0, 1};
  uint8_t out[1] = {0xff};
  pack_bits_msb(flags, 3, out);
  EXPECT_EQ(out[0], 0xA0);
}

TEST(PackBits, FullAndPartialBytes) {
  uint8_t flags[10] = {1, 1, 1, 1, 0, 0, 0, 1, 0, 1};
  uint8_t out[2] = {0, 0};
  pack_bits_msb(flags, 10, out);
  EXPECT_EQ(out[0], 0xF1);
  EXPECT_EQ(out[1], 0x40);
}

TEST(Half, TiesGoToEven) {
  // 1 + 2^-11 lies halfway between 1 and the next half (1 + 2^-10): even is 1.
  EXPECT_EQ(float_to_half_bits(1.0f + std::ldexp(1.0f, -11)), 0x3C00);
  EXPECT_EQ(float_to_half_bits(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02);
  EXPECT_EQ(double_to_half_bits(1.0 + std::ldexp(1.0, -11)), 0x3C00);
  EXPECT_EQ(double_to_half_bits(1.0 + std::ldexp(1.0, -11) + 1e-12), 0x3C01);
}

TEST(Half, RangeEnds) {
  EXPECT_EQ(float_to_half_bits(65504.0f), 0x7BFF);
  EXPECT_EQ(float_to_half_bits(65520.0f), 0x7C00);  // rounds up to infinity
  EXPECT_EQ(float_to_half_bits(-INFINITY), 0xFC00);
  EXPECT_EQ(float_to_half_bits(std::ldexp(1.0f, -24)), 0x0001);  // smallest subnormal
  EXPECT_EQ(float_to_half_bits(std::ldexp(1.0f, -25)), 0x0000);  // tie to even zero
  EXPECT_EQ(double_to_half_bits(std::ldexp(1.0, -25) * 1.0000001), 0x0001);
  EXPECT_TRUE((float_to_half_bits(NAN) & 0x7FFF) > 0x7C00);
}
