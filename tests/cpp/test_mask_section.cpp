// The no-data mask section's codec: encoder and checked decoder.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "format/mask_section.h"

using namespace dz::mask;

namespace {

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The header is read first because its dimensions size the output. The prefill of 7 makes a pixel
// the decoder left unwritten differ from any 0 or 1 flag.
std::vector<uint8_t> decode(const std::string& section, const ChunkShape* chunk, Header* h) {
  *h = read_header(bytes_of(section), section.size(), chunk, uint64_t{1} << 28);
  std::vector<uint8_t> out(static_cast<size_t>(h->frames) * h->rows * h->columns, 7);
  decode_frames(bytes_of(section), section.size(), *h, out.data());
  return out;
}

// Returns the error text, or an empty string when decoding succeeds. Header and frames are both
// read inside the try, since damage can surface in either step; an exception of another type
// escapes and fails the test.
std::string error_of(const std::string& section, const ChunkShape* chunk = nullptr, uint64_t max_pixels = 1 << 28) {
  try {
    Header h = read_header(bytes_of(section), section.size(), chunk, max_pixels);
    std::vector<uint8_t> out(static_cast<size_t>(h.frames) * h.rows * h.columns);
    decode_frames(bytes_of(section), section.size(), h, out.data());
  } catch (const SectionError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(MaskSection, RoundTripsOddSizesBothKinds) {
  std::mt19937 rng(5);
  // The odd sizes leave partly filled bytes when packed, and the last two have zero rows or zero
  // frames.
  for (auto [F, H, W] : std::vector<std::array<int32_t, 3>>{{1, 1, 1}, {3, 3, 5}, {2, 7, 9}, {1, 0, 4}, {0, 2, 2}}) {
    for (bool is_static : {true, false}) {
      const int32_t frames = is_static ? 1 : F;
      std::vector<uint8_t> flags(static_cast<size_t>(frames) * H * W);
      for (auto& v : flags) v = rng() % 3 == 0;
      const std::string section = encode_section(is_static, flags.data(), frames, H, W);
      Header h;
      // A static section stores one frame but is read here against a chunk of 4 frames, which must
      // be accepted.
      const ChunkShape chunk{is_static ? 4 : frames, H, W};
      EXPECT_EQ(decode(section, &chunk, &h), flags);
      EXPECT_EQ(h.kind, is_static ? 0 : 1);
      EXPECT_EQ(h.frames, frames);
      EXPECT_EQ(decode(section, nullptr, &h), flags);
    }
  }
}

TEST(MaskSection, FlagsAreBitsFirstPixelHighest) {
  const uint8_t flags[10] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  const std::string section = encode_section(false, flags, 1, 2, 5);
  // The kind byte is followed by frames 1, rows 2 and columns 5 as little-endian 32-bit numbers.
  // The explicit length 13 is needed because the literal contains zero bytes.
  ASSERT_EQ(section.substr(0, 13), std::string("\x01\x01\0\0\0\x02\0\0\0\x05\0\0\0", 13));
  const std::string packed = inflate_bounded(bytes_of(section) + 17, section.size() - 17, 2, "frame");
  // Bits run on across rows without padding: the first eight flags give 10000001, or 0x81, and the
  // last two, 01, are filled up with zeros to 0x40. Ten flags therefore need the bound of 2 bytes.
  EXPECT_EQ(packed, std::string("\x81\x40", 2));
}

TEST(MaskSection, DamageIsASectionErrorSayingWhat) {
  const uint8_t flags[12] = {};
  const std::string good = encode_section(false, flags, 2, 3, 4);
  EXPECT_EQ(error_of(good.substr(0, 5)), "mask section too short: 5 bytes");
  std::string kind = good;
  kind[0] = 9;
  EXPECT_EQ(error_of(kind), "mask section has type 9; expected 0 (static) or 1 (per frame)");
  const ChunkShape other{2, 3, 5};
  EXPECT_EQ(error_of(good, &other), "mask section describes 2 frame(s) of 3 x 4, the chunk is 2 frame(s) of 3 x 5");
  // The section has 2 * 3 * 4 = 24 pixels, one more than the limit.
  EXPECT_EQ(error_of(good, nullptr, 23),
            "mask section describes 2 x 3 x 4 pixels, more than 23 (pass the chunk's shape to read a larger one)");
  EXPECT_EQ(error_of(good + "x"), "trailing bytes after the mask frames");
  // Dropping the last byte damages the second frame, index 1. Only the start of the message is
  // compared, because the rest depends on the compressed size.
  EXPECT_EQ(error_of(good.substr(0, good.size() - 1)).rfind("mask frame 1: record of ", 0), 0u);
  EXPECT_EQ(error_of(good), "");
}

TEST(MaskSection, InflateIsBoundedAndReadsFramesBackToBack) {
  dz::bytes::ZstdContext zstd;
  const std::string a = zstd.frame("ab", 2), b = zstd.frame("c", 1);
  const std::string both = a + b;
  EXPECT_EQ(inflate_bounded(bytes_of(both), both.size(), 3, "x"), "abc");
  // The bound covers the output of all frames together: 2 + 1 bytes do not fit in 2. Too much
  // output throws, while the cut input below merely returns less, so a caller that needs the full
  // size must compare it.
  EXPECT_THROW(inflate_bounded(bytes_of(both), both.size(), 2, "x"), SectionError);
  EXPECT_EQ(inflate_bounded(bytes_of(a), a.size() - 1, 2, "x").size(), 1u);  // cut short: what it held
  EXPECT_EQ(inflate_bounded(nullptr, 0, 2, "x"), "");
}
