// The training layout's raw-buffer kernels: block gather (padding, validity) and band
// ranges (valid rows only, NaN chunks, the per-row hook, the [0, 1] fallback).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "encoder/compressor/layout_util.h"

namespace {

using dz::lu::band_ranges;
using dz::lu::gather_blocks;
using dz::lu::kRangeChunkRows;
using Ranges = std::vector<std::pair<double, double>>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Cube {
  long long n, H, W;
  std::size_t C;
  std::vector<float> values;  // pixel (t, y, x), band c at ((t * H + y) * W + x) * C + c
  std::vector<char> valid;    // per pixel
};

Cube numbered_cube(long long n, long long H, long long W, std::size_t C) {
  Cube cube{n, H, W, C, {}, {}};
  const std::size_t pixels = static_cast<std::size_t>(n * H * W);
  cube.values.resize(pixels * C);
  cube.valid.resize(pixels);
  for (std::size_t k = 0; k < cube.values.size(); ++k) cube.values[k] = static_cast<float>(k + 1);
  for (std::size_t p = 0; p < pixels; ++p) cube.valid[p] = p % 3 == 0;
  return cube;
}

// Blocks of bh x bw pixels, computed pixel by pixel from the definition.
void check_blocks(const Cube& cube, long long bh, long long bw) {
  const long long h = (cube.H + bh - 1) / bh, w = (cube.W + bw - 1) / bw;
  const std::size_t S = static_cast<std::size_t>(bh * bw), C = cube.C;
  const std::size_t rows = static_cast<std::size_t>(cube.n * h * w);
  std::vector<float> out(rows * S * C, -1.0f);
  std::vector<char> row_valid(rows, 2);
  gather_blocks(cube.values.data(), reinterpret_cast<const bool*>(cube.valid.data()), cube.n, cube.H, cube.W, C, bh, bw,
                out.data(), reinterpret_cast<bool*>(row_valid.data()));
  for (long long t = 0; t < cube.n; ++t)
    for (long long i = 0; i < h; ++i)
      for (long long j = 0; j < w; ++j) {
        const std::size_t r = static_cast<std::size_t>((t * h + i) * w + j);
        bool any = false;
        for (long long sy = 0; sy < bh; ++sy)
          for (long long sx = 0; sx < bw; ++sx) {
            const long long y = i * bh + sy, x = j * bw + sx;
            const bool inside = y < cube.H && x < cube.W;
            const std::size_t p = inside ? static_cast<std::size_t>((t * cube.H + y) * cube.W + x) : 0;
            if (inside) any = any || cube.valid[p];
            for (std::size_t c = 0; c < C; ++c) {
              const float want = inside ? cube.values[p * C + c] : 0.0f;
              ASSERT_EQ(out[(r * S + static_cast<std::size_t>(sy * bw + sx)) * C + c], want)
                  << "frame " << t << " block (" << i << ", " << j << ") slot (" << sy << ", " << sx << ") band " << c;
            }
          }
        ASSERT_EQ(row_valid[r], any ? 1 : 0) << "frame " << t << " block (" << i << ", " << j << ")";
      }
}

TEST(LayoutKernels, GatherBlocksPadsTheEdgesAndMarksBlocksWithAValidPixel) {
  const struct {
    long long n, H, W;
    std::size_t C;
    long long bh, bw;
  } cases[] = {
      {2, 3, 5, 2, 2, 2},  // both edges padded
      {1, 4, 4, 1, 2, 2},  // no padding
      {3, 5, 2, 3, 3, 1},  // tall blocks, bottom edge padded
      {1, 2, 3, 1, 4, 5},  // one block larger than the frame
      {2, 3, 3, 2, 1, 1},  // unit blocks: the pixel rows themselves
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.n << " frames of " << k.H << "x" << k.W << "x" << k.C << ", blocks " << k.bh
                                      << "x" << k.bw);
    check_blocks(numbered_cube(k.n, k.H, k.W, k.C), k.bh, k.bw);
  }
}

