// Half-precision rounding of the weight section and its decoding as a reader does it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/compressor/packaging_util.h"
#include "format/weight_section.h"

using namespace dz::pack;

namespace {

float float_of_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

bool is_half_nan(uint16_t h) { return (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0; }

}  // namespace

TEST(HalfPrecision, EveryHalfComesBackFromFloatAndDouble) {
  for (uint32_t h = 0; h <= 0xffffu; ++h) {
    const float f = half_bits_to_float(static_cast<uint16_t>(h));
    ASSERT_EQ(float_to_half_bits(f), h) << std::hex << h;
    const uint16_t from_double = double_to_half_bits(static_cast<double>(f));
    if (is_half_nan(static_cast<uint16_t>(h)))  // float -> double may quiet a signalling NaN
      ASSERT_TRUE(is_half_nan(from_double) && (from_double & 0x8000u) == (h & 0x8000u)) << std::hex << h;
    else
      ASSERT_EQ(from_double, h) << std::hex << h;
  }
}

// Between two neighbouring halves the midpoint goes to the one with an even
// significand; anything off the midpoint goes to the nearer one. Covers every
// binade, the subnormals and the step from the largest half to infinity.
TEST(HalfPrecision, MidpointsGoToEvenEverywhere) {
  for (uint32_t sign : {0x0000u, 0x8000u}) {
    for (uint32_t h = 0; h < 0x7c00u; ++h) {
      const uint16_t lo = static_cast<uint16_t>(sign | h), hi = static_cast<uint16_t>(sign | (h + 1));
      const float a = half_bits_to_float(lo);
      // past the largest half (65504) the next step would be 65536: its midpoint goes to infinity
      const float b = h == 0x7bffu ? (sign ? -65536.0f : 65536.0f) : half_bits_to_float(hi);
      const float mid = a + (b - a) / 2;  // exact: one bit more than a half holds
      const uint16_t even = (h & 1u) ? hi : lo;
      ASSERT_EQ(float_to_half_bits(mid), even) << std::hex << h;
      ASSERT_EQ(double_to_half_bits(static_cast<double>(mid)), even) << std::hex << h;
      const float toward_hi = std::nextafter(mid, b), toward_lo = std::nextafter(mid, a);
      ASSERT_EQ(float_to_half_bits(toward_hi), hi) << std::hex << h;
      ASSERT_EQ(float_to_half_bits(toward_lo), lo) << std::hex << h;
      ASSERT_EQ(double_to_half_bits(static_cast<double>(toward_hi)), hi) << std::hex << h;
      ASSERT_EQ(double_to_half_bits(static_cast<double>(toward_lo)), lo) << std::hex << h;
    }
  }
}

// A float32 value is exactly a float64 value, and both paths round it once: they
// agree on every bit pattern (a NaN on being one and on its sign: float -> double
// may quiet a signalling NaN).
TEST(HalfPrecision, FloatAndDoublePathsAgree) {
  for (uint64_t u = 0; u < (1ull << 32); u += 61) {
    const float f = float_of_bits(static_cast<uint32_t>(u));
    const uint16_t from_float = float_to_half_bits(f), from_double = double_to_half_bits(static_cast<double>(f));
    if (std::isnan(f)) {
      ASSERT_TRUE(is_half_nan(from_float) && is_half_nan(from_double)) << std::hex << u;
      ASSERT_EQ(from_float & 0x8000u, from_double & 0x8000u) << std::hex << u;
    } else {
      ASSERT_EQ(from_float, from_double) << std::hex << u;
    }
  }
  // NaNs whose payload lies only in the bits float16 drops stay NaNs
  EXPECT_EQ(float_to_half_bits(float_of_bits(0x7f800001u)), 0x7C01);
  EXPECT_EQ(float_to_half_bits(float_of_bits(0xff801fffu)), 0xFC01);
  EXPECT_EQ(float_to_half_bits(float_of_bits(0x7fc00000u)), 0x7E00);
}

// A double between two halves whose float32 rounding would land on their
// midpoint is rounded once, from the double.
TEST(HalfPrecision, DoubleIsRoundedOnce) {
  const double just_above_tie = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  EXPECT_EQ(float_to_half_bits(static_cast<float>(just_above_tie)), 0x3C00);  // float32 lands on the tie
  EXPECT_EQ(double_to_half_bits(just_above_tie), 0x3C01);
  // the same in the subnormal range (the smallest subnormal is 2^-24)
  const double sub = std::ldexp(1.0, -25) + std::ldexp(1.0, -60);
  EXPECT_EQ(double_to_half_bits(sub), 0x0001);
  EXPECT_EQ(double_to_half_bits(-sub), 0x8001);
  EXPECT_EQ(double_to_half_bits(std::ldexp(1.0, -25)), 0x0000);
  EXPECT_EQ(double_to_half_bits(1e300), 0x7C00);
  EXPECT_TRUE(is_half_nan(double_to_half_bits(std::nan(""))));
}

TEST(LittleEndian16, StoreAndReadBack) {
  uint8_t b[2] = {0, 0};
  store_le16(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(b[1], 0xBE);
  EXPECT_EQ(le16(b), 0xBEEF);
}

namespace {

// A raw integer-mode section: components of int8 or int16 values, then the
// decoder as float16, every value little-endian.
std::string raw_section(int bits, const std::vector<std::vector<int>>& comps, const std::vector<uint16_t>& decoder) {
  std::string raw;
  for (const auto& c : comps)
    for (int v : c) {
      raw.push_back(static_cast<char>(v & 0xff));
      if (bits == 16) raw.push_back(static_cast<char>((v >> 8) & 0xff));
    }
  for (uint16_t h : decoder) {
    uint8_t b[2];
    store_le16(b, h);
    raw.append(reinterpret_cast<const char*>(b), 2);
  }
  return raw;
}

}  // namespace

// Large enough that every loop is split over several workers: each value is
// decoded exactly once, in place.
TEST(WeightSection, IntegerModesDecodeEveryValue) {
  const size_t big = (3u << 20) + 5;
  for (int bits : {8, 16}) {
    std::vector<std::vector<int>> comps(2);
    for (size_t i = 0; i < big; ++i) comps[0].push_back(static_cast<int>(i % 255) - 127);
    for (int i = 0; i < 7; ++i) comps[1].push_back(bits == 16 ? -32768 + 9000 * i : -128 + 40 * i);
    std::vector<uint16_t> decoder(big);
    for (size_t i = 0; i < big; ++i) decoder[i] = static_cast<uint16_t>(i * 7 % 0x7c00u);
    const std::string raw = raw_section(bits, comps, decoder);
    const std::vector<double> scales{2.5, 3.0};
    std::vector<float> out;
    std::string error;
    ASSERT_TRUE(decode_weight_section(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), bits,
                                      {comps[0].size(), comps[1].size()}, scales, decoder.size(), &out, &error))
        << error;
    ASSERT_EQ(out.size(), big + 7 + big);
    size_t at = 0;
    for (size_t c = 0; c < comps.size(); ++c)
      for (int v : comps[c]) {
        ASSERT_EQ(out[at], static_cast<float>(static_cast<double>(v) / scales[c])) << bits << " at " << at;
        ++at;
      }
    for (uint16_t h : decoder) {
      ASSERT_EQ(out[at], half_bits_to_float(h)) << bits << " at " << at;
      ++at;
    }
  }
}

TEST(WeightSection, Float16ModeDecodesEveryValue) {
  std::vector<uint16_t> halves((2u << 20) + 3);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i * 13);
  const std::string raw = raw_section(0, {}, halves);
  std::vector<float> out;
  std::string error;
  ASSERT_TRUE(
      decode_weight_section(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), 0, {}, {}, 0, &out, &error));
  ASSERT_EQ(out.size(), halves.size());
  for (size_t i = 0; i < halves.size(); ++i) {
    const float want = half_bits_to_float(halves[i]);
    if (std::isnan(want))
      ASSERT_TRUE(std::isnan(out[i])) << i;
    else
      ASSERT_EQ(out[i], want) << i;
  }
}

