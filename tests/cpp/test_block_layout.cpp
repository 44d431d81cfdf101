// The block layout every stage shares: cell counts, the cell and slot of a pixel and back,
// the cells covering a window and the cells' normalised centres (float32 bits).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "common/block_layout.h"

namespace {

using namespace dz::layout;

uint32_t bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// (H, W, bh, bw): odd frames, frames smaller than a block, blocks 1x1, 2x2, 3x2.
class BlockLayout : public ::testing::TestWithParam<std::tuple<int64_t, int64_t, int64_t, int64_t>> {};

TEST_P(BlockLayout, EveryPixelHasOneCellAndSlotAndBack) {
  const auto [H, W, bh, bw] = GetParam();
  const BlockGrid g{H, W, bh, bw};
  EXPECT_EQ(g.h(), (H + bh - 1) / bh);
  EXPECT_EQ(g.w(), (W + bw - 1) / bw);
  EXPECT_EQ(g.slots(), bh * bw);
  std::set<std::pair<int64_t, int64_t>> seen;
  for (int64_t y = 0; y < H; ++y) {
    for (int64_t x = 0; x < W; ++x) {
      const int64_t i = cell_of(y, bh), j = cell_of(x, bw), s = slot_of_pixel(y, x, bh, bw);
      ASSERT_LT(i, g.h());
      ASSERT_LT(j, g.w());
      ASSERT_GE(s, 0);
      ASSERT_LT(s, g.slots());
      EXPECT_EQ(slot_row(i, s, bh, bw), y);
      EXPECT_EQ(slot_column(j, s, bw), x);
      EXPECT_TRUE(seen.insert({i * g.w() + j, s}).second);
    }
  }
  // every slot of every cell that lies inside the frame is some pixel; the others are padding
  int64_t inside = 0;
  for (int64_t i = 0; i < g.h(); ++i)
    for (int64_t j = 0; j < g.w(); ++j)
      for (int64_t s = 0; s < g.slots(); ++s) inside += slot_row(i, s, bh, bw) < H && slot_column(j, s, bw) < W;
  EXPECT_EQ(inside, H * W);
}

TEST_P(BlockLayout, WindowCellsAndTheirCentres) {
  const auto [H, W, bh, bw] = GetParam();
  const BlockGrid g{H, W, bh, bw};
  const int64_t h = g.h(), w = g.w();
  std::vector<float> whole(static_cast<size_t>(2 * h * w));
  cell_coordinates(h, w, 0, h, 0, w, whole.data());
  for (int64_t i = 0; i < h; ++i) {
    for (int64_t j = 0; j < w; ++j) {
      // three rounded float32 operations: the index, plus 0.5f, divided by the rounded grid size
      volatile float fj = static_cast<float>(j), fi = static_cast<float>(i);
      volatile float sj = fj + 0.5f, si = fi + 0.5f;
      volatile float x = sj / static_cast<float>(w), y = si / static_cast<float>(h);
      EXPECT_EQ(bits(whole[2 * (i * w + j)]), bits(x));
      EXPECT_EQ(bits(whole[2 * (i * w + j) + 1]), bits(y));
    }
  }
  // every window, aligned to the blocks or not: its cells are those holding its pixels
  for (int64_t y0 = 0; y0 <= H; ++y0) {
    for (int64_t y1 = y0; y1 <= H; ++y1) {
      const CellSpan ci = cells_covering(y0, y1, bh);
      EXPECT_EQ(ci.k0, y0 / bh);
      EXPECT_EQ(ci.k1, (y1 + bh - 1) / bh);
      if (y1 > y0) {  // the cell of the last row is the last one
        EXPECT_EQ(ci.k1, (y1 - 1) / bh + 1);
      }
      for (int64_t x0 = 0; x0 <= W; x0 += 2) {
        const int64_t x1 = std::min(W, x0 + 3);
        const CellSpan cj = cells_covering(x0, x1, bw);
        std::vector<float> part(static_cast<size_t>(2 * ci.size() * cj.size()));
        cell_coordinates(h, w, ci.k0, ci.k1, cj.k0, cj.k1, part.data());
        for (int64_t i = ci.k0; i < ci.k1; ++i)
          for (int64_t j = cj.k0; j < cj.k1; ++j)
            for (int k = 0; k < 2; ++k) {
              ASSERT_EQ(bits(part[2 * ((i - ci.k0) * cj.size() + (j - cj.k0)) + k]), bits(whole[2 * (i * w + j) + k]));
            }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockLayout,
                         ::testing::Values(std::make_tuple(7, 9, 1, 1), std::make_tuple(7, 9, 2, 2),
                                           std::make_tuple(7, 9, 3, 2), std::make_tuple(11, 5, 3, 2),
                                           std::make_tuple(1, 1, 2, 2), std::make_tuple(2, 1, 3, 2),
                                           std::make_tuple(33, 81, 2, 2)));

TEST(BlockLayoutCentres, LargeGridsRoundTheIndexAndTheSize) {
  // beyond 2^24 the index and the grid size round to float32 before the sum and the quotient
  const int64_t n = (int64_t{1} << 24) + 3;
  const float want = (static_cast<float>(n - 1) + 0.5f) / static_cast<float>(n);
  EXPECT_EQ(bits(cell_centre(n - 1, n)), bits(want));
  EXPECT_EQ(bits(cell_centre(0, 1)), bits(0.5f));
  EXPECT_EQ(bits(cell_centre(2, 3)), bits(2.5f / 3.0f));
}

TEST(BlockLayoutCentres, UnsignedIndicesWrapModulo64Bits) {
  // the slot map works in NumPy's wrapping int64 arithmetic through uint64_t
  const uint64_t big = uint64_t{1} << 62;
  EXPECT_EQ(first_pixel<uint64_t>(big, 4), uint64_t{0});
  EXPECT_EQ(first_pixel<uint64_t>(big + 1, 4), uint64_t{4});
  EXPECT_EQ(cell_count<int64_t>(0, 3), 0);
  EXPECT_EQ(cell_count<int64_t>(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(cell_count<int64_t>(INT64_MAX, 2), INT64_MAX / 2 + 1);
}

}  // namespace
