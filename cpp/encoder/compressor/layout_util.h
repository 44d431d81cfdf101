// Helpers shared by the intake, layout and model-setup stages: Python-semantics conversions (unpacking,
// arithmetic), array coercions, and the layout's raw-buffer kernels (band ranges, block gather).
#pragma once

#include "common.h"
#include "common/block_layout.h"
#include "support/parallel.h"
#include "support/py_glue.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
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

// ---- raw-buffer kernels of the training layout (no Python: run them without the GIL) ----

inline constexpr std::size_t kRangeChunkRows = std::size_t(1) << 25;  // rows per chunk of the per-band passes
inline constexpr std::size_t kRangeTaskRows = std::size_t(1) << 20;   // rows per task inside a chunk

// ceil(a / b) for a >= 0 and b >= 1, without forming a + b.
inline long long ceil_div(long long a, long long b) { return layout::cell_count(a, b); }

// Per-chunk, per-band statistics of the valid rows of one task.
struct BandStats {
  std::size_t valid = 0;
  bool nan = false;
  float mn = std::numeric_limits<float>::infinity();
  float mx = -std::numeric_limits<float>::infinity();
};

// Band ranges over the valid rows, walked in chunks of kRangeChunkRows rows: a
// chunk's minimum (maximum) replaces the running one only when it is smaller
// (larger); a chunk whose valid values hold a NaN has a NaN minimum and maximum
// and so never replaces anything. Non-finite results fall back to [0, 1].
// `before_row(r)` runs on every row just before the row's statistics are taken,
// so a preceding per-row pass can share the walk over the cube.
template <typename BeforeRow>
std::vector<std::pair<double, double>> band_ranges(float* v, bool* valid, std::size_t rows, std::size_t C,
                                                   BeforeRow before_row) {
  const std::size_t tasks = (rows + kRangeTaskRows - 1) / kRangeTaskRows;
  std::vector<BandStats> stats(tasks * C);
  par::parallel_for(tasks, 1, [&](std::size_t tb, std::size_t te) {
    for (std::size_t t = tb; t < te; ++t) {
      std::size_t b = t * kRangeTaskRows, e = std::min(rows, b + kRangeTaskRows);
      BandStats* st = &stats[t * C];
      for (std::size_t r = b; r < e; ++r) {
        before_row(r);
        if (!valid[r]) continue;
        const float* row = v + r * C;
        for (std::size_t c = 0; c < C; ++c) {
          float x = row[c];
          BandStats& s = st[c];
          ++s.valid;
          if (x != x) {
            s.nan = true;
          } else {
            if (x < s.mn) s.mn = x;
            if (x > s.mx) s.mx = x;
          }
        }
      }
    }
  });
  const std::size_t tasks_per_chunk = kRangeChunkRows / kRangeTaskRows;
  std::vector<std::pair<double, double>> out(C);
  for (std::size_t c = 0; c < C; ++c) {
    double cmin = std::numeric_limits<double>::infinity();
    double cmax = -std::numeric_limits<double>::infinity();
    for (std::size_t t0 = 0; t0 < tasks; t0 += tasks_per_chunk) {
      BandStats chunk;
      for (std::size_t t = t0; t < std::min(tasks, t0 + tasks_per_chunk); ++t) {
        const BandStats& s = stats[t * C + c];
        chunk.valid += s.valid;
        chunk.nan = chunk.nan || s.nan;
        if (s.mn < chunk.mn) chunk.mn = s.mn;
        if (s.mx > chunk.mx) chunk.mx = s.mx;
      }
      if (chunk.valid == 0 || chunk.nan) continue;
      if (static_cast<double>(chunk.mn) < cmin) cmin = chunk.mn;
      if (static_cast<double>(chunk.mx) > cmax) cmax = chunk.mx;
    }
    if (!std::isfinite(cmin) || !std::isfinite(cmax)) {
      cmin = 0.0;
      cmax = 1.0;
    }
    out[c] = {cmin, cmax};
  }
  return out;
}

// Block rows from pixel rows (n frames of H x W pixels, C bands): row (t * h + i) * w + j
// of the ceil(H / bh) x ceil(W / bw) grid, feature slot * C + band with slot =
// sub_row * bw + sub_column, holds pixel (t, i * bh + sub_row, j * bw + sub_column), or
// 0.0 where that pixel lies beyond the bottom or right edge. With a pixel validity
// `valid`, `row_valid[r]` tells whether any pixel of row r's block is valid.
inline void gather_blocks(const float* src, const bool* valid, long long n, long long H, long long W, std::size_t C,
                          long long bh, long long bw, float* out, bool* row_valid) {
  const long long h = ceil_div(H, bh), w = ceil_div(W, bw);
  const std::size_t S = static_cast<std::size_t>(bh * bw);
  const std::size_t cells = static_cast<std::size_t>(h * w);
  par::parallel_for(static_cast<std::size_t>(n) * cells, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const long long t = static_cast<long long>(r / cells), cell = static_cast<long long>(r % cells);
      const long long i = cell / w, j = cell % w;
      float* dst = out + r * S * C;
      bool any = false;
      for (std::size_t s = 0; s < S; ++s) {
        const long long y = layout::slot_row(i, static_cast<long long>(s), bh, bw);
        const long long x = layout::slot_column(j, static_cast<long long>(s), bw);
        if (y < H && x < W) {
          const std::size_t p = static_cast<std::size_t>((t * H + y) * W + x);
          std::memcpy(dst + s * C, src + p * C, C * sizeof(float));
          if (valid) any = any || valid[p];
        } else {
          std::memset(dst + s * C, 0, C * sizeof(float));
        }
      }
      if (row_valid) row_valid[r] = any;
    }
  });
}

}  // namespace lu
}  // namespace dz
