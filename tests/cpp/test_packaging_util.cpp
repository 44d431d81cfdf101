// Bit packing and half-precision rounding of container packaging.
#include <gtest/gtest.h>

#include <cmath>

#include "encoder/compressor/packaging_util.h"
#include "format/weight_section.h"

using namespace dz::pack;

TEST(PackBits, FirstFlagInMostSignificantBit) {
  const uint8_t flags[3] = {1, 0, 1};
  // Starting from 0xff shows that the five unused low bits are cleared: 101 becomes 10100000.
  uint8_t out[1] = {0xff};
  pack_bits_msb(flags, 3, out);
  EXPECT_EQ(out[0], 0xA0);
}

TEST(PackBits, FullAndPartialBytes) {
  // The first eight flags give 11110001, and the remaining 01 goes to the top of the second byte.
  uint8_t flags[10] = {1, 1, 1, 1, 0, 0, 0, 1, 0, 1};
  uint8_t out[2] = {0, 0};
  pack_bits_msb(flags, 10, out);
  EXPECT_EQ(out[0], 0xF1);
  EXPECT_EQ(out[1], 0x40);
}

TEST(Half, TiesGoToEven) {
  // 1 + 2^-11 lies halfway between 1 and the next half (1 + 2^-10): even is 1.
  EXPECT_EQ(float_to_half_bits(1.0f + std::ldexp(1.0f, -11)), 0x3C00);
  // This is halfway between 0x3C01 and 0x3C02, and the even one lies above.
  EXPECT_EQ(float_to_half_bits(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02);
  EXPECT_EQ(double_to_half_bits(1.0 + std::ldexp(1.0, -11)), 0x3C00);
  // The added 1e-12 is far below a float's spacing near 1, about 1.2e-7. Rounding to float first
  // would drop it, leave a tie and give 0x3C00, so the double must be rounded directly.
  EXPECT_EQ(double_to_half_bits(1.0 + std::ldexp(1.0, -11) + 1e-12), 0x3C01);
}

TEST(Half, RangeEnds) {
  EXPECT_EQ(float_to_half_bits(65504.0f), 0x7BFF);
  EXPECT_EQ(float_to_half_bits(65520.0f), 0x7C00);  // rounds up to infinity
  EXPECT_EQ(float_to_half_bits(-INFINITY), 0xFC00);
  EXPECT_EQ(float_to_half_bits(std::ldexp(1.0f, -24)), 0x0001);  // smallest subnormal
  EXPECT_EQ(float_to_half_bits(std::ldexp(1.0f, -25)), 0x0000);  // tie to even zero
  EXPECT_EQ(double_to_half_bits(std::ldexp(1.0, -25) * 1.0000001), 0x0001);
  // The sign is masked off; exponent bits all set with a nonzero mantissa mean NaN, whatever its
  // payload.
  EXPECT_TRUE((float_to_half_bits(NAN) & 0x7FFF) > 0x7C00);
}

TEST(WeightSection, TheEncoderKernelsRoundTripThroughTheDecoder) {
  // one int8 component, one int16 component, then the decoder's half values
  const std::vector<float> a = {0.5f, -1.0f, 0.25f, 3.0f, NAN, -7.75f};
  const std::vector<double> d = {1e-3, -2.5e-4, 0.0, 1.0};
  const std::vector<float> dec = {0.1f, -65504.0f, 1e-8f};
  // The scale maps the largest magnitude, 7.75, to 127, so -7.75 is stored as -127.
  const float sa = 127.0f / 7.75f;
  const double sd = 32767.0 / 1.0;
  // The parts take 6, 8 and 6 bytes, so the int16 values start at byte 6 and the halves at byte
  // 14.
  std::vector<unsigned char> raw(a.size() + 2 * d.size() + 2 * dec.size());
  quantize_range(a.data(), sa, 8, 0, a.size(), raw.data());
  std::vector<unsigned char> wide(2 * d.size());
  quantize_range(d.data(), sd, 16, 0, d.size(), wide.data());
  std::copy(wide.begin(), wide.end(), raw.begin() + a.size());
  std::vector<unsigned char> halves(2 * dec.size());
  halves_range(dec.data(), 0, dec.size(), halves.data());
  std::copy(halves.begin(), halves.end(), raw.begin() + a.size() + wide.size());
  EXPECT_EQ(raw[4], 0);  // NaN is stored as 0
  EXPECT_EQ(static_cast<int8_t>(raw[5]), -127);
  std::vector<float> out;
  std::string error;
  // a section holds one width; here each part is decoded by its own recipe
  ASSERT_TRUE(decode_weight_section(raw.data(), a.size(), 8, {a.size()}, {sa}, 0, &out, &error)) << error;
  for (size_t i = 0; i < a.size(); ++i) {
    // Quantizing loses precision, so the expected value repeats the steps instead of using the
    // input: 0.5 scales to about 8.19, is stored as 8 and returns as about 0.488. The division is
    // done in double before narrowing to float.
    const double q = std::nearbyint(a[i] * sa);
    EXPECT_EQ(out[i], std::isnan(a[i]) ? 0.0f : static_cast<float>(q / static_cast<double>(sa))) << i;
  }
  // Decoding starts past the 6 int8 bytes and covers 14 bytes: four scaled values, then three
  // halves that take no scale.
  ASSERT_TRUE(decode_weight_section(raw.data() + a.size(), wide.size() + halves.size(), 16, {d.size()}, {sd},
                                    dec.size(), &out, &error))
      << error;
  for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(out[i], static_cast<float>(std::nearbyint(d[i] * sd) / sd));
  // The half conversion is lossy too: 1e-8 is below 2^-25 and comes back as 0.
  for (size_t i = 0; i < dec.size(); ++i)
    EXPECT_EQ(out[d.size() + i], half_bits_to_float(float_to_half_bits(dec[i])));
}
