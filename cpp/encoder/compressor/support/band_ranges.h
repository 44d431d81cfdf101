// Each band's training range [min, max] as the replays read it from
// meta_info["data_range"]. The mapping of the engine's outputs back to the data's
// values (BandRanges, OutputMapping, output_mapping, to_physical and
// to_physical_wide) is plain C++ in common/band_mapping.h, shared with the reader's
// decoder; only these readers need Python.
//
// The readers keep the tolerance each replay has always had. The quality
// metrics read whatever they are given and leave a band count that does not fit
// to the first batch; the residual replay refuses a wrong count up front
// (check_band_count) and, streamed, anything but a [bands, 2] table.
#pragma once

#include "common/band_mapping.h"
#include "py_glue.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dz {
namespace bands {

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
