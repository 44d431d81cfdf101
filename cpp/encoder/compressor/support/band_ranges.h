// Each band's training range [min, max] as the replays read it from
// meta_info["data_range"], and the mapping of the engine's outputs back to the
// data's values: v * (max - min) + min per output, in float32 (two rounded
// operations), except for a band whose float32 width max - min overflows while
// its double width does not, which is mapped in double precision and rounded
// once to float32.
//
// Outputs are slot-major: the bands of a block's first pixel, then those of the
// next. The mapping and its kernels are plain C++; only the readers need Python.
//
// The readers keep the tolerance each replay has always had. The quality
// metrics read whatever they are given and leave a band count that does not fit
// to the first batch; the residual replay refuses a wrong count up front
// (check_band_count) and, streamed, anything but a [bands, 2] table.
#pragma once

#include "py_glue.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dz {
namespace bands {

struct BandRanges {
  std::vector<float> min, max;
  std::size_t size() const { return min.size(); }
};

// v -> v * scale + offset per column (float32, two rounded operations), for rows
// of `width` values.
inline void to_physical(const float* src, float* dst, int64_t rows, int64_t width, const float* scale,
                        const float* offset) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* s = src + r * width;
    float* o = dst + r * width;
    for (int64_t c = 0; c < width; ++c) {
      const float prod = s[c] * scale[c];
      o[c] = prod + offset[c];
    }
  }
}

// As to_physical, except that the columns flagged in `wide` are mapped in double
// precision with `scale_wide` and `offset_wide` and rounded once to float32.
inline void to_physical_wide(const float* src, float* dst, int64_t rows, int64_t width, const float* scale,
                             const float* offset, const double* scale_wide, const double* offset_wide,
                             const char* wide) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* s = src + r * width;
    float* o = dst + r * width;
    for (int64_t c = 0; c < width; ++c) {
      if (wide[c]) {
        o[c] = static_cast<float>(static_cast<double>(s[c]) * scale_wide[c] + offset_wide[c]);
      } else {
        const float prod = s[c] * scale[c];
        o[c] = prod + offset[c];
      }
    }
  }
}

// Per-output scale and offset, in float32 and in double precision, and which
// outputs take the double-precision mapping.
struct OutputMapping {
  std::vector<float> scale, offset;
  std::vector<double> scale_wide, offset_wide;
  std::vector<char> wide;
  bool any_wide = false;

  std::size_t size() const { return scale.size(); }

  // Rows of `width` (== size()) engine values to the data's values.
  void apply(const float* src, float* dst, int64_t rows, int64_t width) const {
    if (any_wide)
      to_physical_wide(src, dst, rows, width, scale.data(), offset.data(), scale_wide.data(), offset_wide.data(),
                       wide.data());
    else
      to_physical(src, dst, rows, width, scale.data(), offset.data());
  }

  // The mapping for rows of `width` outputs: this one when it has `width`
  // outputs, its one output repeated when it has one, else an empty mapping.
  OutputMapping broadcast(long long width) const {
    const long long n_out = static_cast<long long>(size());
    OutputMapping m;
    if (n_out != width && n_out != 1) return m;
    m.scale.resize(static_cast<std::size_t>(width));
    m.offset.resize(static_cast<std::size_t>(width));
    m.scale_wide.resize(static_cast<std::size_t>(width));
    m.offset_wide.resize(static_cast<std::size_t>(width));
    m.wide.resize(static_cast<std::size_t>(width));
    for (long long o = 0; o < width; ++o) {
      const std::size_t i = n_out == 1 ? 0 : static_cast<std::size_t>(o);
      m.scale[o] = scale[i];
      m.offset[o] = offset[i];
      m.scale_wide[o] = scale_wide[i];
      m.offset_wide[o] = offset_wide[i];
      m.wide[o] = wide[i];
      m.any_wide = m.any_wide || m.wide[o];
    }
    return m;
  }
};

