// The mapping of engine outputs back to the data's values from each band's range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "encoder/compressor/support/band_ranges.h"

using namespace dz::bands;

// Columns run slot by slot with the bands in order inside each slot, so with two bands column k
// takes its range from band k % 2.
TEST(OutputMapping, TilesEveryBandOncePerSlot) {
  const BandRanges r{{0.0f, -1.0f}, {10.0f, 1.0f}};
  const OutputMapping m = output_mapping(r, 3);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m.scale, (std::vector<float>{10.0f, 2.0f, 10.0f, 2.0f, 10.0f, 2.0f}));
  EXPECT_EQ(m.offset, (std::vector<float>{0.0f, -1.0f, 0.0f, -1.0f, 0.0f, -1.0f}));
  EXPECT_FALSE(m.any_wide);
  const std::vector<float> src = {0.5f, 0.25f, 0.0f, 1.0f, 1.0f, 0.0f};
  std::vector<float> dst(6);
  // One row of six columns, each value * scale + offset: column 1 gives 0.25 * 2 - 1 = -0.5.
  m.apply(src.data(), dst.data(), 1, 6);
  EXPECT_EQ(dst, (std::vector<float>{5.0f, -0.5f, 0.0f, 1.0f, 10.0f, -1.0f}));
}

TEST(OutputMapping, OverflowingWidthMapsInDoublePrecision) {
  const float big = std::numeric_limits<float>::max();
  const BandRanges r{{-big, 0.0f}, {big, 4.0f}};
  const OutputMapping m = output_mapping(r, 1);
  EXPECT_TRUE(m.any_wide);
  EXPECT_EQ(m.wide, (std::vector<char>{1, 0}));
  // The width 2 * big is beyond float32 but exact in double, which is why the band is flagged
  // wide.
  EXPECT_TRUE(std::isinf(m.scale[0]));
  EXPECT_EQ(m.scale_wide[0], 2.0 * static_cast<double>(big));
  const std::vector<float> src = {0.5f, 0.5f, 1.0f, 0.25f};
  std::vector<float> dst(4);
  m.apply(src.data(), dst.data(), 2, 2);
  // Row 0 of the wide band is 0.5 * (2 * big) - big = 0, where float32 steps would give infinity.
  EXPECT_EQ(dst, (std::vector<float>{0.0f, 2.0f, big, 1.0f}));
}

// A width that is infinite in double as well gains nothing from the wide path, so its columns stay
// unflagged.
TEST(OutputMapping, WidthsOverflowingBothWaysStayFloat32) {
  const float inf = std::numeric_limits<float>::infinity();
  const OutputMapping m = output_mapping(BandRanges{{0.0f}, {inf}}, 2);
  EXPECT_FALSE(m.any_wide);
  EXPECT_EQ(m.wide, (std::vector<char>{0, 0}));
}

TEST(OutputMapping, BroadcastRepeatsOneOutputOrRefusesOtherWidths) {
  const OutputMapping one = output_mapping(BandRanges{{1.0f}, {3.0f}}, 1);
  const OutputMapping four = one.broadcast(4);
  EXPECT_EQ(four.scale, (std::vector<float>(4, 2.0f)));
  EXPECT_EQ(four.offset, (std::vector<float>(4, 1.0f)));
  const OutputMapping two = output_mapping(BandRanges{{0.0f, 1.0f}, {1.0f, 2.0f}}, 1);
  EXPECT_EQ(two.broadcast(2).offset, two.offset);
  // Two columns cannot become three: the refusal shows as an empty mapping.
  EXPECT_EQ(two.broadcast(3).size(), 0u);
  EXPECT_EQ(output_mapping(BandRanges{}, 4).size(), 0u);
}
