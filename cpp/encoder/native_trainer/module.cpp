// The training engine extension module: NativeTrainer, a CPU hash-grid neural field.
//
// The model, loss, optimizer and parallel layout are described in engine.h. This file
// turns the model configuration record into validated settings, checks and converts
// the arrays that cross the boundary, and releases the GIL around every step, upload
// and forward pass.
//
// Device: there is no GPU backend in this build. Asked for "wgpu", the engine runs on
// the CPU, reports device "cpu" and says why in fallback_reason; asked for "cpu",
// fallback_reason is empty. The resident training pool lives in host memory.
// Queued steps (the *_async methods) run synchronously, in call order, on the calling
// thread's engine: there is no device queue on the CPU, so each one naturally uses the
// pool that was resident when it was called.
// Random draws of pool steps come from numpy.random.default_rng(seed), created by
// initialize_weights(seed) after it has drawn the initial weights.
// Threads: the keyword threads=, else DAZUZE_NATIVE_THREADS, else all hardware threads
// (read when the engine is created). Results do not depend on the thread count.
#include <cstdlib>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/native_trainer/engine.h"
#include "encoder/native_trainer/inference.h"

namespace py = pybind11;
using dz_trainer::Engine;
using dz_trainer::GridSettings;
using dz_trainer::ModelConfig;
using dz_trainer::TemporalMode;

namespace {

// Throwing py::value_error makes pybind11 raise a Python ValueError. The noreturn mark lets
// callers use this as the last branch of a check, with no return value or else after it.
[[noreturn]] void value_error(const std::string& msg) { throw py::value_error(msg); }

// Used to quote the offending value in error text. It runs Python code (the object's own repr), so
// it needs the GIL and can itself throw.
std::string repr_text(py::handle h) { return py::str(py::repr(h)); }

// Looks up one key of the configuration. A missing optional key comes back as None, so a caller
// that must tell "absent" from "given as None" has to test for the key itself. A required key that
// is present with the value None passes here and is refused later by the number converters.
py::object setting(py::handle cfg, const char* key, bool required) {
  py::object k = py::str(key);
  // PySequence_Contains tests the keys of a mapping and returns -1 with a Python exception set
  // when the lookup itself fails. That exception is passed on as it is, not turned into a
  // ValueError.
  int has = PySequence_Contains(cfg.ptr(), k.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) {
    if (required) value_error(std::string("config is missing the setting '") + key + "'");
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(cfg)[k];
}

// Reads a Python number as an exact integer. Floats with a whole value are accepted, so 8.0 gives
// 8 while 8.5, NaN and infinity are refused. Everything that is not a float must support Python's
// index protocol, which covers int, bool and NumPy integers but not strings.
long long int_setting(py::handle v, const std::string& name) {
  if (v.is_none()) value_error(name + " must be an integer (got None)");
  if (PyFloat_Check(v.ptr())) {
    const double d = PyFloat_AsDouble(v.ptr());
    // The limit of 9e15 lies just below 2^53 (about 9.007e15). Inside it a double holds every
    // whole number exactly and the cast to long long cannot overflow. The finiteness test comes
    // first so that NaN and infinity never reach the cast.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e15)
      value_error(name + " must be an integer (got " + repr_text(v) + ")");
    return static_cast<long long>(d);
  }
  PyObject* i = PyNumber_Index(v.ptr());
  if (!i) {
    // The pending TypeError must be cleared before a C++ exception takes its place; otherwise
    // repr_text would call into Python with an error already set.
    PyErr_Clear();
    value_error(name + " must be an integer (got " + repr_text(v) + ")");
  }
  int overflow = 0;
  // This variant reports an integer too large for long long through the overflow flag instead of
  // raising, so the ValueError below can name the setting. The temporary from PyNumber_Index is
  // released before that throw, which keeps the reference count right on both paths.
  long long r = PyLong_AsLongLongAndOverflow(i, &overflow);
  Py_DECREF(i);
  if (overflow) value_error(name + " is out of range (got " + repr_text(v) + ")");
  return r;
}

// Adds the int range to the checks of int_setting. For example 3000000000 fits a long long but
// exceeds 2147483647, so it is refused here rather than wrapped by the cast.
int small_int(py::handle v, const std::string& name) {
  long long r = int_setting(v, name);
  if (r > std::numeric_limits<int>::max() || r < std::numeric_limits<int>::min())
    value_error(name + " is out of range (got " + repr_text(v) + ")");
  return static_cast<int>(r);
}

// Strings and bytes are turned away explicitly because PyNumber_Float would parse them, so "1.5"
// would otherwise pass as a number. NaN and infinity are valid floats to this function; a caller
// that needs a finite value has to check for it.
double float_setting(py::handle v, const std::string& name) {
  if (v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()))
    value_error(name + " must be a number (got " + repr_text(v) + ")");
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) {
    PyErr_Clear();
    value_error(name + " must be a number (got " + repr_text(v) + ")");
  }
  double d = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return d;
}

