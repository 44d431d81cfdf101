// Plain Python integers meeting C++ 64-bit values. A caller may pass any
// integer (2**64, int(1e20)); where only a minimum, maximum or bound of it
// matters, the bound is taken between Python integers first and the result,
// which then fits, is converted.
#pragma once

#include <pybind11/pybind11.h>

#include <limits>

namespace dz {
namespace py = pybind11;

// int(x) exactly as the interpreter does it.
inline py::object py_int(py::handle h) {
  PyObject* r = PyNumber_Long(h.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// a <op> b with the interpreter's rules (op is Py_LT, Py_LE, ...).
inline bool py_compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// min(a, b) and max(a, b) as the builtins pick them (the first on a tie).
inline py::object py_min(const py::object& a, const py::object& b) { return py_compare(b, a, Py_LT) ? b : a; }
inline py::object py_max(const py::object& a, const py::object& b) { return py_compare(b, a, Py_GT) ? b : a; }

// int(value) held within [lo, hi], the bounds applied as Python integers, so a
// value beyond 64 bits takes the bound instead of overflowing. A caller that
// refuses values below some floor compares the result with that floor.
inline long long int_within(py::handle value, long long lo = std::numeric_limits<long long>::min(),
                            long long hi = std::numeric_limits<long long>::max()) {
  py::object i = py_int(value);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return hi;
  if (overflow < 0) return lo;
  return v < lo ? lo : (v > hi ? hi : v);
}

// min(int(value), hi) as a Python integer (for texts and messages that show the value).
inline py::object int_at_most(py::handle value, long long hi) { return py_min(py_int(value), py::int_(hi)); }

}  // namespace dz
