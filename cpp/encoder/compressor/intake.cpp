// Compressor object and dataset intake: the array helper, train-mode resolution,
// construction, and the three ways a dataset enters the object.
#include "compressor.h"
#include "intake_util.h"
#include "layout_util.h"
#include "pools_source_lock.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace dz {

namespace {
constexpr const char* kTrainModeError = "train_mode must be one of: native_cpu, native_wgpu, tcnn_cuda";
constexpr const char* kTcnnImportError =
    "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and "
    "tiny-cuda-nn's torch bindings importable as 'tinycudann'.";

py::object new_empty_instance(const py::object& cls) {
  // object.__new__(cls): the base allocator, no further arguments.
  py::object base = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return base.attr("__new__")(cls);
}

// "".join(parts): one printed line built from Python text pieces.
py::str join(std::initializer_list<py::object> parts) {
  py::list l;
  for (const auto& p : parts) l.append(p);
  return py::str("").attr("join")(l);
}

// Merges a loader's metadata into meta_info and keeps the merged "trans_matrix" (the
// same object) as an attribute.
void merge_meta(const py::object& self, const py::object& loaded) {
  self.attr("meta_info").attr("update")(loaded);
  py::object meta = self.attr("meta_info");
  py::str key("trans_matrix");
  if (meta.contains(key)) self.attr("trans_matrix") = meta[key];
}

// A successful load replaces the dataset: the training layout prepared from the
// previous one (rows, masks, coordinate tables) no longer describes it, so it is
// dropped and training, the replays and the save ask for a new preparation.
void drop_prepared_layout(const py::object& self) {
  for (const char* name : {"cpu_values", "cpu_mask", "xyz_cache", "time_lut", "_native_pixel_mask"})
    self.attr(name) = py::none();
}

// The keywords every folder loader takes, in their order: the folder, the loader's own
// keyword when it has one (own_name), the scaling, the outlier removal and the dates.
py::dict folder_kwargs(const py::object& self, const py::object& folder_path, const char* own_name,
                       const py::object& own_value, const py::object& scale_factor, const py::object& valid_range,
                       const py::object& p99_removal) {
  py::dict kw;
  kw["folder_path"] = folder_path;
  if (own_name) kw[own_name] = own_value;
  kw["scale_factor"] = scale_factor;
  kw["valid_range"] = valid_range;
  kw["p99_removal"] = p99_removal;
  kw["global_start_date"] = self.attr("global_start_date");
  kw["global_end_date"] = self.attr("global_end_date");
  return kw;
}

// The seven construction keywords of the Zarr source, in their order; the dates and the
// float type are read from the object just before the construction.
py::dict source_kwargs(const py::object& self, const py::object& zarr_path, const py::object& variable,
                       const py::object& scale_factor, const py::object& valid_range) {
  py::dict kw;
  kw["zarr_path"] = zarr_path;
  kw["variable"] = variable;
  kw["global_start_date"] = self.attr("global_start_date");
  kw["global_end_date"] = self.attr("global_end_date");
  kw["scale_factor"] = scale_factor;
  kw["valid_range"] = valid_range;
  kw["dtype_np"] = self.attr("dtype_np");
  return kw;
}

// No-data mask of a frame stack (true where any value along the last axis is not finite)
// and, in the same pass, NaN -> 0 and +-inf -> the largest finite value of that sign, in
// place; `seen` gets one flag per band (last axis): whether it holds a finite value.
template <typename T>
py::object mask_and_fill_typed(py::array volume, std::vector<unsigned char>* seen) {
  const py::ssize_t nd = volume.ndim();
  std::vector<py::ssize_t> mshape(volume.shape(), volume.shape() + nd - 1);
  py::array mask(py::dtype::of<bool>(), mshape);
  const std::size_t bands = static_cast<std::size_t>(volume.shape(nd - 1));
  std::size_t pixels = 1;
  for (auto d : mshape) pixels *= static_cast<std::size_t>(d);
  if (pixels == 0 || bands == 0) {
    if (pixels) std::fill_n(static_cast<bool*>(mask.mutable_data()), pixels, false);
    seen->assign(bands, 0);
    return std::move(mask);
  }
  T* values = static_cast<T*>(volume.mutable_data());
  bool* m = static_cast<bool*>(mask.mutable_data());
  {
    py::gil_scoped_release nogil;
    intake::mask_and_fill(values, pixels, bands, m, 0, seen);
  }
  return std::move(mask);
}

py::object mask_and_fill_nonfinite(const py::object& volume_obj, std::vector<unsigned char>* seen) {
  py::object np = G("np");
  py::array volume = py::reinterpret_borrow<py::array>(volume_obj);
  if (volume.ndim() == 0) {
    // No band axis to reduce over: leave it to NumPy's own rules.
    py::object mask = np.attr("logical_not")(np.attr("isfinite")(volume_obj));
    seen->assign(1, truth(mask) ? 0 : 1);
    np.attr("nan_to_num")(volume_obj, py::arg("copy") = false, py::arg("nan") = 0.0);
    return mask;
  }
  const bool is_f32 = volume.dtype().equal(py::dtype::of<float>());
  const bool is_f64 = volume.dtype().equal(py::dtype::of<double>());
  if ((is_f32 || is_f64) && volume.size() > 0 && !volume.writeable())
    value_error("assignment destination is read-only");
  if (is_f32) return mask_and_fill_typed<float>(volume, seen);
  if (is_f64) return mask_and_fill_typed<double>(volume, seen);
  py::object finite = np.attr("isfinite")(volume_obj);
  py::object mask = np.attr("logical_not")(finite.attr("all")(py::arg("axis") = -1));
  py::list lead;
  for (py::ssize_t a = 0; a + 1 < volume.ndim(); ++a) lead.append(py::int_(a));
  py::object any_band = finite.attr("any")(py::arg("axis") = py::tuple(lead));
  seen->clear();
  for (py::handle flag : any_band) seen->push_back(truth(flag) ? 1 : 0);
  np.attr("nan_to_num")(volume_obj, py::arg("copy") = false, py::arg("nan") = 0.0);
  return mask;
}

// Refuses a cube in which a band, or every pixel, holds no valid value (a pixel is no
// data when any of its bands is, so it would be encoded as no data throughout), unless
// the compressor's loader allows an empty cube (a tile wholly in no data).
void require_valid_values(const py::object& self, const py::object& source, const std::vector<unsigned char>& seen,
                          const py::object& mask) {
  py::object loader = getattr_or_none(self, "loader");
  if (!loader.is_none() && truth(py::getattr(loader, "allow_empty", py::bool_(false)))) return;
  // read only for a refusal: the store's path, as the source names it
  auto store = [&] { return to_str(py::getattr(source, "zarr_path", py::str("?"))); };
  std::vector<std::size_t> empty;
  for (std::size_t c = 0; c < seen.size(); ++c)
    if (!seen[c]) empty.push_back(c);
  if (!seen.empty() && empty.size() == seen.size())
    value_error("Zarr store " + store() +
                " holds no valid value in the selected frames: every pixel is no data (check the fill value, "
                "valid_range and scale_factor)");
  if (!empty.empty()) {
    py::object names = source.attr("build_meta_info")()[py::str("band_names")];
    std::string listed;
    for (std::size_t c : empty) {
      if (!listed.empty()) listed += ", ";
      listed += "band " + std::to_string(c + 1) + " (" + to_str(names[py::int_(c)]) + ")";
    }
    value_error(listed + " of Zarr store " + store() +
                " holds no valid value in any frame; since a pixel is no data when any of its bands is, every "
                "pixel would be no data (check the band's fill value, or leave the variable out)");
  }
  if (truth(G("np").attr("all")(mask)))
    value_error("no pixel of Zarr store " + store() +
                " holds a valid value in every band: a pixel is no data when any of its bands is, so every pixel "
                "would be no data");
}
}  // namespace

