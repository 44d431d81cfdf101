// The mapping of engine outputs to the data's values the replays and the reader share:
// float32 columns in two rounded operations (never one fused multiply-add), wide columns
// in double rounded once, and the reader's check of a recorded range table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/band_mapping.h"

namespace {

using namespace dz::bands;

const float kMax = std::numeric_limits<float>::max();

uint32_t bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// A value, scale and offset whose fused multiply-add differs from the product and sum rounded apart.
struct Triple {
  float v, s, o;
};

Triple fma_sensitive() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (;;) {
    const Triple t{u(rng), 10.0f + 90.0f * u(rng), -50.0f * u(rng)};
    const float prod = t.v * t.s;
    if (bits(prod + t.o) != bits(std::fma(t.v, t.s, t.o))) return t;
  }
}

TEST(BandMapping, FloatColumnsRoundTheProductAndTheSumApart) {
  const Triple t = fma_sensitive();
  const float prod = t.v * t.s;
  const float want = prod + t.o;
  EXPECT_EQ(bits(map_value(t.v, t.s, t.o)), bits(want));
  std::vector<float> src = {t.v, t.v}, dst(2);
  const std::vector<float> scale = {t.s, t.s}, offset = {t.o, t.o};
  to_physical(src.data(), dst.data(), 1, 2, scale.data(), offset.data());
  EXPECT_EQ(bits(dst[0]), bits(want));
  to_physical(src.data(), src.data(), 2, 1, scale.data(), offset.data());  // in place
  EXPECT_EQ(bits(src[1]), bits(want));
}

TEST(BandMapping, WideColumnsMapInDoubleAndRoundOnce) {
  const Triple t = fma_sensitive();
  // rows of two columns: an ordinary one and one spanning the float32 range
  const std::vector<float> src = {t.v, 0.25f, t.v, 1.0f, t.v, 0.0f};
  const std::vector<float> scale = {t.s, std::numeric_limits<float>::infinity()}, offset = {t.o, -kMax};
  const std::vector<double> scale_wide = {1e300, 2.0 * kMax}, offset_wide = {1e300, -static_cast<double>(kMax)};
  const std::vector<char> wide = {0, 1};
  std::vector<float> dst(6);
  to_physical_wide(src.data(), dst.data(), 3, 2, scale.data(), offset.data(), scale_wide.data(), offset_wide.data(),
                   wide.data());
  const float prod = t.v * t.s;
  for (int r = 0; r < 3; ++r) EXPECT_EQ(bits(dst[2 * r]), bits(prod + t.o));  // the double values are not read
  EXPECT_EQ(dst[1], static_cast<float>(0.25 * (2.0 * kMax) - static_cast<double>(kMax)));
  EXPECT_EQ(dst[3], kMax);
  EXPECT_EQ(dst[5], -kMax);
  // the float32 steps of the same column overflow: inf - max
  EXPECT_TRUE(std::isinf(map_value(0.25f, scale[1], offset[1])));
}

TEST(BandMapping, OutputMappingOfARangeTableFlagsOnlyWideBands) {
  const double table[] = {-static_cast<double>(kMax), static_cast<double>(kMax), 0.1, 30.2, -3e38, 1e38};
  BandRanges r;
  ASSERT_EQ(read_range_table(table, 3, &r), RangeFault::none);
  EXPECT_EQ(r.min, (std::vector<float>{-kMax, 0.1f, -3e38f}));
  EXPECT_EQ(r.max, (std::vector<float>{kMax, 30.2f, 1e38f}));
  const OutputMapping m = output_mapping(r, 2);
  EXPECT_TRUE(m.any_wide);
  EXPECT_EQ(m.wide, (std::vector<char>{1, 0, 1, 1, 0, 1}));
  EXPECT_EQ(m.scale[1], 30.2f - 0.1f);
  EXPECT_EQ(m.scale_wide[0], 2.0 * kMax);
  EXPECT_EQ(m.offset_wide[2], static_cast<double>(-3e38f));
}

TEST(BandMapping, RangeTableFaultsLeaveTheRangesAlone) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> table;
    RangeFault fault;
  };
  const std::vector<Case> cases = {
      {{0.0, inf}, RangeFault::not_finite},
      {{nan, 1.0}, RangeFault::not_finite},
      {{0.0, 3.5e38}, RangeFault::not_finite},                     // beyond float32
      {{2.0, 1.0, 0.0, inf}, RangeFault::not_finite},              // a bound before a reversed row
      {{0.0, 1.0, 1.0, std::nextafter(1.0, 0.0)}, RangeFault::reversed},  // reversed as recorded, equal in float32
      {{5.0, 5.0}, RangeFault::none},
  };
  for (const Case& c : cases) {
    BandRanges r{{7.0f}, {8.0f}};
    EXPECT_EQ(read_range_table(c.table.data(), c.table.size() / 2, &r), c.fault);
    if (c.fault != RangeFault::none) {
      EXPECT_EQ(r.min, std::vector<float>{7.0f});
    }
  }
}

}  // namespace