TEST(WeightSection, RefusesARecipeThatDoesNotFit) {
  struct Case {
    int bits;
    size_t len;
    std::vector<size_t> sizes;
    std::vector<double> scales;
    size_t decoder;
    const char* error;
  };
  const Case cases[] = {
      {0, 5, {}, {}, 0, "float16 weight section has an odd length"},
      {8, 6, {2, 2}, {1.0}, 1, "the recipe lists 2 sizes and 1 scales"},
      {16, 9, {2}, {1.0}, 2, "weight section is 9 bytes, recipe describes 8"},
      {8, 4, {3}, {1.0}, 1, "weight section is 4 bytes, recipe describes 5"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> raw(c.len, 0);
    std::vector<float> out;
    std::string error;
    EXPECT_FALSE(decode_weight_section(raw.data(), raw.size(), c.bits, c.sizes, c.scales, c.decoder, &out, &error));
    EXPECT_EQ(error, c.error);
  }
}

// The count of the first step is exactly what the second writes: a caller that
// places the output itself (the reader's module) sizes it by that count.
TEST(WeightSection, ValuesCountedAreTheValuesWritten) {
  struct Case {
    int bits;
    std::vector<std::vector<int>> comps;
    std::vector<uint16_t> decoder;
  };
  const Case cases[] = {
      {8, {{-128, 0, 127}, {}, {5}}, {0x3c00, 0x8001}},
      {16, {{-32768, 32767}, {1, 2, 3}}, {0x7bff}},
      {8, {}, {}},
      {0, {}, {0x0001, 0xfc00, 0x3555}},
  };
  for (const Case& c : cases) {
    const std::string raw = raw_section(c.bits, c.comps, c.decoder);
    std::vector<size_t> sizes;
    std::vector<double> scales;
    for (const auto& comp : c.comps) {
      sizes.push_back(comp.size());
      scales.push_back(0.75 + static_cast<double>(sizes.size()));
    }
    const size_t nd = c.bits == 0 ? 0 : c.decoder.size();
    size_t values = 0;
    std::string error;
    ASSERT_TRUE(weight_section_values(raw.size(), c.bits, sizes, scales, nd, &values, &error)) << error;
    std::vector<float> out(values + 2, -1.5f);
    decode_weight_values(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), c.bits, sizes, scales, nd,
                         out.data() + 1);
    EXPECT_EQ(out.front(), -1.5f);
    EXPECT_EQ(out.back(), -1.5f);
    std::vector<float> whole;
    ASSERT_TRUE(decode_weight_section(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), c.bits, sizes, scales,
                                      nd, &whole, &error));
    ASSERT_EQ(whole.size(), values);
    if (values > 0) EXPECT_EQ(std::memcmp(whole.data(), out.data() + 1, values * sizeof(float)), 0);
  }
}
