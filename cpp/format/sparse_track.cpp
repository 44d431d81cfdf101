// The sparse residual track section "chunked_v1": encoder and checked decoder
// (see sparse_track.h).
#include "format/sparse_track.h"

#include <lzma.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "encoder/compressor/residual_core.h"
#include "encoder/compressor/support/bytes.h"
#include "encoder/compressor/support/parallel.h"

namespace dz {
namespace resid {
namespace {

// Used both to start the encoder and to estimate its memory in xz_worker_cap, so a change here
// also moves the number of workers under a memory limit.
constexpr uint32_t kXzPreset = 6;

// Per-thread compressors, each reused for every stream the thread encodes.
struct Encoders {
  bytes::ZstdContext zstd;
  // Starting a new encoder on the same lzma_stream lets liblzma reuse its allocations, so lzma_end
  // runs once, in the destructor.
  lzma_stream xz = LZMA_STREAM_INIT;
  Encoders() = default;
  ~Encoders() { lzma_end(&xz); }
  // A copy would share liblzma's internal state, and both destructors would then free it.
  Encoders(const Encoders&) = delete;
  Encoders& operator=(const Encoders&) = delete;

  // One complete .xz stream (LZMA2 preset 6, CRC64 check).
  std::string xz_stream(const void* src, size_t size) {
    lzma_ret ret = lzma_easy_encoder(&xz, kXzPreset, LZMA_CHECK_CRC64);
    if (ret == LZMA_MEM_ERROR)
      throw OutOfMemory("out of memory starting an xz encoder for the residual values (preset 6: about " +
                        std::to_string(lzma_easy_encoder_memusage(kXzPreset) >> 20) + " MiB)");
    if (ret != LZMA_OK) throw std::runtime_error("xz: cannot initialise the encoder (" + std::to_string(ret) + ")");
    std::string out(lzma_stream_buffer_bound(size), '\0');
    xz.next_in = static_cast<const uint8_t*>(src);
    xz.avail_in = size;
    xz.next_out = reinterpret_cast<uint8_t*>(out.data());
    xz.avail_out = out.size();
    // LZMA_FINISH has to be repeated until LZMA_STREAM_END; LZMA_OK only means that there is more
    // to write.
    while (true) {
      ret = lzma_code(&xz, LZMA_FINISH);
      if (ret == LZMA_STREAM_END) break;
      if (ret == LZMA_MEM_ERROR) throw OutOfMemory("out of memory in an xz encoder of the residual values");
      if (ret != LZMA_OK) throw std::runtime_error("xz: compression failed (" + std::to_string(ret) + ")");
      // A full buffer is doubled. The resize may move the string, so next_out is computed again
      // from its new start.
      if (xz.avail_out == 0) {
        size_t used = out.size();
        out.resize(used * 2);
        xz.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
        xz.avail_out = out.size() - used;
      }
    }
    out.resize(out.size() - xz.avail_out);
    return out;
  }
};

template <typename I>
void quantise(const float* d, const double* divisor_per_entry, double divisor, size_t n, std::string* bytes) {
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  bytes->resize(n * sizeof(I));
  for (size_t i = 0; i < n; ++i) {
    const double div = divisor_per_entry ? divisor_per_entry[i] : divisor;
    double q = round_half_even(static_cast<double>(d[i]) / div);
    I v;
    // Tested before the clamp, since std::min and std::max would let a NaN through and converting
    // it to an integer is undefined.
    if (std::isnan(q)) {
      v = 0;  // a difference that is not a number has no integer: stored as 0
    } else {
      q = std::min(std::max(q, lo), hi);
      v = static_cast<I>(q);
    }
    std::memcpy(bytes->data() + i * sizeof(I), &v, sizeof(I));
  }
}

// The two lengths are those of the compressed streams alone, kept for the byte totals that
// lay_out_frames adds up.
struct FrameChunk {
  std::string bytes;
  uint64_t pos_len = 0, val_len = 0;
};

// A frame without outliers: scale 1.0 and three empty lengths (position stream,
// value count, value stream).
constexpr uint64_t kEmptyFrameBytes = 16;

// The residual track in ascending position order.
struct SortedTrack {
  // pos[i] and val[i] describe one outlier, so whatever reorders one vector must reorder the other
  // alike.
  std::vector<int64_t> pos;
  std::vector<float> val;
};

// Must run before the entries are sorted: count_into_frames uses pos / frame_values as an index.
// With a cube of zero values every position fails here, so that division never meets a zero.
void require_positions_inside(const int64_t* pos, size_t n, int64_t total) {
  for (size_t i = 0; i < n; ++i)
    if (pos[i] < 0 || pos[i] >= total)
      throw std::out_of_range("residual position " + std::to_string(pos[i]) + " lies outside the cube of " +
                              std::to_string(total) + " values");
}

// A stable counting pass of the entries into their frames; returns where each
// frame's entries start (frames + 1 entries, the last one n).
std::vector<size_t> count_into_frames(const int64_t* pos, const float* vals, size_t n, int32_t frames,
                                      int64_t frame_values, SortedTrack* track) {
  // Counts go one slot to the right so that the running sum gives the starts. Frames with 2, 0 and
  // 1 entries give 0, 2, 2, 3.
  std::vector<size_t> start(static_cast<size_t>(frames) + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[static_cast<size_t>(pos[i] / frame_values) + 1];
  for (int64_t f = 0; f < frames; ++f) start[f + 1] += start[f];
  // A moving copy: each frame's slot advances as its entries arrive, while `start` stays intact
  // for the caller. Input order within a frame is kept, which makes the pass stable.
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  int64_t* spos = track->pos.data();
  float* sval = track->val.data();
  for (size_t i = 0; i < n; ++i) {
    const size_t at = fill[static_cast<size_t>(pos[i] / frame_values)]++;
    spos[at] = pos[i];
    sval[at] = vals[i];
  }
  return start;
}

// A stable sort of each frame's entries, the frames spread over the workers.
void sort_each_frame(const std::vector<size_t>& start, int32_t frames, int threads, SortedTrack* track) {
  // Position and value travel as one element, so the sort cannot separate them.
  struct Entry {
    int64_t pos;
    float val;
  };
  std::vector<int64_t>& spos = track->pos;
  std::vector<float>& sval = track->val;
  std::atomic<int64_t> next_frame{0};
  auto sort_frames = [&]() {
    std::vector<Entry> tmp;
    // fetch_add hands each frame to one worker, and the frames' ranges do not overlap, so the
    // entries need no lock.
    for (int64_t f = next_frame.fetch_add(1); f < frames; f = next_frame.fetch_add(1)) {
      const size_t lo = start[f], hi = start[f + 1];
      if (std::is_sorted(spos.begin() + lo, spos.begin() + hi)) continue;
      tmp.resize(hi - lo);
      for (size_t i = lo; i < hi; ++i) tmp[i - lo] = {spos[i], sval[i]};
      std::stable_sort(tmp.begin(), tmp.end(), [](const Entry& x, const Entry& y) { return x.pos < y.pos; });
      for (size_t i = lo; i < hi; ++i) {
        spos[i] = tmp[i - lo].pos;
        sval[i] = tmp[i - lo].val;
      }
    }
  };
  // The frames are taken from a shared counter: workers without a thread of their
  // own leave theirs to the others.
  const int sorters = std::max(1, std::min<int>(threads, static_cast<int>(frames)));
  par::run_workers(sorters, [&](int) { sort_frames(); });
}

// Stable ascending order of the positions (a track of 1 x 1 blocks already is).
// Otherwise: a stable counting pass into frames, then a stable sort of each
// frame's entries.
SortedTrack sort_by_position(const int64_t* pos, const float* vals, size_t n, int32_t frames, int64_t frame_values,
                             int threads) {
  SortedTrack track;
  track.pos.resize(n);
  track.val.resize(n);
  // Equal neighbours count as sorted, and a plain copy keeps their order just as the stable sort
  // would.
  if (std::is_sorted(pos, pos + n)) {
    std::memcpy(track.pos.data(), pos, n * sizeof(int64_t));
    std::memcpy(track.val.data(), vals, n * sizeof(float));
  } else {
    const std::vector<size_t> start = count_into_frames(pos, vals, n, frames, frame_values, &track);
    sort_each_frame(start, frames, threads, &track);
  }
  return track;
}

// Where each frame's entries start in the sorted track (frames + 1 entries), by
// lower-bound search.
std::vector<size_t> frame_bounds(const std::vector<int64_t>& spos, int32_t frames, int64_t frame_values) {
  // With 10 values a frame, 3 frames and positions 3, 12, 15 the bounds are 0, 1, 3, 3; equal
  // neighbours mark a frame without outliers.
  std::vector<size_t> bounds(static_cast<size_t>(frames) + 1);
  for (int64_t f = 0; f <= frames; ++f)
    bounds[f] = static_cast<size_t>(std::lower_bound(spos.begin(), spos.end(), f * frame_values) - spos.begin());
  return bounds;
}

// The largest finite magnitude over 32767, at least 1e-6.
double outlier_value_scale(const std::vector<float>& sval) {
  // Infinities and NaNs are skipped, since one infinity would make the scale infinite. The floor
  // keeps the scale above zero for a track of zeros. The result is only reported: encode_frame
  // divides by band scales or by its own frame's scale.
  double largest = 0.0;
  for (float v : sval)
    if (std::isfinite(v)) largest = std::max(largest, static_cast<double>(std::fabs(v)));
  return std::max(largest / 32767.0, 1e-6);
}

// The frames that hold outliers, ascending.
std::vector<int64_t> busy_frames(const std::vector<size_t>& bounds, int32_t frames) {
  // Ascending order matters: lay_out_frames pairs chunk j with frame busy[j] in a single forward
  // walk.
  std::vector<int64_t> busy;
  for (int64_t f = 0; f < frames; ++f)
    if (bounds[f + 1] > bounds[f]) busy.push_back(f);
  return busy;
}

// The compressors and buffers of one encoding worker, reused from frame to frame.
struct FrameScratch {
  Encoders enc;
  std::vector<int32_t> deltas;
  std::vector<double> divisors;
  std::string ints;
};

// How a frame's differences become integers: divided by their band's scale
// (int8 or int16), or, without band scales, by the frame's own int16 scale.
struct ValueMode {
  const double* band_scales;  // null: per-frame int16
  // Read only when band_scales is set; without them the integers are int16.
  bool int8;
};

// One frame's chunk: its scale, the zstd stream of its delta-coded positions and
// the xz stream of its integer differences, for the sorted entries [b0, b1) of
// the frame starting at position `base`.
void encode_frame(const SortedTrack& track, size_t b0, size_t b1, int64_t base, int32_t bands, const ValueMode& mode,
                  FrameScratch* scratch, FrameChunk* chunk) {
  // At least 1, because only busy frames are encoded.
  const size_t nf = b1 - b0;
  const int64_t* spos = track.pos.data();
  std::vector<int32_t>& deltas = scratch->deltas;
  deltas.resize(nf);
  // The first delta counts from the start of the frame. With base 10, positions 12 and 15 become 2
  // and 5 in the frame and are stored as 2 and 3.
  int64_t prev = 0;
  for (size_t i = 0; i < nf; ++i) {
    const int64_t p = spos[b0 + i] - base;
    deltas[i] = static_cast<int32_t>(p - prev);
    prev = p;
  }
  std::string pstream = scratch->enc.zstd.frame(deltas.data(), nf * sizeof(int32_t));
  // Stays 1.0 in the band-scale mode, where the decoder does not multiply by it.
  float frame_scale = 1.0f;
  const float* d = track.val.data() + b0;
  std::string& ints = scratch->ints;
  if (mode.band_scales) {
    std::vector<double>& divisors = scratch->divisors;
    divisors.resize(nf);
    // Bands vary fastest, so the remainder is the band. As `base` is a multiple of `bands`, this
    // picks the same scale as the whole-cube position in native_max_steps.
    for (size_t i = 0; i < nf; ++i) divisors[i] = mode.band_scales[(spos[b0 + i] - base) % bands];
    if (mode.int8)
      quantise<int8_t>(d, divisors.data(), 1.0, nf, &ints);
    else
      quantise<int16_t>(d, divisors.data(), 1.0, nf, &ints);
  } else {
    double frame_largest = 0.0;
    for (size_t i = 0; i < nf; ++i)
      if (std::isfinite(d[i])) frame_largest = std::max(frame_largest, static_cast<double>(std::fabs(d[i])));
    // Maps the frame's largest finite magnitude to 32767: a largest value of 3.2767 gives a scale
    // of 0.0001. An infinity is left out of the scale and clamped by quantise. The header keeps
    // the scale as a float, which is what the decoder multiplies by.
    const double sf = std::max(frame_largest / 32767.0, 1e-6);
    frame_scale = static_cast<float>(sf);
    quantise<int16_t>(d, nullptr, sf, nf, &ints);
  }
  std::string vstream = scratch->enc.xz_stream(ints.data(), ints.size());
  chunk->bytes.reserve(16 + pstream.size() + vstream.size());
  // The order is scale, position length, positions, count, value length, values, and
  // read_frame_records walks it in the same order. The four fixed fields take 16 bytes, the size
  // of a whole empty frame.
  bytes::put_le<float>(chunk->bytes, frame_scale);
  bytes::put_le<uint32_t>(chunk->bytes, static_cast<uint32_t>(pstream.size()));
  chunk->bytes += pstream;
  bytes::put_le<uint32_t>(chunk->bytes, static_cast<uint32_t>(nf));
  bytes::put_le<uint32_t>(chunk->bytes, static_cast<uint32_t>(vstream.size()));
  chunk->bytes += vstream;
  chunk->pos_len = pstream.size();
  chunk->val_len = vstream.size();
}

// Under an address-space limit, as many xz encoders as a quarter of it holds (each
// needs the preset's whole working memory); no cap otherwise.
int xz_worker_cap() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
  const uint64_t per = std::max<uint64_t>(lzma_easy_encoder_memusage(kXzPreset), 1);
  // At 100 MiB an encoder, a limit of 4 GiB leaves 1024 MiB and so 10 workers. The result is at
  // least 1, and the upper bound keeps the conversion to int in range.
  return static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(rl.rlim_cur / 4 / per, 1 << 20)));
}

// The chunks of the busy frames, encoded in parallel; each worker keeps its own
// compressors. A worker that fails stops the others at their next frame.
std::vector<FrameChunk> encode_busy_frames(const SortedTrack& track, const std::vector<size_t>& bounds,
                                           const std::vector<int64_t>& busy, int64_t frame_values, int32_t bands,
                                           const ValueMode& mode, int threads) {
  // Sized before the workers start, so each writes its own elements and the vector never
  // reallocates under them.
  std::vector<FrameChunk> chunks(busy.size());
  std::atomic<size_t> next{0};
  auto work = [&]() {
    FrameScratch scratch;
    for (size_t j = next.fetch_add(1); j < busy.size(); j = next.fetch_add(1)) {
      const int64_t f = busy[j];
      encode_frame(track, bounds[f], bounds[f + 1], f * frame_values, bands, mode, &scratch, &chunks[j]);
    }
  };
  const int n_threads = std::max(1, std::min<int>({threads, static_cast<int>(busy.size()), xz_worker_cap()}));
  par::run_workers(n_threads, [&](int) {
    try {
      work();
    } catch (...) {
      next.store(busy.size());  // the other workers stop at their next frame
      throw;
    }
  });
  return chunks;
}

// Lays out the section after its main-stream length: the header, the frame
// offsets (and the end of the last frame), then the frame area: the chunk of
// every busy frame (its bytes released once copied) and an empty chunk for
// every other frame.
void lay_out_frames(const std::vector<int64_t>& busy, std::vector<FrameChunk>* chunks, int32_t frames, int32_t height,
                    int32_t width, int32_t bands, SectionResult* res) {
  // Offsets count from the start of the frame area. Three frames with only the middle one busy, at
  // 40 bytes, give 0, 16, 56, 72.
  std::vector<uint64_t> offsets(static_cast<size_t>(frames) + 1);
  uint64_t area = 0;
  size_t j = 0;
  for (int64_t f = 0; f < frames; ++f) {
    offsets[f] = area;
    if (j < busy.size() && busy[j] == f) {
      const FrameChunk& c = (*chunks)[j];
      area += c.bytes.size();
      res->position_bytes += c.pos_len;
      res->value_bytes += c.val_len;
      ++j;
    } else {
      area += kEmptyFrameBytes;
    }
  }
  offsets[frames] = area;

  std::string& out = res->bytes;
  // The 21 bytes are the flag (1), the four sizes (16) and the offset count (4); each offset takes
  // 8 more.
  out.reserve(out.size() + 21 + 8 * offsets.size() + area);
  bytes::put_le<uint8_t>(out, 1);
  bytes::put_le<int32_t>(out, frames);
  bytes::put_le<int32_t>(out, height);
  bytes::put_le<int32_t>(out, width);
  bytes::put_le<int32_t>(out, bands);
  bytes::put_le<uint32_t>(out, static_cast<uint32_t>(frames) + 1u);
  for (uint64_t o : offsets) bytes::put_le<uint64_t>(out, o);
  j = 0;
  for (int64_t f = 0; f < frames; ++f) {
    if (j < busy.size() && busy[j] == f) {
      out += (*chunks)[j].bytes;
      // Swapping with an empty string frees the memory at once, where clear() could keep the
      // capacity, so the section and its chunks are not both held in full.
      std::string().swap((*chunks)[j].bytes);
      ++j;
    } else {
      // These four fields must add up to kEmptyFrameBytes, or the offsets written above would
      // point to the wrong places.
      bytes::put_le<float>(out, 1.0f);
      bytes::put_le<uint32_t>(out, 0);
      bytes::put_le<uint32_t>(out, 0);
      bytes::put_le<uint32_t>(out, 0);
    }
  }
}

}  // namespace

