// The dense residual code ("dense_v2", and the older "dense_v1"): its section layouts, the
// capture a save asks the residual replay for, and the save's choice between it and the
// sparse track. A save writes "dense_v2": its range coder takes about two thirds of the bytes
// LZMA2 takes for the same codes (ersst at 1.0 degC: 15.8 against 23.8 KB), in a twentieth
// of the time.
//
// "dense_v1"
// Layout (every integer little-endian; i32 signed, u8/u32/u64 unsigned, f64 IEEE double):
//
//   u32 0                main stream length (empty, as in "chunked_v1")
//   u8  2                layout flag of the dense code
//   i32 T, H, W, C       frames, rows, columns, bands
//   i32 F                frames per group; the groups are frames [g F, min((g + 1) F, T))
//   u32 G                group count, ceil(T / F)
//   C x f64              the quantisation step of each band (the cube's units)
//   u32 dict_size        LZMA2 dictionary size of the code streams
//   (G + 1) x u64        offset of each group from the start of the group area; entry G = its length
//   group area           per group: u32 L, L bytes of a raw LZMA2 stream (lc 0, lp 0, pb 0,
//                        dict_size), u32 E, E x i32 escape values
//
// A group's stream holds one byte for every value of its frames that the mask section
// does not flag as no data (every value without a mask section), in (row, column,
// frame, band) order (each pixel's frames of the group together): zigzag(q) = 2q for q >= 0, -2q - 1 for q < 0, when below 255;
// otherwise 255, and q is the group's next escape value. A reader rebuilds every such
// value as float32(model value + step of its band x q).
//
// "dense_v2" is the same header with the layout flag 3 and without dict_size; each group of
// its group area is one stream of the range coder of residual_coder.h (its length from the
// offsets), the group's coded values in (frame, row, column, band) order.
#include "dense_residual.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

#include "compressor.h"
#include "format/mask_section.h"
#include "residual_coder.h"
#include "support/bytes.h"
#include "support/parallel.h"
#include "support/py_glue.h"

namespace dz {
namespace dense {
namespace {

constexpr uint32_t kPreset = 9 | LZMA_PRESET_EXTREME;

uint32_t dict_size_for(int64_t largest_group) {
  uint32_t d = LZMA_DICT_SIZE_MIN;
  while (d < largest_group && d < (1u << 24)) d <<= 1;
  return d;
}

// One raw LZMA2 stream of the n bytes at src.
std::string lzma2_raw(const uint8_t* src, size_t n, uint32_t dict_size, const char* what) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, kPreset)) throw std::runtime_error("xz: the preset is not supported");
  opt.dict_size = dict_size;
  opt.lc = 0;
  opt.lp = 0;
  opt.pb = 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_raw_encoder(&strm, filters);
  if (ret == LZMA_MEM_ERROR) throw OutOfMemory(std::string("out of memory starting the xz encoder of ") + what);
  if (ret != LZMA_OK) throw std::runtime_error("xz: cannot initialise the encoder (" + std::to_string(ret) + ")");
  std::string out;
  try {
    out.resize(n + n / 8 + 4096);
  } catch (const std::bad_alloc&) {
    lzma_end(&strm);
    throw OutOfMemory(std::string("out of memory allocating the output of ") + what);
  }
  strm.next_in = src;
  strm.avail_in = n;
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  while (true) {
    ret = lzma_code(&strm, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      lzma_end(&strm);
      if (ret == LZMA_MEM_ERROR) throw OutOfMemory(std::string("out of memory in the xz encoder of ") + what);
      throw std::runtime_error("xz: compression failed (" + std::to_string(ret) + ")");
    }
    if (strm.avail_out == 0) {
      const size_t used = out.size();
      out.resize(used * 2);
      strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
      strm.avail_out = out.size() - used;
    }
  }
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  return out;
}

struct Group {
  std::string bytes;
  uint64_t code_bytes = 0, escapes = 0;
};

