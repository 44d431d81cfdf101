// The reader's side of the mapping of model outputs to the data's values: a chunk's
// recorded training ranges checked and turned into the per band scale and offset the
// decoder maps with (common/band_mapping.h, the mapping the compressor's replays use).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/band_mapping.h"

namespace py = pybind11;

namespace {

// Turns recorded [min, max] rows into per band mapping arrays, and applies a scale and offset to
// float32 arrays in place. band_mapping checks the table's shape, lets read_range_table check the
// numbers, and copies the result of output_mapping into five new arrays with one entry per band.
// map_to_physical checks its three arrays while it holds the GIL, then releases it and lets
// map_rows walk the memory by strides. The two entry points share no state; the caller carries
// scales and offsets from one to the other.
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

// values[..., c] -> float32(values[..., c] * scale[c] + offset[c]) in double, in place, for
// a float32 array of any strides whose last axis has one entry per scale.
void map_rows(char* base, const py::ssize_t* shape, const py::ssize_t* strides, int ndim, const double* scale,
              const double* offset) {
  // The innermost axis is the band axis, so c picks both the value and its scale and offset. With
  // scale 4 and offset 10, a stored 0.5 becomes 12.
  if (ndim == 1) {
    for (py::ssize_t c = 0; c < shape[0]; ++c) {
      float* v = reinterpret_cast<float*>(base + c * strides[0]);
      *v = dz::bands::map_value_wide(*v, scale[c], offset[c]);
    }
    return;
  }
  // Peels off the first axis by moving base and stepping the shape and strides pointers on by one.
  // An array of shape (2, 3, 4) reaches the loop above 6 times with 4 values each. Byte strides,
  // negative ones included, work without copying, and an axis of length 0 does nothing.
  for (py::ssize_t i = 0; i < shape[0]; ++i) map_rows(base + i * strides[0], shape + 1, strides + 1, ndim - 1, scale, offset);
}

void map_to_physical(py::array values, py::handle scale_in, py::handle offset_in) {
  // The values are not converted here, because a conversion could yield a copy and the caller's
  // array would stay unchanged. The dtype has to be the native float32 descriptor itself, since
  // map_rows reads the memory as plain floats.
  if (!py::isinstance<py::array_t<float>>(values) || !values.dtype().is(py::dtype::of<float>()))
    throw py::value_error("the values must be a float32 array");
  if (!values.writeable()) throw py::value_error("the values must be writable");
  if (values.ndim() < 1) throw py::value_error("the values must have at least one axis");
  auto scale = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(scale_in);
  auto offset = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(offset_in);
  const py::ssize_t last = values.shape(values.ndim() - 1);
  // Unlike the values, scale and offset may be converted: ensure gives contiguous doubles, which
  // map_rows can index directly, or an empty handle on failure. The handles are therefore tested
  // before ndim is asked for.
  if (!scale || !offset || scale.ndim() != 1 || offset.ndim() != 1 || scale.shape(0) != last ||
      offset.shape(0) != last)
    throw py::value_error("scale and offset must hold one number per entry of the values' last axis (" +
                          std::to_string(last) + ")");
  std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
  std::vector<py::ssize_t> strides(values.strides(), values.strides() + values.ndim());
  char* base = static_cast<char*>(values.mutable_data());
  const double* sc = scale.data();
  const double* off = offset.data();
  // All Python objects are checked and reduced to raw pointers before this line. Being declared
  // last, the guard is destroyed first, so the GIL is held again when the arrays above drop their
  // references.
  py::gil_scoped_release nogil;
  map_rows(base, shape.data(), strides.data(), static_cast<int>(shape.size()), sc, off);
}

}  // namespace

void register_physical(py::module_& m) {
  m.def("map_to_physical", &map_to_physical, py::arg("values"), py::arg("scale"), py::arg("offset"),
        "In place, values[..., c] = float32(values[..., c] * scale[c] + offset[c]) computed in double (the "
        "value mapping of the decoder, the operations of common/band_mapping.h's map_value_wide), for a "
        "writable float32 array of any strides whose last axis has one entry per scale.");
  m.def("band_mapping", &band_mapping, py::arg("ranges"),
        "(dmin, scale, wide, scale_wide, offset_wide) of a [bands, 2] table of recorded [min, max] ranges: per "
        "band the float32 minimum and width max - min (each bound rounded to float32 first), whether the band "
        "is wide (its float32 width overflows: it maps as float32(v * scale_wide + offset_wide) in double), "
        "and its double width and minimum. ValueError 'must hold finite float32 numbers' for a bound that is "
        "not finite or beyond float32, then 'has a maximum below its minimum'.");
}
