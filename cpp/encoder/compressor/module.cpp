// The compressor extension module. Importing it sets one environment variable,
// imports its dependencies and binds the module functions and the class
// ZOLVCompressor, which is created with type(...) from C++ callables so that it
// stays a plain, subclassable Python class whose state lives in instance attributes.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "compressor.h"
#include "support/arguments.h"
#include "support/py_glue.h"
#include "support/settings.h"

namespace dz {
namespace {

// These texts reach Python as they stand. Those of the public methods are placed by
// give_text_signature after a generated "name(...)" line and its "--" marker, so a text should
// open with its summary sentence and not with a signature of its own.
const char* kModuleDoc =
    "\nZOLV Compressor - Main compression engine for geospatial time-series data.\n"
    "\n"
    "This module provides the ZOLVCompressor class for training neural network\n"
    "models and compressing geospatial raster data.\n";

const char* kClassDoc =
    "\n    Main compressor for geospatial time-series data.\n"
    "\n"
    "    Handles data loading, model training, and model saving.\n"
    "    Supports multiple data modes: standard, SoRVEN, SoRVEN LAI/FPAR.\n"
    "    ";

// In this and the later method texts the first line starts at the margin and the rest are
// indented, as in a docstring written inside a Python class. inspect.getdoc and help() strip the
// indentation shared by the lines after the first, so continuation lines need at least that much.
const char* kFolderDoc =
    "Load dataset from folder.\n\n"
    "        Args:\n"
    "            folder_path: Path to the data folder\n"
    "            mode: Loader mode: 'standard', 'sorven' or 'sorven_lai_fpar'\n"
    "            tile_name: Tile name for the SoRVEN LAI/FPAR mode\n"
    "            expected_bands: Number of bands expected\n"
    "            scale_factor: Data scaling factor\n"
    "            valid_range: Valid value range (min, max)\n"
    "            p99_removal: Whether to remove P99 outliers\n"
    "        ";

const char* kZarrDoc = "Load a Zarr archive fully into RAM using the Native NumPy path.";

const char* kZarrStreamDoc =
    "Open a Zarr archive as a streaming (out-of-core) data source.\n\n"
    "        Unlike load_dataset_folder, this does not hold the full volume in memory:\n"
    "        the training loop reads chunks of frames (time, rows, columns, bands) on demand.\n"
    "        Returns None; the source is reachable as self.streaming_source.\n"
    "        ";

const char* kWorkloadDoc =
    "Optionally shrink the batch so that the epochs line up with a floor of min_steps steps.\n\n"
    "        Off unless DAZUZE_NATIVE_WORKLOAD_CAP is 1, true, yes or on: the default keeps the\n"
    "        largest batch the device allows, because shrinking it lowers the number of sampled\n"
    "        examples compared with the CUDA training mode and hurts quality on large tiles.\n"
    "        ";

// The defaults of the initialiser are written by hand in three places: here, in the list
// init_entry gives to bind_arguments, and in the signature text make_class passes for __init__.
// Nothing derives one from another, so a changed default has to be changed in all three.
const char* kInitDoc =
    "Create a compressor with no dataset loaded.\n\n"
    "        Args:\n"
    "            train_dtype='auto': the training precision ('auto' is float32)\n"
    "            global_start_date: first date of the time axis the frames are normalised over\n"
    "                (ISO 8601 text or datetime; default None: the first frame)\n"
    "            global_end_date: last date of that axis (default None: the last frame)\n"
    "            train_mode: 'native_wgpu' (default; falls back to the CPU here) or 'native_cpu'\n"
    "        ";

// The defaults quoted here are plain text, while those a call really gets come from
// DZ_MODEL_SETTINGS. After a change to that list the signature line follows by itself, but this
// text has to be edited by hand. The same holds for kFitDoc and DZ_FIT_SETTINGS.
const char* kBuildDoc =
    "Build the model: a hashed spatial grid, a temporal encoding and an MLP decoder.\n\n"
    "        Args (sizes in entries, resolutions in cells; all required unless a default is shown):\n"
    "            xy_*: hash table size, base resolution, levels, growth per level and features per\n"
    "                level of the spatial grid\n"
    "            t_*: the same for the temporal grid\n"
    "            spatial_scale: spatial resolution factor of the temporal grid\n"
    "            decoder_hidden, n_hidden_layers: width and depth of the decoder\n"
    "            enable_deformation=False, ref_t_for_deformation=-1.0: deformation field (off)\n"
    "            disable_temporal=False: no temporal encoding (one frame)\n"
    "            block_size=(1, 1): pixels (rows, columns) one output row of the model covers\n"
    "            temporal_mode='hash3d': 'hash3d', 'latent' or 'disable_temporal'\n"
    "            code_*, t1d_*: accepted for older callers, not used\n"
    "        Returns None; the engine is self.model and its configuration self.config.\n"
    "        ";

const char* kFitDoc =
    "Train the model on the prepared data.\n\n"
    "        Args:\n"
    "            epochs=100: an epoch is as many samples as the cube has valid pixels\n"
    "            batch_size=524288: samples per optimizer step (lowered to what the device allows)\n"
    "            lr=0.01: learning rate at the start of the cosine schedule; lr_hash=None: the hash\n"
    "                grids' rate (default: lr)\n"
    "            loss_type='mse': 'mse' or 'mse_rrmse' (adds band-wise relative weights), any letter case\n"
    "            early_stop=True, early_stop_patience=10, early_stop_min_delta_rel=0.0001,\n"
    "                early_stop_warmup_epochs=5, early_stop_ema_alpha=0.3: stop when the smoothed\n"
    "                loss no longer improves by the relative delta for `patience` epochs\n"
    "            importance_sampling=False, imp_warmup_frac=0.1, imp_alpha=1.0, imp_refresh_epochs=5:\n"
    "                draw samples by their error after the warm-up share of the epochs\n"
    "            force_zero_training=None: accepted, not used\n"
    "        A field that gives one value everywhere in its first quarter of steps (every unit of a\n"
    "        decoder layer stopped responding, so it would learn nothing more) is drawn again from\n"
    "        the next seed, four times at most; the run says so in one line.\n"
    "        A compressor whose _sample_weights holds one non-negative weight per pixel of the layout\n"
    "        (or per frame and pixel) trains in memory on samples drawn in proportion to them, with\n"
    "        replacement (times their error with importance_sampling), instead of in passes over\n"
    "        every valid sample; None (the default) walks the passes.\n"
    "        Returns True when the run made at least one step; Ctrl-C stops it with KeyboardInterrupt.\n"
    "        ";

const char* kResidualsDoc =
    "Compute the residual track: every valid value whose error exceeds the threshold.\n\n"
    "        Args:\n"
    "            threshold=0.005: per band (one value or one per band), in the units of the\n"
    "                loaded cube ([0, 1] for an in-memory Zarr load with a valid range)\n"
    "            batch_size=1048576: model outputs per replay batch\n"
    "            quantize='int8': 'int8' or 'int16' storage of the corrections\n"
    "        Returns the residual record (positions, stored values, scales and error statistics).\n"
    "        ";

const char* kSaveDoc =
    "Save the model as a version 0.9 .zolv container.\n\n"
    "        Args:\n"
    "            filename: the standard file; with residuals that correct anything, its bounded\n"
    "                sibling goes to <name>-rectified.zolv\n"
    "            quantization_bit=16: weight quantisation, 8 or 16 bit integers, anything else float16\n"
    "            mask_mode='static': 'static' (one no-data mask) or 'dynamic' (one per frame)\n"
    "            save_residuals=False: also write the rectified file\n"
    "            residual_threshold=0.005: per band, in the units of the loaded cube\n"
    "            residual_dtype='int16': 'int8' or 'int16' storage of the corrections\n"
    "        Returns None. Each file is written to a temporary sibling and renamed into place.\n"
    "        ";

const char* kChunkDoc =
    "Save the model as one chunk blob (a tile of a tiled container).\n\n"
    "        Args: as save_zolv; the blob holds the residual track when it corrects anything.\n"
    "        Returns the records of the save (dataset metadata, chunk metadata and the blob's size).\n"
    "        ";

// The signature CPython shows for a built-in function (inspect.signature, help()) is read
// from a first docstring line "name(a, b=1, *, c=None)" followed by "--" and an empty line;
// __doc__ then holds the docstring alone, so pybind11's generated signature lines stay off.
// The line is made from pybind11's own record of the arguments; a function whose defaults
// have no literal form keeps its docstring without a signature.
void give_text_signature(const py::object& f, const char* name, const char* fixed = nullptr) {
  PyObject* fn = f.ptr();
  // The edit goes through the PyMethodDef of a built-in function object. Anything else, such as
  // the instance method wrapper that method() returns, is left as it is, so callers must pass the
  // bare function.
  if (!PyCFunction_Check(fn)) return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
  std::string sig;
  if (fixed) {
    sig = fixed;
  } else {
    // pybind11 stores its function_record in a capsule that it passes as the self of the built-in
    // function. The capsule is checked before the cast, because another built-in may hold an
    // unrelated object there; in that case the docstring stays unchanged.
    PyObject* self = PyCFunction_GET_SELF(fn);
    if (!self || !PyCapsule_CheckExact(self)) return;
    auto cap = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(cap)) return;
    auto* rec = cap.get_pointer<py::detail::function_record>();
    // A function taking *args or **kwargs has no full list of names in its record, so no signature
    // can be made from it. init_entry is such a function and therefore needs the `fixed` text.
    if (rec->has_args || rec->has_kwargs) return;
    py::object literal_eval = py::module_::import("ast").attr("literal_eval");
    sig = "(";
    for (size_t i = 0; i < rec->args.size(); ++i) {
      const auto& a = rec->args[i];
      if (i) sig += ", ";
      // nargs_pos counts the arguments that may be passed by position, so the marker goes just
      // before the first keyword-only one. With self positional and a and b after kw_only(),
      // nargs_pos is 1 and the result is (self, *, a, b).
      if (i == rec->nargs_pos && rec->nargs_pos < rec->args.size()) sig += "*, ";
      sig += a.name;
      if (a.value) {
        // The default is stored as a Python object, so its repr is what Python source would show:
        // 0.1 gives 0.1, the text standard comes with its quotes, and an empty default (no
        // a.value) marks a required argument.
        std::string text = py::repr(a.value);
        try {
          // The repr is used only if it can be read back as a literal equal to the default. (1, 1)
          // passes; something like <object at 0x...> raises in literal_eval. Either failure leaves
          // the whole function without a signature, since a line that cannot be parsed or that
          // shows a wrong value would mislead inspect.signature.
          if (!py_eq(literal_eval(text), py::reinterpret_borrow<py::object>(a.value))) return;
        } catch (py::error_already_set&) {
          return;
        }
        sig += "=" + text;
      }
    }
    sig += ")";
  }
  // CPython recognises the signature only if the text begins with the function's own ml_name
  // directly followed by "(", and ends the signature with ")", a newline, "--" and an empty line.
  // For save_zolv the line starts save_zolv(self, filename, quantization_bit=16, ... The old
  // ml_doc may be null, in which case nothing follows the marker.
  std::string doc = std::string(name) + sig + "\n--\n\n" + (def->ml_doc ? def->ml_doc : "");
  // The buffer comes from malloc, not new[], because pybind11 releases ml_doc with free when it
  // destroys the function record. The copy takes size() + 1 bytes to include the terminating zero,
  // and it is needed because doc itself ends with this call.
  char* kept = static_cast<char*>(std::malloc(doc.size() + 1));  // lives as long as the function
  if (!kept) throw std::bad_alloc();
  std::memcpy(kept, doc.c_str(), doc.size() + 1);
  def->ml_doc = kept;
}

// The initialiser takes its arguments as a Python-defined __init__ would, so a
// wrong call reads "ZOLVCompressor.__init__() ..." in the interpreter's words.
py::object init_entry(py::args args, py::kwargs kwargs) {
  // The result of bind_arguments is read by position, so the order of this list must match the
  // order zolv_init expects. self is paired with an empty py::object, which is not the same as
  // None: None is a real default here, used for both dates.
  py::object none = py::none();
  std::vector<py::object> a = bind_arguments("ZOLVCompressor.__init__",
                                             {{"self", py::object()},
                                              {"train_dtype", py::str("auto")},
                                              {"global_start_date", none},
                                              {"global_end_date", none},
                                              {"train_mode", py::str("native_wgpu")}},
                                             args, kwargs);
  return zolv_init(a[0], a[1], a[2], a[3], a[4]);
}

// Built-in functions, unlike Python functions, do not bind to an instance when looked up on a
// class, so a call obj.fit() would arrive without self. PyInstanceMethod_New adds that binding. It
// returns a new reference, hence the steal, or null with a Python error set, which is passed on as
// an exception.
py::object method(const py::object& f) {
  PyObject* m = PyInstanceMethod_New(f.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

void define_module_functions(py::module_& m) {
  // Functions are assigned as plain attributes instead of through m.def, so pybind11 does not
  // chain them as overloads: a second definition under the same name replaces the first.
  auto def = [&](const char* name, const py::object& f) { m.attr(name) = f; };
  def("_as_numpy", py::cpp_function(&as_numpy, py::name("_as_numpy"), py::arg("value"),
                                    "Return a NumPy view for array-like values."));
  def("_sample_hierarchical_cdf",
      py::cpp_function(&sample_hierarchical_cdf, py::name("_sample_hierarchical_cdf"), py::arg("rng"),
                       py::arg("sampler"), py::arg("sample_count"), py::arg("valid_count"),
                       "Draw weighted indices from block-level float64 and local float32 CDFs."));
  def("_flatten_hierarchical_cdf",
      py::cpp_function(&flatten_hierarchical_cdf, py::name("_flatten_hierarchical_cdf"), py::arg("sampler"),
                       py::arg("valid_count"), "Convert the block-local CPU sampler CDF into one GPU-searchable CDF."));
  // The default mode is the same text as the train_mode default in init_entry. The two are
  // separate literals, so they have to be changed together if a direct call and a constructed
  // object are to agree.
  def("_resolve_train_mode",
      py::cpp_function(&resolve_train_mode, py::name("_resolve_train_mode"), py::arg("train_mode") = "native_wgpu"));
  def("_floor_multiple",
      py::cpp_function(&floor_multiple, py::name("_floor_multiple"), py::arg("value"), py::arg("multiple")));
  def("_format_mb", py::cpp_function(&format_mb, py::name("_format_mb"), py::arg("byte_count")));
  def("_native_rrmse_loss_weights",
      py::cpp_function(&native_rrmse_loss_weights, py::name("_native_rrmse_loss_weights"), py::arg("values"),
                       py::arg("valid_positions"), py::arg("data_range"), py::arg("use_log") = false,
                       "Return mean-one output weights for band-wise relative MSE."));
  def("_native_training_batch_size",
      py::cpp_function(&native_training_batch_size, py::name("_native_training_batch_size"), py::arg("model"),
                       py::arg("requested_batch_size"),
                       "Choose a WGPU-safe batch size from adapter limits, with env override."));
  // The default floor is the constant that is also published as MIN_PLANNED_STEPS below, so Python
  // code reading that attribute sees the value used when min_steps is omitted.
  def("_native_workload_batch_size",
      py::cpp_function(&native_workload_batch_size, py::name("_native_workload_batch_size"), py::arg("batch_size"),
                       py::arg("sample_count"), py::arg("epochs"), py::arg("min_steps") = kMinPlannedSteps, kWorkloadDoc));

  // The names of fit's and build_zolv_model's settings, in binding order, and fit's default
  // floor of planned steps: Python callers read them here rather than listing them again.
#define DZ_SETTING_NAME(name, kind, dflt) #name,
  // The macro is expanded once per entry and turns an entry called lr into the string "lr" with a
  // comma. The same list supplies the arguments bound for fit and build_zolv_model, so a setting
  // added, removed or moved there changes both the binding and this array. The comma after the
  // last entry is allowed in an initialiser.
  const char* const fit_names[] = {DZ_FIT_SETTINGS(DZ_SETTING_NAME)};
  const char* const model_names[] = {DZ_MODEL_SETTINGS(DZ_SETTING_NAME)};
#undef DZ_SETTING_NAME
  py::list fit_list, model_list;
  for (const char* name : fit_names) fit_list.append(py::str(name));
  for (const char* name : model_names) model_list.append(py::str(name));
  // The names are published as tuples, so a caller that reads them cannot alter the shared
  // sequence by accident. FIT_SETTINGS covers the DZ_FIT_SETTINGS entries only; the extras that
  // fit alone accepts are not in it.
  m.attr("FIT_SETTINGS") = py::tuple(fit_list);
  m.attr("MODEL_SETTINGS") = py::tuple(model_list);
  m.attr("MIN_PLANNED_STEPS") = py::int_(kMinPlannedSteps);
}

// Collects the class body in a dict and creates the class from it at the end, as a class statement
// would. type() copies the dict, so an entry put into ns after that call would not reach the
// class. All entries must be added first.
py::object make_class() {
  py::dict ns;
  auto add = [&](const char* name, const py::object& f) {
    // Names with a leading underscore get no signature line. The signature has to be written to f
    // itself, before wrapping: give_text_signature ignores the wrapper, while the wrapper shows
    // the docstring of the function inside it.
    if (name[0] != '_') give_text_signature(f, name);
    ns[name] = method(f);
  };
  using py::arg;
  py::object none = py::none();

  // Without this entry type() would take the module name from the Python code that happens to be
  // running, which during an import is not this module. pickle finds a class through __module__
  // and __qualname__, and repr shows both.
  ns["__module__"] = kModuleName;
  ns["__qualname__"] = "ZOLVCompressor";
  ns["__doc__"] = kClassDoc;

  {
    py::cpp_function f(&zolv_new, py::name("__new__"), arg("cls"));
    // type() turns __new__ into a static method by itself only when it is a function written in
    // Python, so a built-in one is wrapped explicitly. cls then arrives as an ordinary first
    // argument. The new reference is taken over by ns.
    PyObject* sm = PyStaticMethod_New(f.ptr());
    if (!sm) throw py::error_already_set();
    ns["__new__"] = py::reinterpret_steal<py::object>(sm);
  }
  {
    // pybind11 treats a function named __init__ as a pybind11 constructor, so it is
    // created under another name and renamed afterwards.
    py::cpp_function f(&init_entry, py::name("_zolv_init"), kInitDoc);
    // The rename has to accompany the signature below, because CPython compares the start of the
    // docstring with ml_name. With _zolv_init still in place, a text starting with __init__( would
    // be shown as documentation and not as a signature.
    reinterpret_cast<PyCFunctionObject*>(f.ptr())->m_ml->ml_name = "__init__";
    // The signature is spelled out because init_entry takes *args and **kwargs, so its record
    // holds none of these names. The call is made here since add skips names that start with an
    // underscore.
    give_text_signature(f, "__init__",
                        "(self, train_dtype='auto', global_start_date=None, global_end_date=None, "
                        "train_mode='native_wgpu')");
    add("__init__", f);
  }
  // Defaults are converted to Python objects once, when the function is created, and the same
  // objects serve every call. They are also what the signature line is made from, so a default
  // needs a literal form (None, numbers, text, tuples) for the method to keep its signature.
  add("load_dataset_folder",
      py::cpp_function(&load_dataset_folder, py::name("load_dataset_folder"), arg("self"), arg("folder_path"),
                       arg("mode") = "standard", arg("tile_name") = none, arg("expected_bands") = 1,
                       arg("scale_factor") = 0.1, arg("valid_range") = none, arg("p99_removal") = false,
                       arg("year_range") = none, kFolderDoc));
  add("load_dataset_zarr",
      py::cpp_function(&load_dataset_zarr, py::name("load_dataset_zarr"), arg("self"), arg("zarr_path"),
                       arg("variable") = none, arg("scale_factor") = none, arg("valid_range") = none, kZarrDoc));
  // The arguments have the same names, order and defaults as those of load_dataset_zarr, so
  // callers can switch between the two loaders by changing the method name only. Keeping the lists
  // equal preserves that.
  add("load_dataset_zarr_streaming",
      py::cpp_function(&load_dataset_zarr_streaming, py::name("load_dataset_zarr_streaming"), arg("self"),
                       arg("zarr_path"), arg("variable") = none, arg("scale_factor") = none, arg("valid_range") = none,
                       kZarrStreamDoc));
  add("_prepare_training_data_native",
      py::cpp_function(&prepare_training_data_native, py::name("_prepare_training_data_native"), arg("self"),
                       arg("use_log"), arg("norm_mode"), arg("force_zero_training"), arg("block_size"),
                       "Prepare the first productized native layout with NumPy only."));
  // The public method supplies defaults for the arguments that _prepare_training_data_native
  // requires in the same order. The block_size default is a tuple: it is shared between calls, so
  // it should be immutable, and its repr (1, 1) reads back as a literal for the signature.
  add("prepare_training_data_optimized",
      py::cpp_function(&prepare_training_data_optimized, py::name("prepare_training_data_optimized"), arg("self"),
                       arg("use_log") = false, arg("norm_mode") = 3, arg("force_zero_training") = false,
                       arg("block_size") = py::make_tuple(1, 1),
                       "Prepare training data through the Native NumPy pipeline."));
  // No comma stands between the macro and py::name, because each expanded entry brings its own
  // trailing comma. An expander written for these lists must do the same or the argument list will
  // not compile. settings::entry adapts the function, which works on a settings struct, to the
  // separate arguments bound here.
  add("build_zolv_model", py::cpp_function(settings::entry<ModelSettings>(&build_zolv_model), arg("self"),
                                           DZ_MODEL_SETTINGS(DZ_SETTING_ARG) py::name("build_zolv_model"), kBuildDoc));
  // After self everything is keyword-only, so a caller cannot mix up two settings by position.
  // _fit_native_streaming is bound from the same list and the same struct, which lets one set of
  // keyword arguments serve both.
  add("_fit_native", py::cpp_function(settings::entry<FitArguments>(&fit_native), arg("self"), py::kw_only(),
                                      DZ_FIT_SETTINGS(DZ_SETTING_KEYWORD) py::name("_fit_native")));
  add("_fit_native_resident_pools",
      py::cpp_function(settings::entry<ResidentPoolArguments>(&fit_native_resident_pools), arg("self"), py::kw_only(),
                       DZ_RESIDENT_POOL_ARGUMENTS(DZ_SETTING_KEYWORD) py::name("_fit_native_resident_pools")));
  add("_transform_native_streaming_pool",
      py::cpp_function(&transform_native_streaming_pool, py::name("_transform_native_streaming_pool"), arg("self"),
                       arg("pool")));
  add("_fit_native_streaming",
      py::cpp_function(settings::entry<FitArguments>(&fit_native_streaming), arg("self"), py::kw_only(),
                       DZ_FIT_SETTINGS(DZ_SETTING_KEYWORD) py::name("_fit_native_streaming")));
  add("_native_importance_sampler",
      py::cpp_function(&native_importance_sampler, py::name("_native_importance_sampler"), arg("self"), arg("values"),
                       arg("valid_positions"), arg("spatial_coords"), arg("time_values"), arg("spatial_size"),
                       arg("batch_size"), arg("alpha"), arg("sample_weights") = py::none(),
                       "Build hierarchical CDFs without a full-size float64 allocation."));
  // The extras are placed after the shared settings, so adding one does not shift the position of
  // any entry of DZ_FIT_SETTINGS. kFitCallExtraCount tells the adapter about these additional
  // arguments and has to agree with DZ_FIT_CALL_EXTRAS.
  add("fit", py::cpp_function(settings::entry<FitArguments, kFitCallExtraCount>(&fit), arg("self"),
                              DZ_FIT_SETTINGS(DZ_SETTING_ARG) DZ_FIT_CALL_EXTRAS(DZ_SETTING_ARG) py::name("fit"), kFitDoc));
  // The corrections default to int8 here, but to int16 in save_zolv and save_chunk_blob. A caller
  // comparing the statistics of this method with a saved file should therefore name the type in
  // both calls.
  add("compute_residuals",
      py::cpp_function(&compute_residuals, py::name("compute_residuals"), arg("self"), arg("threshold") = 0.005,
                       arg("batch_size") = 1048576, arg("quantize") = "int8", kResidualsDoc));
  add("_native_block_slot_info", py::cpp_function(&native_block_slot_info, py::name("_native_block_slot_info"),
                                                  arg("self"), arg("frame_indices"), arg("block_spatial_indices")));
  add("_compute_residuals_native", py::cpp_function(&compute_residuals_native, py::name("_compute_residuals_native"),
                                                    arg("self"), arg("threshold"), arg("batch_size")));
  add("_compute_residuals_native_streaming",
      py::cpp_function(&compute_residuals_native_streaming, py::name("_compute_residuals_native_streaming"),
                       arg("self"), arg("threshold"), arg("batch_size")));
  add("_finalize_numpy_metrics",
      py::cpp_function(&finalize_numpy_metrics, py::name("_finalize_numpy_metrics"), arg("self"), arg("sse"),
                       arg("sae"), arg("max_error"), arg("count"), arg("source")));
  add("compute_quality_metrics",
      py::cpp_function(&compute_quality_metrics, py::name("compute_quality_metrics"), arg("self"), arg("n_frames") = 24,
                       arg("batch_size") = 1048576, "Compute quality metrics through the Native path."));
  add("_compute_quality_metrics_native",
      py::cpp_function(&compute_quality_metrics_native, py::name("_compute_quality_metrics_native"), arg("self"),
                       arg("n_frames"), arg("batch_size"),
                       "Compute sampled physical metrics through the Native path."));
  add("_compute_quality_metrics_native_streaming",
      py::cpp_function(&compute_quality_metrics_native_streaming, py::name("_compute_quality_metrics_native_streaming"),
                       arg("self"), arg("n_frames"), arg("batch_size"),
                       "Replay selected source frames and measure Native output in physical units."));
  // The residual defaults (False, 0.005, int16) are repeated in save_chunk_blob and
  // _build_v09_artifacts. They are independent literals, so a change to one leaves the others as
  // they were. _build_v09_artifacts has no default for quantization_bit and mask_mode and takes
  // everything after self by keyword.
  add("save_zolv",
      py::cpp_function(&save_zolv, py::name("save_zolv"), arg("self"), arg("filename"), arg("quantization_bit") = 16,
                       arg("mask_mode") = "static", arg("save_residuals") = false, arg("residual_threshold") = 0.005,
                       arg("residual_dtype") = "int16", kSaveDoc));
  add("save_chunk_blob",
      py::cpp_function(&save_chunk_blob, py::name("save_chunk_blob"), arg("self"), arg("filename"),
                       arg("quantization_bit") = 16, arg("mask_mode") = "static", arg("save_residuals") = false,
                       arg("residual_threshold") = 0.005, arg("residual_dtype") = "int16", kChunkDoc));
  add("_build_v09_artifacts",
      py::cpp_function(&build_v09_artifacts, py::name("_build_v09_artifacts"), arg("self"), py::kw_only(),
                       arg("quantization_bit"), arg("mask_mode"), arg("save_residuals") = false,
                       arg("residual_threshold") = 0.005, arg("residual_dtype") = "int16"));
  add("_build_weights_bytes",
      py::cpp_function(&build_weights_bytes, py::name("_build_weights_bytes"), arg("self"), arg("quantization_bit")));
  add("_build_mask_bytes", py::cpp_function(&build_mask_bytes, py::name("_build_mask_bytes"), arg("self"),
                                            arg("mask_mode"), arg("N"), arg("H"), arg("W")));
  add("_build_residual_bytes",
      py::cpp_function(&build_residual_bytes, py::name("_build_residual_bytes"), arg("self"), arg("T_"), arg("H_"),
                       arg("W_"), arg("C_"), py::kw_only(), arg("residual_threshold"), arg("residual_dtype")));
  add("_build_outer_meta",
      py::cpp_function(&build_outer_meta, py::name("_build_outer_meta"), arg("self"), arg("pixel_shape")));
  add("_build_chunk_meta",
      py::cpp_function(&build_chunk_meta, py::name("_build_chunk_meta"), arg("self"), arg("quant_info_dict"),
                       py::kw_only(), arg("has_residuals"), arg("residual_info_dict")));
  add("_write_v09_container", py::cpp_function(&write_v09_container, py::name("_write_v09_container"), arg("self"),
                                               arg("filename"), arg("meta_obj"), arg("chunk_blob")));

  py::object type = builtin("type");
  // PyBaseObject_Type is a static object owned by the interpreter, so it is borrowed: the wrapper
  // takes its own reference and gives back just that one.
  py::object base = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return type("ZOLVCompressor", py::make_tuple(base), ns);
}

// Runs when the import system executes the module. It must return 0, or -1 with a Python exception
// set, and no C++ exception may leave it, because the caller is C code. Hence the whole body is
// inside the try block.
int exec_module(PyObject* module) {
  try {
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    // The option applies while this object is alive and acts when a function is created, so it has
    // to stay in scope until define_module_functions and make_class are done. Otherwise pybind11
    // would put its own signature lines into the docstrings.
    py::options options;
    options.disable_function_signatures();

    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    // This comes before the numpy import because an OpenMP runtime reads the variable from the
    // process environment, and numpy may load one. Assigning through os.environ also updates the C
    // environment, which native libraries see. A value set by the user is overwritten, and child
    // processes inherit the new one.
    os.attr("environ")["KMP_DUPLICATE_LIB_OK"] = "TRUE";
    m.attr("np") = py::module_::import("numpy");
    m.attr("tqdm") = import_from("tqdm", "tqdm");
    m.attr("json") = py::module_::import("json");
    m.attr("struct") = py::module_::import("struct");
    m.attr("gc") = py::module_::import("gc");
    // These imports run before the functions and the class are added. If one of the imported
    // modules imports this one in turn, it finds a module without ZOLVCompressor, so it must not
    // need the class while it is loading.
    m.attr("ZOLVDatasetLoader") = import_from("dazuze.encoder.loaders", "ZOLVDatasetLoader");
    m.attr("fast_compress") = import_from("dazuze.encoder.compression", "fast_compress");
    m.attr("fast_decompress") = import_from("dazuze.utils.compression", "fast_decompress");
    m.attr("normalize_time") = import_from("dazuze.utils.date_utils", "normalize_time");
    m.attr("_Path") = import_from("pathlib", "Path");

    define_module_functions(m);
    m.attr("ZOLVCompressor") = make_class();
    // Only the first module object that loads completely is recorded; a later one, made for
    // example after the entry in sys.modules was removed, leaves the slot alone. The slot holds a
    // bare pointer, so the extra reference keeps it valid. Doing this last means that a failed
    // import leaves nothing behind in it.
    if (!startup_module_slot()) {
      Py_INCREF(module);  // kept for the life of the process
      startup_module_slot() = module;
    }
    return 0;
  } catch (py::error_already_set& e) {
    // restore() hands the Python exception back with its own type, so a missing dependency still
    // shows as ModuleNotFoundError. This handler has to precede the one below, as
    // error_already_set is itself a std::exception and would otherwise be turned into a plain
    // ImportError.
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    // Errors raised on the C++ side, such as the std::bad_alloc from give_text_signature, have no
    // Python exception yet, so one is made from their message.
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
}

// The zero entry ends the list; the interpreter reads slots until it meets it.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_module)}, {0, nullptr}};

// The size 0 states that the module keeps no per-module C state; a negative size is not accepted
// together with slots. The method table is null because exec_module adds the functions as
// attributes.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "compressor", kModuleDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace dz

// Returns the definition and not a finished module: the import system creates the module object
// and then calls exec_module through kSlots. The interpreter looks this symbol up by name, as
// PyInit_ plus the last part of the module's import name, so renaming the extension means renaming
// the function.
extern "C" PYBIND11_EXPORT PyObject* PyInit_compressor() { return PyModuleDef_Init(&dz::kModuleDef); }
