// The chunk section codecs: the no-data mask section and the sparse residual
// track "chunked_v1", each encoder against its checked decoder.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "format/mask_section.h"
#include "format/sparse_track.h"

using namespace dz::mask;

namespace {

// The pointer borrows the string's own storage, so the string has to outlive each use of it and
// stay unmodified meanwhile.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::vector<uint8_t> decode(const std::string& section, const ChunkShape* chunk, Header* h) {
  *h = read_header(bytes_of(section), section.size(), chunk, uint64_t{1} << 28);
  // Flags are only 0 or 1, so the fill value 7 makes a pixel that the decoder never wrote show up
  // as a mismatch.
  std::vector<uint8_t> out(static_cast<size_t>(h->frames) * h->rows * h->columns, 7);
  decode_frames(bytes_of(section), section.size(), *h, out.data());
  return out;
}

// Runs the header check and the frame decode in turn, so damage found by either one comes back as
// its text; an empty string means both passed. Other exception types escape and fail the test.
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

// A zero height and a zero frame count are among the shapes, so empty flag arrays must survive the
// round trip too.
TEST(MaskSection, RoundTripsOddSizesBothKinds) {
  std::mt19937 rng(5);
  for (auto [F, H, W] : std::vector<std::array<int32_t, 3>>{{1, 1, 1}, {3, 3, 5}, {2, 7, 9}, {1, 0, 4}, {0, 2, 2}}) {
    for (bool is_static : {true, false}) {
      const int32_t frames = is_static ? 1 : F;
      std::vector<uint8_t> flags(static_cast<size_t>(frames) * H * W);
      for (auto& v : flags) v = rng() % 3 == 0;
      const std::string section = encode_section(is_static, flags.data(), frames, H, W);
      Header h;
      // A static section stores one frame however many the chunk has, so it is checked against a
      // four-frame chunk and must still report one frame.
      const ChunkShape chunk{is_static ? 4 : frames, H, W};
      EXPECT_EQ(decode(section, &chunk, &h), flags);
      EXPECT_EQ(h.kind, is_static ? 0 : 1);
      EXPECT_EQ(h.frames, frames);
      // Without a chunk to compare against, the shape comes from the section alone and only the
      // pixel limit bounds it.
      EXPECT_EQ(decode(section, nullptr, &h), flags);
    }
  }
}

TEST(MaskSection, FlagsAreBitsFirstPixelHighest) {
  // Rows are not padded to whole bytes: the ten flags run on as 10000001 01, which packs to 0x81
  // and, filled up with zero bits, 0x40.
  const uint8_t flags[10] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  const std::string section = encode_section(false, flags, 1, 2, 5);
  // The kind byte is followed by frames, rows and columns as little-endian 32-bit numbers. The
  // explicit length 13 is needed because the literal contains zero bytes.
  ASSERT_EQ(section.substr(0, 13), std::string("\x01\x01\0\0\0\x02\0\0\0\x05\0\0\0", 13));
  // The frame's zstd data starts after the 13 header bytes and four more bytes.
  const std::string packed = dz::sections::zstd_bounded(bytes_of(section) + 17, section.size() - 17, 2, "frame");
  EXPECT_EQ(packed, std::string("\x81\x40", 2));
}

TEST(MaskSection, DamageIsASectionErrorSayingWhat) {
  const uint8_t flags[24] = {};
  const std::string good = encode_section(false, flags, 2, 3, 4);
  EXPECT_EQ(error_of(good.substr(0, 5)), "mask section too short: 5 bytes");
  std::string kind = good;
  kind[0] = 9;
  EXPECT_EQ(error_of(kind), "mask section has type 9; expected 0 (static) or 1 (per frame)");
  const ChunkShape other{2, 3, 5};
  EXPECT_EQ(error_of(good, &other), "mask section describes 2 frame(s) of 3 x 4, the chunk is 2 frame(s) of 3 x 5");
  // 2 x 3 x 4 is 24 pixels, one above the limit passed here.
  EXPECT_EQ(error_of(good, nullptr, 23),
            "mask section describes 2 x 3 x 4 pixels, more than 23 (pass the chunk's shape to read a larger one)");
  EXPECT_EQ(error_of(good + "x"), "trailing bytes after the mask frames");
  // Dropping the last byte leaves frame 0 whole, so the zero-based frame 1 is named. Finding the
  // text at position 0 makes this a prefix test, which leaves the sizes in the message open.
  EXPECT_EQ(error_of(good.substr(0, good.size() - 1)).rfind("mask frame 1: record of ", 0), 0u);
  EXPECT_EQ(error_of(good), "");
}

