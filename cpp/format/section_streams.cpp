// Bounded readers of the compressed streams inside the chunk sections.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the error a frame header gives
#include "format/section_streams.h"

#include <lzma.h>
#include <zstd.h>

#include <memory>
#include <new>

namespace dz {
namespace sections {

namespace {

// Decompresses zstd and xz data into strings whose size the caller limits in advance. Both readers
// allocate one byte beyond the limit, so an oversized stream shows itself by reaching that byte
// instead of growing the output. zstd_bounded treats its size as an upper bound and may return
// less, while xz_exact insists on exactly the given size and on no bytes after the stream. The
// small owner types free the decoder state on each way out, exceptions included.
struct DStreamFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

// liblzma's faults in the words the interpreter's lzma module uses for them.
std::string xz_error_text(lzma_ret r) {
  switch (r) {
    case LZMA_UNSUPPORTED_CHECK: return "Unsupported integrity check";
    case LZMA_MEMLIMIT_ERROR: return "Memory usage limit exceeded";
    case LZMA_FORMAT_ERROR: return "Input format not supported by decoder";
    case LZMA_OPTIONS_ERROR: return "Invalid or unsupported options";
    case LZMA_DATA_ERROR: return "Corrupt input data";
    case LZMA_BUF_ERROR: return "Insufficient buffer space";
    case LZMA_PROG_ERROR: return "Internal error";
    default: return "Unrecognized error from liblzma: " + std::to_string(static_cast<int>(r));
  }
}

struct XzEnd {
  lzma_stream* s;
  ~XzEnd() { lzma_end(s); }
};

}  // namespace

std::string zstd_bounded(const uint8_t* data, size_t n, size_t max_size, const std::string& what) {
  if (n == 0) return std::string();
  ZSTD_frameHeader zfh;
  const size_t hr = ZSTD_getFrameHeader(&zfh, data, n);
  if (ZSTD_isError(hr))
    fault(what + " is not a zstd stream: cannot get frame parameters: " + ZSTD_getErrorName(hr));
  // A positive result is the number of bytes needed to read the header, so the input ends inside
  // it.
  if (hr > 0)
    fault(what + " is not a zstd stream: not enough data for frame parameters; need " + std::to_string(hr) +
          " bytes");
  // Refuses early, before the output is allocated. It sees only the first frame's header, and a
  // frame may omit its size, so the loop below still checks the real output.
  if (zfh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && zfh.frameContentSize > max_size)
    fault(what + " declares " + std::to_string(zfh.frameContentSize) + " bytes once decompressed, more than the " +
          std::to_string(max_size) + " bytes expected");
  std::unique_ptr<ZSTD_DStream, DStreamFree> ds(ZSTD_createDStream());
  if (!ds) throw std::bad_alloc();
  // One byte more than allowed: a stream that fills it holds too much.
  std::string out(max_size + 1, '\0');
  ZSTD_inBuffer in{data, n, 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  for (;;) {
    const size_t in_before = in.pos, out_before = ob.pos;
    const size_t r = ZSTD_decompressStream(ds.get(), &ob, &in);
    if (ZSTD_isError(r))
      fault(what + " is not a valid zstd stream: zstd decompress error: " + ZSTD_getErrorName(r));
    if (ob.pos > max_size)
      fault(what + " decompresses to more than the " + std::to_string(max_size) + " bytes expected");
    // r is 0 at the end of a frame. If input remains then, the loop goes on and the next call
    // starts the following frame, so several frames are joined in the output.
    if (in.pos == in.size && (r == 0 || (in.pos == in_before && ob.pos == out_before))) break;
    // A frame cut short ends the stream with what it gave.
    if (in.pos == in_before && ob.pos == out_before) break;
  }
  out.resize(ob.pos);
  return out;
}

std::string xz_exact(const uint8_t* data, size_t n, size_t size, const std::string& what) {
  lzma_stream s = LZMA_STREAM_INIT;
  // UINT64_MAX sets no memory limit. Without flags the decoder stops after one stream, so a second
  // one is left in avail_in and refused below.
  lzma_ret r = lzma_stream_decoder(&s, UINT64_MAX, 0);
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK) fault(what + " is not a valid .xz stream: " + xz_error_text(r));
  // From here on each return or throw releases the decoder's memory.
  XzEnd end{&s};
  // One byte more than expected: a stream that fills it holds too much.
  std::string out(size + 1, '\0');
  s.next_in = data;
  s.avail_in = n;
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  bool eof = false;
  for (;;) {
    r = lzma_code(&s, LZMA_RUN);
    if (r == LZMA_BUF_ERROR && s.avail_in == 0 && s.avail_out > 0) r = LZMA_OK;  // it needs more input
    if (r == LZMA_STREAM_END) {
      eof = true;
      break;
    }
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (r != LZMA_OK) fault(what + " is not a valid .xz stream: " + xz_error_text(r));
    // A full buffer means size + 1 bytes came out. A stream of exactly size bytes leaves one byte
    // free, so the decoder can still read its footer and report the end.
    if (s.avail_out == 0 || s.avail_in == 0) break;
  }
  const size_t got = out.size() - s.avail_out;
  // Tested before eof, because an oversized stream also stops without reaching its end and would
  // otherwise get the less precise message.
  if (got > size)
    fault(what + " decompresses to more than the " + std::to_string(size) + " bytes expected");
  if (!eof) fault(what + " is truncated or holds more than the " + std::to_string(size) + " bytes expected");
  if (s.avail_in) fault(what + " has " + std::to_string(s.avail_in) + " bytes after its .xz stream");
  if (got != size) fault(what + " holds " + std::to_string(got) + " bytes, expected " + std::to_string(size));
  out.resize(got);
  return out;
}

}  // namespace sections
}  // namespace dz
