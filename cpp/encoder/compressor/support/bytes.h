// Byte writing of the container sections: little-endian fields appended to a
// byte string, and zstd frames made with a compression context the caller reuses.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace dz {
namespace bytes {

// Appends v (an integer or a float) as its little-endian bytes.
template <typename T>
void put_le(std::string& out, T v) {
  static_assert(std::is_arithmetic_v<T>, "put_le writes numbers");
  using Bits = std::conditional_t<
      sizeof(T) == 1, uint8_t,
      std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  static_assert(sizeof(Bits) == sizeof(T), "put_le writes 1, 2, 4 or 8 byte numbers");
  Bits bits;
  std::memcpy(&bits, &v, sizeof(T));
  char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((bits >> (8 * i)) & 0xffu);
  out.append(b, sizeof(T));
}

// A zstd compression context, freed with its scope.
class ZstdContext {
 public:
  ZstdContext() : cctx_(ZSTD_createCCtx()) {
    if (!cctx_) throw std::runtime_error("zstd: cannot create a compression context");
  }
  ~ZstdContext() { ZSTD_freeCCtx(cctx_); }
  ZstdContext(const ZstdContext&) = delete;
  ZstdContext& operator=(const ZstdContext&) = delete;

  // One complete zstd frame of the n bytes at src.
  std::string frame(const void* src, size_t n, int level = kLevel) {
    std::string out(ZSTD_compressBound(n), '\0');
    const size_t r = ZSTD_compressCCtx(cctx_, out.data(), out.size(), src, n, level);
    if (ZSTD_isError(r)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(r));
    out.resize(r);
    return out;
  }

  static constexpr int kLevel = 3;  // every zstd stream of the container

 private:
  ZSTD_CCtx* cctx_;
};

}  // namespace bytes
}  // namespace dz
