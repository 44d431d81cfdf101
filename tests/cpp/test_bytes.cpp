// Little-endian fields and zstd frames of the container sections.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/compressor/support/bytes.h"

using dz::bytes::put_le;

// All five fields go into one string, so a wrong width shifts every later byte. The int32 -2 is
// 0xFFFFFFFE in two's complement and must come out as FE FF FF FF.
TEST(PutLe, WritesLowByteFirstForEveryWidth) {
  std::string out;
  put_le<uint8_t>(out, 0xAB);
  put_le<int32_t>(out, -2);
  put_le<uint32_t>(out, 0x01020304u);
  put_le<uint64_t>(out, 0x1122334455667788ull);
  put_le<float>(out, 1.0f);  // 0x3F800000
  const std::vector<uint8_t> want = {0xAB, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77,
                                     0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x80, 0x3F};
  // Stops here on a length mismatch, so the loop never indexes past the end of out.
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(out[i]), want[i]) << i;
}

TEST(ZstdContext, FramesDecodeToTheirInputAndTheContextIsReused) {
  dz::bytes::ZstdContext zstd;
  for (size_t n : {size_t{0}, size_t{1}, size_t{100000}}) {
    std::string src(n, '\0');
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<char>((i * 7) % 13);
    const std::string frame = zstd.frame(src.data(), src.size());
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), n);
    // Prefilled with 1 while src starts with 0, so for nonzero n a decode that writes nothing
    // cannot pass.
    std::string back(n, '\1');
    const size_t r = ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size());
    ASSERT_FALSE(ZSTD_isError(r));
    EXPECT_EQ(back, src);
  }
}
