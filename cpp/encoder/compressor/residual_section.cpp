// Residual section "chunked_v1": the sparse residual track of a rectified
// chunk, frame by frame, as delta-coded positions (zstd) and integer-quantised
// differences (xz), with its residual recipe.
#include <lzma.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "compressor.h"
#include "layout_util.h"
#include "residual_core.h"
#include "support/block_size.h"
#include "support/bytes.h"
#include "support/parallel.h"

namespace dz {
namespace resid {
namespace {

constexpr uint32_t kXzPreset = 6;

// Per-thread compressors, each reused for every stream the thread encodes.
struct Encoders {
  bytes::ZstdContext zstd;
  lzma_stream xz = LZMA_STREAM_INIT;
  Encoders() = default;
  ~Encoders() { lzma_end(&xz); }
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
    while (true) {
      ret = lzma_code(&xz, LZMA_FINISH);
      if (ret == LZMA_STREAM_END) break;
      if (ret == LZMA_MEM_ERROR) throw OutOfMemory("out of memory in an xz encoder of the residual values");
      if (ret != LZMA_OK) throw std::runtime_error("xz: compression failed (" + std::to_string(ret) + ")");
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
    if (std::isnan(q)) {
      v = 0;  // a difference that is not a number has no integer: stored as 0
    } else {
      q = std::min(std::max(q, lo), hi);
      v = static_cast<I>(q);
    }
    std::memcpy(bytes->data() + i * sizeof(I), &v, sizeof(I));
  }
}

struct FrameChunk {
  std::string bytes;
  uint64_t pos_len = 0, val_len = 0;
};

// A frame without outliers: scale 1.0 and three empty lengths (position stream,
// value count, value stream).
constexpr uint64_t kEmptyFrameBytes = 16;

// The residual track in ascending position order.
struct SortedTrack {
  std::vector<int64_t> pos;
  std::vector<float> val;
};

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
  std::vector<size_t> start(static_cast<size_t>(frames) + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[static_cast<size_t>(pos[i] / frame_values) + 1];
  for (int64_t f = 0; f < frames; ++f) start[f + 1] += start[f];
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
  struct Entry {
    int64_t pos;
    float val;
  };
  std::vector<int64_t>& spos = track->pos;
  std::vector<float>& sval = track->val;
  std::atomic<int64_t> next_frame{0};
  auto sort_frames = [&]() {
    std::vector<Entry> tmp;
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
  std::vector<size_t> bounds(static_cast<size_t>(frames) + 1);
  for (int64_t f = 0; f <= frames; ++f)
    bounds[f] = static_cast<size_t>(std::lower_bound(spos.begin(), spos.end(), f * frame_values) - spos.begin());
  return bounds;
}

// The largest finite magnitude over 32767, at least 1e-6.
double outlier_value_scale(const std::vector<float>& sval) {
  double largest = 0.0;
  for (float v : sval)
    if (std::isfinite(v)) largest = std::max(largest, static_cast<double>(std::fabs(v)));
  return std::max(largest / 32767.0, 1e-6);
}

// The frames that hold outliers, ascending.
std::vector<int64_t> busy_frames(const std::vector<size_t>& bounds, int32_t frames) {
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
  bool int8;
};

// One frame's chunk: its scale, the zstd stream of its delta-coded positions and
// the xz stream of its integer differences, for the sorted entries [b0, b1) of
// the frame starting at position `base`.
void encode_frame(const SortedTrack& track, size_t b0, size_t b1, int64_t base, int32_t bands, const ValueMode& mode,
                  FrameScratch* scratch, FrameChunk* chunk) {
  const size_t nf = b1 - b0;
  const int64_t* spos = track.pos.data();
  std::vector<int32_t>& deltas = scratch->deltas;
  deltas.resize(nf);
  int64_t prev = 0;
  for (size_t i = 0; i < nf; ++i) {
    const int64_t p = spos[b0 + i] - base;
    deltas[i] = static_cast<int32_t>(p - prev);
    prev = p;
  }
  std::string pstream = scratch->enc.zstd.frame(deltas.data(), nf * sizeof(int32_t));
  float frame_scale = 1.0f;
  const float* d = track.val.data() + b0;
  std::string& ints = scratch->ints;
  if (mode.band_scales) {
    std::vector<double>& divisors = scratch->divisors;
    divisors.resize(nf);
    for (size_t i = 0; i < nf; ++i) divisors[i] = mode.band_scales[(spos[b0 + i] - base) % bands];
    if (mode.int8)
      quantise<int8_t>(d, divisors.data(), 1.0, nf, &ints);
    else
      quantise<int16_t>(d, divisors.data(), 1.0, nf, &ints);
  } else {
    double frame_largest = 0.0;
    for (size_t i = 0; i < nf; ++i)
      if (std::isfinite(d[i])) frame_largest = std::max(frame_largest, static_cast<double>(std::fabs(d[i])));
    const double sf = std::max(frame_largest / 32767.0, 1e-6);
    frame_scale = static_cast<float>(sf);
    quantise<int16_t>(d, nullptr, sf, nf, &ints);
  }
  std::string vstream = scratch->enc.xz_stream(ints.data(), ints.size());
  chunk->bytes.reserve(16 + pstream.size() + vstream.size());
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
  return static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(rl.rlim_cur / 4 / per, 1 << 20)));
}

// The chunks of the busy frames, encoded in parallel; each worker keeps its own
// compressors. A worker that fails stops the others at their next frame.
std::vector<FrameChunk> encode_busy_frames(const SortedTrack& track, const std::vector<size_t>& bounds,
                                           const std::vector<int64_t>& busy, int64_t frame_values, int32_t bands,
                                           const ValueMode& mode, int threads) {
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
      std::string().swap((*chunks)[j].bytes);
      ++j;
    } else {
      bytes::put_le<float>(out, 1.0f);
      bytes::put_le<uint32_t>(out, 0);
      bytes::put_le<uint32_t>(out, 0);
      bytes::put_le<uint32_t>(out, 0);
    }
  }
}

}  // namespace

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

