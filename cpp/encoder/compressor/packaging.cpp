// Container packaging: the two saves, the assembly of a save's artifacts, the
// weight and mask sections, the dataset and chunk metadata records and the
// one-chunk container write. Section loops run over raw buffers with the GIL
// released; records and files go through the package's format library.
#include "compressor.h"
#include "dense_residual.h"
#include "common/block_layout.h"
#include "format/mask_section.h"
#include "format/weight_section.h"
#include "layout_util.h"
#include "packaging_util.h"
#include "pools_stream_mask.h"
#include "support/block_size.h"
#include "support/bytes.h"
#include "support/imports.h"
#include "support/measure_behind.h"

#include <zstd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dz {
namespace {

using py::arg;

py::object dict_get(const py::object& map, const char* key, const py::object& dflt) {
  return map.attr("get")(key, dflt);
}
bool is_list_or_tuple(const py::handle& h) { return PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()); }
py::ssize_t py_len(const py::handle& h) {
  py::ssize_t n = PyObject_Length(h.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}
// list(x): always a new list (py::list(x) would share an existing one).
py::object new_list(const py::handle& h) {
  PyObject* r = PySequence_List(h.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
size_t bytes_len(const py::object& b) { return static_cast<size_t>(py_len(b)); }

// Views any bytes-like object as raw memory for the life of the holder.
struct BufferView {
  Py_buffer view{};
  explicit BufferView(const py::object& obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~BufferView() { PyBuffer_Release(&view); }
  const char* data() const { return static_cast<const char*>(view.buf); }
  size_t size() const { return static_cast<size_t>(view.len); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
};

// [a, b, ...] of the given values.
template <typename... V>
py::list list_of(V&&... values) {
  py::list l;
  (l.append(std::forward<V>(values)), ...);
  return l;
}

// ---------------------------------------------------------------- weight section

enum class Kind { F32, F64 };

struct Component {
  py::object name;
  py::array arr;  // C-contiguous host array
  Kind kind;
  size_t n;
  const void* data;
};

Component make_component(const py::object& name, const py::object& param) {
  py::object np_mod = dz::np();
  py::object arr;
  if (py::isinstance(param, np_mod.attr("ndarray"))) {
    arr = np_mod.attr("asarray")(param, arg("dtype") = np_mod.attr("float32"));
  } else {
    arr = param.attr("detach")().attr("cpu")().attr("numpy")();
  }
  py::object dtype = arr.attr("dtype");
  Kind kind;
  if (py_eq(dtype, np_mod.attr("dtype")("float32"))) {
    kind = Kind::F32;
  } else if (py_eq(dtype, np_mod.attr("dtype")("float64"))) {
    kind = Kind::F64;
  } else {
    // Other element types (half, integers) are read through float64.
    arr = arr.attr("astype")(np_mod.attr("float64"));
    kind = Kind::F64;
  }
  py::array a = np_mod.attr("ascontiguousarray")(arr);
  Component c{name, a, kind, static_cast<size_t>(a.size()), a.data()};
  return c;
}

// Largest |x| of x[b, e) in the element type, and whether a NaN is among them.
template <typename X>
X max_abs_range(const X* x, size_t b, size_t e, bool* has_nan) {
  X m = 0;
  bool nan_seen = false;
  for (size_t i = b; i < e; ++i) {
    X v = std::fabs(x[i]);
    if (v != v)
      nan_seen = true;
    else if (v > m)
      m = v;
  }
  *has_nan = nan_seen;
  return m;
}

// Largest |x| as a double; NaN when any element is NaN (as NumPy's max).
double max_abs(const Component& c) {
  if (c.n == 0) value_error("zero-size array to reduction operation maximum which has no identity");
  std::vector<double> part(16, 0.0);
  std::vector<char> nan(16, 0);
  {
    py::gil_scoped_release nogil;
    par::parallel_for(c.n, 1 << 20, 8, [&](size_t b, size_t e, unsigned t) {
      bool has_nan = false;
      if (c.kind == Kind::F32)
        part[t] = static_cast<double>(max_abs_range(static_cast<const float*>(c.data), b, e, &has_nan));
      else
        part[t] = max_abs_range(static_cast<const double*>(c.data), b, e, &has_nan);
      nan[t] = has_nan;
    });
  }
  double m = 0.0;
  for (int t = 0; t < 16; ++t) {
    if (nan[t]) return std::numeric_limits<double>::quiet_NaN();
    m = std::max(m, part[t]);
  }
  return m;
}

// Appends round-half-even(x * scale) as little-endian integers of the given width.
void quantize_into(const Component& c, double scale, int bits, unsigned char* out) {
  py::gil_scoped_release nogil;
  par::parallel_for(c.n, 1 << 20, 8, [&](size_t b, size_t e, unsigned) {
    if (c.kind == Kind::F32)
      pack::quantize_range(static_cast<const float*>(c.data), static_cast<float>(scale), bits, b, e, out);
    else
      pack::quantize_range(static_cast<const double*>(c.data), scale, bits, b, e, out);
  });
}

// Appends the component's values as little-endian IEEE half precision.
void half_into(const Component& c, unsigned char* out) {
  py::gil_scoped_release nogil;
  par::parallel_for(c.n, 1 << 20, 8, [&](size_t b, size_t e, unsigned) {
    if (c.kind == Kind::F32)
      pack::halves_range(static_cast<const float*>(c.data), b, e, out);
    else
      pack::halves_range(static_cast<const double*>(c.data), b, e, out);
  });
}

// The raw weight section, written in place into a new bytes object of known size.
struct RawSection {
  py::object bytes;
  unsigned char* base = nullptr;
  size_t pos = 0;
  explicit RawSection(size_t n) {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(n));
    if (!b) throw py::error_already_set();
    bytes = py::reinterpret_steal<py::object>(b);
    base = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(b));
  }
  unsigned char* take(size_t n) {
    unsigned char* r = base + pos;
    pos += n;
    return r;
  }
};

// ---------------------------------------------------------------- mask section

[[noreturn]] void reshape_error(size_t size, long long a, long long b, long long c) {
  value_error("cannot reshape array of size " + std::to_string(size) + " into shape (" + std::to_string(a) + "," +
              std::to_string(b) + "," + std::to_string(c) + ")");
}

int32_t i32_field(long long v, const char* what) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    raise(PyExc_OverflowError, std::string(what) + " does not fit a signed 32-bit field: " + std::to_string(v));
  return static_cast<int32_t>(v);
}

// The validity flags of the mask (contiguous booleans, true where valid): the
// native layout's pixel mask when it has one, else `cpu_mask`, one flag a block.
struct MaskSource {
  py::array flags;
  bool per_block;
};

MaskSource mask_source(const py::object& self, const py::object& cpu_mask) {
  py::object np_mod = dz::np();
  py::object pixel = getattr_or_none(self, "_native_pixel_mask");
  const bool per_block = pixel.is_none();
  py::object valid = per_block ? G("_as_numpy")(cpu_mask) : pixel;
  valid = np_mod.attr("asarray")(valid);
  if (!py_eq(valid.attr("dtype"), np_mod.attr("dtype")("bool"))) valid = valid.attr("astype")(np_mod.attr("bool_"));
  return {np_mod.attr("ascontiguousarray")(valid), per_block};
}

// The no-data flag of pixel p of frame f, read straight from the validity flags:
// one flag a pixel, or, with `expand`, one flag a block of the (rows_in_blocks x
// columns_in_blocks) block grid.
struct NodataFlags {
  const uint8_t* src;
  size_t hw;
  long long width;
  bool expand;
  long long block_h, block_w;
  long long rows_in_blocks, columns_in_blocks;

  uint8_t operator()(size_t f, size_t p) const {
    if (!expand) return src[f * hw + p] ? 0 : 1;
    const size_t r = p / static_cast<size_t>(width), c = p % static_cast<size_t>(width);
    const size_t block_row = f * static_cast<size_t>(rows_in_blocks) + r / block_h;
    const size_t idx = block_row * static_cast<size_t>(columns_in_blocks) + c / block_w;
    return src[idx] ? 0 : 1;
  }
};

// Reads the flags of `frames` frames of height x width pixels: one flag a pixel,
// or one a block of `block` when the source holds block flags. Flags that do not
// make up that many frames are NumPy's reshape error.
NodataFlags nodata_flags(const MaskSource& source, const BlockDims& block, long long frames, long long height,
                         long long width) {
  const long long bh = block.height, bw = block.width;
  const bool expand = source.per_block && !(bh == 1 && bw == 1);
  // the block grid's cells (a negative size stays as it is, for the error below)
  const long long hb = expand && height >= 0 ? layout::cell_count(height, bh) : height;
  const long long wb = expand && width >= 0 ? layout::cell_count(width, bw) : width;
  const size_t size = static_cast<size_t>(source.flags.size());
  unsigned long long cells = 0;
  const bool wraps = __builtin_mul_overflow(static_cast<unsigned long long>(frames < 0 ? 0 : frames),
                                            static_cast<unsigned long long>(hb < 0 ? 0 : hb), &cells) ||
                     __builtin_mul_overflow(cells, static_cast<unsigned long long>(wb < 0 ? 0 : wb), &cells);
  if (frames < 0 || height < 0 || width < 0 || wraps || cells != size) reshape_error(size, frames, hb, wb);
  const size_t hw = static_cast<size_t>(height) * static_cast<size_t>(width);
  return {static_cast<const uint8_t*>(source.flags.data()), hw, width, expand, bh, bw, hb, wb};
}

// The static mask's one frame: no data where every frame has none. Runs
// without the GIL.
std::vector<uint8_t> nodata_in_every_frame(const NodataFlags& flags, size_t frames) {
  const size_t hw = flags.hw;
  std::vector<uint8_t> all_nodata(hw, 1);
  uint8_t* all = all_nodata.data();
  par::parallel_for(hw, 1 << 16, 8, [&](size_t b, size_t e, unsigned) {
    const NodataFlags nodata = flags;
    for (size_t f = 0; f < frames; ++f)
      for (size_t p = b; p < e; ++p)
        if (all[p] && !nodata(f, p)) all[p] = 0;
  });
  return all_nodata;
}

// The dynamic mask's frames, one packed frame each. Runs without the GIL.
void pack_every_frame(const NodataFlags& flags, std::vector<std::string>* frames) {
  const size_t hw = flags.hw, nframes = frames->size();
  const int nt = par::worker_count(nframes * std::max<size_t>(hw, 1), 1 << 18, 8);
  // Worker t packs the frames t, t + nt, ...; each keeps its own compressor.
  par::run_workers(nt, [&](int t) {
    try {
      const NodataFlags nodata = flags;
      bytes::ZstdContext zstd;
      std::vector<uint8_t> bits(hw), packed((hw + 7) / 8);
      for (size_t f = static_cast<size_t>(t); f < nframes; f += static_cast<size_t>(nt)) {
        uint8_t* bit = bits.data();
        if (!nodata.expand) {
          const uint8_t* v = nodata.src + f * hw;
          for (size_t p = 0; p < hw; ++p) bit[p] = v[p] ? 0 : 1;
        } else {
          for (size_t p = 0; p < hw; ++p) bit[p] = nodata(f, p);
        }
        (*frames)[f] = mask::encode_frame(bits.data(), hw, &packed, zstd);
      }
    } catch (const std::bad_alloc&) {
      throw OutOfMemory("out of memory packing the mask frames (" + std::to_string(hw) + " pixels a frame)");
    } catch (const std::exception& e) {
      throw std::runtime_error(e.what());
    }
  });
}

// ---------------------------------------------------------------- stored-weights replay

// While a save runs its replay (the residual track, or the sampled metrics), the
// model it measures is the one a reader rebuilds from the weight section: a second
// engine of the same class and configuration holding the decoded weights takes the
// place of `self.model`. The trained engine itself is never written to, so its
// weights, optimizer moments and step count stay exactly as they were (loading
// weights into it would reset its optimizer), and on every exit of the save,
// errors and interrupts included, `self.model` is the trained engine again.
//
// An engine without weight export and import, one whose class cannot build a
// second engine from the model configuration, or one whose import does not give
// back exactly the decoded values, is replayed as it is.
//
// The decoded section is also where a save refuses weights that are not finite
// as stored (NaN or infinity, from a diverged fit or beyond the half-precision
// range), before anything is replayed or written.
class StoredWeightsReplay {
 public:
  // Starts building the second engine on a helper thread, while the weight section
  // is built.
  explicit StoredWeightsReplay(const py::object& self) : self_(self) {
    holder_.append(py::none());  // stays None when the builder cannot run or build
    model_ = self.attr("model");
    builder_ = start_second_engine(self, model_, holder_);
  }
  ~StoredWeightsReplay() {
    if (!active_) return;
    // An exception on its way out is held by its error_already_set; no error is set here.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyObject_SetAttrString(self_.ptr(), "model", model_.ptr()) != 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  StoredWeightsReplay(const StoredWeightsReplay&) = delete;
  StoredWeightsReplay& operator=(const StoredWeightsReplay&) = delete;

  // With the weight section built: decodes it, refuses weights that are not finite as
  // stored, and puts the engine holding the decoded weights in the trained one's place.
  void use_section(const py::object& weights_bytes, const py::object& quant_info) {
    SectionDecode dec;
    std::vector<std::string> names;
    // A section this build cannot decode (another compression hooked in) is replayed as it is.
    if (!read_recipe(quant_info, weights_bytes, &dec, &names)) return;
    BufferView section(weights_bytes);
    auto decode = [&dec, &section]() {
      try {
        decode_section(section.data(), section.size(), &dec);
      } catch (const std::bad_alloc&) {
        dec.out_of_memory = true;
      } catch (const std::exception& e) {
        dec.error = e.what();
      }
    };
    // Decoded on a helper thread while the second engine is awaited; declared after
    // what the decode reads, so that it is gone (its job waited for) first.
    BehindThread helper;
    std::future<void> decoded = helper.submit<void>(decode);
    py::object twin = wait_for_second_engine();
    wait_released(decoded);
    if (dec.out_of_memory)
      throw OutOfMemory("out of memory decoding the weight section (" + std::to_string(dec.raw_len) +
                        " bytes) for the save's replay of the stored weights");
    if (!dec.error.empty()) return;

    // One float32 array per engine component, in the engine's order.
    std::vector<size_t> parts = dec.sizes;
    if (dec.bits != 0) {
      parts.push_back(dec.decoder_size);
    } else if (!twin.is_none()) {
      parts.clear();
      names.clear();
      try {
        auto pn = lu::unpack(twin.attr("export_weight_components")(), 2);
        for (py::handle arr : pn[0]) parts.push_back(static_cast<size_t>(py_len(dz::np().attr("ravel")(arr))));
        for (py::handle n : pn[1]) names.push_back(to_str(n));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        twin = py::none();
        parts.clear();
        names.clear();
      }
    }
    require_finite(dec, parts, names);
    if (twin.is_none()) return;
    size_t sum = 0;
    for (size_t n : parts) sum += n;
    if (parts.empty() || sum != dec.values.size()) return;
    py::list arrays;
    size_t at = 0;
    for (size_t n : parts) {
      py::array_t<float> arr(static_cast<py::ssize_t>(n));
      if (n) std::memcpy(arr.mutable_data(), dec.values.data() + at, n * sizeof(float));
      arrays.append(arr);
      at += n;
    }
    try {
      twin.attr("load_weight_components")(arrays);
      auto back = lu::unpack(twin.attr("export_weight_components")(), 2);
      py::list got(back[0]);
      if (got.size() != parts.size()) return;
      at = 0;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (!holds_exactly(got[i], dec.values.data() + at, parts[i])) return;
        at += parts[i];
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // an engine that refuses the import: replayed as it is
      return;
    }
    self_.attr("model") = twin;
    active_ = true;
  }

  // Puts the trained engine back (the normal exit).
  void restore() {
    if (!active_) return;
    active_ = false;
    self_.attr("model") = model_;
    holder_[0] = py::none();  // the second engine's memory goes now
  }

 private:
  // The weight section decoded as a reader does it (decompression and conversion run
  // on a helper thread while the second engine is awaited).
  struct SectionDecode {
    int bits = 0;
    std::vector<size_t> sizes;
    std::vector<double> scales;
    size_t decoder_size = 0;
    size_t raw_len = 0;
    std::vector<float> values;
    std::string error;
    bool out_of_memory = false;
  };

  static void decode_section(const char* data, size_t n, SectionDecode* d) {
    std::vector<uint8_t> raw(d->raw_len);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) {
      d->error = "zstd: cannot create a decompression context";
      return;
    }
    ZSTD_inBuffer in{data, n, 0};
    ZSTD_outBuffer out{raw.data(), raw.size(), 0};
    while (in.pos < in.size) {
      const size_t r = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(r)) {
        d->error = std::string("zstd: ") + ZSTD_getErrorName(r);
        break;
      }
      if (out.pos == out.size && in.pos < in.size && r != 0) {
        d->error = "the weight section holds more bytes than its recipe describes";
        break;
      }
      if (r != 0 && in.pos == in.size && out.pos < out.size) {
        d->error = "the weight section ends inside a zstd frame";
        break;
      }
    }
    ZSTD_freeDCtx(dctx);
    if (!d->error.empty()) return;
    if (out.pos != raw.size()) {
      d->error =
          "weight section is " + std::to_string(out.pos) + " bytes, recipe describes " + std::to_string(raw.size());
      return;
    }
    pack::decode_weight_section(raw.data(), raw.size(), d->bits, d->sizes, d->scales, d->decoder_size, &d->values,
                                &d->error);
  }

  // Exactly the float32 bits of `want` (n values)?
  static bool holds_exactly(const py::handle& arr, const float* want, size_t n) {
    py::array a = dz::np().attr("ascontiguousarray")(arr);
    if (!a.dtype().is(py::dtype::of<float>()) || static_cast<size_t>(a.size()) != n) return false;
    return n == 0 || std::memcmp(a.data(), want, n * sizeof(float)) == 0;
  }

  // Reads the recipe of the section; false when it is not one this build writes.
  static bool read_recipe(const py::object& quant_info, const py::object& weights_bytes, SectionDecode* dec,
                          std::vector<std::string>* names) {
    try {
      py::object mode = dict_get(quant_info, "mode", py::none());
      const std::string mode_text = mode.is_none() ? "" : to_str(mode);
      size_t total = 0;
      if (mode_text == "float16") {
        dec->bits = 0;
        BufferView section(weights_bytes);
        const unsigned long long size = ZSTD_getFrameContentSize(section.data(), section.size());
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return false;
        total = static_cast<size_t>(size);
      } else {
        dec->bits = mode_text.rfind("int8", 0) == 0 ? 8 : mode_text.rfind("int16", 0) == 0 ? 16 : -1;
        if (dec->bits < 0) return false;
        for (py::handle v : py::object(quant_info["sizes"])) dec->sizes.push_back(static_cast<size_t>(to_ll(v)));
        for (py::handle v : py::object(quant_info["scales"])) dec->scales.push_back(to_double(v));
        for (py::handle v : py::object(quant_info["components"])) names->push_back(to_str(v));
        names->push_back(to_str(quant_info["decoder_name"]));
        dec->decoder_size = static_cast<size_t>(to_ll(quant_info["decoder_size"]));
        for (size_t n : dec->sizes) total += n * static_cast<size_t>(dec->bits / 8);
        total += 2 * dec->decoder_size;
      }
      dec->raw_len = total;
      return true;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return false;
    }
  }

  // A Python thread that builds a second engine of the model's class and configuration
  // (with its initial weights drawn) into holder[0]; None when the model cannot import
  // weights. A class that cannot build one leaves holder[0] None.
  static py::object start_second_engine(const py::object& self, const py::object& model, const py::list& holder) {
    if (model.is_none() || !py::hasattr(model, "export_weight_components") ||
        !py::hasattr(model, "load_weight_components"))
      return py::none();
    py::dict kw;
    py::object threads = py::getattr(model, "num_threads", py::none());
    if (!threads.is_none()) kw["threads"] = threads;
    py::object kernel = py::getattr(model, "kernel", py::none());
    if (!kernel.is_none() && !truth(py::str(kernel).attr("startswith")("avx"))) kw["simd"] = py::bool_(false);
    py::object config = builtin("dict")(self.attr("config"));
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(model.ptr())));
    py::cpp_function build([cls, config, kw, holder]() {
      try {
        py::object twin = cls(config, **kw);
        if (py::hasattr(twin, "initialize_weights")) twin.attr("initialize_weights")();
        holder[0] = twin;
      } catch (py::error_already_set&) {
        // no second engine: the model is replayed as it is
      }
    });
    py::object thread =
        py::module_::import("threading")
            .attr("Thread")(arg("target") = build, arg("name") = "dazuze-stored-weights", arg("daemon") = true);
    thread.attr("start")();
    return thread;
  }

  // The second engine once its thread is done (None without one); waits in steps of
  // 0.1 s so that an interrupt is seen.
  py::object wait_for_second_engine() {
    if (builder_.is_none()) return py::none();
    while (truth(builder_.attr("is_alive")())) {
      builder_.attr("join")(arg("timeout") = 0.1);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    builder_ = py::none();
    return holder_[0];
  }

  // Refuses a section whose decoded weights are not all finite (a diverged model, or
  // values beyond the half-precision range of their storage), before anything is
  // replayed or written.
  static void require_finite(const SectionDecode& dec, const std::vector<size_t>& parts,
                             const std::vector<std::string>& names) {
    for (size_t i = 0; i < dec.scales.size(); ++i) {
      const double sc = dec.scales[i];
      if (!std::isfinite(sc) || sc == 0.0)
        value_error("cannot save the model: its weights hold NaN or infinite values (component '" +
                    (i < names.size() ? names[i] : std::to_string(i)) + "', weight scale " + to_repr(py::float_(sc)) +
                    "); training diverged, nothing was written");
    }
    std::vector<size_t> spans = parts.empty() ? std::vector<size_t>{dec.values.size()} : parts;
    size_t at = 0;
    for (size_t i = 0; i < spans.size() && at < dec.values.size(); ++i) {
      const float* v = dec.values.data() + at;
      const size_t n = std::min(spans[i], dec.values.size() - at);
      bool ok = true;
      {
        py::gil_scoped_release nogil;
        for (size_t k = 0; k < n && ok; ++k) ok = std::isfinite(v[k]);
      }
      if (!ok) {
        const std::string which = i < names.size() ? "component '" + names[i] + "'" : "the float16 weights";
        value_error("cannot save the model: its weights as stored hold NaN or infinite values (" + which +
                    "): the model's weights are not finite, or exceed the float16 range (65504) they are stored "
                    "in; nothing was written");
      }
      at += n;
    }
  }

  py::object self_;
  py::object model_;
  py::list holder_;
  py::object builder_;
  bool active_ = false;
};

