// Residual section "chunked_v1": the sparse residual track of a rectified
// chunk, frame by frame, as delta-coded positions (zstd) and integer-quantised
// differences (xz), with its residual recipe.
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "compressor.h"
#include "support/block_size.h"
#include "layout_util.h"
#include "residual_core.h"

namespace dz {
namespace resid {
namespace {

constexpr int kZstdLevel = 3;
constexpr uint32_t kXzPreset = 6;

template <typename T>
void put(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));  // the targets are little-endian
  out.append(buf, sizeof(T));
}

// Per-thread compressors, each reused for every stream the thread encodes.
struct Encoders {
  ZSTD_CCtx* zstd = nullptr;
  lzma_stream xz = LZMA_STREAM_INIT;
  Encoders() {
    zstd = ZSTD_createCCtx();
    if (!zstd) throw std::runtime_error("zstd: cannot create a compression context");
  }
  ~Encoders() {
    ZSTD_freeCCtx(zstd);
    lzma_end(&xz);
  }
  Encoders(const Encoders&) = delete;
  Encoders& operator=(const Encoders&) = delete;

  std::string zstd_frame(const void* src, size_t size) {
    std::string out(ZSTD_compressBound(size), '\0');
    size_t r = ZSTD_compressCCtx(zstd, out.data(), out.size(), src, size, kZstdLevel);
    if (ZSTD_isError(r)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(r));
    out.resize(r);
    return out;
  }

