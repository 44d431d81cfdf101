// Helpers shared by the intake, layout and model-setup stages: Python-semantics conversions (unpacking,
// arithmetic) and array coercions.
#pragma once

#include "common.h"
#include "support/py_glue.h"
#include "support/parallel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dz {
namespace lu {

// a, b, ... = value: the items of an iterable with the interpreter's unpacking errors.
// Only a value that is not iterable at all gets the unpacking text; an error raised
// while making its iterator passes through, as in the interpreter.
inline std::vector<py::object> unpack(py::handle value, std::size_t expected) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
        !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      raise(PyExc_TypeError, "cannot unpack non-iterable " + std::string(Py_TYPE(value.ptr())->tp_name) + " object");
    }
    throw py::error_already_set();
  }
  std::vector<py::object> out;
  while (true) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    if (out.size() == expected) {
      Py_DECREF(item);
      value_error("too many values to unpack (expected " + std::to_string(expected) + ")");
    }
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (out.size() < expected)
    value_error("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                std::to_string(out.size()) + ")");
  return out;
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

// value[index] through the object's own __getitem__.
inline py::object item(py::handle value, long long index) {
  return steal_or_throw(PyObject_GetItem(value.ptr(), py::int_(index).ptr()));
}

inline bool is_ndarray(py::handle h) { return py::isinstance<py::array>(h); }

inline bool is_c_f32(py::handle h) {
  if (!is_ndarray(h)) return false;
  auto a = py::reinterpret_borrow<py::array>(h);
  return a.dtype().is(py::dtype::of<float>()) && (a.flags() & py::array::c_style);
}

// The value itself when it already is a C-contiguous float32 array, else
// np.asarray(value, dtype=np.float32, order="C") (a converted copy).
inline py::array as_c_f32(py::handle value) {
  if (is_c_f32(value)) return py::reinterpret_borrow<py::array>(value);
  py::object r = dz::np().attr("asarray")(value, py::arg("dtype") = dz::np().attr("float32"), py::arg("order") = "C");
  return py::reinterpret_borrow<py::array>(r);
}

// np.asarray(value, dtype=..., order="C"): a C-contiguous array of the given type.
template <typename T>
inline py::array_t<T, py::array::c_style> as_c(py::handle value) {
  py::object r = dz::np().attr("asarray")(value, py::arg("dtype") = py::dtype::of<T>(), py::arg("order") = "C");
  return py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(r);
}

// Applies a NumPy ufunc in place (ufunc(a, out=a)) to a C-contiguous array,
// split into row chunks that run on several threads. NumPy releases the GIL
// inside its loops, so the chunks run in parallel with NumPy's own numerics.
inline void ufunc_inplace_parallel(const py::object& ufunc, const py::array& arr) {
  std::size_t n = static_cast<std::size_t>(arr.size());
  if (n == 0) return;
  py::object flat = arr.attr("reshape")(-1);
  const int workers = par::worker_count(n, std::size_t(1) << 22);
  if (workers <= 1) {
    ufunc(flat, py::arg("out") = flat);
    return;
  }
  std::size_t step = (n + workers - 1) / workers;
  std::vector<py::object> views;
  for (int k = 0; k < workers; ++k) {
    std::size_t b = std::min(n, k * step), e = std::min(n, b + step);
    if (b >= e) break;
    views.push_back(flat[py::slice(static_cast<py::ssize_t>(b), static_cast<py::ssize_t>(e), 1)]);
  }
  // NumPy keeps its floating-point error settings and handler per thread: the workers use the caller's.
  py::object seterr = dz::np().attr("seterr");
  py::object seterrcall = dz::np().attr("seterrcall");
  py::dict err = dz::np().attr("geterr")();
  py::object errcall = dz::np().attr("geterrcall")();
  py::gil_scoped_release nogil;
  par::run_workers(static_cast<int>(views.size()), [&](int k) {
    py::gil_scoped_acquire gil;
    seterr(**err);
    seterrcall(errcall);
    ufunc(views[k], py::arg("out") = views[k]);
  });
}

// numpy's ordering of floats for sorting and searchsorted: NaN sorts last.
template <typename T>
inline bool np_lt(T a, T b) {
  return a < b || (b != b && a == a);
}

}  // namespace lu
}  // namespace dz