// Returns the largest rounded magnitude in band steps; values that are not finite are skipped.
// `too_wide` may be null, and reports whether a rounded value falls outside int16: -32768 still
// fits, 32768 does not.
double native_max_steps(const int64_t* pos, const float* vals, size_t n, int64_t bands, const double* band_scales,
                        bool* too_wide) {
  double largest = 0.0;
  bool wide = false;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(vals[i])) continue;
    const double q = round_half_even(static_cast<double>(vals[i]) / band_scales[pos[i] % bands]);
    if (q > 32767.0 || q < -32768.0) wide = true;
    largest = std::max(largest, std::fabs(q));
  }
  if (too_wide) *too_wide = wide;
  return largest;
}

// The order of the steps is fixed: positions are checked before they are sorted, the frame bounds
// need the sorted track, and the integer width must be known for the whole track before a frame is
// encoded.
SectionResult build_chunked_v1(const int64_t* pos, const float* vals, size_t n, int32_t frames, int32_t height,
                               int32_t width, int32_t bands, const double* band_scales, int threads) {
  SectionResult res;
  bytes::put_le<uint32_t>(res.bytes, 0);  // main stream length; the main stream is empty
  // An empty track is these five bytes, the zero length and a zero flag, with no shape. The reader
  // refuses anything shorter.
  if (n == 0) {
    bytes::put_le<uint8_t>(res.bytes, 0);
    return res;
  }
  // Widened before the first multiplication, as the product of the int32_t sizes can exceed 32
  // bits.
  const int64_t frame_values = static_cast<int64_t>(height) * width * bands;
  require_positions_inside(pos, n, frame_values * frames);
  const SortedTrack track = sort_by_position(pos, vals, n, frames, frame_values, threads);
  const std::vector<size_t> bounds = frame_bounds(track.pos, frames, frame_values);

  res.outlier_value_scale = outlier_value_scale(track.val);
  // One width serves the whole track. The test is on the magnitude, so a track that reaches -128
  // steps becomes int16 although int8 could hold that value.
  if (band_scales)
    res.int8 = native_max_steps(track.pos.data(), track.val.data(), n, bands, band_scales, nullptr) <= 127.0;
  const ValueMode mode{band_scales, res.int8};

  const std::vector<int64_t> busy = busy_frames(bounds, frames);
  std::vector<FrameChunk> chunks = encode_busy_frames(track, bounds, busy, frame_values, bands, mode, threads);
  lay_out_frames(busy, &chunks, frames, height, width, bands, &res);
  return res;
}