// ---------------------------------------------------------------- metadata

// ISO 8601 text of a date or timestamp: "T" between date and time, "Z" unless an
// offset is given. Shared by the chunk and the dataset metadata records.
py::object isoize_impl(const py::object& value) {
  py::object s = py::str(value);
  if (!truth(s.attr("__contains__")("T")) && truth(s.attr("__contains__")(" "))) s = s.attr("replace")(" ", "T", 1);
  bool has_offset =
      truth(s.attr("endswith")("Z")) || to_ll(s.attr("find")("+", 10)) != -1 || to_ll(s.attr("find")("-", 11)) != -1;
  if (!has_offset) s = s + py::str("Z");
  return s;
}

// Length of a sequence, or the truth test for an object without one.
bool is_unset_sequence(const py::object& v) {
  if (v.is_none()) return true;
  py::ssize_t n = PyObject_Length(v.ptr());
  if (n < 0) {
    PyErr_Clear();
    return !truth(v);
  }
  return n == 0;
}

// Kept as Python text: a name decoded with surrogate escapes has no UTF-8 form.
py::object rectified_name(const py::object& fn) {
  py::object name = fn;
  if (truth(fn.attr("lower")().attr("endswith")(".zolv"))) name = fn[py::slice(py::none(), py::int_(-5), py::none())];
  return py::str(name) + py::str("-rectified.zolv");
}

