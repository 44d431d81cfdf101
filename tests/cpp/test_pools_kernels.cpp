// Strided pass rows, bounds-checked sample gathers and the streamed-pool validity scan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "encoder/compressor/pools_kernels.h"

using namespace dz::pools;

TEST(GatherSamples, SplitsPositionsIntoFrameAndCell) {
  // spatial_size 4: position 9 is frame 2, cell 1
  std::vector<float> values(12 * 2);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  std::vector<float> xy = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  std::vector<float> t = {0.0f, 0.5f, 1.0f};
  SampleTables tb{values.data(), 12, 2, xy.data(), 4, t.data(), 3, 4};
  std::vector<int64_t> draw = {9, 0};
  IndexView dv{IndexView::I64, draw.data(), draw.size()};
  MappedRows rows{dv, IndexView{IndexView::I64, nullptr, 0}, 12};
  std::vector<float> coords(6), targets(4);
  IndexFault f = gather_samples(tb, 2, rows, coords.data(), targets.data());
  ASSERT_FALSE(f.failed);
  EXPECT_EQ(coords[0], 0.3f);
  EXPECT_EQ(coords[1], 0.4f);
  EXPECT_EQ(coords[2], 1.0f);
  EXPECT_EQ(targets[0], 18.0f);
  EXPECT_EQ(targets[1], 19.0f);
}

TEST(GatherSamples, OutOfRangeIsReportedNotRead) {
  std::vector<float> values(8, 1.0f), xy(8, 0.0f), t(2, 0.0f);
  SampleTables tb{values.data(), 8, 1, xy.data(), 4, t.data(), 2, 4};
  std::vector<uint32_t> base = {0, 3, 7};
  std::vector<int64_t> draw = {0, 2, 3, -1};
  MappedRows rows{IndexView{IndexView::I64, draw.data(), draw.size()},
                  IndexView{IndexView::U32, base.data(), base.size()}, base.size()};
  std::vector<float> coords(12), targets(4);
  IndexFault f = gather_samples(tb, 4, rows, coords.data(), targets.data());
  ASSERT_TRUE(f.failed);
  EXPECT_EQ(f.position, 2u);
  EXPECT_EQ(f.index, 3);
  EXPECT_EQ(f.size, 3u);
}

TEST(GatherSamples, LargeGatherMatchesSerial) {
  const uint64_t rows_n = 50000, F = 3, cells = 1000;
  std::vector<float> values(rows_n * F), xy(cells * 2), t(rows_n / cells);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 9973);
  for (size_t i = 0; i < xy.size(); ++i) xy[i] = static_cast<float>(i);
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(i) * 0.5f;
  SampleTables tb{values.data(), rows_n, F, xy.data(), cells, t.data(), t.size(), cells};
  const uint64_t n = 300000;
  StridedRows rows;
  std::vector<uint64_t> base(rows_n);
  std::iota(base.begin(), base.end(), 0);
  rows.base = IndexView{IndexView::U64, base.data(), base.size()};
  rows.offset = 11;
  rows.stride = 7919;
  rows.n = rows_n;
  std::vector<float> coords(n * 3), targets(n * F);
  ASSERT_FALSE(gather_samples(tb, n, rows, coords.data(), targets.data()).failed);
  for (uint64_t i = 0; i < n; i += 977) {
    uint64_t r = dz::walk_entry(11, i, 7919, rows_n);
    EXPECT_EQ(coords[i * 3], xy[(r % cells) * 2]);
    EXPECT_EQ(coords[i * 3 + 2], t[r / cells]);
    EXPECT_EQ(targets[i * F + 2], values[r * F + 2]);
  }
}

TEST(ScanPoolRows, PixelWithAnyNonFiniteBandIsNoData) {
  // 1 x 1 blocks, 2 bands: row 1 has one NaN band, row 2 an infinity
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> data = {0.1f, 0.2f, nan, 0.3f, 0.4f, inf, 0.5f, 0.6f};
  PoolGeometry g;
  g.bands = 2;
  g.h = 2;
  g.w = 2;
  g.height = 2;
  g.width = 2;
  std::vector<uint8_t> flags(4);
  bool dirty = true;
  EXPECT_EQ(scan_pool_rows(data.data(), 4, g, flags.data(), false, &dirty), 2u);
  EXPECT_FALSE(dirty);
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0, 0, 1}));
  std::vector<uint32_t> valid(2);
  collect_valid_rows(flags.data(), 4, valid.data());
  EXPECT_EQ(valid, (std::vector<uint32_t>{0, 3}));
}

TEST(ScanPoolRows, BlocksIgnorePaddingAndZeroNoDataSlots) {
  // a 3 x 3 frame in 2 x 2 blocks: grid 2 x 2, the right and bottom blocks are part padding
  const float nan = std::numeric_limits<float>::quiet_NaN();
  PoolGeometry g;
  g.bands = 1;
  g.bh = 2;
  g.bw = 2;
  g.h = 2;
  g.w = 2;
  g.height = 3;
  g.width = 3;
  std::vector<float> data = {
      nan, 0.5f, 0.6f, 0.7f,  // block (0,0): one no-data slot
      0.2f, 0.0f, 0.3f, 0.0f,  // block (0,1): right column is padding
      nan, nan, 0.0f, 0.0f,    // block (1,0): real pixels all no data, bottom row padding
      nan, 0.0f, 0.0f, 0.0f,   // block (1,1): its only real pixel is no data
  };
  std::vector<uint8_t> flags(4);
  bool dirty = false;
  EXPECT_EQ(scan_pool_rows(data.data(), 4, g, flags.data(), false, &dirty), 2u);
  EXPECT_TRUE(dirty);
  EXPECT_TRUE(std::isnan(data[0]));  // nothing written without sanitising
  scan_pool_rows(data.data(), 4, g, flags.data(), true, nullptr);
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(data[0], 0.0f);
  EXPECT_EQ(data[1], 0.5f);
  EXPECT_TRUE(std::isnan(data[8]));  // invalid rows are left alone
}
