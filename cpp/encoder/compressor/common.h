// Shared helpers for the compressor extension: call-time lookups, Python
// conversions with the interpreter's own semantics, printing and errors.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace dz {

inline constexpr const char* kModuleName = "dazuze.encoder.compressor";

// The compressor module itself, looked up in sys.modules at every call.
inline py::module_ this_module() { return py::module_::import(kModuleName); }

// A module global (np, tqdm, fast_compress, _floor_multiple, ...), read at call time
// so that a patch of the module attribute takes effect.
inline py::object G(const char* name) { return this_module().attr(name); }

// Imports a module at call time (a stub in sys.modules is honoured).
inline py::module_ import(const char* name) { return py::module_::import(name); }

// Python's print(*args), reaching whatever sys.stdout is at the time.
template <typename... Args>
inline void py_print(Args&&... args) {
  py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

[[noreturn]] inline void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw py::error_already_set();
}
// Re-raises an exception object (one handed over by a producer thread) as it is.
[[noreturn]] inline void raise_object(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}
[[noreturn]] inline void value_error(const std::string& msg) { raise(PyExc_ValueError, msg); }
[[noreturn]] inline void runtime_error(const std::string& msg) { raise(PyExc_RuntimeError, msg); }

// int(x), float(x), bool(x), str(x) exactly as the interpreter does them.
inline py::object py_int(py::handle h) {
  PyObject* r = PyNumber_Long(h.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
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
inline std::string to_str(py::handle h) { return py::str(h).cast<std::string>(); }
inline std::string to_repr(py::handle h) { return py::repr(h).cast<std::string>(); }

// Python ==, with the interpreter's rules.
inline bool py_eq(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Reads os.environ at call time; returns false when the variable is unset.
inline bool getenv_py(const char* name, std::string* out) {
  py::object environ = py::module_::import("os").attr("environ");
  py::object v = environ.attr("get")(name);
  if (v.is_none()) return false;
  *out = v.cast<std::string>();
  return true;
}

}  // namespace dz