// os.fspath for path-like names; bytes names are decoded with the file-system encoding.
py::object text_path(const py::object& filename) {
  py::module_ os = py::module_::import("os");
  py::object p = os.attr("fspath")(filename);
  if (PyBytes_Check(p.ptr())) p = os.attr("fsdecode")(p);
  return p;
}

py::object format_lib(const char* module, const char* name) { return import_from(module, name); }

// `from module import a, b, ...` of the format library, the names in the order given.
template <size_t N>
std::array<py::object, N> format_names(const char* module, const char* const (&names)[N]) {
  std::array<py::object, N> found;
  for (size_t i = 0; i < N; ++i) found[i] = format_lib(module, names[i]);
  return found;
}

// The band count of pixel_shape: exactly four values, each converted to an
// integer as it is reached.
long long band_count(const py::object& pixel_shape) {
  std::vector<py::object> ints;
  for (py::handle v : pixel_shape) {
    py::object iv = PyLong_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py_int(v);
    if (ints.size() == 4) value_error("too many values to unpack (expected 4)");
    ints.push_back(iv);
  }
  if (ints.size() < 4) value_error("not enough values to unpack (expected 4, got " + std::to_string(ints.size()) + ")");
  return to_ll(ints[3]);
}

// meta_info[key] as one value a band: a list or tuple as it is, else the number
// repeated for each of the C bands.
py::object per_band_values(const py::object& mi, const char* key, double dflt, long long C) {
  py::object v = dict_get(mi, key, py::float_(dflt));
  if (is_list_or_tuple(v)) return v;
  py::object f = py::float_(to_double(v));
  py::list l;
  for (long long i = 0; i < C; ++i) l.append(f);
  return l;
}

