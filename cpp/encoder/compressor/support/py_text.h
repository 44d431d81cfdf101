// Text crossing between Python and C++. Caller and environment text may hold
// lone surrogates (a str built with "\ud800", or os.environ's surrogateescape
// form of bytes that are not UTF-8), which a strict UTF-8 conversion refuses.
// C++ holds such text as UTF-8 with surrogates encoded as themselves
// ("surrogatepass"), and hands it back to Python through the same error
// handler, so every text survives the round trip and compares as it did.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace dz {
namespace py = pybind11;

// The UTF-8 bytes of a str object (surrogates kept as "surrogatepass" bytes).
inline std::string text_of(py::handle s) {
  if (!PyUnicode_Check(s.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  if (!b) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

// A str object for text held in C++. Bytes that are neither UTF-8 nor an
// encoded surrogate (a C library's own message, say) come back as escapes.
inline py::str py_text(const std::string& s) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(s.size());
  PyObject* u = PyUnicode_DecodeUTF8(s.data(), n, "surrogatepass");
  if (!u) {
    PyErr_Clear();
    u = PyUnicode_DecodeUTF8(s.data(), n, "surrogateescape");
    if (!u) throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(u);
}

// str(x) and repr(x) as the interpreter computes them (a str subclass's own
// __str__ is honoured), as C++ text.
inline std::string to_str(py::handle h) {
  PyObject* r = PyObject_Str(h.ptr());
  if (!r) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(r);
  return text_of(keep);
}
inline std::string to_repr(py::handle h) {
  PyObject* r = PyObject_Repr(h.ptr());
  if (!r) throw py::error_already_set();
  py::object keep = py::reinterpret_steal<py::object>(r);
  return text_of(keep);
}

// An argument for a Python call: C++ text goes through py_text, anything else
// (Python objects, numbers, keyword arguments) is passed on as it is.
template <typename T>
inline decltype(auto) call_arg(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return py::object(py_text(std::string(v)));
  } else {
    return static_cast<T&&>(v);
  }
}

// os.environ.get(name), read at call time: the variable's str object, or None.
inline py::object env_value(const char* name) { return py::module_::import("os").attr("environ").attr("get")(name); }
// os.environ.get(name, default).
inline py::object env_value(const char* name, const char* dflt) {
  return py::module_::import("os").attr("environ").attr("get")(name, py_text(dflt));
}

}  // namespace dz