// ------------------------------------------------------------------ decoder

namespace {

using sections::fault;

// Copies the bytes because fields in the section have no alignment. The caller must have checked
// that sizeof(T) bytes are there.
template <typename T>
T le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));  // the section is little-endian, as is every machine this builds for
  return v;
}

// A shape as the reader prints one: (2, 3, 4, 2), (5,), ().
std::string shape_text(const int64_t* v, size_t n) {
  std::string s = "(";
  for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + (n == 1 ? ",)" : ")");
}

// Only for a step that is not finite: a finite one would also be printed as an infinity.
std::string step_text(float step) {
  if (std::isnan(step)) return "nan";
  return step > 0 ? "inf" : "-inf";
}

}  // namespace

// Each size is checked before the bytes it covers are read. A null `shape` skips the comparison
// with the chunk, while the other checks still apply.
TrackLayout read_track_layout(const uint8_t* data, size_t n, const std::vector<int64_t>* shape) {
  TrackLayout t;
  if (n < 5) fault("residual section too short: " + std::to_string(n) + " bytes");
  const uint32_t main_len = le<uint32_t>(data);
  // Summed in 64 bits: in 32 bits a length of 4294967295 would wrap round to 3 and pass the check
  // below.
  const uint64_t p0 = 4 + static_cast<uint64_t>(main_len);
  if (p0 >= n)
    fault("residual section: main stream of " + std::to_string(main_len) + " bytes runs past the section's end");
  size_t p = static_cast<size_t>(p0);
  const uint8_t flag = data[p++];
  if (flag == 0) {
    if (p != n) fault("trailing bytes after an empty residual section");
    return t;
  }
  if (flag != 1) fault("residual section has the outlier flag " + std::to_string(flag) + "; expected 0 or 1");
  if (p + 20 > n) fault("residual section ends inside its shape record");
  t.outliers = true;
  t.frames = le<int32_t>(data + p);
  t.rows = le<int32_t>(data + p + 4);
  t.columns = le<int32_t>(data + p + 8);
  t.bands = le<int32_t>(data + p + 12);
  const uint32_t n_off = le<uint32_t>(data + p + 16);
  p += 20;
  const int64_t got[4] = {t.frames, t.rows, t.columns, t.bands};
  // Comes before the sizes are used as counts, where a negative one would turn into a huge
  // unsigned number.
  if (std::min({t.frames, t.rows, t.columns, t.bands}) < 0)
    fault("residual section has a negative size (" + std::to_string(t.frames) + " x " + std::to_string(t.rows) +
          " x " + std::to_string(t.columns) + " x " + std::to_string(t.bands) + ")");
  if (shape && !(shape->size() == 4 && std::equal(shape->begin(), shape->end(), got)))
    fault("residual section describes shape " + shape_text(got, 4) + ", the chunk is " +
          shape_text(shape->data(), shape->size()));
  // Both sides are widened, so a frame count of 2147483647 does not overflow when 1 is added.
  // Passing also means there is at least one offset, which back() needs below.
  if (static_cast<int64_t>(n_off) != static_cast<int64_t>(t.frames) + 1)
    fault("residual section has " + std::to_string(n_off) + " frame offsets for " + std::to_string(t.frames) +
          " frames");
  // Checked before the resize, so the table allocated is never larger than the bytes actually
  // present.
  if (p + 8 * static_cast<uint64_t>(n_off) > n)
    fault("residual section too short for its " + std::to_string(n_off) + " frame offsets");
  t.offsets.resize(n_off);
  for (uint32_t i = 0; i < n_off; ++i) t.offsets[i] = le<uint64_t>(data + p + 8 * static_cast<size_t>(i));
  p += 8 * static_cast<size_t>(n_off);
  t.area = p;
  // Together with the start at 0 and the ascending order, this keeps each offset inside the frame
  // area, so read_frame_records only has to compare with the next offset.
  if (t.offsets.back() != n - p) fault("residual chunk area length does not match the offset table");
  if (t.offsets[0] != 0 || !std::is_sorted(t.offsets.begin(), t.offsets.end()))
    fault("residual frame offsets must start at 0 and never decrease");
  return t;
}