void encode_group(const int16_t* codes, const MaskFlags& mask, int64_t f0, int64_t f1, int32_t H, int32_t W,
                  int32_t C, uint32_t dict_size, Group* g) {
  const int64_t hw = static_cast<int64_t>(H) * W;
  std::vector<uint8_t> bytes;
  std::vector<int32_t> escapes;
  bytes.reserve(static_cast<size_t>((f1 - f0) * hw * C));
  // pixel by pixel, each pixel's frames in order: a pixel's residuals change slowly in time
  for (int64_t p = 0; p < hw; ++p) {
    for (int64_t f = f0; f < f1; ++f) {
      if (mask.present && mask.frame(f)[p]) continue;
      const int16_t* fc = codes + f * hw * C;
      for (int32_t b = 0; b < C; ++b) {
        const int32_t q = fc[p * C + b];
        const uint32_t z = q >= 0 ? 2u * static_cast<uint32_t>(q) : 2u * static_cast<uint32_t>(-q) - 1u;
        if (z < kEscape) {
          bytes.push_back(static_cast<uint8_t>(z));
        } else {
          bytes.push_back(kEscape);
          escapes.push_back(q);
        }
      }
    }
  }
  const std::string stream = lzma2_raw(bytes.data(), bytes.size(), dict_size, "the dense residual code");
  g->bytes.reserve(8 + stream.size() + 4 * escapes.size());
  bytes::put_le<uint32_t>(g->bytes, static_cast<uint32_t>(stream.size()));
  g->bytes += stream;
  bytes::put_le<uint32_t>(g->bytes, static_cast<uint32_t>(escapes.size()));
  for (int32_t e : escapes) bytes::put_le<int32_t>(g->bytes, e);
  g->code_bytes = stream.size();
  g->escapes = escapes.size();
}

void encode_group_v2(const int16_t* codes, const MaskFlags& mask, int64_t f0, int64_t f1, int32_t H, int32_t W,
                     int32_t C, Group* g) {
  const int64_t hw = static_cast<int64_t>(H) * W;
  std::vector<uint8_t> coded;
  if (mask.present) {
    coded.resize(static_cast<size_t>((f1 - f0) * hw));
    for (int64_t f = f0; f < f1; ++f) {
      const uint8_t* nd = mask.frame(f);
      uint8_t* c = coded.data() + (f - f0) * hw;
      for (int64_t p = 0; p < hw; ++p) c[p] = nd[p] ? 0 : 1;
    }
  }
  g->bytes = rcode::encode(codes + f0 * hw * C, mask.present ? coded.data() : nullptr, static_cast<int32_t>(f1 - f0),
                           H, W, C);
  g->code_bytes = g->bytes.size();
}

}  // namespace

MaskFlags read_mask_section(const char* data, size_t n, int32_t T, int32_t H, int32_t W) {
  MaskFlags m;
  if (n == 0) return m;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const mask::ChunkShape chunk{T, H, W};
  mask::Header header;
  try {
    header = mask::read_header(bytes, n, &chunk, 0);
  } catch (const mask::SectionError& e) {
    throw std::runtime_error(e.what());
  }
  m.present = true;
  m.is_static = header.kind == 0 || header.frames == 1;
  m.frames = header.frames;
  m.rows = header.rows;
  m.columns = header.columns;
  const size_t hw = static_cast<size_t>(m.rows) * static_cast<size_t>(m.columns);
  try {
    m.nodata.assign(static_cast<size_t>(m.frames) * hw, 0);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("out of memory allocating the no-data flags of the dense residual code (" +
                      std::to_string(static_cast<size_t>(m.frames) * hw) + " bytes)");
  }
  try {
    mask::decode_frames(bytes, n, header, m.nodata.data());
  } catch (const mask::SectionError& e) {
    throw std::runtime_error(e.what());
  }
  if (m.is_static && m.frames > 1) {  // one frame holds the static mask
    m.nodata.resize(hw);
    m.frames = 1;
  }
  return m;
}

Section build_section(const int16_t* codes, const MaskFlags& mask, int32_t T, int32_t H, int32_t W, int32_t C,
                      const std::vector<double>& steps, int threads, int version) {
  if (version != 1 && version != 2) throw std::invalid_argument("the dense residual code has versions 1 and 2");
  Section s;
  s.version = version;
  const int64_t frame_values = std::max<int64_t>(static_cast<int64_t>(H) * W * C, 1);
  s.group_frames = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(T, kGroupValues / frame_values)));
  if (s.group_frames < 1) s.group_frames = 1;
  s.groups = T > 0 ? static_cast<uint32_t>((T + s.group_frames - 1) / s.group_frames) : 0;
  const uint32_t dict_size = dict_size_for(static_cast<int64_t>(s.group_frames) * frame_values);
  std::vector<Group> groups(s.groups);
  std::atomic<uint32_t> next{0};
  // The LZMA2 encoder of a group holds about ten times its dictionary: eight at a time at most.
  const int workers = std::max(1, std::min<int>({threads, static_cast<int>(s.groups), version == 1 ? 8 : 64}));
  par::run_workers(workers, [&](int) {
    try {
      for (uint32_t g = next.fetch_add(1); g < s.groups; g = next.fetch_add(1)) {
        const int64_t f0 = static_cast<int64_t>(g) * s.group_frames;
        const int64_t f1 = std::min<int64_t>(T, f0 + s.group_frames);
        if (version == 1)
          encode_group(codes, mask, f0, f1, H, W, C, dict_size, &groups[g]);
        else
          encode_group_v2(codes, mask, f0, f1, H, W, C, &groups[g]);
      }
    } catch (...) {
      next.store(s.groups);
      throw;
    }
  });
  std::string& out = s.bytes;
  bytes::put_le<uint32_t>(out, 0);
  bytes::put_le<uint8_t>(out, version == 1 ? kLayoutFlag : kLayoutFlagV2);
  bytes::put_le<int32_t>(out, T);
  bytes::put_le<int32_t>(out, H);
  bytes::put_le<int32_t>(out, W);
  bytes::put_le<int32_t>(out, C);
  bytes::put_le<int32_t>(out, s.group_frames);
  bytes::put_le<uint32_t>(out, s.groups);
  for (int32_t b = 0; b < C; ++b) bytes::put_le<double>(out, steps[static_cast<size_t>(b)]);
  if (version == 1) bytes::put_le<uint32_t>(out, dict_size);
  uint64_t area = 0;
  for (const Group& g : groups) {
    bytes::put_le<uint64_t>(out, area);
    area += g.bytes.size();
  }
  bytes::put_le<uint64_t>(out, area);
  for (Group& g : groups) {
    out += g.bytes;
    s.code_bytes += g.code_bytes;
    s.escapes += g.escapes;
    std::string().swap(g.bytes);
  }
  return s;
}