SectionResult build_chunked_v1(const int64_t* pos, const float* vals, size_t n, int32_t frames, int32_t height,
                               int32_t width, int32_t bands, const double* band_scales, int threads) {
  SectionResult res;
  bytes::put_le<uint32_t>(res.bytes, 0);  // main stream length; the main stream is empty
  if (n == 0) {
    bytes::put_le<uint8_t>(res.bytes, 0);
    return res;
  }
  const int64_t frame_values = static_cast<int64_t>(height) * width * bands;
  require_positions_inside(pos, n, frame_values * frames);
  const SortedTrack track = sort_by_position(pos, vals, n, frames, frame_values, threads);
  const std::vector<size_t> bounds = frame_bounds(track.pos, frames, frame_values);

  res.outlier_value_scale = outlier_value_scale(track.val);
  if (band_scales)
    res.int8 = native_max_steps(track.pos.data(), track.val.data(), n, bands, band_scales, nullptr) <= 127.0;
  const ValueMode mode{band_scales, res.int8};

  const std::vector<int64_t> busy = busy_frames(bounds, frames);
  std::vector<FrameChunk> chunks = encode_busy_frames(track, bounds, busy, frame_values, bands, mode, threads);
  lay_out_frames(busy, &chunks, frames, height, width, bands, &res);
  return res;
}

}  // namespace resid

namespace {

using namespace pybind11::literals;

// A whole number for a header field; bool and floats are refused.
long long header_int(const py::handle& v, const char* name, long long lo) {
  PyObject* idx = PyBool_Check(v.ptr()) ? nullptr : PyNumber_Index(v.ptr());
  if (!idx) {
    PyErr_Clear();
    value_error(std::string("residual section: ") + name + " must be an integer, got " + to_repr(v));
  }
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(idx, &overflow);
  Py_DECREF(idx);
  if (overflow || x < lo || x > std::numeric_limits<int32_t>::max())
    value_error(std::string("residual section: ") + name + " = " + to_str(v) + " does not fit the int32 range [" +
                std::to_string(lo) + ", 2147483647]");
  return x;
}

// float(v) into `out` (a number, or a text float() parses); false, with no
// error left set, for a value float() refuses.
bool number_value(const py::handle& v, double* out) {
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) {
    PyErr_Clear();
    return false;
  }
  *out = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return true;
}