O as_numpy(O value) {
  py::object ndarray = G("np").attr("ndarray");
  int r = PyObject_IsInstance(value.ptr(), ndarray.ptr());
  if (r < 0) throw py::error_already_set();
  if (r) return value;
  return value.attr("detach")().attr("cpu")().attr("numpy")();
}

O resolve_train_mode(O train_mode) {
  py::object v = truth(train_mode) ? train_mode : py::object(py::str("native_wgpu"));
  std::string s = text_of(py_text(to_str(v)).attr("lower")());
  if (s == "tcnn") s = "tcnn_cuda";
  if (s == "native_cpu" || s == "native_wgpu" || s == "tcnn_cuda") return py::str(s);
  value_error(kTrainModeError);
}

O zolv_new(O cls, py::args args, py::kwargs kwargs) {
  py::object klass = G("ZOLVCompressor");
  if (!cls.is(klass)) return new_empty_instance(cls);
  py::object requested;
  bool positional = false;
  if (kwargs.contains("train_mode")) {
    requested = kwargs["train_mode"];
  } else if (py::len(args) > 3) {
    requested = args[3];
    positional = true;
  } else {
    requested = py::str("native_wgpu");
  }
  py::object mode = G("_resolve_train_mode")(requested);
  if (text_of(mode) != "tcnn_cuda") return new_empty_instance(cls);

  py::object tcnn_cls;
  try {
    tcnn_cls = import_from("dazuze.encoder.tcnn_compressor", "ZOLVCompressor");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    // raise ImportError(...) from <the import's exception>
    py::object cause = e.value();
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(kTcnnImportError);
    PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(err.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw py::error_already_set();
  }
  // A real copy (py::dict(kwargs) would share the mapping): the caller's keywords stay untouched.
  PyObject* kw_copy = PyDict_Copy(kwargs.ptr());
  if (!kw_copy) throw py::error_already_set();
  py::dict kw = py::reinterpret_steal<py::dict>(kw_copy);
  if (positional) {
    // The mode was given as the fourth positional argument: replace it there rather
    // than passing train_mode a second time by keyword.
    py::list pos(args);
    pos[3] = py::str("tcnn_cuda");
    return tcnn_cls(*py::tuple(pos), **kw);
  }
  kw["train_mode"] = "tcnn_cuda";
  return tcnn_cls(*args, **kw);
}

O zolv_init(O self, O train_dtype, O global_start_date, O global_end_date, O train_mode) {
  py::object mode = G("_resolve_train_mode")(train_mode);
  self.attr("train_mode") = mode;
  std::string m = text_of(mode);
  auto cut = m.find('_');
  std::string backend = m.substr(0, cut), dev = m.substr(cut + 1);
  self.attr("train_backend") = backend;
  bool native = backend == "native";
  self.attr("native_device") = native ? py::object(py::str(dev)) : py::object(py::none());
  self.attr("device") = native ? "cpu" : dev;
  self.attr("meta_info") = py::dict();
  self.attr("model") = py::none();
  self.attr("global_start_date") = global_start_date;
  self.attr("global_end_date") = global_end_date;
  self.attr("time_lut") = py::none();
  self.attr("xyz_cache") = py::none();

  py::object dtype = train_dtype;
  if (py_eq(dtype, py::str("auto"))) dtype = py::str("float32");
  if (!py_eq(dtype, py::str("float32"))) value_error("Native-only training currently requires train_dtype='float32'.");
  self.attr("train_dtype_str") = dtype;
  py_print("Using Float32 (High Precision) Mode.");
  self.attr("use_amp") = false;
  self.attr("dtype_np") = G("np").attr("float32");
  self.attr("bytes_per_pixel") = 4;
  py_print(py::str("Training mode: ") + py::str(self.attr("train_mode")));
  self.attr("cpu_values") = py::none();
  self.attr("cpu_mask") = py::none();
  self.attr("streaming_source") = py::none();
  self.attr("loader") = G("ZOLVDatasetLoader")(py::arg("dtype") = self.attr("dtype_np"));
  return py::none();
}

O load_dataset_folder(O self, O folder_path, O mode, O tile_name, O expected_bands, O scale_factor, O valid_range,
                      O p99_removal, O year_range) {
  const bool sorven = py_eq(mode, py::str("sorven"));
  const bool pair = !sorven && py_eq(mode, py::str("sorven_lai_fpar"));

  // The tile check and the banner come first: self.loader is read only once a call is due.
  py::object method;
  py::dict kw;
  if (pair) {
    if (tile_name.is_none()) value_error("Mode 'sorven_lai_fpar' requires 'tile_name' to be specified.");
    py_print(">>> Using SoRVEN Pair Loader (LAI + FPAR) for Tile " + to_str(tile_name) + " <<<");
    method = self.attr("loader").attr("load_folder_SoRVEN_LAI_FPAR");
    kw = folder_kwargs(self, folder_path, "tile_name", tile_name, scale_factor, valid_range, p99_removal);
    kw["year_range"] = year_range;
  } else if (sorven) {
    py_print(">>> Using SoRVEN Loader Mode <<<");
    method = self.attr("loader").attr("load_folder_SoRVEN");
    kw = folder_kwargs(self, folder_path, nullptr, py::none(), scale_factor, valid_range, p99_removal);
  } else {
    method = self.attr("loader").attr("load_folder");
    kw = folder_kwargs(self, folder_path, "expected_bands", expected_bands, scale_factor, valid_range, p99_removal);
  }

  std::vector<py::object> items = lu::unpack(method(**kw), 3);
  self.attr("volume") = items[0];
  self.attr("nodata_mask_vol") = items[1];
  // The cube just loaded is the dataset from now on, even after an earlier streaming open.
  self.attr("streaming_source") = py::none();
  drop_prepared_layout(self);
  merge_meta(self, items[2]);
  self.attr("meta_info")[py::str("scale_factor")] = scale_factor;
  return py::make_tuple(self.attr("volume"), self.attr("nodata_mask_vol"));
}

O load_dataset_zarr(O self, O zarr_path, O variable, O scale_factor, O valid_range) {
  py::object source_cls = import_from("dazuze.encoder.streaming_sources", "ZarrStreamingSource");
  py_print(join({py::str(">>> Using Zarr In-Memory Loader (variable="), py::repr(variable), py::str(") <<<")}));
  if (valid_range.is_none())
    value_error(
        "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation "
        "endpoints).");

  py::object source = source_cls(**source_kwargs(self, zarr_path, variable, scale_factor, valid_range));
  py::object T = py_int(source.attr("n_timesteps"));
  py::object H = py_int(source.attr("height"));
  py::object W = py_int(source.attr("width"));
  py::object C = py_int(source.attr("n_bands"));

  py::object np = G("np");
  py::object dtype = np.attr("dtype")(self.attr("dtype_np"));
  py::object nbytes = py_mul(py_mul(py_mul(py_mul(T, H), W), C), dtype.attr("itemsize"));
  py::object gb = py_truediv(nbytes, py::int_(1000000000));
  py_print(join({py::str("  Loading full volume into RAM: ("), py::str(T), py::str(", "), py::str(H), py::str(", "),
                 py::str(W), py::str(", "), py::str(C), py::str(") "), py::str(dtype.attr("name")), py::str(" ~"),
                 py::str("{:.1f}").format(gb), py::str(" GB, normalised to [0, 1] by valid_range")}));

  py::object frames = np.attr("arange")(T, py::arg("dtype") = np.attr("int64"));
  py::object delivered = locked_read_timesteps(source, frames);
  py::object volume = np.attr("ascontiguousarray")(delivered);
  std::vector<unsigned char> seen;
  py::object mask = mask_and_fill_nonfinite(volume, &seen);
  require_valid_values(self, source, seen, mask);
  self.attr("volume") = volume;
  self.attr("nodata_mask_vol") = mask;
  self.attr("streaming_source") = py::none();
  drop_prepared_layout(self);

  const double vmin = to_double(valid_range[py::int_(0)]);
  const double vmax = to_double(valid_range[py::int_(1)]);
  py::list ranges;
  const long long n_bands = to_ll(C);
  for (long long i = 0; i < n_bands; ++i) {
    py::list r;
    r.append(py::float_(vmin));
    r.append(py::float_(vmax));
    ranges.append(r);
  }
  self.attr("channel_ranges") = ranges;

  merge_meta(self, source.attr("build_meta_info")());
  py::object meta = self.attr("meta_info");
  meta[py::str("scale_factor")] = source.attr("scale_factor");
  meta[py::str("data_range")] = self.attr("channel_ranges");
  meta[py::str("use_log")] = false;
  return py::make_tuple(self.attr("volume"), self.attr("nodata_mask_vol"));
}

O load_dataset_zarr_streaming(O self, O zarr_path, O variable, O scale_factor, O valid_range) {
  py::object source_cls = import_from("dazuze.encoder.streaming_sources", "ZarrStreamingSource");
  py_print(join({py::str(">>> Using Zarr Streaming Mode (variable="), py::repr(variable), py::str(") <<<")}));
  py::object source = source_cls(**source_kwargs(self, zarr_path, variable, scale_factor, valid_range));
  self.attr("streaming_source") = source;
  drop_prepared_layout(self);
  merge_meta(self, source.attr("build_meta_info")());
  self.attr("meta_info")[py::str("scale_factor")] = source.attr("scale_factor");
  py::object T = source.attr("n_timesteps");
  py::object H = source.attr("height");
  py::object W = source.attr("width");
  py::object C = source.attr("n_bands");
  py_print(join({py::str("  Streaming source: "), py::str(T), py::str(" timesteps, "), py::str(H), py::str(" x "),
                 py::str(W), py::str(" grid, "), py::str(C), py::str(" channel(s)")}));
  self.attr("volume") = py::none();
  self.attr("nodata_mask_vol") = py::none();
  return py::none();
}

}  // namespace dz