// The mapping of every output of a block of `slots` pixels from each band's range.
inline OutputMapping output_mapping(const BandRanges& r, long long slots) {
  const std::size_t n = r.size();
  OutputMapping m;
  std::vector<float> scale(n);
  std::vector<double> scale_wide(n), offset_wide(n);
  std::vector<char> wide(n, 0);
  for (std::size_t b = 0; b < n; ++b) {
    scale[b] = r.max[b] - r.min[b];
    offset_wide[b] = static_cast<double>(r.min[b]);
    scale_wide[b] = static_cast<double>(r.max[b]) - static_cast<double>(r.min[b]);
    wide[b] = !std::isfinite(scale[b]) && std::isfinite(scale_wide[b]);
    m.any_wide = m.any_wide || wide[b];
  }
  for (long long s = 0; s < slots; ++s) {
    m.scale.insert(m.scale.end(), scale.begin(), scale.end());
    m.offset.insert(m.offset.end(), r.min.begin(), r.min.end());
    m.scale_wide.insert(m.scale_wide.end(), scale_wide.begin(), scale_wide.end());
    m.offset_wide.insert(m.offset_wide.end(), offset_wide.begin(), offset_wide.end());
    m.wide.insert(m.wide.end(), wide.begin(), wide.end());
  }
  if (slots <= 0) m.any_wide = false;
  return m;
}

// Refuses a range count other than the band count.
inline void check_band_count(long long ranges, long long bands) {
  if (ranges != bands)
    value_error("data_range holds " + std::to_string(ranges) + " band ranges for " + std::to_string(bands) +
                " bands");
}

// Where an in-memory layout's data_range lists one [min, max] pair per band:
// when its first item is a list or a tuple, or also a NumPy array when
// `array_pairs`. Otherwise the range is one [min, max] pair for every band.
inline bool lists_pairs(py::handle data_range, bool array_pairs) {
  if (PyObject_Length(data_range.ptr()) > 0) {
    py::object first = data_range[py::int_(0)];
    if (!array_pairs) return PyList_Check(first.ptr()) || PyTuple_Check(first.ptr());
    py::object pair_types = py::make_tuple(py::type::of(py::list()), py::type::of(py::tuple()), np().attr("ndarray"));
    const int r = PyObject_IsInstance(first.ptr(), pair_types.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return false;
}

// The ranges of an in-memory layout (see lists_pairs), each bound as float32.
inline BandRanges listed_ranges(py::handle data_range, long long bands, bool array_pairs) {
  BandRanges r;
  if (lists_pairs(data_range, array_pairs)) {
    for (py::handle pair : data_range) {
      r.min.push_back(static_cast<float>(to_double(pair[py::int_(0)])));
      r.max.push_back(static_cast<float>(to_double(pair[py::int_(1)])));
    }
  } else {
    const float lo = static_cast<float>(to_double(data_range[py::int_(0)]));
    const float hi = static_cast<float>(to_double(data_range[py::int_(1)]));
    r.min.assign(static_cast<std::size_t>(std::max<long long>(bands, 0)), lo);
    r.max.assign(r.min.size(), hi);
  }
  return r;
}

// The ranges of a streamed layout: a float32 table of [min, max] rows. Strict:
// one row of two values per band, else ValueError. Lenient: columns 0 and 1 of
// whatever table NumPy makes of it (its errors where it cannot), one range a row.
inline BandRanges table_ranges(py::handle data_range, long long bands, bool strict) {
  BandRanges r;
  if (strict) {
    py::array_t<float> table = f32_view(data_range);
    if (table.ndim() != 2 || table.shape(1) != 2)
      value_error("data_range must be a table of one [min, max] row per band");
    check_band_count(table.shape(0), bands);
    for (py::ssize_t b = 0; b < table.shape(0); ++b) {
      r.min.push_back(table.at(b, 0));
      r.max.push_back(table.at(b, 1));
    }
    return r;
  }
  py::array ranges = np().attr("asarray")(data_range, py::arg("dtype") = np().attr("float32"));
  py::tuple col0_index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0);
  py::tuple col1_index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1);
  py::array col0 = np().attr("ascontiguousarray")(ranges.attr("__getitem__")(col0_index));
  py::array col1 = np().attr("ascontiguousarray")(ranges.attr("__getitem__")(col1_index));
  r.min.resize(static_cast<std::size_t>(col0.shape(0)));
  r.max.resize(r.min.size());
  for (std::size_t i = 0; i < r.min.size(); ++i) {
    r.min[i] = static_cast<const float*>(col0.data())[i];
    r.max[i] = static_cast<const float*>(col1.data())[i];
  }
  return r;
}

}  // namespace bands
}  // namespace dz