TEST(SectionStreams, ZstdIsBoundedAndReadsFramesBackToBack) {
  dz::bytes::ZstdContext zstd;
  const std::string a = zstd.frame("ab", 2), b = zstd.frame("c", 1);
  const std::string both = a + b;
  // The limit covers the output of all frames together: 2 + 1 bytes just fit in 3, while a limit
  // of 2 must throw instead of returning a shortened result.
  EXPECT_EQ(dz::sections::zstd_bounded(bytes_of(both), both.size(), 3, "x"), "abc");
  EXPECT_THROW(dz::sections::zstd_bounded(bytes_of(both), both.size(), 2, "x"), SectionError);
  // Truncated input is not an error at this level, so a caller that needs the full size has to
  // compare the length itself.
  EXPECT_EQ(dz::sections::zstd_bounded(bytes_of(a), a.size() - 1, 2, "x").size(), 1u);  // cut short: what it held
  EXPECT_EQ(dz::sections::zstd_bounded(nullptr, 0, 2, "x"), "");
}

namespace {

// The first three vectors run in parallel, one entry per outlier; steps has one entry per frame.
struct Decoded {
  std::vector<int64_t> positions;
  std::vector<int16_t> stored;
  std::vector<double> values;
  std::vector<float> steps;
};

// Decodes in the order the format needs: layout, then frame records, then the frames. Null band
// scales select the per-frame steps, otherwise the native scales are used.
Decoded decode_track(const std::string& section, const double* band_scales, int threads) {
  using namespace dz::resid;
  const TrackLayout t = read_track_layout(bytes_of(section), section.size(), nullptr);
  TrackRecipe recipe;
  recipe.width = 2;
  recipe.native = band_scales != nullptr;
  recipe.band_scales = band_scales;
  recipe.bound = UINT64_MAX;
  Decoded d;
  uint64_t total = 0;
  // This call fills in the steps and the total count, so the output arrays can only be sized after
  // it.
  const auto records = read_frame_records(bytes_of(section), t, recipe, &d.steps, &total);
  d.positions.resize(total);
  d.stored.resize(total);
  d.values.resize(total);
  decode_track_frames(bytes_of(section), t, recipe, records, d.positions.data(), d.stored.data(), d.values.data(),
                      threads);
  return d;
}

}  // namespace

TEST(SparseTrack, RoundTripsInPositionOrderOnAnyThreadCount) {
  // 3 frames of 2 x 3 x 2 values; frame 1 holds nothing
  const std::vector<int64_t> pos = {30, 2, 11, 0, 25};
  // A frame has 12 values, so positions 0, 2 and 11 fall in frame 0, and 25 and 30 in frame 2. The
  // input order is shuffled on purpose for the sorting check.
  const std::vector<float> vals = {-3.0f, 1.5f, 0.25f, 2.0f, 1000.0f};
  const dz::resid::SectionResult sec = dz::resid::build_chunked_v1(pos.data(), vals.data(), pos.size(), 3, 2, 3, 2,
                                                                   nullptr, 4);
  for (int threads : {1, 3}) {
    const Decoded d = decode_track(sec.bytes, nullptr, threads);
    EXPECT_EQ(d.positions, (std::vector<int64_t>{0, 2, 11, 25, 30}));
    ASSERT_EQ(d.steps.size(), 3u);
    // A frame without outliers still has an entry, with step 1.
    EXPECT_EQ(d.steps[1], 1.0f);
    // Dividing the position by 12 finds the frame whose step applies, for example 25 / 12 = 2.
    for (size_t i = 0; i < d.values.size(); ++i)
      EXPECT_EQ(d.values[i], d.stored[i] * static_cast<double>(d.steps[d.positions[i] / 12]));
    EXPECT_NEAR(d.values[4], -3.0, d.steps[2]);
    EXPECT_NEAR(d.values[3], 1000.0, d.steps[2]);
  }
  // 0.25 is the only value that is not a whole multiple of 0.5, and it is one of the 0.25 scale;
  // the other four are multiples of both. Nothing needs rounding, so the comparison below can be
  // exact.
  const double scales[2] = {0.5, 0.25};
  const dz::resid::SectionResult native =
      dz::resid::build_chunked_v1(pos.data(), vals.data(), pos.size(), 3, 2, 3, 2, scales, 2);
  const Decoded n = decode_track(native.bytes, scales, 2);
  EXPECT_EQ(n.values, (std::vector<double>{2.0, 1.5, 0.25, 1000.0, -3.0}));
}

