// The reader's side of the mapping of model outputs to the data's values: a chunk's
// recorded training ranges checked and turned into the per band scale and offset the
// decoder maps with (common/band_mapping.h, the mapping the compressor's replays use).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "common/band_mapping.h"

namespace py = pybind11;

namespace {

py::tuple band_mapping(py::handle table) {
  auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(table);
  if (!arr) throw py::value_error("the ranges must be a table of numbers");
  if (arr.ndim() != 2 || arr.shape(1) != 2)
    throw py::value_error("the ranges must be a table of one [min, max] row per band");
  const std::size_t n = static_cast<std::size_t>(arr.shape(0));
  dz::bands::BandRanges ranges;
  const dz::bands::RangeFault fault = dz::bands::read_range_table(arr.data(), n, &ranges);
  if (fault == dz::bands::RangeFault::not_finite) throw py::value_error("must hold finite float32 numbers");
  if (fault == dz::bands::RangeFault::reversed) throw py::value_error("has a maximum below its minimum");
  const dz::bands::OutputMapping m = dz::bands::output_mapping(ranges, 1);
  const py::ssize_t len = static_cast<py::ssize_t>(n);
  py::array_t<float> dmin(len), scale(len);
  py::array_t<bool> wide(len);
  py::array_t<double> scale_wide(len), offset_wide(len);
  for (std::size_t b = 0; b < n; ++b) {
    dmin.mutable_data()[b] = m.offset[b];
    scale.mutable_data()[b] = m.scale[b];
    wide.mutable_data()[b] = m.wide[b] != 0;
    scale_wide.mutable_data()[b] = m.scale_wide[b];
    offset_wide.mutable_data()[b] = m.offset_wide[b];
  }
  return py::make_tuple(dmin, scale, wide, scale_wide, offset_wide);
}

}  // namespace

void register_physical(py::module_& m) {
  m.def("band_mapping", &band_mapping, py::arg("ranges"),
        "(dmin, scale, wide, scale_wide, offset_wide) of a [bands, 2] table of recorded [min, max] ranges: per "
        "band the float32 minimum and width max - min (each bound rounded to float32 first), whether the band "
        "is wide (its float32 width overflows: it maps as float32(v * scale_wide + offset_wide) in double), "
        "and its double width and minimum. ValueError 'must hold finite float32 numbers' for a bound that is "
        "not finite or beyond float32, then 'has a maximum below its minimum'.");
}