// Reads the fixed fields of each frame and steps over the streams without inflating them. Every
// frame gets an entry in `steps`, but only frames with outliers get a record.
std::vector<FrameRecord> read_frame_records(const uint8_t* data, const TrackLayout& layout, const TrackRecipe& recipe,
                                            std::vector<float>* steps, uint64_t* total) {
  const uint8_t* area = data + layout.area;
  // Three sizes of up to 31 bits multiply to as many as 93 bits, more than 64 can hold.
  const unsigned __int128 frame_values = static_cast<unsigned __int128>(static_cast<uint64_t>(layout.rows)) *
                                         static_cast<uint64_t>(layout.columns) * static_cast<uint64_t>(layout.bands);
  std::vector<FrameRecord> records;
  steps->assign(static_cast<size_t>(layout.frames), 1.0f);
  uint64_t sum = 0;
  for (int32_t f = 0; f < layout.frames; ++f) {
    const std::string frame = "residual frame " + std::to_string(f);
    uint64_t q = layout.offsets[f];
    const uint64_t stop = layout.offsets[f + 1];
    if (q + 8 > stop) fault(frame + " is too short");
    FrameRecord r;
    r.frame = f;
    r.step = le<float>(area + q);
    r.positions_len = le<uint32_t>(area + q + 4);
    q += 8;
    r.positions_at = layout.area + q;
    q += r.positions_len;
    // Covers the position stream just skipped as well as the two fields read next; its length
    // comes from the data and may point past the frame.
    if (q + 8 > stop) fault(frame + " does not end at the next offset");
    r.count = le<uint32_t>(area + q);
    r.values_len = le<uint32_t>(area + q + 4);
    q += 8;
    r.values_at = layout.area + q;
    q += r.values_len;
    if (q != stop) fault(frame + " does not end at the next offset");
    (*steps)[f] = r.step;
    if (r.count == 0) continue;
    // The step multiplies the values only without band scales, so the native mode accepts one that
    // is not finite.
    if (!recipe.native && !std::isfinite(r.step))
      fault(frame + " has the step " + step_text(r.step) + "; it must be finite");
    sum += r.count;
    // The running sum is tested at each frame, so reading stops at the first frame that passes the
    // bound.
    if (r.count > frame_values || sum > recipe.bound)
      fault(frame + " holds " + std::to_string(r.count) + " outliers, more than the section can hold");
    records.push_back(r);
  }
  *total = sum;
  return records;
}

