// Unit tests of the dense residual code's range coder: round trips on the edge cases of
// its binarisation and contexts, and the faults a damaged stream reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encoder/compressor/residual_coder.h"

namespace {

struct Field {
  int32_t frames, rows, columns, bands;
  std::vector<int16_t> q;
  std::vector<uint8_t> coded;  // empty: every pixel coded
  size_t values() const { return static_cast<size_t>(frames) * rows * columns * bands; }
};

// Encodes and decodes the field; returns the stream.
std::string round_trip(const Field& f) {
  const uint8_t* coded = f.coded.empty() ? nullptr : f.coded.data();
  const std::string s = dz::rcode::encode(f.q.data(), coded, f.frames, f.rows, f.columns, f.bands);
  std::vector<int32_t> out(f.values(), 12345);
  const std::string fault = dz::rcode::decode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), coded, f.frames,
                                              f.rows, f.columns, f.bands, out.data());
  EXPECT_EQ(fault, "");
  for (size_t k = 0; k < f.values(); ++k) {
    const size_t pixel = k / f.bands;
    const int32_t want = (!coded || coded[pixel]) ? f.q[k] : 0;
    if (out[k] != want) {
      ADD_FAILURE() << "value " << k << ": " << out[k] << " for " << want;
      break;
    }
  }
  return s;
}

Field filled(int32_t frames, int32_t rows, int32_t columns, int32_t bands, int16_t v) {
  Field f{frames, rows, columns, bands, {}, {}};
  f.q.assign(f.values(), v);
  return f;
}

}  // namespace

TEST(ResidualCoder, AllZerosCostAlmostNothing) {
  const Field f = filled(20, 64, 64, 1, 0);
  const std::string s = round_trip(f);
  EXPECT_LT(s.size(), 200u);  // 81,920 zeros
}

TEST(ResidualCoder, EveryMagnitudeUpToTheCodesRange) {
  // the extremes of int16 and every power of two around them, both signs, beside zeros
  Field f = filled(2, 3, 40, 1, 0);
  size_t k = 0;
  for (int e = 0; e < 16; ++e)
    for (int d : {-1, 0, 1}) {
      const int32_t a = (1 << e) + d;
      if (a < 1 || a > 32767 || k + 1 >= f.q.size()) continue;
      f.q[k++] = static_cast<int16_t>(a);
      f.q[k++] = static_cast<int16_t>(-a);
    }
  f.q[k++] = -32768;
  f.q[k++] = 32767;
  round_trip(f);
  // a field of nothing but the widest codes
  round_trip(filled(3, 7, 9, 2, -32768));
  round_trip(filled(3, 7, 9, 2, 32767));
}

TEST(ResidualCoder, OneValueAndEmptyGroups) {
  for (int16_t v : {0, 1, -1, 300, -32768}) round_trip(filled(1, 1, 1, 1, v));
  Field none = filled(0, 4, 4, 1, 0);
  const std::string s = round_trip(none);
  EXPECT_EQ(s.size(), 9u);  // the coder's five bytes and the checksum
  // no pixel coded: the codes are never read
  Field masked = filled(3, 4, 5, 1, 77);
  masked.coded.assign(60, 0);
  round_trip(masked);
}

TEST(ResidualCoder, RandomFieldsWithMasksAndBands) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    std::uniform_int_distribution<int> dim(1, 17);
    Field f = filled(dim(rng), dim(rng), dim(rng), 1 + trial % 3, 0);
    std::geometric_distribution<int> small(trial % 2 ? 0.3 : 0.8);
    std::uniform_int_distribution<int> wide(-32768, 32767), pick(0, 99);
    for (auto& v : f.q) {
      const int r = pick(rng);
      v = r < 3 ? static_cast<int16_t>(wide(rng)) : static_cast<int16_t>((r % 2 ? 1 : -1) * small(rng));
    }
    if (trial % 3 == 0) {
      f.coded.resize(f.values() / f.bands);
      for (auto& c : f.coded) c = pick(rng) < 80;
    }
    round_trip(f);
  }
}

TEST(ResidualCoder, TheSameBytesForTheSameCodes) {
  std::mt19937 rng(3);
  Field f = filled(4, 9, 11, 1, 0);
  std::uniform_int_distribution<int> v(-3, 3);
  for (auto& x : f.q) x = static_cast<int16_t>(v(rng));
  EXPECT_EQ(round_trip(f), round_trip(f));
}

TEST(ResidualCoder, DamagedStreamsAreRefused) {
  std::mt19937 rng(5);
  Field f = filled(6, 16, 16, 1, 0);
  std::uniform_int_distribution<int> v(-4, 4);
  for (auto& x : f.q) x = static_cast<int16_t>(v(rng));
  const std::string s = round_trip(f);
  std::vector<int32_t> out(f.values());
  auto fault = [&](const std::string& b) {
    return dz::rcode::decode(reinterpret_cast<const uint8_t*>(b.data()), b.size(), nullptr, f.frames, f.rows,
                             f.columns, f.bands, out.data());
  };
  EXPECT_EQ(fault(s.substr(0, s.size() / 2)), "it is truncated");
  EXPECT_EQ(fault(s.substr(0, 3)), "it is truncated");
  EXPECT_EQ(fault(""), "it is truncated");
  EXPECT_NE(fault(s + "x"), "");
  std::string first = s;
  first[0] = 1;
  EXPECT_EQ(fault(first), "it does not start as a stream of this coder");
  // a flipped bit anywhere is caught (by the byte count, the codes' range or the checksum)
  for (size_t k = 1; k < s.size(); k += 7) {
    std::string b = s;
    b[k] = static_cast<char>(b[k] ^ 0x10);
    EXPECT_NE(fault(b), "") << k;
  }
  // a stream of 0xFF bytes decodes to codes beyond the range or runs out, never past the output
  EXPECT_NE(fault(std::string(1, '\0') + std::string(4000, '\xff')), "");
}