TEST(SparseTrack, DamageIsASectionErrorSayingWhat) {
  const int64_t pos[2] = {1, 5};
  const float vals[2] = {1.0f, 2.0f};
  const std::string good = dz::resid::build_chunked_v1(pos, vals, 2, 1, 2, 2, 2, nullptr, 1).bytes;
  // Hides the mask helper of the same name and reads the layout only, so no frame is decompressed
  // here.
  auto error_of = [](const std::string& s, const std::vector<int64_t>* shape = nullptr) -> std::string {
    try {
      dz::resid::read_track_layout(bytes_of(s), s.size(), shape);
    } catch (const dz::resid::SectionError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error_of(good), "");
  EXPECT_EQ(error_of(good.substr(0, 3)), "residual section too short: 3 bytes");
  EXPECT_EQ(error_of(good + "x"), "residual chunk area length does not match the offset table");
  const std::vector<int64_t> other = {1, 2, 2, 3};
  EXPECT_EQ(error_of(good, &other), "residual section describes shape (1, 2, 2, 2), the chunk is (1, 2, 2, 3)");
  std::string flipped = good;
  flipped.back() ^= 0x55;  // the value stream's footer
  // The changed byte lies in the frame data, so this case goes through the full decode rather than
  // the layout reader.
  EXPECT_THROW(decode_track(flipped, nullptr, 1), dz::resid::SectionError);
}

TEST(SparseTrack, TheEarliestFaultyFrameIsNamedWhateverTheWorkers) {
  // one outlier in each of 8 frames of 4 values; the value streams of frames 2 and 6 damaged
  std::vector<int64_t> pos;
  std::vector<float> vals;
  for (int f = 0; f < 8; ++f) {
    // Puts one outlier in each frame at a moving slot: frame 5 gets 4 * 5 + 1 = 21.
    pos.push_back(4 * f + f % 4);
    vals.push_back(1.0f + f);
  }
  const dz::resid::SectionResult sec = dz::resid::build_chunked_v1(pos.data(), vals.data(), pos.size(), 8, 1, 2, 2,
                                                                   nullptr, 2);
  // Read from the intact section, because its offsets locate the bytes to damage.
  const dz::resid::TrackLayout t = dz::resid::read_track_layout(bytes_of(sec.bytes), sec.bytes.size(), nullptr);
  std::string damaged = sec.bytes;
  // Offsets count from the start of the chunk area, and the entry after a frame's own marks its
  // end, so one less is the frame's last byte.
  for (int f : {2, 6}) damaged[t.area + t.offsets[f + 1] - 1] ^= 0x5a;  // the end of the frame's .xz stream
  // With several workers frame 6 may fail before frame 2, yet the error raised must still be that
  // of frame 2.
  for (int threads : {1, 2, 8}) {
    try {
      decode_track(damaged, nullptr, threads);
      // This records a failure without throwing, so the handler below cannot swallow it and the
      // remaining thread counts still run.
      ADD_FAILURE() << "a damaged track decoded";
    } catch (const dz::resid::SectionError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("residual frame 2 values is not a valid .xz stream", 0), 0u) << e.what();
    }
  }
}