// Steps 1 to 3 of the value-mode gate: the band scales and the source dtype
// are both given, the blocks are 1 x 1 and the source dtype is a signed or
// unsigned integer type. Only then does the gate read the band scales.
bool gate_reads_band_scales(const py::object& self) {
  py::object meta = self.attr("meta_info");
  if (meta.attr("get")("band_scales").is_none() || meta.attr("get")("src_dtype").is_none()) return false;
  py::object cfg = py::getattr(self, "config", py::none());
  if (!cfg.is_none() && truth(cfg) && config_block_size(cfg).factor() != 1) return false;
  py::object np = G("np");
  try {
    py::object dt = np.attr("dtype")(meta.attr("get")("src_dtype"));
    // signed or unsigned integers only: NumPy files timedelta64 under its integer types too
    const std::string kind = to_str(dt.attr("kind"));
    return kind == "i" || kind == "u";
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  return false;
}

// Checks the metadata the section records or relies on, before the replay runs:
// the band scales only when the value-mode gate reads them.
void validate_section_inputs(const py::object& self, long long T) {
  py::object meta = self.attr("meta_info");
  auto has = [&](const char* key) { return truth(meta.attr("__contains__")(key)); };
  if (has("scale_factor")) {
    py::object sf = meta["scale_factor"];
    double v = 0.0;
    if (!number_value(sf, &v) || !std::isfinite(v))
      value_error("meta_info['scale_factor'] must be a single finite number, got " + to_repr(sf));
  }
  if (gate_reads_band_scales(self)) {
    py::object bs = meta["band_scales"];
    bool ok = true;
    PyObject* it = PyObject_GetIter(bs.ptr());
    if (!it) {
      PyErr_Clear();
      ok = false;
    } else {
      Py_DECREF(it);
      double v = 0.0;
      for (py::handle e : bs) {
        if (!number_value(e, &v)) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) value_error("meta_info['band_scales'] must be a sequence of numbers, got " + to_repr(bs));
  }
  auto frames_must_match = [&](long long n, const std::string& what) {
    if (n != T)
      value_error("residual section: frame count T_ = " + std::to_string(T) + " does not match " + what + " (" +
                  std::to_string(n) + ")");
  };
  if (has("timestamps"))
    frames_must_match(static_cast<long long>(py::len(meta["timestamps"])), "meta_info['timestamps']");
  if (has("original_shape"))
    frames_must_match(to_ll(meta["original_shape"][py::int_(0)]), "the frames of meta_info['original_shape']");
  py::object src = py::getattr(self, "streaming_source", py::none());
  if (!src.is_none()) frames_must_match(to_ll(src.attr("n_timesteps")), "the streaming source's n_timesteps");
}

// The band scales of the native value mode, or an empty vector when the
// per-frame int16 mode applies.
std::vector<double> native_band_scales(const py::object& self, long long C) {
  if (!gate_reads_band_scales(self)) return {};
  std::vector<double> scales;
  for (py::handle e : self.attr("meta_info").attr("get")("band_scales")) scales.push_back(to_double(e));
  if (scales.size() == 1 && C > 1) scales.assign(static_cast<size_t>(C), scales[0]);
  if (static_cast<long long>(scales.size()) != C) return {};
  for (double s : scales)
    if (!(s > 0.0)) return {};
  return scales;
}

// The section's residual recipe: value type and mode, band scales, threshold,
// scale and codecs, outlier count and value scale.
py::dict section_recipe(const py::object& self, const char* dtype, const std::vector<double>& native_scales,
                        const py::object& residual_threshold, size_t outliers, double outlier_value_scale) {
  py::dict info;
  info["dtype"] = dtype;
  info["value_mode"] = !native_scales.empty() ? "native" : "perframe_int16";
  if (!native_scales.empty()) {
    py::list bl;
    for (double s : native_scales) bl.append(py::float_(s));
    info["band_scales"] = bl;
  } else {
    info["band_scales"] = py::none();
  }
  py::object np = G("np");
  py::object seq_types = py::make_tuple(py::type::of(py::list()), py::type::of(py::tuple()), np.attr("ndarray"));
  if (PyObject_IsInstance(residual_threshold.ptr(), seq_types.ptr()) == 1) {
    py::object items = residual_threshold;
    if (PyObject_IsInstance(residual_threshold.ptr(), np.attr("ndarray").ptr()) == 1)
      items = residual_threshold.attr("reshape")(-1);
    py::list tl;
    for (py::handle e : items) tl.append(py::float_(to_double(e)));
    info["threshold"] = tl;
  } else {
    info["threshold"] = py::float_(to_double(residual_threshold));
  }
  info["scale"] = py::float_(to_double(self.attr("meta_info").attr("get")("scale_factor", 1.0)));
  info["main_codec"] = "zstd";
  info["outlier_layout"] = "chunked_v1";
  info["outlier_count"] = py::int_(outliers);
  info["outlier_value_scale"] = py::float_(outliers > 0 ? outlier_value_scale : 1.0);
  info["outlier_vals_codec"] = "lzma";
  return info;
}

}  // namespace

O build_residual_bytes(O self, O T_, O H_, O W_, O C_, O residual_threshold, O residual_dtype) {
  const long long T = header_int(T_, "T_", 0);
  const long long H = header_int(H_, "H_", 1);
  const long long W = header_int(W_, "W_", 1);
  const long long C = header_int(C_, "C_", 1);
  if (H * W * C > (1LL << 31))
    value_error("residual section: a frame of " + std::to_string(H) + " x " + std::to_string(W) + " x " +
                std::to_string(C) + " values exceeds the 2^31 positions of the int32 deltas");
  validate_section_inputs(self, T);

  py_print(" -> Computing Residuals for Ultra version (sparse)...");
  py::object track = self.attr("compute_residuals")("threshold"_a = residual_threshold, "quantize"_a = residual_dtype);
  auto parts = lu::unpack(track, 2);
  py::object np = G("np");
  py::array_t<int64_t> index_array =
      np.attr("ascontiguousarray")(np.attr("asarray")(parts[0], "dtype"_a = np.attr("int64")).attr("reshape")(-1));
  py::array_t<float> value_array =
      np.attr("ascontiguousarray")(np.attr("asarray")(parts[1], "dtype"_a = np.attr("float32")).attr("reshape")(-1));
  const size_t outliers = static_cast<size_t>(index_array.size());
  if (static_cast<size_t>(value_array.size()) != outliers)
    value_error("residual track holds " + std::to_string(outliers) + " positions but " +
                std::to_string(value_array.size()) + " values");
  {
    const int64_t* p = index_array.data();
    const int64_t total = T * H * W * C;
    for (size_t i = 0; i < outliers; ++i)
      if (p[i] < 0 || p[i] >= total)
        value_error("residual position " + std::to_string(p[i]) + " lies outside the cube of " + std::to_string(T) +
                    " x " + std::to_string(H) + " x " + std::to_string(W) + " x " + std::to_string(C) + " values");
  }

  std::vector<double> scales = native_band_scales(self, C);
  if (!scales.empty() && outliers > 0) {
    bool too_wide = false;
    resid::native_max_steps(index_array.data(), value_array.data(), outliers, C, scales.data(), &too_wide);
    if (too_wide) scales.clear();  // steps beyond int16: per-frame scaling keeps the values
  }
  const bool native = !scales.empty();
  if (native) {
    std::string text = "[";
    for (size_t i = 0; i < scales.size(); ++i) {
      if (i) text += ", ";
      text += to_repr(py::float_(scales[i]));
    }
    text += "]";
    py_print(" -> Residual value mode: native DN (per-band scale=" + text + ")");
  }

  resid::SectionResult sec;
  {
    const int threads = std::min(16, par::hardware_threads());
    py::gil_scoped_release nogil;
    sec = resid::build_chunked_v1(index_array.data(), value_array.data(), outliers, static_cast<int32_t>(T),
                                  static_cast<int32_t>(H), static_cast<int32_t>(W), static_cast<int32_t>(C),
                                  native ? scales.data() : nullptr, threads);
  }
  const char* dtype = (outliers > 0 && sec.int8) ? "int8" : "int16";
  if (outliers == 0) {
    py_print(" -> Residuals Packed: " + mb_text(sec.bytes.size()) + " MB (0 outliers)");
  } else {
    py_print(" -> Residuals Packed: " + mb_text(sec.bytes.size()) + " MB (delta-pos " + mb_text(sec.position_bytes) +
             " MB + " + dtype + " vals " + mb_text(sec.value_bytes) + " MB for " + std::to_string(outliers) +
             " outliers)");
  }

  py::dict info = section_recipe(self, dtype, scales, residual_threshold, outliers, sec.outlier_value_scale);
  py::bytes section(sec.bytes.data(), sec.bytes.size());
  return py::make_tuple(section, info);
}

}  // namespace dz
