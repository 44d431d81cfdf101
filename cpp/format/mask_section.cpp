// The no-data mask section: encoder and checked decoder (see mask_section.h).
#include "format/mask_section.h"

#include <cstring>

#include "encoder/compressor/packaging_util.h"

namespace dz {
namespace mask {

namespace {

// Packs no-data flags into a length-prefixed section and reads such a section back with checks.
// When writing, encode_section compresses each frame through encode_frame, and assemble_section
// then puts the header and a length before each result. When reading, read_header has to accept
// the bytes first, because decode_frames takes its sizes from the returned Header and starts right
// behind the header bytes. decode_frames checks each record again as it walks, since the header
// check covers only the smallest possible length.
constexpr size_t kHeaderSize = 13;

using sections::fault;

// Building the value from single bytes works at any alignment and host byte order. The memcpy
// keeps the bit pattern as a signed number, so FE FF FF FF gives -2, which read_header then
// refuses as negative.
int32_t le_i32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  int32_t r;
  std::memcpy(&r, &v, 4);
  return r;
}

uint32_t le_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The eight flags of each packed byte, first in the most significant bit, as the
// bytes of a word in memory order.
struct UnpackTable {
  uint8_t flags[256][8];
  UnpackTable() {
    // The byte 0xA0 gives the row 1, 0, 1, 0, 0, 0, 0, 0, since k = 0 picks bit 7.
    for (int v = 0; v < 256; ++v)
      for (int k = 0; k < 8; ++k) flags[v][k] = static_cast<uint8_t>((v >> (7 - k)) & 1);
  }
};

// hw flags (0 or 1) from their packed bits.
void unpack_bits(const uint8_t* bits, size_t hw, uint8_t* out) {
  // Built on the first call and only read afterwards; the language runs this initialization once
  // even when several threads arrive together.
  static const UnpackTable table;
  const size_t full = hw / 8;
  for (size_t b = 0; b < full; ++b) std::memcpy(out + 8 * b, table.flags[bits[b]], 8);
  // The last, partial byte: with hw = 11, full is 1 and pixels 8 to 10 take the first three flags
  // of bits[1]. When hw is a multiple of 8 the loop does not run, so bits[full] is not read.
  for (size_t k = 8 * full; k < hw; ++k) out[k] = table.flags[bits[full]][k % 8];
}

}  // namespace

// ------------------------------------------------------------------ encoder

std::string encode_frame(const uint8_t* nodata, size_t hw, std::vector<uint8_t>* packed, bytes::ZstdContext& zstd) {
  packed->resize(packed_size(hw));
  pack::pack_bits_msb(nodata, hw, packed->data());
  return zstd.frame(packed->data(), packed->size());
}

std::string assemble_section(bool is_static, int32_t frame_count, int32_t rows, int32_t columns,
                             const std::vector<std::string>& frames) {
  std::string out;
  size_t total = kHeaderSize;
  for (auto& fr : frames) total += 4 + fr.size();
  out.reserve(total);
  out.push_back(static_cast<char>(is_static ? 0 : 1));
  bytes::put_le<int32_t>(out, frame_count);
  bytes::put_le<int32_t>(out, rows);
  bytes::put_le<int32_t>(out, columns);
  for (auto& fr : frames) {
    bytes::put_le<uint32_t>(out, static_cast<uint32_t>(fr.size()));
    out += fr;
  }
  return out;
}

std::string encode_section(bool is_static, const uint8_t* nodata, int32_t frame_count, int32_t rows,
                           int32_t columns) {
  // Has to come before the casts to size_t, which would turn a negative size into a huge one.
  if (frame_count < 0 || rows < 0 || columns < 0)
    throw std::invalid_argument("a mask of " + std::to_string(frame_count) + " x " + std::to_string(rows) + " x " +
                                std::to_string(columns) + " flags");
  const size_t hw = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  bytes::ZstdContext zstd;
  std::vector<uint8_t> packed;
  std::vector<std::string> frames;
  frames.reserve(static_cast<size_t>(frame_count));
  for (int32_t f = 0; f < frame_count; ++f)
    frames.push_back(encode_frame(nodata + static_cast<size_t>(f) * hw, hw, &packed, zstd));
  return assemble_section(is_static, frame_count, rows, columns, frames);
}

// ------------------------------------------------------------------ decoder

Header read_header(const uint8_t* data, size_t n, const ChunkShape* chunk, uint64_t max_pixels) {
  if (n < kHeaderSize) fault("mask section too short: " + std::to_string(n) + " bytes");
  Header h;
  h.kind = data[0];
  h.frames = le_i32(data + 1);
  h.rows = le_i32(data + 5);
  h.columns = le_i32(data + 9);
  const std::string F = std::to_string(h.frames), H = std::to_string(h.rows), W = std::to_string(h.columns);
  if (h.kind > 1)
    fault("mask section has type " + std::to_string(h.kind) + "; expected 0 (static) or 1 (per frame)");
  if (h.frames < 0 || h.rows < 0 || h.columns < 0)
    fault("mask section has a negative size (" + F + " x " + H + " x " + W + ")");
  if (chunk) {
    if (h.rows != chunk->rows || h.columns != chunk->columns || (h.frames != chunk->frames && h.frames != 1))
      fault("mask section describes " + F + " frame(s) of " + H + " x " + W + ", the chunk is " +
            std::to_string(chunk->frames) + " frame(s) of " + std::to_string(chunk->rows) + " x " +
            std::to_string(chunk->columns));
  } else {
    // Each factor is below 2^31, so the product stays below 2^93. In 64 bits it could wrap around
    // and pass the limit.
    const unsigned __int128 pixels = static_cast<unsigned __int128>(static_cast<uint64_t>(h.frames)) *
                                     static_cast<uint64_t>(h.rows) * static_cast<uint64_t>(h.columns);
    if (pixels > max_pixels)
      fault("mask section describes " + F + " x " + H + " x " + W + " pixels, more than " +
            std::to_string(max_pixels) + " (pass the chunk's shape to read a larger one)");
  }
  // Each record needs at least its 4 length bytes, so a section of 21 bytes, 8 of them after the
  // header, can hold at most 2 frames.
  if (4 * static_cast<uint64_t>(h.frames) > n - kHeaderSize)
    fault("mask section is " + std::to_string(n) + " bytes, too short for " + F + " frame records");
  return h;
}

void decode_frames(const uint8_t* data, size_t n, const Header& header, uint8_t* out) {
  const size_t hw = static_cast<size_t>(header.rows) * static_cast<size_t>(header.columns);
  const size_t nbytes = packed_size(hw);
  size_t p = kHeaderSize;
  for (int32_t f = 0; f < header.frames; ++f) {
    const std::string frame = std::to_string(f);
    if (p + 4 > n) fault("mask section ends inside the record of frame " + frame);
    const uint32_t len = le_u32(data + p);
    p += 4;
    // p is at most n here, so the subtraction cannot wrap.
    if (len > n - p)
      fault("mask frame " + frame + ": record of " + std::to_string(len) + " bytes runs past the section's end");
    const std::string packed = sections::zstd_bounded(data + p, len, nbytes, "mask frame " + frame);
    p += len;
    // zstd_bounded stops a stream that is too long but returns a short one as it is, and an empty
    // record as an empty string. unpack_bits would read past the end of either.
    if (packed.size() != nbytes)
      fault("mask frame " + frame + ": " + std::to_string(packed.size()) + " bytes, expected " +
            std::to_string(nbytes));
    unpack_bits(reinterpret_cast<const uint8_t*>(packed.data()), hw, out + static_cast<size_t>(f) * hw);
  }
  if (p != n) fault("trailing bytes after the mask frames");
}

}  // namespace mask
}  // namespace dz
