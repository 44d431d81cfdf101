// The chunk section codecs of dazuze.format._residual_codec: the no-data mask
// section's encoder and checked decoder. The byte work runs without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "format/mask_section.h"

namespace py = pybind11;

namespace {

py::object decode_mask_section(py::buffer data, std::optional<std::array<int64_t, 3>> shape, uint64_t max_pixels) {
  py::buffer_info in = data.request();
  if (in.ndim != 1 || in.itemsize != 1) throw py::value_error("the mask section must be bytes");
  const uint8_t* src = static_cast<const uint8_t*>(in.ptr);
  const size_t n = static_cast<size_t>(in.size);
  if (n == 0) return py::none();
  dz::mask::ChunkShape chunk{};
  if (shape) chunk = {(*shape)[0], (*shape)[1], (*shape)[2]};
  dz::mask::Header h;
  try {
    h = dz::mask::read_header(src, n, shape ? &chunk : nullptr, max_pixels);
  } catch (const dz::mask::SectionError& e) {
    throw py::value_error(e.what());
  }
  py::array_t<bool> frames({static_cast<py::ssize_t>(h.frames), static_cast<py::ssize_t>(h.rows),
                            static_cast<py::ssize_t>(h.columns)});
  uint8_t* out = reinterpret_cast<uint8_t*>(frames.mutable_data());
  std::string fault;
  {
    py::gil_scoped_release nogil;
    try {
      dz::mask::decode_frames(src, n, h, out);
    } catch (const dz::mask::SectionError& e) {
      fault = e.what();
    }
  }
  if (!fault.empty()) throw py::value_error(fault);
  return py::make_tuple(static_cast<int>(h.kind), frames);
}

py::bytes encode_mask_section(py::array_t<bool, py::array::c_style | py::array::forcecast> nodata, bool is_static) {
  if (nodata.ndim() != 3) throw py::value_error("the no-data flags must be (frames, rows, columns)");
  for (int d = 0; d < 3; ++d)
    if (nodata.shape(d) > INT32_MAX) throw py::value_error("a mask dimension does not fit a signed 32-bit field");
  const auto frames = static_cast<int32_t>(nodata.shape(0)), rows = static_cast<int32_t>(nodata.shape(1)),
             columns = static_cast<int32_t>(nodata.shape(2));
  if (is_static && frames != 1) throw py::value_error("a static mask stores one frame, got " + std::to_string(frames));
  const uint8_t* src = reinterpret_cast<const uint8_t*>(nodata.data());
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = dz::mask::encode_section(is_static, src, frames, rows, columns);
  }
  return py::bytes(out);
}

}  // namespace

void register_sections(py::module& m) {
  m.def("decode_mask_section", &decode_mask_section, py::arg("data"), py::arg("shape"), py::arg("max_pixels"),
        "None for an empty mask section, else (type, bool (frames, rows, columns), True = no data). `shape`, the "
        "chunk's (T, H, W) or None, is what the section must describe (T frames or one); without it the section "
        "may describe at most `max_pixels` pixels. ValueError on a damaged section.");
  m.def("encode_mask_section", &encode_mask_section, py::arg("nodata"), py::arg("static"),
        "The mask section storing every frame of the no-data flags (frames, rows, columns), as a save writes it; "
        "a static one (type 0) stores one frame.");
}