// The band records built from the band names (B1, B2, ... when unset), scales,
// offsets and data range of meta_info; a single (low, high) range serves every band.
py::list bands_from_settings(const py::object& mi, long long C, const py::object& BandInfo) {
  py::object names = dict_get(mi, "band_names", py::none());
  if (!truth(names)) {
    py::list dflt;
    for (long long i = 1; i <= C; ++i) dflt.append(py::str("B" + std::to_string(i)));
    names = dflt;
  }
  py::object scales = per_band_values(mi, "scale_factor", 1.0, C);
  py::object offsets = per_band_values(mi, "add_offset", 0.0, C);
  py::object ranges = dict_get(mi, "data_range", py::none());
  if (!ranges.is_none() && py_len(ranges) == 2 && !is_list_or_tuple(lu::item(ranges, 0))) {
    py::list rows;
    for (long long i = 0; i < C; ++i) rows.append(new_list(ranges));
    ranges = rows;
  }
  py::list bands;
  const py::ssize_t ns = py_len(scales), no = py_len(offsets);
  for (long long i = 0; i < C; ++i) {
    py::object name = py::str(lu::item(names, i));
    py::object sf = i < ns ? py::object(py::float_(to_double(lu::item(scales, i)))) : py::object(py::float_(1.0));
    py::object ao = i < no ? py::object(py::float_(to_double(lu::item(offsets, i)))) : py::object(py::float_(0.0));
    py::object vr = ranges.is_none() ? py::object(py::none()) : new_list(lu::item(ranges, i));
    bands.append(
        BandInfo(arg("name") = name, arg("scale_factor") = sf, arg("add_offset") = ao, arg("valid_range") = vr));
  }
  return bands;
}

