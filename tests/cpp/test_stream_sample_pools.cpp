// Sample pools of a streamed fit: the rows drawn from a read, the gather of their
// batches and the plan that keeps them within the memory budget.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "encoder/compressor/pools_kernels.h"

using namespace dz::pools;

TEST(SampleGroupRows, DrawsKDistinctCandidatesInOrderWithTheirValues) {
  const uint64_t rows = 1000, F = 2;
  std::vector<float> values(rows * F);
  // Each value equals its own flat index, so row r holds 2r and 2r + 1 and a copied row can be
  // traced to its source: row 3 carries 6 and 7.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  std::vector<uint32_t> valid;  // every third row is a candidate
  for (uint32_t r = 0; r < rows; r += 3) valid.push_back(r);
  IndexView base{IndexView::U32, valid.data(), valid.size()};
  std::vector<float> dst(100 * F);
  std::vector<uint32_t> dst_rows(100);
  IndexFault fault;
  // Asks for 100 of the 334 candidates with seed 7. The 5000 is added to each reported row, so
  // candidate 3 comes back as 5003, while the values are still read at row 3.
  uint64_t n = sample_group_rows(values.data(), rows, F, base, valid.size(), 100, 7, 5000, dst.data(),
                                 dst_rows.data(), &fault);
  ASSERT_FALSE(fault.failed);
  ASSERT_EQ(n, 100u);
  std::set<uint32_t> seen;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t row = dst_rows[i] - 5000;
    EXPECT_EQ(row % 3, 0u);
    if (i) EXPECT_GT(dst_rows[i], dst_rows[i - 1]);
    EXPECT_EQ(dst[i * F], static_cast<float>(row * F));
    EXPECT_EQ(dst[i * F + 1], static_cast<float>(row * F + 1));
    seen.insert(row);
  }
  EXPECT_EQ(seen.size(), 100u);
  // the same seed draws the same rows, another seed others
  std::vector<uint32_t> again(100), other(100);
  // Both calls overwrite dst, so its values have to be checked before this point.
  sample_group_rows(values.data(), rows, F, base, valid.size(), 100, 7, 5000, dst.data(), again.data(), &fault);
  sample_group_rows(values.data(), rows, F, base, valid.size(), 100, 8, 5000, dst.data(), other.data(), &fault);
  EXPECT_EQ(again, dst_rows);
  EXPECT_NE(other, dst_rows);
}

TEST(SampleGroupRows, EveryCandidateIsEquallyLikely) {
  const uint64_t rows = 50;
  std::vector<float> values(rows, 0.0f);
  std::vector<int> hits(rows, 0);
  std::vector<uint64_t> out(10);
  std::vector<float> dst(10);
  for (uint64_t seed = 0; seed < 4000; ++seed) {
    // With a null index view the candidates are the rows 0 to 49 themselves, and the count comes
    // from the separate argument. The fault pointer may be null too.
    sample_group_rows(values.data(), rows, 1, IndexView{IndexView::I64, nullptr, 0}, rows, 10, seed, 0, dst.data(),
                      out.data(), nullptr);
    for (uint64_t r : out) ++hits[r];
  }
  // Each row is expected 4000 * 10 / 50 = 800 times with a standard deviation of about 25, so 160
  // leaves over six deviations. The seeds are fixed, which makes the result repeatable.
  for (int h : hits) EXPECT_NEAR(h, 800, 160);  // 4000 draws of 10 of 50
}

TEST(SampleGroupRows, AnOutOfRangeCandidateIsAFaultNotARead) {
  std::vector<float> values(4, 1.0f), dst(4);
  std::vector<int64_t> base = {0, 9};
  std::vector<uint64_t> out(4);
  IndexFault fault;
  // Drawing 2 of 2 takes both candidates. Row 0 is copied and counted, then 9 is refused against
  // the 4 rows of the read, so the return value is 1 and the fault carries the offending index and
  // the limit.
  uint64_t n = sample_group_rows(values.data(), 4, 1, IndexView{IndexView::I64, base.data(), 2}, 2, 2, 1, 0, dst.data(),
                                 out.data(), &fault);
  EXPECT_EQ(n, 1u);
  ASSERT_TRUE(fault.failed);
  EXPECT_EQ(fault.index, 9);
  EXPECT_EQ(fault.size, 4u);
}

TEST(GatherSampled, CoordinatesComeFromTheSourceRow) {
  // spatial_size 4: source row 9 is frame 2, cell 1
  std::vector<float> values = {10.0f, 11.0f, 20.0f, 21.0f};
  std::vector<uint32_t> rows = {9, 0};
  std::vector<float> xy = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  std::vector<float> t = {0.0f, 0.5f, 1.0f};
  SampledTables<uint32_t> tb{values.data(), rows.data(), 2, 2, xy.data(), 4, t.data(), 3, 4};
  // Draws are positions in the pool, not source rows: position 0 leads to source row 9, hence cell
  // 1 (0.3, 0.4) and frame 2 (t = 1.0). A position may repeat within a batch.
  std::vector<int64_t> draw = {0, 1, 0};
  std::vector<float> coords(9), targets(6);
  IndexFault f = gather_sampled(tb, IndexView{IndexView::I64, draw.data(), draw.size()}, coords.data(), targets.data());
  ASSERT_FALSE(f.failed);
  EXPECT_EQ(std::vector<float>(coords.begin(), coords.begin() + 6),
            (std::vector<float>{0.3f, 0.4f, 1.0f, 0.1f, 0.2f, 0.0f}));
  EXPECT_EQ(targets, (std::vector<float>{10.0f, 11.0f, 20.0f, 21.0f, 10.0f, 11.0f}));
  // The pool holds two rows, so position 2 is the first invalid one. The fault reports where in
  // the draw it stood (1) and the pool size (2).
  std::vector<int64_t> bad = {1, 2};
  f = gather_sampled(tb, IndexView{IndexView::I64, bad.data(), bad.size()}, coords.data(), targets.data());
  ASSERT_TRUE(f.failed);
  EXPECT_EQ(f.position, 1u);
  EXPECT_EQ(f.size, 2u);
}

TEST(PlanSamplePools, TwoPoolsAndTheReadFitWhatTheFramePoolsHeld) {
  // The expected read never exceeds the chunk and shrinks with the budget: a chunk of 24 reads 12
  // frames for 72 or 60 pool frames, but 8 for 40.
  struct Case {
    long long chunk, pool_frames, read;
  } cases[] = {{24, 72, 12}, {4, 40, 4}, {22, 22, 5}, {1, 1, 1}, {3, 2, 1}, {24, 60, 12}, {24, 40, 8}};
  const uint64_t cells = 1617, F = 1;
  const uint64_t frame = stream_frame_bytes(cells, F, cells, 1), read = stream_read_frame_bytes(cells, F, cells, 1);
  for (const Case& c : cases) {
    SamplePoolPlan p = plan_sample_pools(c.chunk, c.pool_frames, frame, read, F, 4);
    EXPECT_EQ(p.read_frames, c.read) << c.chunk << " " << c.pool_frames;
    const uint64_t held = static_cast<uint64_t>(c.pool_frames) * frame;
    // A pooled row costs 4 bytes per feature plus 4 for its source row, 8 bytes here, and two
    // pools exist at once. Both pools and the read buffer together must stay within the bytes of
    // the frame pool.
    EXPECT_LE(2 * p.capacity * (4 * F + 4) + static_cast<uint64_t>(p.read_frames) * read, held);
    EXPECT_GT(p.capacity, static_cast<uint64_t>(c.pool_frames) * cells / 2);  // more rows than half the frame pool
  }
}
