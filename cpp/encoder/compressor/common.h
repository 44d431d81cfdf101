// Shared helpers for the compressor extension: call-time lookups, Python
// conversions with the interpreter's own semantics, printing and errors.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "support/imports.h"
#include "support/py_int.h"
#include "support/py_text.h"

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace dz {

inline constexpr const char* kModuleName = "dazuze.encoder.compressor";

// The seed a built model's weights are drawn from; a field that stops learning is drawn
// again from the seeds after it.
inline constexpr long long kModelSeed = 42;

// The module object the start-up created and filled; set once, by the module's
// exec slot, when the start-up completes. Module-level names resolve through
// it as a Python function's globals resolve through its own module, whether
// or not sys.modules still lists it.
inline PyObject*& startup_module_slot() {
  static PyObject* module = nullptr;
  return module;
}
inline py::module_ this_module() {
  PyObject* m = startup_module_slot();
  if (!m) return py::module_::import(kModuleName);  // only before the start-up has finished
  return py::reinterpret_borrow<py::module_>(m);
}

// A module global (np, tqdm, fast_compress, _floor_multiple, ...), read at call time
// so that a patch of the module attribute takes effect.
inline py::object G(const char* name) { return this_module().attr(name); }

// Imports a module at call time (a stub in sys.modules is honoured).
inline py::module_ import(const char* name) { return py::module_::import(name); }

// One printed line, through the package's output channel (dazuze.output.say): by
// default Python's print(*args), reaching whatever sys.stdout is at the time. C++ text
// arguments become str objects through py_text; Python objects are printed as print
// prints them (str() of each, joined by one blank).
template <typename... Args>
inline void py_print(Args&&... args) {
  py::module_::import("dazuze.output").attr("say")(call_arg(std::forward<Args>(args))...);
}

[[noreturn]] inline void raise(PyObject* type, const std::string& msg) {
  PyErr_SetObject(type, py_text(msg).ptr());
  throw py::error_already_set();
}
// Raises with a message that is already a Python object (formatted by Python).
[[noreturn]] inline void raise(PyObject* type, py::handle msg) {
  PyErr_SetObject(type, msg.ptr());
  throw py::error_already_set();
}
// Re-raises an exception object (one handed over by a producer thread) as it is.
[[noreturn]] inline void raise_object(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}
[[noreturn]] inline void value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }
[[noreturn]] inline void runtime_error(const std::string& msg) { raise(PyExc_RuntimeError, msg); }

// int(x), float(x), bool(x) exactly as the interpreter does them; py_int,
// to_str and to_repr live with the integer and text helpers.
inline long long to_ll(py::handle h) {
  py::object i = py_int(h);
  long long v = PyLong_AsLongLong(i.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}
inline double to_double(py::handle h) {
  PyObject* r = PyNumber_Float(h.ptr());
  if (!r) throw py::error_already_set();
  double v = PyFloat_AsDouble(r);
  Py_DECREF(r);
  return v;
}
inline bool truth(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Python ==, with the interpreter's rules.
inline bool py_eq(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Reads os.environ at call time; returns false when the variable is unset. The
// text keeps any surrogates (see py_text.h); env_value gives the str object itself.
inline bool getenv_py(const char* name, std::string* out) {
  py::object v = env_value(name);
  if (v.is_none()) return false;
  *out = text_of(v);
  return true;
}

}  // namespace dz