// The band records: meta_info["bands"] when it is a list of band dicts, else
// built from the per-band settings.
py::list band_records(const py::object& mi, long long C, const py::object& BandInfo) {
  if (has_key(mi, "bands") && PyList_Check(py::object(mi["bands"]).ptr())) {
    py::list bands;
    for (py::handle e : py::object(mi["bands"])) bands.append(BandInfo.attr("from_dict")(e));
    return bands;
  }
  return bands_from_settings(mi, C, BandInfo);
}

// A cube held in [0, 1] of a valid range: each band records how to get physical
// values back.
void record_value_mapping(const py::object& self, const py::object& mi, const py::list& bands) {
  py::object mapping = format_lib("dazuze.format.meta", "cube_value_mapping")(
      mi, py::bool_(!getattr_or_none(self, "streaming_source").is_none()));
  if (mapping.is_none()) return;
  py::object key = format_lib("dazuze.format.meta", "VALUE_MAPPING_KEY");
  for (py::handle b : bands) b.attr("extras")[key] = builtin("dict")(mapping);
}

// meta_info["transform"] as an affine transform; None when unset, empty, or not
// one coerce_affine accepts.
py::object dataset_transform(const py::object& mi, const py::object& coerce_affine) {
  py::object tx = dict_get(mi, "transform", py::none());
  if (tx.is_none() || (is_list_or_tuple(tx) && py_len(tx) == 0)) return py::none();
  try {
    return coerce_affine(tx);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

// The time record of the timestamps (ISO 8601), calendar and global date range;
// None without timestamps.
py::object time_record(const py::object& self, const py::object& mi, const py::object& TimeInfo) {
  py::object ts = dict_get(mi, "timestamps", py::list());
  if (is_unset_sequence(ts)) return py::none();
  py::list values;
  for (py::handle v : ts) values.append(isoize_impl(py::reinterpret_borrow<py::object>(v)));
  py::object calendar = dict_get(mi, "calendar", py::str("gregorian"));
  py::object gs = self.attr("global_start_date");
  py::object gstart = truth(gs) ? isoize_impl(gs) : py::object(py::none());
  py::object ge = self.attr("global_end_date");
  py::object gend = truth(ge) ? isoize_impl(ge) : py::object(py::none());
  return TimeInfo(arg("values") = values, arg("calendar") = calendar, arg("global_start") = gstart,
                  arg("global_end") = gend);
}

}  // namespace

namespace {
// An empty file name is refused before any work.
// A name ending in a slash names a folder, not a file: refused before any work.
void require_file_name(const char* what, const py::object& name) {
  if (py_len(name) == 0) value_error(std::string(what) + ": the file name is empty ('')");
  if (truth(name.attr("endswith")(py::str("/"))))
    value_error(std::string(what) + ": the file name " + to_repr(name) +
                " ends in a slash, so it names a folder, not a file; nothing was written");
}

// Everything a save writes, from `_build_v09_artifacts` (a subclass's own is honoured).
py::object save_artifacts(const py::object& self, const py::object& quantization_bit, const py::object& mask_mode,
                          const py::object& save_residuals, const py::object& residual_threshold,
                          const py::object& residual_dtype) {
  return self.attr("_build_v09_artifacts")(
      arg("quantization_bit") = quantization_bit, arg("mask_mode") = mask_mode, arg("save_residuals") = save_residuals,
      arg("residual_threshold") = residual_threshold, arg("residual_dtype") = residual_dtype);
}
}  // namespace

namespace {

// [frames, rows, columns, bands] of the unpadded cube: meta_info["original_shape"]
// (exactly four integers), else the timestamps' count, height, width and band count.
py::list unpadded_pixel_shape(const py::object& mi) {
  py::list pixel_shape;
  if (has_key(mi, "original_shape")) {
    py::object os_ = mi["original_shape"];
    py::ssize_t n = py_len(os_);
    if (n != 4)
      value_error("meta_info['original_shape'] must hold 4 entries (frames, rows, columns, bands), got " +
                  std::to_string(n));
    for (py::handle v : os_) pixel_shape.append(py_int(v));
  } else {
    pixel_shape.append(py::int_(py_len(dict_get(mi, "timestamps", py::list()))));
    pixel_shape.append(dict_get(mi, "height", py::int_(0)));
    pixel_shape.append(dict_get(mi, "width", py::int_(0)));
    pixel_shape.append(dict_get(mi, "n_bands", py::int_(1)));
  }
  return pixel_shape;
}

// The model's weight arrays and their names, the decoder last: the engine's own
// export, or, for a model without one, the `params` of its encoding members
// (spatial; then code and time for the latent temporal mode, phenology for the
// others, none when the temporal part is disabled) and of its decoder.
void model_weight_components(const py::object& self, py::list* params, py::list* names) {
  py::object model = self.attr("model");
  if (py::hasattr(model, "export_weight_components")) {
    auto pn = lu::unpack(model.attr("export_weight_components")(), 2);
    *params = py::list(pn[0]);
    *names = py::list(pn[1]);
    return;
  }
  py::object config = self.attr("config");
  py::object temporal_mode = dict_get(config, "temporal_mode", py::str("hash3d"));
  const bool disable_temporal = truth(dict_get(config, "disable_temporal", py::bool_(false)));
  const bool latent = py_eq(temporal_mode, py::str("latent")) && !disable_temporal;
  std::vector<std::pair<const char*, const char*>> members;
  members.push_back({"enc_spatial", "spatial"});
  if (latent) {
    members.push_back({"enc_code", "code"});
    members.push_back({"enc_time", "time"});
  } else if (!disable_temporal) {
    members.push_back({"enc_phenology", "phenology"});
  }
  members.push_back({"decoder", "decoder"});
  for (auto& [member, name] : members) {
    params->append(model.attr(member).attr("params"));
    names->append(py::str(name));
  }
}

}  // namespace

O save_zolv(O self, O filename, O quantization_bit, O mask_mode, O save_residuals, O residual_threshold,
            O residual_dtype) {
  py::object fn = text_path(filename);
  require_file_name("save_zolv", fn);
  if (py_eq(mask_mode, py::str("dynamic-xor"))) {
    py_print("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.");
    mask_mode = py::str("dynamic");
  }
  py::object art =
      save_artifacts(self, quantization_bit, mask_mode, save_residuals, residual_threshold, residual_dtype);
  py::object meta = art["meta"];
  py::object std_meta = art["chunk_meta_std"];
  py::object rect_meta = art["chunk_meta_rect"];
  py::object weights = art["weights_bytes"];
  py::object mask = art["mask_bytes"];
  py::object residual = art["residual_bytes"];

  py_print(py::str("=== Saving Standard Version: ") + py::str(fn) + py::str(" ==="));
  py::object write_chunk_bytes = format_lib("dazuze.format.chunk_io", "write_chunk_bytes");
  py::object blob = write_chunk_bytes(std_meta, weights, mask, py::bytes(""));
  self.attr("_write_v09_container")(fn, meta, blob);

  const bool want = truth(save_residuals);
  if (want && !rect_meta.is_none() && py::object(art["residual_outliers"]) > py::int_(0)) {
    py::object rname = rectified_name(fn);
    py_print(py::str("=== Saving Rectified Version: ") + rname + py::str(" ==="));
    py::object rblob = write_chunk_bytes(rect_meta, weights, mask, residual);
    self.attr("_write_v09_container")(rname, meta, rblob);
  } else if (want && !rect_meta.is_none()) {
    py_print("=== 0 outliers: skipping rectified version (residuals correct nothing) ===");
  }
  py_print("All Versions Saved.");
  return py::none();
}

O save_chunk_blob(O self, O filename, O quantization_bit, O mask_mode, O save_residuals, O residual_threshold,
                  O residual_dtype) {
  require_file_name("save_chunk_blob", text_path(filename));
  if (py_eq(mask_mode, py::str("dynamic-xor"))) mask_mode = py::str("dynamic");
  py::object art =
      save_artifacts(self, quantization_bit, mask_mode, save_residuals, residual_threshold, residual_dtype);
  py::object meta = art["meta"];
  py::object rect_meta = art["chunk_meta_rect"];
  py::object chosen;
  py::object residual;
  const bool want = truth(save_residuals);
  if (want && !rect_meta.is_none() && py::object(art["residual_outliers"]) > py::int_(0)) {
    chosen = rect_meta;
    residual = art["residual_bytes"];
  } else {
    chosen = art["chunk_meta_std"];
    residual = py::bytes("");
    if (want && !rect_meta.is_none()) py_print(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)");
  }
  py::object write_chunk_bytes = format_lib("dazuze.format.chunk_io", "write_chunk_bytes");
  py::object blob = write_chunk_bytes(chosen, art["weights_bytes"], art["mask_bytes"], residual);

  py::object path = G("_Path")(filename);
  path.attr("parent").attr("mkdir")(arg("parents") = true, arg("exist_ok") = true);
  const size_t size = BufferView(blob).size();
  // the format library's atomic writer, handed the blob itself (no copy)
  format_lib("dazuze.format.container", "write_chunk_file")(path, blob);
  py_print(py::str(" -> chunk blob written: ") + py::str(path) + py::str("  (" + mb_text(size) + " MB)"));
  return py::make_tuple(meta, chosen, py::int_(size));
}

O build_v09_artifacts(O self, O quantization_bit, O mask_mode, O save_residuals, O residual_threshold,
                      O residual_dtype) {
  // 1. The engine's effective settings complete the model configuration; a block size
  // the configuration holds is read first, so a malformed one is refused as training does.
  {
    py::object given = getattr_or_none(self, "config");
    if (!given.is_none()) config_block_size(given);
  }
  py::object model = self.attr("model");
  if (py::hasattr(model, "config_params")) {
    py::object config = self.attr("config");
    py::object params = model.attr("config_params");
    config.attr("update")(params);
  }
  // 2. Block size default.
  py::object config = self.attr("config");
  if (!has_key(config, "block_size")) config["block_size"] = list_of(1, 1);
  model_block_size(self, true);

  // 3. Pixel shape of the unpadded cube.
  py::list pixel_shape = unpadded_pixel_shape(self.attr("meta_info"));
  py::object T_ = py_int(pixel_shape[0]), H_ = py_int(pixel_shape[1]), W_ = py_int(pixel_shape[2]),
             C_ = py_int(pixel_shape[3]);

  py_print("Packaging ZOLV assets...");

  // 5-7. Sections. Non-finite stored weights are refused once the weight section is
  // built; from there to the end of the metrics the replays measure the weights as stored.
  StoredWeightsReplay stored_replay(self);
  auto wq = lu::unpack(self.attr("_build_weights_bytes")(quantization_bit), 2);
  py::object weights_bytes = wq[0], quant_info = wq[1];
  stored_replay.use_section(weights_bytes, quant_info);
  py::object mask_bytes = self.attr("_build_mask_bytes")(mask_mode, T_, H_, W_);
  const bool want = truth(save_residuals);
  py::object residual_bytes = py::bytes("");
  py::object residual_info = py::none();
  if (want) {
    // The replay inside the sparse builder also keeps the dense code's integers; the
    // smaller of the two sections at the same bound is kept.
    dense::Request dense_request;
    dense::prepare_request(self, residual_threshold, to_ll(C_), &dense_request);
    std::vector<py::object> rr;
    {
      dense::ScopedRequest scope(&dense_request);
      rr = lu::unpack(self.attr("_build_residual_bytes")(T_, H_, W_, C_, arg("residual_threshold") = residual_threshold,
                                                         arg("residual_dtype") = residual_dtype),
                      2);
    }
    residual_bytes = rr[0];
    residual_info = rr[1];
    const bool corrects = truth(residual_info) &&
                          py::object(py_int(dict_get(residual_info, "outlier_count", py::int_(0)))) > py::int_(0);
    if (corrects) {
      py::object choice = dense::save_choice(self, dense_request, mask_bytes, to_ll(T_), to_ll(H_), to_ll(W_),
                                             to_ll(C_), residual_bytes, residual_info);
      if (!choice.is_none()) {
        residual_bytes = choice[py::int_(0)];
        residual_info = choice[py::int_(1)];
      }
    }
  }
  // 8-10. Records.
  py::object meta_obj = self.attr("_build_outer_meta")(pixel_shape);
  py::object chunk_std =
      self.attr("_build_chunk_meta")(quant_info, arg("has_residuals") = false, arg("residual_info_dict") = py::none());
  py::object chunk_rect = py::none();
  if (want)
    chunk_rect = self.attr("_build_chunk_meta")(quant_info, arg("has_residuals") = true,
                                                arg("residual_info_dict") = residual_info);
  // 11. Quality metrics.
  py::object q_std, q_rect;
  if (want) {
    q_std = getattr_or_none(self, "_quality_metrics_base");
    q_rect = getattr_or_none(self, "_quality_metrics_resid");
  } else {
    q_std = self.attr("compute_quality_metrics")();
    q_rect = py::none();
  }
  stored_replay.restore();
  // 12. Place them into the records' extras.
  if (!q_std.is_none()) chunk_std.attr("extras")["quality_metrics"] = q_std;
  if (!chunk_rect.is_none() && !q_rect.is_none()) {
    py::object ex = chunk_rect.attr("extras");
    ex["quality_metrics"] = q_rect;
    if (!q_std.is_none()) ex["quality_metrics_pre_residual"] = q_std;
  }
  // 13. The record.
  py::object recipe = truth(residual_info) ? residual_info : py::object(py::dict());
  py::object outliers = py_int(dict_get(recipe, "outlier_count", py::int_(0)));
  py::dict out;
  out["meta"] = meta_obj;
  out["chunk_meta_std"] = chunk_std;
  out["chunk_meta_rect"] = chunk_rect;
  out["weights_bytes"] = weights_bytes;
  out["mask_bytes"] = mask_bytes;
  out["residual_bytes"] = residual_bytes;
  out["residual_outliers"] = outliers;
  return out;
}

O build_weights_bytes(O self, O quantization_bit) {
  py::list params, names;
  model_weight_components(self, &params, &names);
  const size_t np_ = params.size();
  if (np_ != names.size())
    value_error("the weight export returned " + std::to_string(np_) + " parameter arrays but " +
                std::to_string(names.size()) + " names");

  std::vector<Component> comps;
  comps.reserve(np_);
  for (size_t i = 0; i < np_; ++i) comps.push_back(make_component(names[i], params[i]));

  const bool int_mode = py_eq(quantization_bit, py::int_(8)) || py_eq(quantization_bit, py::int_(16));
  py::dict recipe;
  py::object raw_bytes;
  if (int_mode) {
    if (comps.empty()) raise(PyExc_IndexError, "list index out of range");
    const int bits = py_eq(quantization_bit, py::int_(8)) ? 8 : 16;
    const size_t width = bits / 8;
    const double qmax = bits == 8 ? 127.0 : 32767.0;
    size_t total = 2 * comps.back().n;
    for (size_t i = 0; i + 1 < comps.size(); ++i) total += width * comps[i].n;
    RawSection raw(total);
    py::list scales, sizes, comp_names;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
      const Component& c = comps[i];
      const double mv = max_abs(c);
      const double scale = qmax / (mv + 1e-9);
      scales.append(py::float_(scale));
      sizes.append(py::int_(c.n));
      comp_names.append(c.name);
      quantize_into(c, scale, bits, raw.take(width * c.n));
      py_print("   - " + to_str(c.name) + ":   " + format_text(py::int_(c.n), ">9d") +
               " params, |max|=" + format_text(py::float_(mv), ".4g") + ", int" + std::to_string(bits) +
               " scale=" + format_text(py::float_(scale), ".4g"));
    }
    const Component& dec = comps.back();
    const double dmax = max_abs(dec);
    half_into(dec, raw.take(2 * dec.n));  // the decoder's values close the section
    py_print("   - " + to_str(dec.name) + ": " + format_text(py::int_(dec.n), ">9d") +
             " params, |max|=" + format_text(py::float_(dmax), ".4g") + ", stored as float16 (" +
             format_text(py::float_(static_cast<double>(2 * dec.n) / 1024.0), ".1f") + " KB)");
    raw_bytes = raw.bytes;
    recipe["mode"] = py::str("int" + std::to_string(bits) + "_per_tensor_f16dec");
    recipe["scales"] = scales;
    recipe["sizes"] = sizes;
    recipe["components"] = comp_names;
    recipe["decoder_size"] = py::int_(dec.n);
    recipe["decoder_name"] = dec.name;
  } else {
    if (comps.empty()) value_error("need at least one array to concatenate");
    size_t total = 0;
    for (auto& c : comps) total += c.n;
    RawSection raw(2 * total);
    for (auto& c : comps) half_into(c, raw.take(2 * c.n));
    raw_bytes = raw.bytes;
    recipe["mode"] = py::str("float16");
  }
  py::object weights_bytes = G("fast_compress")(raw_bytes);
  raw_bytes = py::none();
  py_print(" -> Weights Ready: " + mb_text(bytes_len(weights_bytes)) + " MB (" + to_str(recipe["mode"]) + ")");
  return py::make_tuple(weights_bytes, recipe);
}

