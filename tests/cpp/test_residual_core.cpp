// Unit tests of the residual core: the batch accumulator and the chunked_v1 encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "encoder/compressor/residual_core.h"

using dz::resid::Accumulator;
using dz::resid::build_chunked_v1;

namespace {

// Copies the bytes because fields sit at unaligned offsets such as 5 and 21, where dereferencing a
// cast pointer would be undefined. The caller must keep at + sizeof(T) within the string.
template <typename T>
T read(const std::string& s, size_t at) {
  T v;
  std::memcpy(&v, s.data() + at, sizeof(T));
  return v;
}

}  // namespace

TEST(ResidualAccumulator, ThresholdIsStrictAndNanIsAnOutlier) {
  Accumulator acc(1, {0.5f});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> targ{0.5f, 0.25f, nan, 1.0f}, pred{0.0f, 0.0f, 0.0f, 1.0f};
  std::vector<uint8_t> valid{1, 1, 1, 0};
  std::vector<int64_t> pix{0, 1, 2, 3};
  EXPECT_EQ(acc.add_batch(targ.data(), pred.data(), valid.data(), pix.data(), 4, 1), 3);
  // Slot 0 misses by exactly the threshold, 0.5, and is still an outlier: only an error strictly
  // below it stays in. Slot 3 is not valid and is left out of everything.
  EXPECT_EQ(acc.out_index, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(acc.valid_total, 3);
  EXPECT_TRUE(std::isnan(acc.model_sse[0]));
  EXPECT_TRUE(std::isnan(acc.model_max[0]));
  // Only slot 1 adds to the residual totals, 0.25 squared = 0.0625. The outliers in slots 0 and 2
  // add nothing, so the NaN reaches the model totals but not these.
  EXPECT_DOUBLE_EQ(acc.resid_sse[0], 0.0625);
  EXPECT_DOUBLE_EQ(acc.resid_max[0], 0.25);
  // the NaN maximum stays once seen
  std::vector<float> t2{0.1f}, p2{0.0f};
  std::vector<uint8_t> v2{1};
  std::vector<int64_t> px2{1};
  // The finite error 0.1 must not replace the NaN, which a plain greater-than comparison could get
  // wrong.
  acc.add_batch(t2.data(), p2.data(), v2.data(), px2.data(), 1, 1);
  EXPECT_TRUE(std::isnan(acc.model_max[0]));
}

TEST(ResidualAccumulator, BatchWithoutValidSlotChangesNothing) {
  Accumulator acc(2, {0.0f, 0.0f});
  std::vector<float> targ(4, 1.0f), pred(4, 0.0f);
  // Both slots are valid, but the `ok` mask excludes them, so a slot has to pass both to count.
  std::vector<uint8_t> valid{1, 1}, ok{0, 0};
  std::vector<int64_t> pix{0, 1};
  EXPECT_EQ(acc.add_batch(targ.data(), pred.data(), valid.data(), pix.data(), 1, 2, ok.data()), 0);
  EXPECT_EQ(acc.valid_total, 0);
  EXPECT_TRUE(acc.out_index.empty());
  EXPECT_EQ(acc.model_sse, (std::vector<double>{0.0, 0.0}));
}

TEST(ResidualAccumulator, PixelOutsideTheCubeThrows) {
  Accumulator acc(1, {0.0f});
  // The limit is exclusive: pixels 0 to 3 are accepted and 4 is the first one refused.
  acc.pixel_limit = 4;
  std::vector<float> targ{1.0f}, pred{0.0f};
  std::vector<uint8_t> valid{1};
  std::vector<int64_t> pix{4};
  EXPECT_THROW(acc.add_batch(targ.data(), pred.data(), valid.data(), pix.data(), 1, 1), std::out_of_range);
}

TEST(ChunkedV1, EmptyTrackIsFiveZeroBytes) {
  auto r = build_chunked_v1(nullptr, nullptr, 0, 3, 2, 2, 1, nullptr, 1);
  EXPECT_EQ(r.bytes, std::string(5, '\0'));
}

TEST(ChunkedV1, EmptyFramesAreSixteenBytesAndOffsetsAddUp) {
  // outliers in frames 0 and 2 of 4 (frame size 4)
  std::vector<int64_t> pos{9, 1, 2};
  // Position 9 lies in frame 9 / 4 = 2 at offset 1, while 1 and 2 lie in frame 0. The positions
  // are deliberately unsorted across frames.
  std::vector<float> val{1.0f, -1.0f, 0.5f};
  // The layout must come out the same whether one thread or four do the work.
  for (int threads : {1, 4}) {
    auto r = build_chunked_v1(pos.data(), val.data(), pos.size(), 4, 2, 2, 1, nullptr, threads);
    ASSERT_EQ(read<uint8_t>(r.bytes, 4), 1);
    EXPECT_EQ(read<int32_t>(r.bytes, 5), 4);
    EXPECT_EQ(read<uint32_t>(r.bytes, 21), 5u);
    std::vector<uint64_t> off(5);
    // Four frames need five offsets of 8 bytes from byte 25 on. They count from the end of this
    // table, byte 65, and the last one is the length of the frame area.
    for (int i = 0; i < 5; ++i) off[i] = read<uint64_t>(r.bytes, 25 + 8 * i);
    EXPECT_EQ(off[0], 0u);
    EXPECT_EQ(off[2] - off[1], 16u);
    EXPECT_EQ(off[4] - off[3], 16u);
    EXPECT_EQ(r.bytes.size(), 25 + 8 * 5 + off[4]);
    const size_t area = 25 + 8 * 5;
    // An empty frame still starts with a scale-like float of 1.0 followed by a zero 32-bit field.
    EXPECT_EQ(read<float>(r.bytes, area + off[1]), 1.0f);
    EXPECT_EQ(read<uint32_t>(r.bytes, area + off[1] + 4), 0u);
    EXPECT_FALSE(r.int8);
    // No scales were passed, and the largest magnitude among the values is 1.0, hence 1.0 / 32767.
    EXPECT_DOUBLE_EQ(r.outlier_value_scale, 1.0 / 32767.0);
  }
}

TEST(ChunkedV1, NativeModePicksInt8ByMagnitude) {
  std::vector<int64_t> pos{0, 1};
  std::vector<double> scales{1.0};
  // With a scale of 1 the int8 range is symmetric: 127 and -127 fit, but -128 forces the wider
  // type although an int8 could hold it.
  std::vector<float> small{127.0f, -127.0f}, neg{-128.0f, 0.0f};
  EXPECT_TRUE(build_chunked_v1(pos.data(), small.data(), 2, 1, 1, 2, 1, scales.data(), 1).int8);
  EXPECT_FALSE(build_chunked_v1(pos.data(), neg.data(), 2, 1, 1, 2, 1, scales.data(), 1).int8);
}