Request*& current_request() {
  thread_local Request* r = nullptr;
  return r;
}

void attach(resid::Accumulator& acc, int64_t values, int bands, const std::vector<float>& dmin,
            const std::vector<float>& dmax, bool use_log) {
  Request* req = current_request();
  if (!req || req->filled || !req->skipped.empty()) return;
  if (static_cast<int>(req->bounds.size()) != bands || static_cast<int>(dmin.size()) != bands) {
    req->skipped = "the bound does not give one value a band";
    return;
  }
  req->bands.clear();
  for (int b = 0; b < bands; ++b)
    if (!std::isfinite(dmin[b]) || !std::isfinite(dmax[b])) {
      req->skipped = "a band's training range is not finite";
      return;
    }
  for (int b = 0; b < bands; ++b) {
    const BandStep s = band_step(req->bounds[b], dmin[b], dmax[b], use_log, req->phys_scale, req->phys_offset);
    if (s.step <= 0.0) {
      const double sc = std::fabs(req->phys_scale) > 0 ? std::fabs(req->phys_scale) : 1.0;
      const std::string name = b < static_cast<int>(req->band_names.size()) ? req->band_names[b] : "B" + std::to_string(b + 1);
      value_error("a max error of " + to_repr(py::float_(req->bounds[b] * sc)) + " cannot be held for band '" + name +
                  "': its float32 values and the rebuild's roundings allow no bound below " +
                  to_repr(py::float_(s.smallest * sc * (1.0 + 1e-9))) + " (physical units); nothing was written");
    }
    req->bands.push_back(s);
  }
  try {
    req->codes.assign(static_cast<size_t>(values), 0);
  } catch (const std::bad_alloc&) {
    req->codes.clear();
    req->skipped = "no memory for its " + std::to_string(values) + " codes";
    return;
  }
  resid::DenseCapture& cap = req->capture;
  cap.codes = req->codes.data();
  cap.values = values;
  cap.step.clear();
  cap.limit.clear();
  for (const BandStep& s : req->bands) {
    cap.step.push_back(s.step);
    cap.limit.push_back(s.limit);
  }
  cap.reset(bands);
  acc.dense = &cap;
  req->filled = true;
}

}  // namespace dense
}  // namespace dz

#include "support/imports.h"