// Python truthiness, so 0, an empty list and False count as false. An object whose truth value
// raises, such as a NumPy array of several elements, passes its own exception to the caller.
bool truth(py::handle v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Reads the five settings that a grid needs, with the prefix joined to each key: "xy_" asks for
// "xy_hash_size" and so on. All five are required. The joined strings are temporaries that live
// until the end of the full expression, so the pointers from c_str() stay valid inside setting().
GridSettings grid_settings(py::handle cfg, const std::string& p) {
  GridSettings g;
  g.hash_size = int_setting(setting(cfg, (p + "hash_size").c_str(), true), p + "hash_size");
  g.base_resolution = float_setting(setting(cfg, (p + "base_resolution").c_str(), true), p + "base_resolution");
  g.n_levels = small_int(setting(cfg, (p + "n_levels").c_str(), true), p + "n_levels");
  g.per_level_scale = float_setting(setting(cfg, (p + "per_level_scale").c_str(), true), p + "per_level_scale");
  g.features_per_level = small_int(setting(cfg, (p + "features_per_level").c_str(), true), p + "features_per_level");
  return g;
}

// Builds the engine's settings in dependency order: the temporal mode has to be settled before the
// t_ keys are read, because a disabled temporal branch does not need them. Keys that are not
// looked up here are ignored.
ModelConfig parse_config(py::handle cfg) {
  // Lists and strings support slicing and therefore also satisfy PyMapping_Check, so the extra
  // sequence test is what turns them away. A dict, including a subclass, is accepted by the first
  // test alone.
  if (!PyDict_Check(cfg.ptr()) && (!PyMapping_Check(cfg.ptr()) || PySequence_Check(cfg.ptr())))
    value_error("config must be a mapping of model settings (got " + std::string(py::str(py::type::of(cfg))) + ")");
  ModelConfig c;
  c.n_bands = small_int(setting(cfg, "n_bands", true), "n_bands");
  py::object bs = setting(cfg, "block_size", false);
  if (!bs.is_none()) {
    // A string is a sequence too, hence the separate test for it. The length test guards the two
    // item reads below; when block_size is absent or None the fields keep the defaults of
    // ModelConfig.
    if (!PySequence_Check(bs.ptr()) || PyUnicode_Check(bs.ptr()) || py::len(bs) < 2)
      value_error("block_size must be a sequence of two integers (got " + repr_text(bs) + ")");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(bs);
    c.block_h = small_int(seq[0], "block_size");
    c.block_w = small_int(seq[1], "block_size");
  }
  py::object deform = setting(cfg, "enable_deformation", false);
  if (!deform.is_none() && truth(deform))
    value_error("enable_deformation is not supported by the native engine (set it to False)");
  py::object tm = setting(cfg, "temporal_mode", false);
  std::string mode = "hash3d";
  // setting() returns None both for a missing key and for an explicit None, so the key is looked
  // up again here. A missing key keeps "hash3d", while temporal_mode=None is refused because it is
  // not a string.
  if (PySequence_Contains(cfg.ptr(), py::str("temporal_mode").ptr()) == 1) {
    if (!PyUnicode_Check(tm.ptr()))
      value_error("temporal_mode must be 'hash3d', 'latent' or 'disable_temporal' (got " + repr_text(tm) + ")");
    mode = py::str(tm);
  }
  // The name is stored as it was given, before disable_temporal is looked at. With
  // temporal_mode='latent' and disable_temporal=True the stored name stays 'latent' although the
  // mode becomes Disabled; config_params and the error text of component() show that name.
  c.temporal_mode_name = mode;
  if (mode == "hash3d")
    c.mode = TemporalMode::Hash3D;
  else if (mode == "latent")
    c.mode = TemporalMode::Latent;
  else if (mode == "disable_temporal")
    c.mode = TemporalMode::Disabled;
  else
    value_error("temporal_mode must be 'hash3d', 'latent' or 'disable_temporal' (got " + repr_text(tm) + ")");
  py::object dt = setting(cfg, "disable_temporal", false);
  // This switch works in one direction: a true value overrides the chosen mode, but a false one
  // does not bring back a branch that temporal_mode='disable_temporal' turned off. The flag on the
  // next line is then derived from the final mode, so the two cannot disagree.
  if (!dt.is_none() && truth(dt)) c.mode = TemporalMode::Disabled;
  c.disable_temporal = c.mode == TemporalMode::Disabled;
  c.xy = grid_settings(cfg, "xy_");
  // With the temporal branch off, the t_ settings may be missing or even malformed, since they are
  // not read. The same goes for spatial_scale, which otherwise defaults to 1.0 when absent or
  // None.
  if (!c.disable_temporal) {
    c.t = grid_settings(cfg, "t_");
    py::object ss = setting(cfg, "spatial_scale", false);
    c.spatial_scale = ss.is_none() ? 1.0 : float_setting(ss, "spatial_scale");
  }
  c.decoder_hidden = small_int(setting(cfg, "decoder_hidden", true), "decoder_hidden");
  c.n_hidden_layers = small_int(setting(cfg, "n_hidden_layers", true), "n_hidden_layers");
  // Runs after the last field is filled in, so the model's own checks see the complete record.
  c.validate();
  return c;
}

// A float32 array [n, cols] (cols < 0: any), C-contiguous (copied when it is not).
py::array f32_matrix(py::handle obj, const char* name, long cols, const char* shape_text) {
  // Lists and other array-likes are refused rather than converted, so a caller cannot pass float64
  // data or a wrong layout without noticing.
  if (!py::isinstance<py::array>(obj))
    value_error(std::string(name) + " must be a NumPy float32 array of shape " + shape_text + " (got " +
                std::string(py::str(py::type::of(obj))) + ")");
  py::array a = py::reinterpret_borrow<py::array>(obj);
  // Compares descriptor objects by identity, not by equality. NumPy uses one shared descriptor for
  // native float32, so float64 and byte-swapped float32 arrays both fail here.
  if (!a.dtype().is(py::dtype::of<float>()))
    value_error(std::string(name) + " must be a float32 array (got dtype " + std::string(py::str(a.dtype())) + ")");
  if (a.ndim() != 2 || (cols >= 0 && a.shape(1) != cols))
    value_error(std::string(name) + " must have shape " + shape_text + " (got " +
                std::string(py::str(obj.attr("shape"))) + ")");
  // Callers read the data through a raw pointer as n * cols consecutive floats, which needs C
  // order without gaps. The copy belongs to the returned array alone, so that array must be kept
  // alive for as long as the pointer is in use.
  if (!(a.flags() & py::array::c_style)) a = py::module_::import("numpy").attr("ascontiguousarray")(a);
  return a;
}

// Refuses a target that is not finite (a NaN or an infinity would make every
// weight NaN from the first step on). The scan runs without the GIL.
void require_finite_targets(const py::array& t) {
  // The scan treats the array as one flat run, which is valid because f32_matrix has already made
  // it C-contiguous. The caller's reference keeps the data alive while the GIL is released.
  const float* p = static_cast<const float*>(t.data());
  const size_t n = static_cast<size_t>(t.size());
  // The value n means "nothing found": it is one past the last valid index, and the outer loop
  // stops as soon as the variable moves away from it.
  size_t bad = n;
  {
    py::gil_scoped_release nogil;
    // Blocks keep the common case cheap. A whole block is tested without leaving the loop early,
    // and only a block that fails is walked again to find the first bad element.
    constexpr size_t kBlock = 4096;
    for (size_t b = 0; b < n && bad == n; b += kBlock) {
      const size_t e = std::min(n, b + kBlock);
      bool ok = true;
      // One comparison covers both cases: an infinity is larger than the greatest finite float,
      // and any comparison with NaN is false. Joining the results with &= leaves no branch in the
      // loop body, which lets a compiler vectorise it.
      for (size_t i = b; i < e; ++i) ok &= std::fabs(p[i]) <= std::numeric_limits<float>::max();
      if (ok) continue;
      for (size_t i = b; i < e; ++i)
        if (!std::isfinite(p[i])) {
          bad = i;
          break;
        }
    }
  }
  if (bad == n) return;
  // The flat index is turned back into a position by division. With 4 columns, index 10 is row 10
  // / 4 = 2 and column 10 % 4 = 2. An empty array has returned above, so the column count is at
  // least 1 here.
  const size_t cols = static_cast<size_t>(t.shape(1));
  const float v = p[bad];
  const std::string text = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  value_error("targets must be finite (got " + text + " at row " + std::to_string(bad / cols) + ", column " +
              std::to_string(bad % cols) + ")");
}

// Zero is allowed and negative values are not. The finiteness test is needed separately because
// NaN < 0.0 is false and would pass the range test.
double check_lr(double lr) {
  if (!std::isfinite(lr) || lr < 0.0) value_error("lr must be a finite number of at least 0");
  return lr;
}

// Rejects zero and negative counts before they are cast to size_t, where -1 would become a huge
// allocation request.
long long sample_count(py::handle v, const char* name) {
  long long n = int_setting(v, name);
  if (n < 1) value_error(std::string(name) + " must be at least 1 (got " + std::to_string(n) + ")");
  return n;
}

class Trainer;

// A light handle to one weight component. It stores a Python reference to the trainer, which keeps
// the engine alive for as long as the handle exists, and an index instead of data. Sizes and
// parameters are looked up at each access, so a handle obtained before a training step shows the
// weights after it.
struct ComponentRef {
  py::object owner;  // the Trainer
  size_t index;
};

// Owns one Engine and guards it with mu_. The methods do their Python work (argument checks,
// allocations, random draws) with the GIL held and hand the engine raw pointers. Code that
// releases the GIL does so before waiting for the mutex; a thread must not wait for mu_ while
// holding the GIL, because another may hold mu_ and be waiting for the GIL.
class Trainer {
 public:
  Trainer(py::object config, const std::string& device, py::object threads, bool simd) {
    if (device != "wgpu" && device != "cpu") value_error("device must be 'wgpu' or 'cpu' (got '" + device + "')");
    ModelConfig cfg = parse_config(config);
    int n_threads;
    bool fixed = true;  // a thread count that was asked for is used on every step
    if (threads.is_none()) {
      const char* env = std::getenv("DAZUZE_NATIVE_THREADS");
      // An environment variable that is set but empty counts as not set, so the thread count is
      // then not treated as a request and the engine is told it is not fixed.
      fixed = env && *env;
      n_threads = dz_trainer::default_thread_count();
    } else {
      long long t = int_setting(threads, "threads");
      // The range is checked on the long long value, so the cast to int below cannot lose
      // anything.
      if (t < 1 || t > 4096) value_error("threads must be a positive integer (got " + repr_text(threads) + ")");
      n_threads = static_cast<int>(t);
    }
    requested_ = device;
    // The engine is created after the device, the settings and the thread count have been checked,
    // so a bad argument is reported before any model memory is allocated. Weights are not drawn
    // here; that happens in ensure_init or initialize_weights.
    engine_ = std::make_unique<Engine>(cfg, n_threads, simd, fixed);
    if (device == "wgpu") fallback_ = "WGPU is not available in this build of dazuze; training runs on the CPU";
  }

  Engine& eng() { return *engine_; }

  // Takes the engine lock without holding the GIL while waiting for it.
  std::unique_lock<std::mutex> lock_engine() {
    // The returned lock is constructed before nogil is destroyed, so the caller continues with
    // both the mutex and the GIL held. Waiting with the GIL held could deadlock: a thread on its
    // way out of this function owns the mutex and still needs the GIL.
    py::gil_scoped_release nogil;
    return std::unique_lock<std::mutex>(mu_);
  }

  // Draws one float64 uniform per parameter in a single call and lets the engine turn them into
  // weights. The same generator is then kept for pool steps, so the sequence of later samples
  // depends on the seed and on the parameter count. A seed that NumPy refuses throws before
  // anything changes, and earlier weights stay in place.
  void initialize_weights(py::object seed) {
    py::module_ np = py::module_::import("numpy");
    py::object rng = np.attr("random").attr("default_rng")(seed);
    py::array_t<double> u = rng.attr("random")(py::int_(engine_->n_params()));
    {
      // The inner scope ends the GIL release before the members below are set. Assigning rng_
      // changes Python reference counts, which requires the GIL.
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> busy(mu_);
      engine_->set_initial_weights(u.data());
    }
    rng_ = rng;
    initialized_ = true;
  }

  // Has to run before anything that uses the weights or rng_. The flag makes later calls free, and
  // an explicit initialize_weights beforehand means the default seed is not used at all.
  void ensure_init() {
    if (!initialized_) initialize_weights(py::int_(42));
  }

  std::string adapter_name() const {
    return "CPU (" + std::to_string(engine_->n_threads()) + " threads, " + engine_->kernel_name() + " kernels)";
  }

  // Product of page count and page size, divided by four. With 4194304 pages of 4096 bytes (16
  // GiB) the result is 4294967296, or 4 GiB. The cast to long long comes first so that the
  // multiplication is done in that type.
  long long storage_limit() const {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return 1LL << 31;
    return static_cast<long long>(pages) * page / 4;
  }

  // Builds a fresh dict on each access, so changing it does not affect the engine. The t_ keys and
  // spatial_scale are left out when the temporal branch is off, matching what parse_config reads.
  // The derived entries such as output_dim are not looked at by parse_config.
  py::dict config_params() const {
    const ModelConfig& c = engine_->config();
    py::dict d;
    d["n_bands"] = c.n_bands;
    d["xy_hash_size"] = c.xy.hash_size;
    d["xy_base_resolution"] = c.xy.base_resolution;
    d["xy_n_levels"] = c.xy.n_levels;
    d["xy_per_level_scale"] = c.xy.per_level_scale;
    d["xy_features_per_level"] = c.xy.features_per_level;
    if (!c.disable_temporal) {
      d["t_hash_size"] = c.t.hash_size;
      d["t_base_resolution"] = c.t.base_resolution;
      d["t_n_levels"] = c.t.n_levels;
      d["t_per_level_scale"] = c.t.per_level_scale;
      d["t_features_per_level"] = c.t.features_per_level;
      d["spatial_scale"] = c.spatial_scale;
    }
    d["decoder_hidden"] = c.decoder_hidden;
    d["n_hidden_layers"] = c.n_hidden_layers;
    // A constant, since parse_config refuses a true value and no engine with deformation can
    // exist.
    d["enable_deformation"] = false;
    d["disable_temporal"] = c.disable_temporal;
    py::list bs;
    bs.append(c.block_h);
    bs.append(c.block_w);
    d["block_size"] = bs;
    d["temporal_mode"] = c.temporal_mode_name;
    d["output_dim"] = c.output_dim();
    d["decoder_input_dim"] = engine_->input_dim();
    d["param_count"] = engine_->n_params();
    return d;
  }

  // Accepts whatever NumPy can convert, unlike the coordinate and target arrays, which must
  // already be float32. The number of dimensions is checked here; the length is passed to the
  // engine together with the pointer.
  void set_loss_weights(py::object weights) {
    py::module_ np = py::module_::import("numpy");
    py::array a;
    try {
      // The result is contiguous and has at least one dimension, so a plain scalar arrives as
      // shape (1,). A failed conversion raises TypeError or ValueError in NumPy; the handler
      // reports both as ValueError with the original text attached.
      a = np.attr("ascontiguousarray")(weights, py::arg("dtype") = np.attr("float32"));
    } catch (py::error_already_set& e) {
      value_error("weights must be a float32 vector of output_dim values (" + std::string(e.what()) + ")");
    }
    if (a.ndim() != 1)
      value_error("weights must be a float32 vector of output_dim = " + std::to_string(engine_->output_dim()) +
                  " values (got shape " + std::string(py::str(a.attr("shape"))) + ")");
    auto lk = lock_engine();
    engine_->set_loss_weights(static_cast<const float*>(a.data()), static_cast<size_t>(a.shape(0)));
  }

  // Shared by train_step and upload_pool. It returns arrays that may be fresh contiguous copies,
  // so callers must take their pointers from the returned pair and not from the arguments.
  std::pair<py::array, py::array> batch_arrays(py::handle coords, py::handle targets) {
    py::array c = f32_matrix(coords, "coords", 3, "[n, 3]");
    const std::string tshape =
        "[n, output_dim] = [" + std::to_string(c.shape(0)) + ", " + std::to_string(engine_->output_dim()) + "]";
    py::array t = f32_matrix(targets, "targets", engine_->output_dim(), tshape.c_str());
    // The row count needs its own test because f32_matrix fixes the number of columns and leaves
    // the number of rows free.
    if (t.shape(0) != c.shape(0))
      value_error("targets must have shape " + tshape + " (got " + std::string(py::str(targets.attr("shape"))) + ")");
    if (c.shape(0) < 1) value_error("coords must hold at least one sample");
    // Comes last because it reads each target value, while the checks before it look at shapes
    // alone. It also relies on the contiguous layout those checks have established.
    require_finite_targets(t);
    return {c, t};
  }

  // Performs one optimizer step on caller-supplied data. The weights are initialised before the
  // arrays are checked, so even a call that fails on its arrays leaves an engine with weights
  // drawn from seed 42 if it had none.
  double train_step(py::handle coords, py::handle targets, double lr) {
    check_lr(lr);
    ensure_init();
    auto [c, t] = batch_arrays(coords, targets);
    // The declaration order matters. On return the mutex is released first, then the GIL is taken
    // back, and c and t are dropped last, when changing their reference counts is allowed again.
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> busy(mu_);
    return engine_->train_batch(static_cast<const float*>(c.data()), static_cast<const float*>(t.data()),
                                static_cast<size_t>(c.shape(0)), static_cast<float>(lr));
  }

  // Allocates the result while the GIL is held and passes the engine a bare pointer to fill.
  // Unlike a training batch, an input with zero rows is not refused here; the result then has
  // shape [0, output_dim].
  py::array forward(py::handle coords) {
    ensure_init();
    py::array c = f32_matrix(coords, "coords", 3, "[n, 3]");
    const size_t n = static_cast<size_t>(c.shape(0));
    py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(engine_->output_dim())});
    float* o = out.mutable_data();
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> busy(mu_);
      engine_->forward(static_cast<const float*>(c.data()), n, o);
    }
    return out;
  }

  // Works without initialising the weights, because storing samples does not involve the model.
  // The random generator is left untouched as well.
  void upload_pool(py::handle coords, py::handle targets) {
    auto [c, t] = batch_arrays(coords, targets);
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> busy(mu_);
    engine_->upload_pool(static_cast<const float*>(c.data()), static_cast<const float*>(t.data()),
                         static_cast<size_t>(c.shape(0)));
  }

  void set_alpha(py::handle alpha) {
    const double a = float_setting(alpha, "alpha");
    auto lk = lock_engine();
    engine_->set_pool_alpha(a);
  }

  // The weights must exist first, since the distribution is built from the model's current errors.
  // If the engine throws, unwinding releases the mutex and takes the GIL back before pybind11
  // translates the exception.
  void refresh_cdf() {
    ensure_init();
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> busy(mu_);
    engine_->refresh_pool_cdf();
  }

  // pybind11 turns std::runtime_error into a Python RuntimeError, which keeps "nothing uploaded
  // yet" apart from the ValueError used for bad arguments.
  void require_pool() const {
    if (engine_->pool_size() == 0)
      throw std::runtime_error("no training pool has been uploaded (call upload_training_pool first)");
  }

  // Draws n rows from the pool and trains on them. The arguments and the pool are checked before
  // the generator is touched, so a call refused by these checks does not shift the random sequence
  // of later steps.
  double step_from_pool(py::handle n_obj, double lr, bool importance) {
    const long long n = sample_count(n_obj, "n");
    check_lr(lr);
    require_pool();
    ensure_init();
    // One uniform per sample, whether or not importance is set: a step with n = 4 moves the
    // generator by four float64 draws either way. This happens with the GIL held because the
    // generator is a Python object.
    py::array_t<double> u = rng_.attr("random")(py::int_(n));
    std::vector<uint64_t> idx(static_cast<size_t>(n));
    py::gil_scoped_release nogil;
    // The mutex covers both the draw and the step. If it were released in between, another thread
    // could replace the pool with a smaller one and leave the drawn row numbers out of range.
    std::lock_guard<std::mutex> busy(mu_);
    engine_->pool_draw(u.data(), idx.size(), importance, idx.data());
    return engine_->train_pool_indices(idx.data(), idx.size(), static_cast<float>(lr));
  }

  // The pool rows a pool step of n samples would draw (advances the generator alike).
  py::array draw_pool(py::handle n_obj, bool importance) {
    // Must mirror step_from_pool: the same checks, the same single draw of n uniforms and the same
    // pool_draw call. If one of the two changes its use of the generator, the other no longer
    // predicts its rows.
    const long long n = sample_count(n_obj, "n");
    require_pool();
    ensure_init();
    py::array_t<double> u = rng_.attr("random")(py::int_(n));
    py::array_t<int64_t> out(static_cast<py::ssize_t>(n));
    std::vector<uint64_t> idx(static_cast<size_t>(n));
    {
      auto lk = lock_engine();
      engine_->pool_draw(u.data(), idx.size(), importance, idx.data());
    }
    // The engine works with uint64 row numbers, while Python receives int64, the usual NumPy index
    // type. The copy runs after the engine lock has been released, since idx is local.
    for (size_t i = 0; i < idx.size(); ++i) out.mutable_data()[i] = static_cast<int64_t>(idx[i]);
    return out;
  }

  // Trains on rows chosen by arithmetic instead of by chance, so rng_ does not advance. The casts
  // to uint64 below are valid because start, stride and count have been shown to be non-negative.
  // count has no upper limit here and may exceed the pool size.
  double step_from_range(py::handle start_obj, py::handle stride_obj, py::handle count_obj, double lr) {
    const long long start = int_setting(start_obj, "start");
    const long long stride = int_setting(stride_obj, "stride");
    const long long count = int_setting(count_obj, "count");
    check_lr(lr);
    require_pool();
    const long long pn = static_cast<long long>(engine_->pool_size());
    if (start < 0 || start >= pn)
      value_error("start must be in [0, pool size " + std::to_string(pn) + ") (got " + std::to_string(start) + ")");
    if (stride < 1) value_error("stride must be at least 1 (got " + std::to_string(stride) + ")");
    if (count < 1) value_error("count must be at least 1 (got " + std::to_string(count) + ")");
    ensure_init();
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> busy(mu_);
    return engine_->train_pool_range(static_cast<uint64_t>(start), static_cast<uint64_t>(stride),
                                     static_cast<uint64_t>(count), static_cast<float>(lr));
  }

  // Returns a copy rather than a view, so later training steps do not change an array that Python
  // already holds. The index is not checked; it comes from the loop in export_components or from a
  // ComponentRef made by component().
  py::array component_params(size_t i) {
    ensure_init();
    const dz_trainer::Component& c = engine_->components()[i];
    py::array_t<float> a(static_cast<py::ssize_t>(c.size));
    auto lk = lock_engine();
    // The engine keeps its parameters in one flat float array. A component's offset and size count
    // floats, which is why the offset is added to the float pointer directly and the size is
    // multiplied for memcpy.
    std::memcpy(a.mutable_data(), engine_->params() + c.offset, c.size * sizeof(float));
    return a;
  }

  // The two lists run in parallel, in the engine's component order, which is the order
  // load_components expects back.
  py::tuple export_components() {
    py::list arrays, names;
    for (size_t i = 0; i < engine_->components().size(); ++i) {
      arrays.append(component_params(i));
      names.append(engine_->components()[i].name);
    }
    return py::make_tuple(arrays, names);
  }

  // Works in two phases. First the whole input is converted and checked without touching the
  // engine, then the values are written. An error in the last array therefore leaves the current
  // weights as they were.
  void load_components(py::sequence arrays) {
    const auto& comps = engine_->components();
    if (py::len(arrays) != comps.size())
      value_error("arrays must hold " + std::to_string(comps.size()) + " components (got " +
                  std::to_string(py::len(arrays)) + ")");
    py::module_ np = py::module_::import("numpy");
    std::vector<py::array> conv;
    for (size_t i = 0; i < comps.size(); ++i) {
      py::array a = np.attr("ascontiguousarray")(arrays[i], py::arg("dtype") = np.attr("float32"));
      // Compares the number of values and not the shape, so a decoder saved as a 2-D array of the
      // right size is accepted and read in row-major order.
      if (static_cast<size_t>(a.size()) != comps[i].size)
        value_error("arrays[" + std::to_string(i) + "] (" + comps[i].name + ") must hold " +
                    std::to_string(comps[i].size) + " values (got " + std::to_string(a.size()) + ")");
      // Keeps the converted array alive until the copy below; for input that was not contiguous
      // float32 it is the sole owner of the data.
      conv.push_back(a);
    }
    // Has to precede the copy. If initialisation were left until the next step, ensure_init would
    // overwrite the loaded weights with random ones. It also creates rng_, which pool steps need
    // after a load.
    ensure_init();
    auto lk = lock_engine();
    for (size_t i = 0; i < comps.size(); ++i)
      std::memcpy(engine_->params() + comps[i].offset, conv[i].data(), comps[i].size * sizeof(float));
    // The moments accumulated so far describe the replaced weights, so they are cleared under the
    // same lock that covers the copy.
    engine_->reset_optimizer();
  }

  // Takes the Python object of the trainer as well as the C++ one, because the handle it returns
  // must hold a counted reference to its owner. A component that the temporal mode lacks raises
  // AttributeError, so hasattr(engine, "enc_code") answers False instead of failing.
  py::object component(py::object self, const char* name) {
    const auto& comps = engine_->components();
    for (size_t i = 0; i < comps.size(); ++i)
      if (comps[i].name == name) return py::cast(ComponentRef{self, i});
    throw py::attribute_error(std::string("this engine has no '") + name + "' component (temporal_mode '" +
                              engine_->config().temporal_mode_name +
                              (engine_->config().disable_temporal ? "', temporal branch disabled)" : "')"));
  }

  const std::string& requested() const { return requested_; }
  const std::string& fallback() const { return fallback_; }

 private:
  std::unique_ptr<Engine> engine_;
  std::string requested_;
  std::string fallback_;
  // An empty handle until initialize_weights has run. Code that draws from it calls ensure_init
  // first.
  py::object rng_;
  bool initialized_ = false;
  // Serialises engine work started with the GIL released, should two Python threads
  // ever share one engine.
  std::mutex mu_;
};