O build_mask_bytes(O self, O mask_mode, O N, O H, O W) {
  if (py_eq(mask_mode, py::str("no"))) {
    py_print(" -> Mask (Real): None");
    return py::bytes("");
  }
  py::object cpu_mask = self.attr("cpu_mask");
  if (cpu_mask.is_none()) {
    // a streamed dataset: the mask is read from the source, a few frames at a time
    const bool is_static = py_eq(mask_mode, py::str("static"));
    std::vector<std::string> frames;
    if (!streamed_mask_frames(self, is_static, to_ll(N), to_ll(H), to_ll(W), &frames)) {
      py_print(" -> Mask (Real): None");
      return py::bytes("");
    }
    py_print(is_static ? " -> Mask (Real): Static" : " -> Mask (Real): Dynamic");
    const std::string out =
        mask::assemble_section(is_static, i32_field(static_cast<long long>(frames.size()), "frame count"),
                               i32_field(to_ll(H), "rows"), i32_field(to_ll(W), "columns"), frames);
    py_print(" -> Mask Packed: " + mb_text(out.size()) + " MB (" + std::to_string(frames.size()) + " frames)");
    return py::bytes(out);
  }
  const MaskSource source = mask_source(self, cpu_mask);
  const BlockDims block = config_block_size(self.attr("config"));
  const long long frames_given = to_ll(N), h = to_ll(H), w = to_ll(W);
  const NodataFlags flags = nodata_flags(source, block, frames_given, h, w);

  const bool is_static = py_eq(mask_mode, py::str("static"));
  const size_t nframes = is_static ? 1 : static_cast<size_t>(frames_given);
  const int32_t frame_count = i32_field(static_cast<long long>(nframes), "frame count");
  const int32_t rows = i32_field(h, "rows"), columns = i32_field(w, "columns");
  std::vector<std::string> frames(nframes);

  if (is_static) {
    std::vector<uint8_t> all_nodata;
    {
      py::gil_scoped_release nogil;
      all_nodata = nodata_in_every_frame(flags, static_cast<size_t>(frames_given));
    }
    py_print(" -> Mask (Real): Static");
    py::gil_scoped_release nogil;
    std::vector<uint8_t> packed((flags.hw + 7) / 8);
    bytes::ZstdContext zstd;
    frames[0] = mask::encode_frame(all_nodata.data(), flags.hw, &packed, zstd);
  } else {
    py_print(" -> Mask (Real): Dynamic");
    py::gil_scoped_release nogil;
    pack_every_frame(flags, &frames);
  }

  const std::string out = mask::assemble_section(is_static, frame_count, rows, columns, frames);
  py_print(" -> Mask Packed: " + mb_text(out.size()) + " MB (" + std::to_string(nframes) + " frames)");
  return py::bytes(out);
}

