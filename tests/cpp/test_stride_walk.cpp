// The strided pass walk: exact modular arithmetic for huge cubes.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <set>
#include <vector>

#include "encoder/compressor/stride_walk.h"

namespace {

using dz::mul_mod;
using dz::walk_entry;

// (a * b) mod n by doubling, independent of 128-bit arithmetic.
uint64_t slow_mul_mod(uint64_t a, uint64_t b, uint64_t n) {
  // Both result and a stay below n, and sums are formed by comparing with n - a, so nothing
  // exceeds 64 bits. With n = 10, result = 5 and a = 7, 5 >= 3 holds and gives 5 - 3 = 2, which is
  // 12 mod 10.
  uint64_t result = 0;
  // Without this reduction n - a could wrap below zero.
  a %= n;
  while (b) {
    if (b & 1) result = (result >= n - a) ? result - (n - a) : result + a;
    a = (a >= n - a) ? a - (n - a) : a + a;
    b >>= 1;
  }
  return result;
}

// Reference for walk_entry: (offset + j * stride) mod n. Both terms are reduced first, so the last
// addition needs at most one subtraction of n.
uint64_t slow_walk(uint64_t offset, uint64_t j, uint64_t stride, uint64_t n) {
  const uint64_t p = slow_mul_mod(j, stride, n), o = offset % n;
  return (o >= n - p) ? o - (n - p) : o + p;
}

TEST(StrideWalk, MatchesTheWrappingFormulaWhileNothingWraps) {
  const uint64_t n = 10, stride = 3, offset = 5, B = 4;
  std::vector<uint64_t> seen;
  // Twelve entries are taken from a walk of ten. In the last step j runs 8, 9, 0, 1, so the
  // sequence ends with 5 and 8, the two values it began with.
  for (uint64_t step = 0; step < 3; ++step)
    for (uint64_t k = 0; k < B; ++k) {
      const uint64_t j = (mul_mod(step, B, n) + k) % n;
      seen.push_back(walk_entry(offset, j, stride, n));
    }
  EXPECT_EQ(seen, (std::vector<uint64_t>{5, 8, 1, 4, 7, 0, 3, 6, 9, 2, 5, 8}));
}

TEST(StrideWalk, ExactWhereSixtyFourBitProductsWouldWrap) {
  // Each row is n, stride, offset. In the last row n is just below 2^64 and the offset is n - 1,
  // so even the sum of offset and product can pass 64 bits.
  const uint64_t cases[][3] = {
      {6'000'000'011ULL, 4'500'000'001ULL, 17},
      {(1ULL << 62) + 57, (1ULL << 61) + 3, 123'456'789},
      {18'446'744'073'709'551'557ULL, 18'446'744'073'709'551'000ULL, 18'446'744'073'709'551'556ULL},
  };
  for (const auto& c : cases) {
    const uint64_t n = c[0], stride = c[1], offset = c[2];
    for (uint64_t j : std::vector<uint64_t>{0, 1, 2, n / 3, n / 2 + 7, n - 2, n - 1}) {
      EXPECT_EQ(walk_entry(offset, j, stride, n), slow_walk(offset, j, stride, n)) << n << " " << j;
    }
  }
}

TEST(StrideWalk, ExactBeyondSixtyFourBitProducts) {
  const uint64_t n = (uint64_t{1} << 40) + 15;  // products j * s far beyond 2^64
  const uint64_t s = n - 2, o = n / 3;
  for (uint64_t j : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, n / 2, n - 1}) {
    uint64_t expect = slow_mul_mod(j, s, n);
    expect = (expect >= n - o) ? expect - (n - o) : expect + o;
    EXPECT_EQ(walk_entry(o, j, s, n), expect) << j;
  }
}

TEST(StrideWalk, StepByStrideStaysOnTheWalk) {
  // The producer advances by one stride per row after an exact start.
  const uint64_t n = 9'000'000'001ULL, stride = 2'250'000'001ULL, offset = 77;
  // Starting three rows before n makes the six rows cross the end of the pass. The cursor needs no
  // reset there, because n strides add up to a multiple of n.
  uint64_t cur = walk_entry(offset, n - 3, stride, n);
  for (uint64_t j = n - 3; j < n + 3; ++j) {
    EXPECT_EQ(cur, slow_walk(offset, j % n, stride, n));
    cur += stride;
    // Both cur and stride are below n, so their sum is below 2n and one subtraction is enough.
    if (cur >= n) cur -= n;
  }
}

TEST(StrideWalk, CoprimeStrideVisitsEverySampleOnce) {
  const uint64_t n = 1000;
  uint64_t s = 251;
  while (std::gcd(s, n) != 1) ++s;
  std::set<uint64_t> seen;
  // A stride coprime to n maps the n values of j to n different entries. A repeated entry would
  // leave the set smaller than n.
  for (uint64_t j = 0; j < n; ++j) seen.insert(walk_entry(17, j, s, n));
  EXPECT_EQ(seen.size(), n);
}

}  // namespace

namespace {

TEST(WalkCursor, StepsAsTheClosedFormOfTheWalk) {
  const uint64_t n = 1000003, stride = 333337, offset = 999999;
  const uint64_t big = ~uint64_t{0};
  const uint64_t first = dz::add_mod(big, big - 5, n);  // the sum needs 65 bits
  // Each term is reduced before adding, so the expected value fits in 64 bits while the plain sum
  // of the inputs does not.
  EXPECT_EQ(first, (big % n + (big - 5) % n) % n);
  dz::WalkCursor walk(offset, first, stride, n);
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(walk.next(), walk_entry(offset, first + i, stride, n)) << i;
}

TEST(DrawPass, StrideIsMovedToTheFirstCoprimeValueAndOffsetDrawnLast) {
  std::vector<std::pair<long long, long long>> asked;
  // The reply depends on how many calls were recorded since the last clear: the first gets 10,
  // later ones 7. The stride draw must therefore come before the offset draw for the values below
  // to match.
  auto draw = [&](long long lo, long long hi) {
    asked.emplace_back(lo, hi);
    return asked.size() == 1 ? 10LL : 7LL;  // 10, 11 and 12 share a factor with 22, 13 does not
  };
  dz::PassDraw p = dz::draw_pass(22, draw);
  EXPECT_EQ(p.stride, 13u);
  EXPECT_EQ(p.offset, 7u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::make_pair(5LL, 22LL));
  EXPECT_EQ(asked[1], std::make_pair(0LL, 22LL));

  // Clearing makes the next call count as the first again, so it is answered with 10; that is why
  // the offset is left unchecked and just the requested range is compared.
  asked.clear();
  p = dz::draw_pass(2, draw);  // too few samples for a stride draw
  EXPECT_EQ(p.stride, 1u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(0LL, 2LL));
}

}  // namespace
