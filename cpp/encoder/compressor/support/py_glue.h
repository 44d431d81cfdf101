// The small pieces of Python the stages share: the module's numpy, builtins,
// getattr with a default, `in`, format(), float32 views and arithmetic (a + b, a - b,
// a * b, a / b, a // b, float(x)), each with the interpreter's own semantics.
#pragma once

#include "../common.h"

#include <string>

namespace dz {

// The numpy module the compressor module works with (its global `np`).
inline py::object np() { return G("np"); }

// builtins.<name>
inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// getattr(obj, name, None): only an AttributeError yields None.
inline py::object getattr_or_none(py::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// key in mapping, as the interpreter tests it.
inline bool has_key(py::handle mapping, const char* key) {
  int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// format(value, spec) as C++ text.
inline std::string format_text(py::handle value, const char* spec = "") {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), py::str(spec).ptr()));
  if (!s) throw py::error_already_set();
  return text_of(s);
}
inline std::string format_text(double v, const char* spec) { return format_text(py::float_(v), spec); }

// A byte count in MiB with two decimals, as the save's messages print it.
inline std::string mb_text(uint64_t bytes) { return format_text(static_cast<double>(bytes) / 1024.0 / 1024.0, ".2f"); }

// A C-contiguous float32 array.
using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// np.ascontiguousarray(a, dtype=np.float32): the array itself when it already is one.
inline Float32Array f32_view(py::handle a) {
  py::object numpy = np();
  return numpy.attr("ascontiguousarray")(a, py::arg("dtype") = numpy.attr("float32"));
}

// a // b of Python integers, for C++ integers (b != 0).
inline long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result of a CPython call returning a new reference, or its error raised.
inline py::object steal_or_throw(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Python arithmetic with the interpreter's semantics: a + b, a - b, a * b, a / b,
// float(x), and float(text) for a str object (an environment value, say).
inline py::object py_add(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object py_sub(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object py_mul(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object py_truediv(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
inline py::object py_float(py::handle h) { return steal_or_throw(PyNumber_Float(h.ptr())); }
inline py::object py_float_text(py::handle text) { return steal_or_throw(PyFloat_FromString(text.ptr())); }

// a // b of Python objects.
inline py::object py_floor_div(py::handle a, py::handle b) {
  return steal_or_throw(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}

}  // namespace dz