namespace dz {
namespace dense {

using namespace pybind11::literals;

void prepare_request(const py::object& self, const py::object& residual_threshold, long long C, Request* req) {
  py::object np = dz::np();
  py::array_t<double> thr = np.attr("ascontiguousarray")(
      np.attr("asarray")(residual_threshold, "dtype"_a = np.attr("float64")).attr("reshape")(-1));
  req->bounds.assign(thr.data(), thr.data() + thr.size());
  if (req->bounds.size() == 1 && C > 1) req->bounds.assign(static_cast<size_t>(C), req->bounds[0]);
  for (double b : req->bounds)
    if (!(b > 0.0) || !std::isfinite(b)) req->skipped = "its bound must be finite and above 0";
  py::object mi = self.attr("meta_info");
  py::object names = mi.attr("get")("band_names", py::none());
  req->band_names.clear();
  if (truth(names))
    for (py::handle n : names) req->band_names.push_back(to_str(n));
  py::object mapping = import_from("dazuze.format.meta", "cube_value_mapping")(
      mi, py::bool_(!getattr_or_none(self, "streaming_source").is_none()));
  if (!mapping.is_none()) {
    req->phys_scale = to_double(mapping["scale"]);
    req->phys_offset = to_double(mapping["offset"]);
  }
}

namespace {
py::list double_list(const std::vector<double>& v) {
  py::list l;
  for (double x : v) l.append(py::float_(x));
  return l;
}
py::array_t<double> double_array(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
  return a;
}
}  // namespace

py::object save_choice(const py::object& self, Request& req, const py::object& mask_bytes, long long T, long long H,
                       long long W, long long C, const py::object& sparse_bytes, const py::object& sparse_info) {
  const resid::DenseCapture& cap = req.capture;
  std::string why;
  if (!req.filled)
    why = req.skipped.empty() ? "the replay kept no codes" : req.skipped;
  else if (cap.too_wide > 0)
    why = std::to_string(cap.too_wide) + " residuals exceed 32767 steps";
  else if (cap.misses > 0)
    why = std::to_string(cap.misses) + " rebuilt values would miss the bound";
  else if (static_cast<long long>(req.codes.size()) != T * H * W * C)
    why = "its codes do not cover the cube";
  if (!why.empty()) {
    py_print(" -> Dense residual code: not used (" + why + ")");
    return py::none();
  }
  // A quick lower estimate of the dense code (a share of the order-0 entropy of its codes):
  // when even that exceeds the sparse section, the dense code is not built.
  const size_t sparse_size = static_cast<size_t>(py::len(sparse_bytes));
  double estimate = 0.0;
  {
    py::gil_scoped_release nogil;
    std::vector<uint64_t> hist(65536, 0);
    for (int16_t q : req.codes) ++hist[static_cast<uint16_t>(q)];
    const double n = static_cast<double>(req.codes.size());
    for (uint64_t c : hist)
      if (c) estimate -= static_cast<double>(c) * std::log2(static_cast<double>(c) / n);
    estimate /= 8.0;
  }
  if (kEntropyShare * estimate > static_cast<double>(sparse_size)) {
    py_print(" -> Dense residual code: not built (at least " + mb_text(static_cast<uint64_t>(kEntropyShare * estimate)) +
             " MB against the sparse track's " + mb_text(sparse_size) + " MB)");
    return py::none();
  }
  Section sec;
  {
    std::string mask_copy = py::bytes(mask_bytes).cast<std::string>();
    std::vector<double> steps;
    for (const BandStep& s : req.bands) steps.push_back(s.step);
    py::gil_scoped_release nogil;
    MaskFlags mask = read_mask_section(mask_copy.data(), mask_copy.size(), static_cast<int32_t>(T),
                                       static_cast<int32_t>(H), static_cast<int32_t>(W));
    sec = build_section(req.codes.data(), mask, static_cast<int32_t>(T), static_cast<int32_t>(H),
                        static_cast<int32_t>(W), static_cast<int32_t>(C), steps, par::hardware_threads(), 2);
  }
  const bool keep = sec.bytes.size() < sparse_size;
  py_print(" -> Dense residual code: " + mb_text(sec.bytes.size()) + " MB (" + std::to_string(cap.nonzero) +
           " nonzero codes, " + (sec.version == 1 ? std::to_string(sec.escapes) + " escapes, " : std::string()) + std::to_string(sec.groups) +
           " frame groups); sparse track " + mb_text(sparse_size) + " MB: keeping the " +
           (keep ? "dense code" : "sparse track"));
  if (!keep) return py::none();

  py::dict info;
  info["dtype"] = "int16";
  info["value_mode"] = "dense";
  info["band_scales"] = py::none();
  info["threshold"] = sparse_info.attr("get")("threshold", py::none());
  info["scale"] = sparse_info.attr("get")("scale", py::float_(1.0));
  info["main_codec"] = "none";
  info["outlier_layout"] = sec.version == 1 ? kLayoutName : kLayoutNameV2;
  info["outlier_count"] = py::int_(cap.nonzero);
  info["outlier_value_scale"] = py::float_(1.0);
  info["outlier_vals_codec"] = sec.version == 1 ? "lzma2_raw" : "range_ctx";
  std::vector<double> steps, bounds;
  for (const BandStep& s : req.bands) {
    steps.push_back(s.step);
    bounds.push_back(s.bound);
  }
  info["steps"] = double_list(steps);
  info["bound"] = double_list(bounds);
  info["group_frames"] = py::int_(sec.group_frames);

  const long long measured = C > 0 ? cap.count / C : 0;
  py::object metrics = self.attr("_finalize_numpy_metrics")(double_array(cap.sse), double_array(cap.sae),
                                                           double_array(cap.max), measured, "residual");
  self.attr("_quality_metrics_resid") = metrics;
  return py::make_tuple(py::bytes(sec.bytes), info);
}

}  // namespace dense
}  // namespace dz
