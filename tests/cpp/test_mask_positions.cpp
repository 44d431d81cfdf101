// Positions of the true entries of a byte mask: serial, branch-free and chunked scans.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "encoder/compressor/support/mask_positions.h"

using namespace dz::maskpos;

namespace {

// Plain reference scan over [begin, end). Positions are indices into the whole mask, not offsets
// from begin.
std::vector<uint64_t> expected_positions(const std::vector<uint8_t>& m, uint64_t begin, uint64_t end) {
  std::vector<uint64_t> out;
  for (uint64_t i = begin; i < end; ++i)
    if (m[i]) out.push_back(i);
  return out;
}

// Scans with position type T, then widens the result so that 32-bit and 64-bit runs compare with
// the same expected list. count() has to come first, as it sizes the buffer that write() fills.
template <class T>
std::vector<uint64_t> scanned(const std::vector<uint8_t>& m, int cap) {
  const PositionScan scan(m.data(), m.size(), cap);
  std::vector<T> out(scan.count());
  scan.write(out.data());
  return std::vector<uint64_t>(out.begin(), out.end());
}

// Entries true on and around every chunk boundary, plus a sparse pattern.
std::vector<uint8_t> edge_mask(uint64_t n) {
  std::vector<uint8_t> m(n, 0);
  // The bound n + kChunk also admits a boundary just past the end: for n = kChunk - 1, c = kChunk
  // still marks entry kChunk - 2. Starting at kChunk keeps c - 2 from wrapping below zero. The
  // mask must not be empty, because the last entry is set too.
  for (uint64_t c = kChunk; c < n + kChunk; c += kChunk)
    for (uint64_t i = c - 2; i < c + 2 && i < n; ++i) m[i] = 1;
  for (uint64_t i = 0; i < n; i += 4099) m[i] = 7;  // any nonzero byte is true
  m[n - 1] = 1;
  return m;
}

}  // namespace

TEST(MaskPositions, EmptyMask) {
  const PositionScan scan(nullptr, 0);
  EXPECT_EQ(scan.count(), 0u);
  scan.write(static_cast<uint32_t*>(nullptr));
  EXPECT_EQ(write_positions(static_cast<const uint8_t*>(nullptr), 0, 0, static_cast<int64_t*>(nullptr)), 0u);
  EXPECT_EQ(write_positions_roomy(static_cast<const uint8_t*>(nullptr), 5, 5, static_cast<int64_t*>(nullptr)), 0u);
}

TEST(MaskPositions, AllTrueAndAllFalse) {
  const uint64_t n = kChunk * 2 + 3;
  std::vector<uint8_t> ones(n, 1), zeros(n, 0);
  std::vector<uint64_t> all(n);
  for (uint64_t i = 0; i < n; ++i) all[i] = i;
  EXPECT_EQ(scanned<uint32_t>(ones, 0), all);
  EXPECT_EQ(scanned<int64_t>(ones, 3), all);
  EXPECT_TRUE(scanned<uint32_t>(zeros, 0).empty());
  EXPECT_EQ(PositionScan(zeros.data(), n).count(), 0u);

  // The roomy variant is given one slot per scanned entry, even when no entry is true; its return
  // value tells how many slots count.
  std::vector<int64_t> roomy(n);
  EXPECT_EQ(write_positions_roomy(zeros.data(), 0, n, roomy.data()), 0u);
  EXPECT_EQ(write_positions_roomy(ones.data(), 0, n, roomy.data()), n);
  EXPECT_EQ(roomy.back(), static_cast<int64_t>(n - 1));
}

TEST(MaskPositions, ChunkEdgesOnEveryWorkerCount) {
  for (uint64_t n : {kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
    const std::vector<uint8_t> m = edge_mask(n);
    const std::vector<uint64_t> want = expected_positions(m, 0, n);
    for (int cap : {1, 2, 0}) {
      EXPECT_EQ(scanned<uint32_t>(m, cap), want) << n << " " << cap;
      EXPECT_EQ(scanned<int64_t>(m, cap), want) << n << " " << cap;
    }
  }
}

TEST(MaskPositions, RangesGiveMaskIndices) {
  // Entry 1 is true but lies before begin = 2, so it is left out. The results are 2, 5 and 7, not
  // the offsets 0, 3 and 5.
  const std::vector<uint8_t> m = {0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  std::vector<uint32_t> exact(3);
  EXPECT_EQ(write_positions(m.data(), 2, 9, exact.data()), 3u);
  EXPECT_EQ(exact, (std::vector<uint32_t>{2, 5, 7}));
  // Seven slots cover the range 2 to 9, and only the first three are compared.
  std::vector<int64_t> roomy(7);
  EXPECT_EQ(write_positions_roomy(m.data(), 2, 9, roomy.data()), 3u);
  roomy.resize(3);
  EXPECT_EQ(roomy, (std::vector<int64_t>{2, 5, 7}));
}

TEST(MaskPositions, NarrowWhileEveryIndexFits) {
  EXPECT_TRUE(fits_u32(0));
  EXPECT_TRUE(fits_u32(0xFFFFFFFFull));
  EXPECT_FALSE(fits_u32(0x100000000ull));
  // The callback receives a value of the chosen type, so its size shows whether 32 or 64 bits were
  // picked.
  auto size_of = [](auto tag) { return sizeof(tag); };
  EXPECT_EQ(with_position_type<int64_t>(0xFFFFFFFFull, size_of), 4u);
  EXPECT_EQ(with_position_type<int64_t>(0x100000000ull, size_of), 8u);
  // Past the 32-bit limit the template argument is the position type. Size alone could not tell
  // int64_t from uint64_t, so the signedness is checked.
  auto is_signed = [](auto tag) { return std::is_signed_v<decltype(tag)>; };
  EXPECT_FALSE(with_position_type<uint64_t>(1ull << 33, is_signed));
  EXPECT_TRUE(with_position_type<int64_t>(1ull << 33, is_signed));
}
