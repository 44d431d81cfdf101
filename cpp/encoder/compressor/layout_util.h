// Helpers shared by the layout and model-setup stages: a small parallel loop,
// Python-semantics conversions (unpacking, formatting) and array coercions.
#pragma once

#include "common.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace dz {
namespace lu {

// Worker count for a loop over `work` elements: one thread per `grain` elements,
// at most the machine's cores.
inline int worker_count(std::size_t work, std::size_t grain) {
  unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) hw = 1;
  std::size_t want = grain ? work / grain : 1;
  if (want < 1) want = 1;
  return static_cast<int>(std::min<std::size_t>(want, hw));
}

// Runs fn(begin, end) over [0, n) split into contiguous ranges on up to
// worker_count(n, grain) threads. Must be called without the GIL when fn touches
// no Python object (it never does here). The first exception is rethrown.
template <typename Fn>
void parallel_for(std::size_t n, std::size_t grain, Fn&& fn) {
  if (n == 0) return;
  int workers = worker_count(n, grain);
  if (workers <= 1) {
    fn(std::size_t(0), n);
    return;
  }
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errors(workers);
  std::size_t step = (n + workers - 1) / workers;
  auto chunk = [&](int k, std::size_t b, std::size_t e) {
    try {
      fn(b, e);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  // A thread that cannot be started (process thread limit) leaves its range and
  // the rest to the calling thread.
  bool spawn = true;
  for (int k = 0; k < workers; ++k) {
    std::size_t b = std::min(n, k * step), e = std::min(n, b + step);
    if (b >= e) break;
    if (spawn) {
      try {
        threads.emplace_back(chunk, k, b, e);
        continue;
      } catch (const std::exception&) {
        spawn = false;
      }
    }
    chunk(k, b, e);
  }
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

inline py::object np() { return G("np"); }

// format(value, spec), the interpreter's formatting.
inline std::string fmt(py::handle value, const char* spec = "") {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), py::str(spec).ptr()));
  if (!s) throw py::error_already_set();
  return text_of(s);
}
inline std::string fmt_double(double v, const char* spec) { return fmt(py::float_(v), spec); }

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

// value[index] through the object's own __getitem__.
inline py::object item(py::handle value, long long index) {
  PyObject* r = PyObject_GetItem(value.ptr(), py::int_(index).ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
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
  py::object r = np().attr("asarray")(value, py::arg("dtype") = np().attr("float32"), py::arg("order") = "C");
  return py::reinterpret_borrow<py::array>(r);
}

// np.asarray(value, dtype=..., order="C"): a C-contiguous array of the given type.
template <typename T>
inline py::array_t<T, py::array::c_style> as_c(py::handle value) {
  py::object r = np().attr("asarray")(value, py::arg("dtype") = py::dtype::of<T>(), py::arg("order") = "C");
  return py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(r);
}

// Applies a NumPy ufunc in place (ufunc(a, out=a)) to a C-contiguous array,
// split into row chunks that run on several threads. NumPy releases the GIL
// inside its loops, so the chunks run in parallel with NumPy's own numerics.
inline void ufunc_inplace_parallel(const py::object& ufunc, const py::array& arr) {
  std::size_t n = static_cast<std::size_t>(arr.size());
  if (n == 0) return;
  py::object flat = arr.attr("reshape")(-1);
  int workers = worker_count(n, std::size_t(1) << 22);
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
  std::vector<std::exception_ptr> errors(views.size());
  // NumPy keeps its floating-point error settings and handler per thread: the workers use the caller's.
  py::object seterr = np().attr("seterr");
  py::object seterrcall = np().attr("seterrcall");
  py::dict err = np().attr("geterr")();
  py::object errcall = np().attr("geterrcall")();
  {
    py::gil_scoped_release nogil;
    std::vector<std::thread> threads;
    auto part = [&](std::size_t k) {
      py::gil_scoped_acquire gil;
      try {
        seterr(**err);
        seterrcall(errcall);
        ufunc(views[k], py::arg("out") = views[k]);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    };
    bool spawn = true;
    for (std::size_t k = 0; k < views.size(); ++k) {
      if (spawn) {
        try {
          threads.emplace_back(part, k);
          continue;
        } catch (const std::exception&) {
          spawn = false;  // no more threads: the calling thread takes the rest
        }
      }
      part(k);
    }
    for (auto& t : threads) t.join();
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// numpy's ordering of floats for sorting and searchsorted: NaN sorts last.
template <typename T>
inline bool np_lt(T a, T b) {
  return a < b || (b != b && a == a);
}

}  // namespace lu
}  // namespace dz
