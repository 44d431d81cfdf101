// Strided pass rows, bounds-checked sample gathers and the streamed-pool validity scan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "encoder/compressor/pools_kernels.h"
#include "encoder/compressor/support/mask_positions.h"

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
  EXPECT_EQ(dz::maskpos::write_positions(flags.data(), 0, 4, valid.data()), 2u);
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
      nan,  0.5f, 0.6f, 0.7f,  // block (0,0): one no-data slot
      0.2f, 0.0f, 0.3f, 0.0f,  // block (0,1): right column is padding
      nan,  nan,  0.0f, 0.0f,  // block (1,0): real pixels all no data, bottom row padding
      nan,  0.0f, 0.0f, 0.0f,  // block (1,1): its only real pixel is no data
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

// Pool plans: requested chunks, frames per read and source frames against the budget.
TEST(StreamPoolPlan, KeepsShrinksOrSplitsChunks) {
  struct Case {
    long long chunk, chunks, frames;
    uint64_t frame_bytes, budget;
    long long want_chunk, want_chunks, want_pool;
    bool shrunk;
  };
  const Case cases[] = {
      {24, 32, 1000, 100, 768 * 100, 24, 32, 768, false},            // fits exactly
      {24, 32, 100, 100, 100 * 100, 24, 32, 100, false},             // the source is smaller than a pool
      {24, 32, 1000, 100, 767 * 100, 24, 31, 744, true},             // one chunk fewer
      {24, 32, 1000, 29000000, uint64_t(1) << 30, 24, 1, 24, true},  // 1000 x 1000 frames, 1 GiB
      {24, 32, 1000, 100, 10 * 100 + 99, 10, 1, 10, true},           // a chunk is too large: read 10 frames
      {24, 32, 1000, 100, 5, 1, 1, 1, true},                         // not even one frame fits: one frame
      {4, 3, 30, 2900, 20971, 4, 1, 4, true},
      {std::numeric_limits<long long>::max(), 2, 50, 1, 1000, std::numeric_limits<long long>::max(), 2, 50,
       false},  // products beyond 64 bits are bounded by the frame count
  };
  for (const Case& c : cases) {
    StreamPoolPlan p = plan_stream_pools(c.chunk, c.chunks, c.frames, c.frame_bytes, c.budget);
    EXPECT_EQ(p.chunk_frames, c.want_chunk) << c.budget;
    EXPECT_EQ(p.chunks_in_pool, c.want_chunks) << c.budget;
    EXPECT_EQ(p.pool_frames, c.want_pool) << c.budget;
    EXPECT_EQ(p.shrunk, c.shrunk) << c.budget;
  }
}

TEST(StreamPoolPlan, FrameBytesCountThreePoolsAndHoldAtTheTop) {
  // 1000 x 1000 cells, one band: two held pools of 8 bytes per row, three 4-byte stacks, a flag per row
  EXPECT_EQ(stream_frame_bytes(1000000, 1, 1000000, 1), 2u * 8000000 + 3u * 4000000 + 1000000);
  // 2 x 2 blocks of 2 bands: the rows hold 8 values, the stack is the larger block layout
  EXPECT_EQ(stream_frame_bytes(4, 8, 15, 2), 2u * 4 * 36 + 3u * 4 * 32 + 4);
  EXPECT_EQ(stream_frame_bytes(uint64_t(1) << 62, 1 << 20, 1, 1), UINT64_MAX);
}
