// Compressor object and dataset intake: the array helper, train-mode resolution,
// construction, and the three ways a dataset enters the object.
#include "compressor.h"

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
  std::string s = py::str(v).attr("lower")().cast<std::string>();
  if (s == "tcnn") s = "tcnn_cuda";
  if (s == "native_cpu" || s == "native_wgpu" || s == "tcnn_cuda") return py::str(s);
  value_error(kTrainModeError);
}

O zolv_new(O cls, py::args args, py::kwargs kwargs) {
  py::object klass = G("ZOLVCompressor");
  if (!cls.is(klass)) return new_empty_instance(cls);
  py::object requested;
  if (kwargs.contains("train_mode")) {
    requested = kwargs["train_mode"];
  } else if (py::len(args) > 3) {
    requested = args[3];
  } else {
    requested = py::str("native_wgpu");
  }
  py::object mode = G("_resolve_train_mode")(requested);
  if (mode.cast<std::string>() != "tcnn_cuda") return new_empty_instance(cls);

  py::object tcnn_cls;
  try {
    tcnn_cls = py::module_::import("dazuze.encoder.tcnn_compressor").attr("ZOLVCompressor");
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
  py::dict kw(kwargs);  // the caller's mapping stays untouched
  kw["train_mode"] = "tcnn_cuda";
  return tcnn_cls(*args, **kw);
}

O zolv_init(O self, O train_dtype, O global_start_date, O global_end_date, O train_mode) {
  py::object mode = G("_resolve_train_mode")(train_mode);
  self.attr("train_mode") = mode;
  std::string m = mode.cast<std::string>();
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

O load_dataset_folder(O self, O folder_path, O mode, O tile_name, O expected_bands, O scale_factor,
                      O valid_range, O p99_removal, O year_range) {
  not_built("load_dataset_folder");
}

O load_dataset_zarr(O self, O zarr_path, O variable, O scale_factor, O valid_range) {
  not_built("load_dataset_zarr");
}

O load_dataset_zarr_streaming(O self, O zarr_path, O variable, O scale_factor, O valid_range) {
  not_built("load_dataset_zarr_streaming");
}

}  // namespace dz