// --- decoding a block grid over many frames (inference.h) --------------------

// A C-contiguous 1-D array of dtype T and n values (n < 0: any), else ValueError.
template <class T>
py::array_t<T> vector_arg(py::handle obj, const char* name, long long n, const char* what) {
  // Checks in an order that is valid to evaluate: the dimension count is read after the object is
  // known to be an array. Nothing is converted or copied, so the pointers taken from the result
  // refer to the caller's own memory.
  if (!py::isinstance<py::array_t<T>>(obj) || py::reinterpret_borrow<py::array>(obj).ndim() != 1 ||
      !py::dtype::of<T>().is(py::reinterpret_borrow<py::array>(obj).dtype()))
    value_error(std::string(name) + " must be a 1-D " + what + " array");
  auto a = py::reinterpret_borrow<py::array_t<T>>(obj);
  if (!(a.flags() & py::array::c_style)) value_error(std::string(name) + " must be C-contiguous");
  if (n >= 0 && a.shape(0) != n)
    value_error(std::string(name) + " must hold " + std::to_string(n) + " values (got " + std::to_string(a.shape(0)) +
                ")");
  return a;
}

// Checks the arguments against each other, packs raw pointers and sizes into a CellDecode request
// and runs it without the GIL. The decoder writes through those pointers, so the shape, range and
// stride checks here are what ties its writes to the caller's out array. A new argument needs its
// check before the request is built.
void decode_cells_py(py::object trainer, py::handle cell_xy, py::handle t, py::handle out, py::handle scale,
                     py::handle offset, py::handle pairs, py::handle dest_cells, py::object frame_rows,
                     py::handle physical_scale, py::handle physical_offset, py::object threads,
                     py::object cache_cells, bool wide, py::handle block, py::object grid_w, py::handle origin,
                     py::handle wide_columns, py::handle wide_scale, py::handle wide_offset) {
  Trainer& tr = trainer.cast<Trainer&>();
  tr.ensure_init();
  const Engine& eng = tr.eng();
  const long long D = eng.output_dim();
  py::array xy = f32_matrix(cell_xy, "cell_xy", 2, "[n_cells, 2]");
  const long long k = xy.shape(0);
  py::array_t<float> tv = vector_arg<float>(t, "t", -1, "float32");
  const long long nt = tv.shape(0);
  // A wrong kind of out is refused and not converted, because results written into a converted
  // copy would not reach the caller.
  if (!py::isinstance<py::array>(out)) value_error("out must be a NumPy float32 array of shape [rows, output_dim]");
  py::array o = py::reinterpret_borrow<py::array>(out);
  // Passing block selects the second output layout: out is then a 4-D image stack and cell ids
  // name blocks of pixels, instead of out being a table with one row per cell.
  const bool pixels = !block.is_none();
  long long bh = 0, bw = 0, gw = 0, oy = 0, ox = 0;
  if (pixels) {
    py::sequence bs = py::reinterpret_borrow<py::sequence>(block);
    py::sequence org = py::reinterpret_borrow<py::sequence>(origin);
    if (py::len(bs) != 2 || py::len(org) != 2) value_error("block and origin must be pairs (rows, columns)");
    bh = int_setting(bs[0], "block");
    bw = int_setting(bs[1], "block");
    oy = int_setting(org[0], "origin");
    ox = int_setting(org[1], "origin");
    gw = grid_w.is_none() ? 0 : int_setting(grid_w, "grid_w");
    // A missing grid_w was read as 0 above and is refused here, since the block layout needs it.
    // The divisibility test makes the band count whole: with output_dim 12 and a block of 2 by 3
    // there are 12 / 6 = 2 bands.
    if (bh < 1 || bw < 1 || gw < 1 || oy < 0 || ox < 0 || D % (bh * bw) != 0)
      value_error("block must be two positive sizes that divide output_dim, grid_w positive, origin at least 0");
    // Height and width may be anything; the frame count and the band count must match. Contiguity
    // is not required in this layout, because the strides are handed to the decoder.
    if (!o.dtype().is(py::dtype::of<float>()) || o.ndim() != 4 || o.shape(0) != nt || o.shape(3) != D / (bh * bw) ||
        !o.writeable())
      value_error("out must be a writable float32 array of shape [n_frames, height, width, output_dim / block "
                  "cells]");
    // NumPy strides are in bytes and the request counts floats, so a stride such as 6 bytes,
    // possible for a field of a packed record array, could not be expressed. Negative strides pass
    // when they are multiples of four.
    for (int a = 0; a < 4; ++a)
      if (o.strides(a) % static_cast<py::ssize_t>(sizeof(float)) != 0) value_error("out's strides must be whole floats");
  } else if (!o.dtype().is(py::dtype::of<float>()) || o.ndim() != 2 || o.shape(1) != D ||
             !(o.flags() & py::array::c_style) || !o.writeable()) {
    value_error("out must be a writable C-contiguous float32 array of shape [rows, output_dim = " +
                std::to_string(D) + "]");
  }
  // The row limit belongs to the table layout. In the pixel layout it is set to the largest value,
  // and the checks that use rows are skipped.
  const long long n_rows = pixels ? std::numeric_limits<long long>::max() : o.shape(0);
  py::array_t<float> sc = vector_arg<float>(scale, "scale", D, "float32");
  py::array_t<float> of = vector_arg<float>(offset, "offset", D, "float32");
  py::array_t<double> psc, pof;
  // Two None tests that differ mean that one of the pair was given without the other.
  if (physical_scale.is_none() != physical_offset.is_none())
    value_error("physical_scale and physical_offset go together");
  if (!physical_scale.is_none()) {
    psc = vector_arg<double>(physical_scale, "physical_scale", D, "float64");
    pof = vector_arg<double>(physical_offset, "physical_offset", D, "float64");
  }
  // Comparing the first argument with each of the others is enough to require all three or none.
  if (wide_columns.is_none() != wide_scale.is_none() || wide_columns.is_none() != wide_offset.is_none())
    value_error("wide_columns, wide_scale and wide_offset go together");
  py::array_t<bool> wcol;
  py::array_t<double> wsc, wof;
  if (!wide_columns.is_none()) {
    wcol = vector_arg<bool>(wide_columns, "wide_columns", D, "bool");
    wsc = vector_arg<double>(wide_scale, "wide_scale", D, "float64");
    wof = vector_arg<double>(wide_offset, "wide_offset", D, "float64");
  }
  // frame_rows has a meaning in the table layout alone; in the pixel layout it is ignored and
  // replaced by the cell count.
  const long long fr = pixels || frame_rows.is_none() ? k : int_setting(frame_rows, "frame_rows");
  py::array_t<int64_t> dc, pr;
  // Tracks the highest row offset a frame can write to. Without dest_cells, cell c goes to offset
  // c, so the highest is k - 1; with it, the loop below finds the largest entry.
  long long max_dest = k - 1;
  if (!dest_cells.is_none()) {
    dc = vector_arg<int64_t>(dest_cells, "dest_cells", k, "int64");
    max_dest = -1;
    for (long long i = 0; i < k; ++i) {
      const int64_t v = dc.data()[i];
      // Negative ids are refused in both layouts. The upper limit applies to the table layout,
      // where a larger id would run into the rows of the next frame.
      if (v < 0 || (!pixels && v >= fr)) value_error("dest_cells must lie in [0, frame_rows)");
      max_dest = std::max<long long>(max_dest, v);
    }
  } else if (fr < k && !pixels) {
    value_error("frame_rows must be at least the number of cells");
  }
  if (!pairs.is_none()) {
    pr = vector_arg<int64_t>(pairs, "pairs", -1, "int64");
    // An id encodes frame * n_cells + cell. With 3 frames of 100 cells the valid ids are 0 to 299,
    // and 205 means cell 5 of frame 2. Requiring each id to be larger than the one before also
    // rules out duplicates.
    const int64_t* p = pr.data();
    for (py::ssize_t i = 0; i < pr.shape(0); ++i)
      if (p[i] < 0 || p[i] >= nt * k || (i > 0 && p[i] <= p[i - 1]))
        value_error("pairs must be ascending ids frame * n_cells + cell in [0, n_frames * n_cells)");
  }
  // The last row that can be written is (nt - 1) * fr + max_dest. With 3 frames, 100 rows per
  // frame and max_dest 99 that is row 299, so out needs 300 rows. The limit is the same when pairs
  // selects fewer cells. With no frames or no cells there is nothing to write and the test is
  // skipped.
  if (!pixels && nt > 0 && k > 0 && (nt - 1) * fr + max_dest >= n_rows)
    value_error("out holds " + std::to_string(n_rows) + " rows; the frames and cells need " +
                std::to_string((nt - 1) * fr + max_dest + 1));
  // None means one thread here, not the thread count of the engine.
  long long n_threads = threads.is_none() ? 1 : int_setting(threads, "threads");
  if (n_threads < 1 || n_threads > 4096) value_error("threads must be a positive integer (got " + repr_text(threads) + ")");
  const long long cc = int_setting(cache_cells, "cache_cells");
  if (cc < 0) value_error("cache_cells must be at least 0");

  // The request borrows its pointers. The arrays behind them are locals of this function or the
  // caller's arguments, and both outlive the decode call. Fields of optional arguments that were
  // not given keep the values CellDecode starts with.
  dz_trainer::CellDecode req;
  req.cell_xy = static_cast<const float*>(xy.data());
  req.n_cells = static_cast<size_t>(k);
  req.t = tv.data();
  req.n_frames = static_cast<size_t>(nt);
  if (!pairs.is_none()) {
    req.pairs = pr.data();
    req.n_pairs = static_cast<size_t>(pr.shape(0));
  }
  if (!dest_cells.is_none()) req.dest_cells = dc.data();
  req.frame_rows = static_cast<size_t>(fr);
  req.out = static_cast<float*>(o.mutable_data());
  req.scale = sc.data();
  req.offset = of.data();
  if (!wide_columns.is_none()) {
    // NumPy stores a bool in one byte, so the flags can be passed as a char array without a copy.
    req.wide_col = reinterpret_cast<const char*>(wcol.data());
    req.wide_scale = wsc.data();
    req.wide_offset = wof.data();
  }
  if (!physical_scale.is_none()) {
    req.pscale = psc.data();
    req.poffset = pof.data();
  }
  req.threads = static_cast<int>(n_threads);
  req.cache_cells = static_cast<size_t>(cc);
  req.wide = wide;
  if (pixels) {
    req.grid_w = static_cast<size_t>(gw);
    req.block_h = static_cast<int>(bh);
    req.block_w = static_cast<int>(bw);
    req.n_bands = static_cast<int>(D / (bh * bw));
    req.origin_y = static_cast<ptrdiff_t>(oy);
    req.origin_x = static_cast<ptrdiff_t>(ox);
    req.height = static_cast<ptrdiff_t>(o.shape(1));
    req.width = static_cast<ptrdiff_t>(o.shape(2));
    // Converts byte strides to float strides. For a contiguous array of shape [2, 6, 8, 3] the
    // byte strides 576, 96, 12 and 4 become 144, 24, 3 and 1.
    req.stride_t = static_cast<ptrdiff_t>(o.strides(0) / 4);
    req.stride_y = static_cast<ptrdiff_t>(o.strides(1) / 4);
    req.stride_x = static_cast<ptrdiff_t>(o.strides(2) / 4);
    req.stride_b = static_cast<ptrdiff_t>(o.strides(3) / 4);
  }
  std::string failed;
  {
    // The mutex is taken first and the GIL released second, so on the way out the GIL is taken
    // back while the mutex is still held. That cannot deadlock, because the other methods wait for
    // this mutex without holding the GIL.
    auto lk = tr.lock_engine();
    py::gil_scoped_release nogil;
    try {
      // Failure to start a std::thread is reported as std::system_error, which derives from
      // std::runtime_error and is caught below. The handler stores the text and nothing more,
      // since no Python call is allowed before the GIL is back.
      dz_trainer::decode_cells(eng, req);
    } catch (const std::runtime_error& e) {
      failed = e.what();
    }
  }
  if (!failed.empty())
  {
    // Raised after the scope above has ended, so both the GIL and the mutex are in their normal
    // state again.
    PyErr_SetString(PyExc_MemoryError, ("cannot start a decoding thread (" + failed + ")").c_str());
    throw py::error_already_set();
  }
}

}  // namespace


