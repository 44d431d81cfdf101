// Residual section "chunked_v1" of a save: the sparse residual track of a
// rectified chunk, checked and handed to the section's encoder
// (format/sparse_track.h), with its residual recipe.
#include <cmath>
#include <limits>
#include <vector>

#include "compressor.h"
#include "format/sparse_track.h"
#include "layout_util.h"
#include "residual_core.h"
#include "support/block_size.h"
#include "support/parallel.h"

namespace dz {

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