O build_outer_meta(O self, O pixel_shape) {
  auto [Meta, BandInfo, TimeInfo] = format_names("dazuze.format.meta", {"Meta", "BandInfo", "TimeInfo"});
  py::object coerce_affine = format_lib("dazuze.format.affine", "coerce_affine");

  const long long C = band_count(pixel_shape);
  py::object mi = self.attr("meta_info");
  py::list bands = band_records(mi, C, BandInfo);
  record_value_mapping(self, mi, bands);
  py::object transform = dataset_transform(mi, coerce_affine);
  py::object time = time_record(self, mi, TimeInfo);

  py::list axes;
  for (const char* a : {"time", "y", "x", "band"}) axes.append(py::str(a));
  py::object shape = new_list(pixel_shape);
  py::object dtype = py::str(dict_get(mi, "dtype", py::str("uint8")));
  py::object crs = dict_get(mi, "crs", py::none());
  if (!truth(crs)) crs = py::none();
  py::object anchor = dict_get(mi, "pixel_anchor", py::str("upper_left"));
  py::object fill = dict_get(mi, "missing_fill", py::none());
  py::object use_log = py::bool_(truth(dict_get(mi, "use_log", py::bool_(false))));
  return Meta(arg("shape") = shape, arg("axes") = axes, arg("dtype") = dtype, arg("bands") = bands, arg("crs") = crs,
              arg("transform") = transform, arg("pixel_anchor") = anchor, arg("missing_fill") = fill,
              arg("use_log") = use_log, arg("time") = time);
}