namespace {

// Docstrings. Coordinates and targets are the arrays the compressor builds: x, y and t
// normalised to [0, 1], targets in the units of the loaded cube.

const char* kClassDoc =
    "Hash-grid neural field trained on the CPU.\n\n"
    "The field maps a coordinate (x, y, t), each normalised to [0, 1], to output_dim =\n"
    "n_bands * block_h * block_w float32 values: multiresolution grid encodings (spatial, then\n"
    "the temporal part of temporal_mode) feed an MLP decoder. Training minimises the mean over\n"
    "samples and outputs of loss_weight[o] * (y - target)^2 with Adam (beta1 0.9, beta2 0.99,\n"
    "epsilon 1e-15). Results are the same for the same seed, settings and inputs whatever\n"
    "the thread count or kernels. Every step, upload and forward pass runs with the GIL released.";

// The limits and defaults given in this text are enforced by the constructor and parse_config, and
// both sides have to be changed together.
const char* kInitDoc =
    "Create an engine for one model configuration (weights are drawn on first use).\n\n"
    "Args:\n"
    "    config: mapping of model settings. Required: n_bands, decoder_hidden,\n"
    "        n_hidden_layers and the spatial grid xy_hash_size (table entries per level),\n"
    "        xy_base_resolution (cells per axis at level 0), xy_n_levels,\n"
    "        xy_per_level_scale (resolution factor between levels), xy_features_per_level;\n"
    "        unless the temporal branch is disabled, the same five t_* settings. Optional:\n"
    "        block_size=(1, 1) (two integers), temporal_mode='hash3d' ('hash3d', 'latent'\n"
    "        or 'disable_temporal'), disable_temporal=False, spatial_scale=1.0 (divides the\n"
    "        x/y resolution of the temporal grids), enable_deformation (must be false).\n"
    "    device='wgpu': 'wgpu' or 'cpu'. There is no GPU backend in this build: training\n"
    "        always runs on the CPU, and asked for 'wgpu' the engine says why in\n"
    "        fallback_reason.\n"
    "    threads=None: worker threads, 1 to 4096; None reads DAZUZE_NATIVE_THREADS, else\n"
    "        uses every hardware thread. Results do not depend on it.\n"
    "    simd=True: use the AVX2/FMA kernels where the CPU has them (same results).\n"
    "Raises ValueError naming the setting that is missing or wrong.";

// The default seed appears in this text, in the binding's default argument and in ensure_init. The
// three must agree for the statement about uninitialised engines to hold.
const char* kInitWeightsDoc =
    "Draw the initial weights and reset the optimizer.\n\n"
    "Args:\n"
    "    seed=42: anything numpy.random.default_rng accepts. One uniform number per\n"
    "        parameter from default_rng(seed).random: grid tables uniform in [-1e-4, 1e-4],\n"
    "        decoder weights uniform in +-sqrt(6 / (fan_in + fan_out)), biases 0. The same\n"
    "        generator then draws the samples of the pool steps.\n"
    "Without a call, the first step or forward pass initialises with seed 42.\n"
    "Returns None.";

const char* kLossWeightsDoc =
    "Set the per-output weights of the loss (all 1.0 until set).\n\n"
    "Args:\n"
    "    weights: output_dim finite values (converted to a float32 vector); the loss is the\n"
    "        mean over samples and outputs of weights[o] * (y - target)^2.\n"
    "Returns None. Raises ValueError for a wrong length or a value that is not finite.";

const char* kTrainStepDoc =
    "Run one Adam step on a batch.\n\n"
    "Args:\n"
    "    coords: float32 array [n, 3] of (x, y, t) in [0, 1] (values outside are clamped),\n"
    "        n >= 1; a non-contiguous array is copied.\n"
    "    targets: float32 array [n, output_dim], finite, in the units the model is to learn.\n"
    "    lr: learning rate of this step, a finite number >= 0.\n"
    "Returns the batch loss (float): the weighted mean squared error of the outputs before\n"
    "the update. Raises ValueError for a wrong dtype or shape, a target that is not finite\n"
    "or a bad lr.";

// The signature line is written by hand here because give_text_signature handles methods of a
// class, and decode_cells is a module function. Its parameter names and defaults must be kept
// equal to the py::arg list of the binding.
const char* kDecodeCellsDoc =
    "decode_cells(trainer, cell_xy, t, out, scale, offset, pairs=None, dest_cells=None, frame_rows=None, "
    "physical_scale=None, physical_offset=None, threads=1, cache_cells=0, wide=True, block=None, grid_w=None, "
    "origin=(0, 0), wide_columns=None, wide_scale=None, wide_offset=None)\n--\n\n"
    "Run a trained engine over cells (x, y) in many frames t and write the outputs into out.\n\n"
    "The outputs are those of trainer.forward at (x, y, t), bit for bit; the frame-independent\n"
    "features (the spatial grid's, and the latent code's) are computed once per cell, the time\n"
    "grid's once per frame, and the decoder runs in tiles on a pool of threads with the GIL\n"
    "released.\n\n"
    "Args:\n"
    "    trainer: the NativeTrainer, loaded with its weights.\n"
    "    cell_xy: float32 array [n_cells, 2] of x and y in [0, 1].\n"
    "    t: float32 array [n_frames] of frame times in [0, 1].\n"
    "    out: writable C-contiguous float32 array [rows, output_dim]; frame f's cell c goes to\n"
    "        row f * frame_rows + dest_cells[c] (c without dest_cells). Other rows are left alone.\n"
    "        With block: a float32 array [n_frames, height, width, bands] (any strides) of pixels.\n"
    "    scale, offset: float32 [output_dim]; each output y becomes y * scale + offset (float32).\n"
    "    wide_columns, wide_scale, wide_offset: None or bool and float64 [output_dim]; a flagged\n"
    "        output y becomes float32(y * wide_scale + wide_offset) in float64 instead (a band\n"
    "        whose float32 width overflows, mapped as the compressor's replays map it).\n"
    "    pairs: None (every cell of every frame) or ascending int64 ids f * n_cells + c to decode.\n"
    "    dest_cells: None or int64 [n_cells] in [0, frame_rows).\n"
    "    frame_rows: rows per frame in out (default n_cells).\n"
    "    physical_scale, physical_offset: None or float64 [output_dim]; then the value becomes\n"
    "        float32(value * physical_scale + physical_offset) in float64.\n"
    "    threads: threads of the call (1 to 4096).\n"
    "    cache_cells: cells whose features are held at once (0: all).\n"
    "    wide: with the engine's AVX2 kernels, run the decoder in AVX-512 tiles where the CPU\n"
    "        has them (the same results).\n"
    "    block, grid_w, origin: pixels instead of rows: cell id d = dest_cells[c] (or c) is the\n"
    "        block (d // grid_w, d % grid_w) of block = (rows, columns) pixels; output\n"
    "        (sy * columns + sx) * bands + b of it is pixel (i * rows + sy - origin[0],\n"
    "        j * columns + sx - origin[1]) of band b, written when it lies inside out.\n\n"
    "Returns:\n"
    "    None. Raises ValueError for arrays of the wrong kind or shape, MemoryError when a\n"
    "    thread cannot be started.";

const char* kForwardDoc =
    "Evaluate the field at coordinates.\n\n"
    "Args:\n"
    "    coords: float32 array [n, 3] of (x, y, t) in [0, 1] (values outside are clamped).\n"
    "Returns a new float32 array [n, output_dim].";

const char* kUploadDoc =
    "Copy a training pool into host memory, replacing any earlier pool.\n\n"
    "Args:\n"
    "    coords: float32 array [n, 3] of (x, y, t) in [0, 1], n >= 1.\n"
    "    targets: float32 array [n, output_dim], finite.\n"
    "The importance distribution of the previous pool is dropped (pool draws are uniform\n"
    "until refresh_training_pool_cdf). Returns None.";

const char* kAlphaDoc =
    "Set the exponent of the importance distribution (1.0 until set).\n\n"
    "Args:\n"
    "    alpha: a finite number >= 0; a pool row is drawn with weight mse^alpha + 1e-8,\n"
    "        mse being its mean squared error over the outputs. It takes effect at the next\n"
    "        refresh_training_pool_cdf.\n"
    "Returns None.";

const char* kRefreshDoc =
    "Rebuild the importance distribution of the pool from the current model.\n\n"
    "Runs the forward pass over the whole pool and weights each row by mse^alpha + 1e-8.\n"
    "When the weights are not finite or sum to zero, draws stay uniform.\n"
    "Returns None. Raises RuntimeError when no pool has been uploaded.";

const char* kPoolStepDoc =
    "Run one Adam step on n rows drawn from the training pool.\n\n"
    "Args:\n"
    "    n: samples in the batch, an integer >= 1. The rows come from the engine's\n"
    "        generator (see initialize_weights), with replacement.\n"
    "    lr: learning rate of this step, a finite number >= 0.\n"
    "    importance=False: draw by the importance distribution (once built by\n"
    "        refresh_training_pool_cdf) instead of uniformly.\n"
    "Returns the batch loss (float), as train_step. Raises RuntimeError when no pool has\n"
    "been uploaded.";

const char* kPoolStepAsyncDoc =
    "Queue one pool step: train_step_from_pool without its loss.\n\n"
    "Args: as train_step_from_pool. There is no device queue on the CPU: the step runs\n"
    "at once, in call order, on the pool resident when it is called.\n"
    "Returns None.";

const char* kSampleDoc =
    "Draw pool rows exactly as train_step_from_pool would, without training.\n\n"
    "Args:\n"
    "    n: rows to draw, an integer >= 1.\n"
    "    importance=False: draw by the importance distribution (once built) instead of\n"
    "        uniformly.\n"
    "Returns an int64 array [n] of row indices into the pool. The generator advances as\n"
    "for a step of n samples.";

const char* kRangeStepDoc =
    "Run one Adam step on a strided run of pool rows.\n\n"
    "Args:\n"
    "    start: first row, in [0, training_pool_size).\n"
    "    stride: row step, an integer >= 1.\n"
    "    count: samples in the batch, an integer >= 1; the rows are\n"
    "        (start + k * stride) mod training_pool_size for k = 0 .. count - 1.\n"
    "    lr: learning rate of this step, a finite number >= 0.\n"
    "Returns the batch loss (float), as train_step. Draws no random numbers.";

const char* kRangeStepAsyncDoc =
    "Queue one strided pool step: train_step_from_pool_range without its loss.\n\n"
    "Args: as train_step_from_pool_range; the step runs at once, in call order.\n"
    "Returns None.";

const char* kExportDoc =
    "Copy out the weights, one array per component.\n\n"
    "Returns (arrays, names): two lists, each array a 1-D float32 copy of one component's\n"
    "parameters; names in model order: 'spatial', then 'phenology' (hash3d) or 'code' and\n"
    "'time' (latent), then 'decoder' (per layer: weights [out][in] row-major, then the bias).";

const char* kLoadDoc =
    "Replace the weights, one array per component, and reset the optimizer.\n\n"
    "Args:\n"
    "    arrays: a sequence in the order and sizes of export_weight_components; each item\n"
    "        is converted to float32 and read in C order.\n"
    "The Adam moments and step_count restart from zero. Returns None. Raises ValueError\n"
    "for a wrong count or size; the weights are then unchanged.";

// CPython shows a built-in function's signature (inspect.signature, help()) from a first
// docstring line "name(a, b=1)" followed by "--" and an empty line; __doc__ then holds the
// docstring alone. pybind11's own signature lines are switched off for this module, and
// the line is written from pybind11's record of the method's arguments, so it names the
// parameters and defaults the call binds. A method whose defaults have no literal form, or
// that takes *args or overloads, keeps its docstring without a signature.
void give_text_signature(py::handle cls, const char* name) {
  // Reads the type's own dictionary so that the stored wrapper is found as it is, without
  // descriptor binding or inherited attributes. PyDict_GetItemString returns a borrowed reference,
  // so nothing has to be released. Properties are not instance methods and leave at the check
  // below.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  PyObject* entry = PyDict_GetItemString(dict, name);
  if (!entry || !PyInstanceMethod_Check(entry)) return;
  PyObject* fn = PyInstanceMethod_GET_FUNCTION(entry);
  if (!PyCFunction_Check(fn)) return;
  PyObject* self = PyCFunction_GET_SELF(fn);
  if (!self || !PyCapsule_CheckExact(self)) return;
  auto cap = py::reinterpret_borrow<py::capsule>(self);
  // The self slot of a pybind11 function holds a capsule with its function_record. The capsule is
  // verified before the cast because a foreign capsule would be read as the wrong type.
  if (!py::detail::is_function_record_capsule(cap)) return;
  auto* rec = cap.get_pointer<py::detail::function_record>();
  // An overload chain or a *args or **kwargs parameter has no single simple signature, so such a
  // method keeps its docstring unchanged. The early returns in this function come before anything
  // is modified.
  if (rec->next || rec->has_args || rec->has_kwargs) return;
  // A method bound without argument names takes self alone.
  if (rec->args.empty() && !(rec->is_method && rec->nargs == 1)) return;
  // When arguments are named, pybind11 adds "self" to the list for methods, so the counts should
  // match. A mismatch means that some parameters have no recorded name.
  if (!rec->args.empty() && rec->args.size() != rec->nargs) return;
  py::object literal_eval = py::module_::import("ast").attr("literal_eval");
  std::string sig = rec->args.empty() ? "(self" : "(";
  for (size_t i = 0; i < rec->args.size(); ++i) {
    const auto& a = rec->args[i];
    if (!a.name) return;
    if (i) sig += ", ";
    // Inserts the bare star before the first keyword-only parameter. For functions without such
    // parameters the positional count equals the list size and no star is written.
    if (i == rec->nargs_pos && rec->nargs_pos < rec->args.size()) sig += "*, ";
    sig += a.name;
    if (a.value) {
      const std::string text = py::repr(a.value);
      try {
        // A default is shown when its repr is a Python literal that evaluates back to an equal
        // value, as 'wgpu', None, True and 42 do. Otherwise the method goes without a signature,
        // since inspect could not parse the line. For train_step_from_pool the result is (self, n,
        // lr, importance=False).
        if (!literal_eval(text).equal(py::reinterpret_borrow<py::object>(a.value))) return;
      } catch (py::error_already_set&) {
        return;
      }
      sig += "=" + text;
    }
  }
  sig += ")";
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
  // The old text is copied into the new string before its buffer is freed below. inspect
  // recognises the signature by the function's name at the start and by the "--" line followed by
  // an empty line.
  const std::string doc = std::string(name) + sig + "\n--\n\n" + (def->ml_doc ? def->ml_doc : "");
  char* kept = static_cast<char*>(std::malloc(doc.size() + 1));  // freed with the function, as pybind11's own
  if (!kept) throw std::bad_alloc();
  std::memcpy(kept, doc.c_str(), doc.size() + 1);
  // The buffer must come from malloc and be released with free, because pybind11 handles ml_doc
  // that way when it destroys the function. If the allocation above fails, the old docstring is
  // still in place.
  std::free(const_cast<char*>(def->ml_doc));
  def->ml_doc = kept;
}

}  // namespace

