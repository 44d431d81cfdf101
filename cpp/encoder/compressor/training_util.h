// Helpers shared by the training driver and the quality-metrics replays:
// strided array access, deferred errors and NumPy-style error texts for
// out-of-range gathers.
#pragma once

#include "common.h"
#include "support/py_glue.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dz {
namespace trainutil {

// ---- Python-side helpers ----------------------------------------------------

// mapping.get(key, default) through the mapping's own get when it has one.
inline py::object map_get(py::handle mapping, const char* key, py::handle dflt) {
  if (mapping.is_none()) return py::reinterpret_borrow<py::object>(dflt);
  return mapping.attr("get")(key, dflt);
}

// np.asarray(x).astype(dtype, copy=False): no copy when the dtype already matches.
inline py::array as_dtype(py::handle arr, const char* dtype) {
  py::object a = dz::np().attr("asarray")(arr);
  return a.attr("astype")(dz::np().attr(dtype), py::arg("copy") = false);
}

inline std::string index_error_text(long long index, long long size, int axis = 0) {
  return "index " + std::to_string(index) + " is out of bounds for axis " + std::to_string(axis) + " with size " +
         std::to_string(size);
}

// ---- raw array access -------------------------------------------------------

// A read-only strided 2-D view (1-D arrays are seen as one column).
struct View2D {
  const char* data = nullptr;
  long long rows = 0;
  long long cols = 0;
  long long s0 = 0;
  long long s1 = 0;

  template <typename T>
  const T& at(long long r, long long c) const {
    return *reinterpret_cast<const T*>(data + r * s0 + c * s1);
  }
};

inline View2D view2d(const py::array& a) {
  View2D v;
  v.data = static_cast<const char*>(a.data());
  if (a.ndim() == 1) {
    v.rows = a.shape(0);
    v.cols = 1;
    v.s0 = a.strides(0);
    v.s1 = 0;
  } else if (a.ndim() == 2) {
    v.rows = a.shape(0);
    v.cols = a.shape(1);
    v.s0 = a.strides(0);
    v.s1 = a.strides(1);
  } else {
    value_error("expected a 1-D or 2-D array, got " + std::to_string(a.ndim()) + " dimensions");
  }
  return v;
}

// True when the elements can be read raw as that C type: the kind and size
// match and the bytes are in the machine's own order (a byte-swapped array
// takes NumPy's conversion instead).
inline bool is_dtype(const py::array& a, char kind, int itemsize) {
  py::dtype d = a.dtype();
  const char order = d.byteorder();
  constexpr char own = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
  return d.kind() == kind && d.itemsize() == itemsize && (order == '=' || order == '|' || order == own);
}

// An error found while the GIL was released, raised once it is held again.
struct DeferredError {
  PyObject* type = nullptr;
  std::string message;
  bool set() const { return type != nullptr; }
  void raise_if_set() const {
    if (type) raise(type, message);
  }
};

}  // namespace trainutil
}  // namespace dz