O build_chunk_meta(O self, O quant_info_dict, O has_residuals, O residual_info_dict) {
  auto [ChunkMeta, QuantizationInfo, ResidualInfo, TrainTimeRange] =
      format_names("dazuze.format.chunk_io", {"ChunkMeta", "QuantizationInfo", "ResidualInfo", "TrainTimeRange"});

  py::object mi = self.attr("meta_info");
  py::object time_range = py::none();
  py::object gs = self.attr("global_start_date");
  if (truth(gs)) {
    py::object ge = self.attr("global_end_date");
    if (truth(ge)) {
      py::object start = isoize_impl(gs);
      py::object end = isoize_impl(ge);
      py::object n = py::int_(py_len(dict_get(mi, "timestamps", py::list())));
      time_range = TrainTimeRange(arg("start") = start, arg("end") = end, arg("n_frames") = n);
    }
  }

  py::object dr = dict_get(mi, "data_range", py::none());
  const long long nb = to_ll(dict_get(mi, "n_bands", py::int_(1)));
  py::list data_range;
  if (dr.is_none()) {
    for (long long i = 0; i < nb; ++i) data_range.append(list_of(0.0, 1.0));
  } else if (py_len(dr) == 2 && !is_list_or_tuple(lu::item(dr, 0))) {
    for (long long i = 0; i < nb; ++i) data_range.append(new_list(dr));
  } else {
    for (py::handle e : dr) data_range.append(new_list(e));
  }

  py::object residual_info =
      residual_info_dict.is_none() ? py::object(py::none()) : ResidualInfo.attr("from_dict")(residual_info_dict);

  py::dict extras;
  for (const char* key : {"norm_mode", "local_xyz_params", "local_planar_params"}) {
    py::object v = dict_get(mi, key, py::none());
    if (!v.is_none()) extras[key] = v;
  }

  py::object model_config = builtin("dict")(self.attr("config"));
  py::object quantization = QuantizationInfo.attr("from_dict")(quant_info_dict);
  py::object flag = py::bool_(truth(has_residuals));
  return ChunkMeta(arg("model_config") = model_config, arg("quantization_info") = quantization,
                   arg("train_data_range") = data_range, arg("train_time_range") = time_range,
                   arg("has_residuals") = flag, arg("residual_info") = residual_info, arg("extras") = extras);
}

O write_v09_container(O self, O filename, O meta_obj, O chunk_blob) {
  auto [Manifest, ChunkEntry, AxisChunking] =
      format_names("dazuze.format.manifest", {"Manifest", "ChunkEntry", "AxisChunking"});
  py::object encode_chunk_filename = format_lib("dazuze.format.chunk_io", "encode_chunk_filename");
  py::object write_container = format_lib("dazuze.format.container", "write_container");

  py::object T = meta_obj.attr("n_frames");
  py::object H = meta_obj.attr("height");
  py::object W = meta_obj.attr("width");
  auto zeros = [] { return list_of(0, 0, 0); };
  py::list axes;
  for (const char* a : {"time", "y", "x"}) axes.append(py::str(a));
  py::object chunk_file = encode_chunk_filename(zeros(), axes);

  py::dict grid, bounds;
  const std::pair<const char*, py::object> ext[3] = {{"time", T}, {"y", H}, {"x", W}};
  for (auto& [name, size] : ext) grid[name] = AxisChunking(arg("n") = 1, arg("regular") = true, arg("size") = size);
  for (auto& [name, size] : ext) bounds[name] = list_of(0, size);
  py::object entry = ChunkEntry(arg("id") = zeros(), arg("bounds") = bounds, arg("file") = chunk_file,
                                arg("size_bytes") = py::int_(py_len(chunk_blob)));
  py::list chunks;
  chunks.append(entry);
  py::object manifest = Manifest(arg("chunk_grid") = grid, arg("chunks") = chunks);
  py::list members;
  members.append(py::make_tuple(chunk_file, chunk_blob));
  write_container(filename, meta_obj, manifest, members);
  return py::none();
}

}  // namespace dz