namespace {

// One frame's outliers into the outputs at `at`.
void decode_frame(const uint8_t* data, const TrackLayout& layout, const TrackRecipe& recipe, const FrameRecord& r,
                  size_t at, int64_t* positions, void* stored, double* values) {
  const std::string frame = "residual frame " + std::to_string(r.frame);
  const size_t n = r.count;
  const int64_t frame_values = static_cast<int64_t>(layout.rows) * layout.columns * layout.bands;
  const std::string raw = sections::zstd_bounded(data + r.positions_at, r.positions_len, 4 * n, frame + " positions");
  // zstd_bounded only limits the size from above and returns what a shortened stream held, so the
  // exact length is checked here before the loop reads 4 bytes an entry.
  if (raw.size() != 4 * n)
    fault(frame + " positions hold " + std::to_string(raw.size()) + " bytes, expected " + std::to_string(4 * n));
  int64_t* pos = positions + at;
  const uint8_t* deltas = reinterpret_cast<const uint8_t*>(raw.data());
  int64_t inframe = 0;
  bool beyond = false;
  for (size_t i = 0; i < n; ++i) {
    const int64_t d = le<int32_t>(deltas + 4 * i);
    // The first delta may be 0, as a frame can start with its position 0. Later ones must be
    // positive, which also refuses duplicates.
    if (i == 0 ? d < 0 : d <= 0) fault(frame + " positions are not ascending");
    // A wrapped sum could look like a small position again, so the overflow is remembered in a
    // flag.
    if (__builtin_add_overflow(inframe, d, &inframe)) beyond = true;
    pos[i] = inframe;
  }
  // Positions only rise, so testing the last one covers the whole frame.
  if (beyond || inframe >= frame_values)
    fault(frame + " has a position beyond its " + std::to_string(frame_values) + " values");
  // Returns exactly n * width bytes or throws, so the loop below needs no further length check.
  const std::string ints = sections::xz_exact(data + r.values_at, r.values_len, n * static_cast<size_t>(recipe.width),
                                              frame + " values");
  const int64_t base = static_cast<int64_t>(r.frame) * frame_values;
  const double step = static_cast<double>(r.step);
  double* val = values + at;
  for (size_t i = 0; i < n; ++i) {
    double v;
    if (recipe.width == 1) {
      const int8_t s = static_cast<int8_t>(ints[i]);
      static_cast<int8_t*>(stored)[at + i] = s;
      v = static_cast<double>(s);
    } else {
      const int16_t s = le<int16_t>(reinterpret_cast<const uint8_t*>(ints.data()) + 2 * i);
      static_cast<int16_t*>(stored)[at + i] = s;
      v = static_cast<double>(s);
    }
    // A stored -3 with a step of 0.5 gives -1.5.
    val[i] = recipe.native ? v * recipe.band_scales[pos[i] % layout.bands] : v * step;
    // Moves the position from the frame to the cube: in frame 2 of 10 values each, 5 becomes 25.
    pos[i] += base;
  }
}

}  // namespace