TEST(LayoutKernels, GatherBlocksWithoutValidityLeavesNoRowFlags) {
  Cube cube = numbered_cube(1, 3, 3, 1);
  std::vector<float> out(4 * 4, -1.0f);
  gather_blocks(cube.values.data(), nullptr, 1, 3, 3, 1, 2, 2, out.data(), nullptr);
  const std::vector<float> want = {1, 2, 4, 5, 3, 0, 6, 0, 7, 8, 0, 0, 9, 0, 0, 0};
  EXPECT_EQ(out, want);
}

Ranges ranges_of(std::vector<float> values, std::vector<char> valid, std::size_t C) {
  return band_ranges(values.data(), reinterpret_cast<bool*>(valid.data()), valid.size(), C, [](std::size_t) {});
}

TEST(LayoutKernels, BandRangesOverValidRowsWithTheUnitFallback) {
  // Two bands; the invalid row holds the extremes, which must not count.
  EXPECT_EQ(ranges_of({1, -5, 3, 7, -100, 100, 2, 0}, {1, 1, 0, 1}, 2), (Ranges{{1, 3}, {-5, 7}}));
  // A NaN among a band's valid values drops that band's chunk: [0, 1]; the other band keeps its range.
  EXPECT_EQ(ranges_of({1, kNaN, 3, 4}, {1, 1}, 2), (Ranges{{1, 3}, {0, 1}}));
  // A NaN in an invalid row does not count.
  EXPECT_EQ(ranges_of({kNaN, 2, 6}, {0, 1, 1}, 1), (Ranges{{2, 6}}));
  // No valid row, an infinite value, no rows at all: [0, 1].
  EXPECT_EQ(ranges_of({4, 5}, {0, 0}, 1), (Ranges{{0, 1}}));
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ranges_of({-inf, 2}, {1, 1}, 1), (Ranges{{0, 1}}));
  EXPECT_EQ(ranges_of({}, {}, 1), (Ranges{{0, 1}}));
}

TEST(LayoutKernels, BandRangesSeeWhatTheRowHookWrote) {
  // The hook zeroes the rows flagged as no-data and sets the validity, as the in-memory
  // preparation does; the ranges must be those of the rewritten rows.
  std::vector<float> values = {9, 3, 50, 4};
  std::vector<char> nodata = {0, 0, 1, 0};
  std::vector<char> valid(4, 0);
  std::vector<int> calls(4, 0);
  bool* valid_p = reinterpret_cast<bool*>(valid.data());
  auto ranges = band_ranges(values.data(), valid_p, 4, 1, [&](std::size_t r) {
    ++calls[r];
    if (nodata[r]) values[r] = 0.0f;
    valid_p[r] = true;  // force-zero training: every row counts
  });
  EXPECT_EQ(ranges, (Ranges{{0, 9}}));
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(values[2], 0.0f);
}

TEST(LayoutKernels, BandRangesSkipOnlyTheChunkThatHoldsANaN) {
  // One band over two chunks of rows: the chunk with the NaN is left out, the other
  // gives the range.
  const std::size_t rows = kRangeChunkRows + 4;
  std::vector<float> values(rows, 5.0f);
  std::vector<char> valid(rows, 1);
  bool* valid_p = reinterpret_cast<bool*>(valid.data());
  auto none = [](std::size_t) {};
  values[7] = -100.0f;
  values[kRangeChunkRows + 1] = 8.0f;
  EXPECT_EQ(band_ranges(values.data(), valid_p, rows, 1, none), (Ranges{{-100, 8}}));
  values[11] = kNaN;
  EXPECT_EQ(band_ranges(values.data(), valid_p, rows, 1, none), (Ranges{{5, 8}}));
  values[11] = 5.0f;
  values[kRangeChunkRows + 2] = kNaN;
  EXPECT_EQ(band_ranges(values.data(), valid_p, rows, 1, none), (Ranges{{-100, 5}}));
}

}  // namespace