PYBIND11_MODULE(native_trainer, m) {
  m.doc() = "CPU training engine for hash-grid neural fields (NativeTrainer).";
  py::options options;
  // The option holds for as long as the options object lives, which here is the rest of the module
  // setup. Without it pybind11 would put its own signature text first in each docstring, and the
  // lines built by give_text_signature would not be what inspect expects.
  options.disable_function_signatures();

  // Registered without a constructor, so Python code gets these objects from a NativeTrainer and
  // cannot create one. The registration is also what allows component() to cast a ComponentRef to
  // Python.
  py::class_<ComponentRef>(m, "WeightComponent", "One weight component of a NativeTrainer.")
      .def_property_readonly(
          "name", [](const ComponentRef& c) { return c.owner.cast<Trainer&>().eng().components()[c.index].name; },
          "The component's name: 'spatial', 'phenology', 'code', 'time' or 'decoder'.")
      .def_property_readonly(
          "n_params", [](const ComponentRef& c) { return c.owner.cast<Trainer&>().eng().components()[c.index].size; },
          "Number of float32 parameters of the component.")
      .def_property_readonly(
          "params", [](const ComponentRef& c) { return c.owner.cast<Trainer&>().component_params(c.index); },
          "A float32 copy of the component's current parameters (1-D).")
      .def("__repr__", [](const ComponentRef& c) {
        // Bound by reference into the engine's component list. The owner held by c keeps that list
        // alive during the call.
        const auto& comp = c.owner.cast<Trainer&>().eng().components()[c.index];
        return "<WeightComponent '" + comp.name + "' with " + std::to_string(comp.size) + " parameters>";
      });

  // The defaults listed here are the ones a call really uses; the first line of kDecodeCellsDoc
  // repeats them for help().
  m.def("decode_cells", &decode_cells_py, py::arg("trainer"), py::arg("cell_xy"), py::arg("t"), py::arg("out"),
        py::arg("scale"), py::arg("offset"), py::arg("pairs") = py::none(), py::arg("dest_cells") = py::none(),
        py::arg("frame_rows") = py::none(), py::arg("physical_scale") = py::none(),
        py::arg("physical_offset") = py::none(), py::arg("threads") = 1, py::arg("cache_cells") = 0, py::arg("wide") = true,
        py::arg("block") = py::none(), py::arg("grid_w") = py::none(), py::arg("origin") = py::make_tuple(0, 0),
        py::arg("wide_columns") = py::none(), py::arg("wide_scale") = py::none(), py::arg("wide_offset") = py::none(),
        kDecodeCellsDoc);

  py::class_<Trainer> cls(m, "NativeTrainer", kClassDoc);
  // The defaults for device, threads and simd live here and not in the C++ constructor, which
  // takes all four arguments. The same holds for the other methods below that have defaults.
  cls.def(py::init<py::object, const std::string&, py::object, bool>(), py::arg("config"), py::arg("device") = "wgpu",
          py::arg("threads") = py::none(), py::arg("simd") = true, kInitDoc)
      .def("initialize_weights", &Trainer::initialize_weights, py::arg("seed") = 42, kInitWeightsDoc)
      .def_property_readonly(
          "device", [](const Trainer&) { return std::string("cpu"); },
          "The device training runs on: always 'cpu' in this build.")
      .def_property_readonly("requested_device", &Trainer::requested,
                             "The device asked for when the engine was made: 'wgpu' or 'cpu'.")
      .def_property_readonly("adapter_name", &Trainer::adapter_name,
                             "A description of the compute used, e.g. 'CPU (8 threads, avx2-fma kernels)'.")
      .def_property_readonly(
          "cooperative_matrix_enabled", [](const Trainer&) { return false; },
          "Whether GPU cooperative-matrix kernels are in use: always False on the CPU.")
      .def_property_readonly("fallback_reason", &Trainer::fallback,
                             "Why the engine runs on the CPU when 'wgpu' was asked for; '' when 'cpu' was asked.")
      .def_property_readonly("storage_limit_bytes", &Trainer::storage_limit,
                             "Memory one engine buffer may use, in bytes (int), as a device's storage-buffer limit "
                             "(batch and pool sizes are chosen from it): a quarter of the physical memory, 2**31 "
                             "when that cannot be read.")
      .def_property_readonly(
          "training_scratch_bytes_per_query", [](Trainer& t) { return t.eng().scratch_bytes_per_query(); },
          "Scratch memory of a training step per sample, in bytes (int).")
      .def_property_readonly(
          "output_dim", [](Trainer& t) { return t.eng().output_dim(); },
          "Outputs per coordinate (int): n_bands * block_h * block_w.")
      .def_property_readonly("config_params", &Trainer::config_params,
                             "The validated settings as a new dict (the grid, decoder and temporal settings, "
                             "block_size as a list, output_dim, decoder_input_dim and param_count).")
      .def_property_readonly(
          "num_threads", [](Trainer& t) { return t.eng().n_threads(); }, "Worker threads of the engine (int).")
      .def_property_readonly(
          "kernel", [](Trainer& t) { return std::string(t.eng().kernel_name()); },
          "Name of the decoder kernels in use: 'avx2-fma' or 'portable'.")
      .def_property_readonly(
          "param_count", [](Trainer& t) { return t.eng().n_params(); },
          "Number of float32 parameters of the model (int), all components together.")
      .def_property_readonly(
          "step_count", [](Trainer& t) { return t.eng().step_count(); },
          "Adam steps taken since the weights were last initialised or loaded (int).")
      .def_property_readonly(
          "training_pool_size", [](Trainer& t) { return t.eng().pool_size(); },
          "Rows of the uploaded training pool (int); 0 before the first upload.")
      .def("set_loss_weights", &Trainer::set_loss_weights, py::arg("weights"), kLossWeightsDoc)
      .def("train_step", &Trainer::train_step, py::arg("coords"), py::arg("targets"), py::arg("lr"), kTrainStepDoc)
      .def("forward", &Trainer::forward, py::arg("coords"), kForwardDoc)
      .def("upload_training_pool", &Trainer::upload_pool, py::arg("coords"), py::arg("targets"), kUploadDoc)
      .def("set_training_pool_importance_alpha", &Trainer::set_alpha, py::arg("alpha"), kAlphaDoc)
      .def("refresh_training_pool_cdf", &Trainer::refresh_cdf, kRefreshDoc)
      .def("train_step_from_pool", &Trainer::step_from_pool, py::arg("n"), py::arg("lr"), py::arg("importance") = false,
           kPoolStepDoc)
      .def(
          "train_step_from_pool_async",
          [](Trainer& t, py::handle n, double lr, bool importance) { t.step_from_pool(n, lr, importance); },
          py::arg("n"), py::arg("lr"), py::arg("importance") = false, kPoolStepAsyncDoc)
      .def("sample_training_pool", &Trainer::draw_pool, py::arg("n"), py::arg("importance") = false, kSampleDoc)
      .def("train_step_from_pool_range", &Trainer::step_from_range, py::arg("start"), py::arg("stride"),
           py::arg("count"), py::arg("lr"), kRangeStepDoc)
      .def(
          "train_step_from_pool_range_async",
          [](Trainer& t, py::handle start, py::handle stride, py::handle count, double lr) {
            // The loss is computed as usual and dropped, so Python receives None. Errors in the
            // arguments are still raised by this call and not at some later point.
            t.step_from_range(start, stride, count, lr);
          },
          py::arg("start"), py::arg("stride"), py::arg("count"), py::arg("lr"), kRangeStepAsyncDoc)
      .def("export_weight_components", &Trainer::export_components, kExportDoc)
      .def("load_weight_components", &Trainer::load_components, py::arg("arrays"), kLoadDoc)
      .def_property_readonly(
          "enc_spatial", [](py::object self) { return self.cast<Trainer&>().component(self, "spatial"); },
          "The spatial grid's WeightComponent.")
      .def_property_readonly(
          "enc_phenology", [](py::object self) { return self.cast<Trainer&>().component(self, "phenology"); },
          "The 3D (x, y, t) grid's WeightComponent ('hash3d' only; else AttributeError).")
      .def_property_readonly(
          "enc_code", [](py::object self) { return self.cast<Trainer&>().component(self, "code"); },
          "The latent code grid's WeightComponent ('latent' only; else AttributeError).")
      .def_property_readonly(
          "enc_time", [](py::object self) { return self.cast<Trainer&>().component(self, "time"); },
          "The latent time grid's WeightComponent ('latent' only; else AttributeError).")
      .def_property_readonly(
          "decoder", [](py::object self) { return self.cast<Trainer&>().component(self, "decoder"); },
          "The decoder MLP's WeightComponent.");

  // Every public method, and the initialiser, shows its signature.
  std::vector<std::string> names;
  // The names are copied out first because give_text_signature runs Python code, including an
  // import, and the type's dictionary should not be under iteration while that happens.
  for (auto item : py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict))
    names.push_back(py::str(item.first));
  // Names with a leading underscore are skipped except for the initialiser. Properties are part of
  // this list too, but give_text_signature returns for them without a change.
  for (const std::string& name : names)
    if (name == "__init__" || name[0] != '_') give_text_signature(cls, name.c_str());
}