void decode_track_frames(const uint8_t* data, const TrackLayout& layout, const TrackRecipe& recipe,
                         const std::vector<FrameRecord>& records, int64_t* positions, void* stored, double* values,
                         int threads) {
  // A running sum of the counts gives each record its own output range: counts 3 and 5 give 0, 3,
  // 8, so record 1 fills entries 3 to 7. The ranges do not overlap, so the workers write without
  // locks, and the output order does not depend on their timing.
  std::vector<size_t> at(records.size() + 1, 0);
  for (size_t j = 0; j < records.size(); ++j) at[j + 1] = at[j] + records[j].count;
  std::vector<std::string> faults(records.size());
  // first_fault equal to the number of records means that no frame failed.
  std::atomic<size_t> next{0}, first_fault{records.size()};
  // With no records one worker still runs and finds nothing to do. The inner limit keeps the
  // record count within int.
  const int workers = std::max(1, std::min<int>(threads, static_cast<int>(std::min<size_t>(records.size(), 1 << 20))));
  par::run_workers(workers, [&](int) {
    for (size_t j = next.fetch_add(1); j < records.size(); j = next.fetch_add(1)) {
      if (j > first_fault.load()) continue;  // a fault in an earlier frame is the one reported
      try {
        decode_frame(data, layout, recipe, records[j], at[j], positions, stored, values);
      } catch (const SectionError& e) {
        // The text is stored in the record's own slot before its index is offered as the first
        // fault.
        faults[j] = e.what();
        size_t cur = first_fault.load();
        // Lowers first_fault to j unless it is already smaller. A failed exchange reloads `cur`,
        // so the comparison is repeated with the newest value. Frames 5 and 2 failing in either
        // order leave 2.
        while (j < cur && !first_fault.compare_exchange_weak(cur, j)) {
        }
      }
    }
  });
  const size_t j = first_fault.load();
  // On a throw the output arrays may be partly filled, so the caller must discard them.
  if (j < records.size()) throw SectionError(faults[j]);
}

}  // namespace resid
}  // namespace dz