  // One complete .xz stream (LZMA2 preset 6, CRC64 check).
  std::string xz_stream(const void* src, size_t size) {
    lzma_ret ret = lzma_easy_encoder(&xz, kXzPreset, LZMA_CHECK_CRC64);
    if (ret != LZMA_OK) throw std::runtime_error("xz: cannot initialise the encoder (" + std::to_string(ret) + ")");
    std::string out(lzma_stream_buffer_bound(size), '\0');
    xz.next_in = static_cast<const uint8_t*>(src);
    xz.avail_in = size;
    xz.next_out = reinterpret_cast<uint8_t*>(out.data());
    xz.avail_out = out.size();
    while (true) {
      ret = lzma_code(&xz, LZMA_FINISH);
      if (ret == LZMA_STREAM_END) break;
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

}  // namespace

double native_max_steps(const int64_t* pos, const float* vals, size_t n, int64_t C, const double* band_scales,
                        bool* too_wide) {
  double mag = 0.0;
  bool wide = false;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(vals[i])) continue;
    const double q = round_half_even(static_cast<double>(vals[i]) / band_scales[pos[i] % C]);
    if (q > 32767.0 || q < -32768.0) wide = true;
    mag = std::max(mag, std::fabs(q));
  }
  if (too_wide) *too_wide = wide;
  return mag;
}

SectionResult build_chunked_v1(const int64_t* pos, const float* vals, size_t n, int32_t T, int32_t H, int32_t W,
                               int32_t C, const double* band_scales, int threads) {
  SectionResult res;
  put<uint32_t>(res.bytes, 0);  // main stream length; the main stream is empty
  if (n == 0) {
    put<uint8_t>(res.bytes, 0);
    return res;
  }
  const int64_t S = static_cast<int64_t>(H) * W * C;
  const int64_t total = S * T;

  // Stable ascending order of the positions (a track of 1 x 1 blocks already
  // is). Otherwise: a stable counting pass into frames, then a stable sort of
  // each frame's entries, the frames spread over the workers.
  for (size_t i = 0; i < n; ++i)
    if (pos[i] < 0 || pos[i] >= total)
      throw std::out_of_range("residual position " + std::to_string(pos[i]) + " lies outside the cube of " +
                              std::to_string(total) + " values");
  std::vector<int64_t> spos(n);
  std::vector<float> sval(n);
  if (std::is_sorted(pos, pos + n)) {
    std::memcpy(spos.data(), pos, n * sizeof(int64_t));
    std::memcpy(sval.data(), vals, n * sizeof(float));
  } else {
    std::vector<size_t> start(static_cast<size_t>(T) + 1, 0);
    for (size_t i = 0; i < n; ++i) ++start[static_cast<size_t>(pos[i] / S) + 1];
    for (int64_t f = 0; f < T; ++f) start[f + 1] += start[f];
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      const size_t at = fill[static_cast<size_t>(pos[i] / S)]++;
      spos[at] = pos[i];
      sval[at] = vals[i];
    }
    struct Entry {
      int64_t pos;
      float val;
    };
    std::atomic<int64_t> next_frame{0};
    auto sort_frames = [&]() {
      std::vector<Entry> tmp;
      for (int64_t f = next_frame.fetch_add(1); f < T; f = next_frame.fetch_add(1)) {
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
    const int sorters = std::max(1, std::min<int>(threads, static_cast<int>(T)));
    std::vector<std::thread> pool;
    // A thread that cannot be started (process thread limit) leaves its frames to
    // the others and the calling thread: the frames are taken from a shared counter.
    for (int t = 1; t < sorters; ++t) {
      try {
        pool.emplace_back(sort_frames);
      } catch (const std::exception&) {
        break;
      }
    }
    sort_frames();
    for (auto& th : pool) th.join();
  }

  // Frame boundaries by lower-bound search.
  std::vector<size_t> bounds(static_cast<size_t>(T) + 1);
  for (int64_t f = 0; f <= T; ++f)
    bounds[f] = static_cast<size_t>(std::lower_bound(spos.begin(), spos.end(), f * S) - spos.begin());

  double M = 0.0;
  for (size_t i = 0; i < n; ++i)
    if (std::isfinite(sval[i])) M = std::max(M, static_cast<double>(std::fabs(sval[i])));
  res.outlier_value_scale = std::max(M / 32767.0, 1e-6);
  if (band_scales) res.int8 = native_max_steps(spos.data(), sval.data(), n, C, band_scales, nullptr) <= 127.0;
  const bool int8 = res.int8;

  // Encode the frames that hold outliers, in parallel; each worker keeps its own compressors.
  std::vector<int64_t> busy;
  for (int64_t f = 0; f < T; ++f)
    if (bounds[f + 1] > bounds[f]) busy.push_back(f);
  std::vector<FrameChunk> chunks(busy.size());
  std::atomic<size_t> next{0};
  auto work = [&]() {
    Encoders enc;
    std::vector<int32_t> deltas;
    std::vector<double> divisors;
    std::string ints;
    for (size_t j = next.fetch_add(1); j < busy.size(); j = next.fetch_add(1)) {
      const int64_t f = busy[j];
      const size_t b0 = bounds[f], b1 = bounds[f + 1], nf = b1 - b0;
      const int64_t base = f * S;
      deltas.resize(nf);
      int64_t prev = 0;
      for (size_t i = 0; i < nf; ++i) {
        const int64_t p = spos[b0 + i] - base;
        deltas[i] = static_cast<int32_t>(p - prev);
        prev = p;
      }
      std::string pstream = enc.zstd_frame(deltas.data(), nf * sizeof(int32_t));
      float frame_scale = 1.0f;
      const float* d = sval.data() + b0;
      if (band_scales) {
        divisors.resize(nf);
        for (size_t i = 0; i < nf; ++i) divisors[i] = band_scales[(spos[b0 + i] - base) % C];
        if (int8)
          quantise<int8_t>(d, divisors.data(), 1.0, nf, &ints);
        else
          quantise<int16_t>(d, divisors.data(), 1.0, nf, &ints);
      } else {
        double mf = 0.0;
        for (size_t i = 0; i < nf; ++i)
          if (std::isfinite(d[i])) mf = std::max(mf, static_cast<double>(std::fabs(d[i])));
        const double sf = std::max(mf / 32767.0, 1e-6);
        frame_scale = static_cast<float>(sf);
        quantise<int16_t>(d, nullptr, sf, nf, &ints);
      }
      std::string vstream = enc.xz_stream(ints.data(), ints.size());
      FrameChunk& c = chunks[j];
      c.bytes.reserve(16 + pstream.size() + vstream.size());
      put<float>(c.bytes, frame_scale);
      put<uint32_t>(c.bytes, static_cast<uint32_t>(pstream.size()));
      c.bytes += pstream;
      put<uint32_t>(c.bytes, static_cast<uint32_t>(nf));
      put<uint32_t>(c.bytes, static_cast<uint32_t>(vstream.size()));
      c.bytes += vstream;
      c.pos_len = pstream.size();
      c.val_len = vstream.size();
    }
  };
  const int n_threads = std::max(1, std::min<int>(threads, static_cast<int>(busy.size())));
  if (n_threads == 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    std::vector<std::exception_ptr> errors(n_threads);
    auto run = [&](int t) {
      try {
        work();
      } catch (...) {
        errors[t] = std::current_exception();
        next.store(busy.size());
      }
    };
    for (int t = 0; t < n_threads; ++t) {
      try {
        pool.emplace_back(run, t);
      } catch (const std::exception&) {
        // No more threads to be had: the calling thread takes the frames left.
        run(t);
        break;
      }
    }
    for (auto& th : pool) th.join();
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }

  // Offsets and chunk area.
  std::vector<uint64_t> offsets(static_cast<size_t>(T) + 1);
  uint64_t area = 0;
  size_t j = 0;
  for (int64_t f = 0; f < T; ++f) {
    offsets[f] = area;
    if (j < busy.size() && busy[j] == f) {
      area += chunks[j].bytes.size();
      res.position_bytes += chunks[j].pos_len;
      res.value_bytes += chunks[j].val_len;
      ++j;
    } else {
      area += 16;
    }
  }
  offsets[T] = area;

  res.bytes.reserve(res.bytes.size() + 21 + 8 * offsets.size() + area);
  put<uint8_t>(res.bytes, 1);
  put<int32_t>(res.bytes, T);
  put<int32_t>(res.bytes, H);
  put<int32_t>(res.bytes, W);
  put<int32_t>(res.bytes, C);
  put<uint32_t>(res.bytes, static_cast<uint32_t>(T) + 1u);
  for (uint64_t o : offsets) put<uint64_t>(res.bytes, o);
  j = 0;
  for (int64_t f = 0; f < T; ++f) {
    if (j < busy.size() && busy[j] == f) {
      res.bytes += chunks[j].bytes;
      std::string().swap(chunks[j].bytes);
      ++j;
    } else {
      put<float>(res.bytes, 1.0f);
      put<uint32_t>(res.bytes, 0);
      put<uint32_t>(res.bytes, 0);
      put<uint32_t>(res.bytes, 0);
    }
  }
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
  if (has("timestamps")) frames_must_match(static_cast<long long>(py::len(meta["timestamps"])), "meta_info['timestamps']");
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

std::string mb2(uint64_t bytes) {
  double v = static_cast<double>(bytes) / 1024.0 / 1024.0;
  return lu::fmt_double(v, ".2f");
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
  py::array_t<float> value_array = np.attr("ascontiguousarray")(
      np.attr("asarray")(parts[1], "dtype"_a = np.attr("float32")).attr("reshape")(-1));
  const size_t N = static_cast<size_t>(index_array.size());
  if (static_cast<size_t>(value_array.size()) != N)
    value_error("residual track holds " + std::to_string(N) + " positions but " +
                std::to_string(value_array.size()) + " values");
  {
    const int64_t* p = index_array.data();
    const int64_t total = T * H * W * C;
    for (size_t i = 0; i < N; ++i)
      if (p[i] < 0 || p[i] >= total)
        value_error("residual position " + std::to_string(p[i]) + " lies outside the cube of " + std::to_string(T) +
                    " x " + std::to_string(H) + " x " + std::to_string(W) + " x " + std::to_string(C) + " values");
  }

  std::vector<double> scales = native_band_scales(self, C);
  if (!scales.empty() && N > 0) {
    bool too_wide = false;
    resid::native_max_steps(index_array.data(), value_array.data(), N, C, scales.data(), &too_wide);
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
    const int threads = static_cast<int>(std::min(16u, std::max(1u, std::thread::hardware_concurrency())));
    py::gil_scoped_release nogil;
    sec = resid::build_chunked_v1(index_array.data(), value_array.data(), N, static_cast<int32_t>(T),
                                  static_cast<int32_t>(H), static_cast<int32_t>(W), static_cast<int32_t>(C),
                                  native ? scales.data() : nullptr, threads);
  }
  const char* dtype = (N > 0 && sec.int8) ? "int8" : "int16";
  if (N == 0) {
    py_print(" -> Residuals Packed: " + mb2(sec.bytes.size()) + " MB (0 outliers)");
  } else {
    py_print(" -> Residuals Packed: " + mb2(sec.bytes.size()) + " MB (delta-pos " + mb2(sec.position_bytes) +
             " MB + " + dtype + " vals " + mb2(sec.value_bytes) + " MB for " + std::to_string(N) + " outliers)");
  }

  py::dict info;
  info["dtype"] = dtype;
  info["value_mode"] = native ? "native" : "perframe_int16";
  if (native) {
    py::list bl;
    for (double s : scales) bl.append(py::float_(s));
    info["band_scales"] = bl;
  } else {
    info["band_scales"] = py::none();
  }
  py::object seq_types =
      py::make_tuple(py::type::of(py::list()), py::type::of(py::tuple()), np.attr("ndarray"));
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
  info["outlier_count"] = py::int_(N);
  info["outlier_value_scale"] = py::float_(N > 0 ? sec.outlier_value_scale : 1.0);
  info["outlier_vals_codec"] = "lzma";
  py::bytes section(sec.bytes.data(), sec.bytes.size());
  return py::make_tuple(section, info);
}

}  // namespace dz
