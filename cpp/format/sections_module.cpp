// The chunk section codecs of dazuze.format._residual_codec: the encoders and
// checked decoders of the no-data mask section and of the sparse residual track
// "chunked_v1". The byte work runs without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "encoder/compressor/support/parallel.h"
#include "format/mask_section.h"
#include "format/sparse_track.h"

namespace py = pybind11;

namespace {

// The header is read first because its sizes decide the array to allocate. That array is a Python
// object and needs the GIL, so only the decoding of the frames into it runs without the GIL.
py::object decode_mask_section(py::buffer data, std::optional<std::array<int64_t, 3>> shape, uint64_t max_pixels) {
  // This buffer view lives until the function returns, which keeps `src` valid while the GIL is
  // released.
  py::buffer_info in = data.request();
  if (in.ndim != 1 || in.itemsize != 1) throw py::value_error("the mask section must be bytes");
  const uint8_t* src = static_cast<const uint8_t*>(in.ptr);
  const size_t n = static_cast<size_t>(in.size);
  if (n == 0) return py::none();
  dz::mask::ChunkShape chunk{};
  if (shape) chunk = {(*shape)[0], (*shape)[1], (*shape)[2]};
  dz::mask::Header h;
  try {
    // A null shape pointer tells read_header that there is no chunk to compare with.
    h = dz::mask::read_header(src, n, shape ? &chunk : nullptr, max_pixels);
  } catch (const dz::mask::SectionError& e) {
    throw py::value_error(e.what());
  }
  // The array starts with uninitialised memory that decode_frames fills in place. After a fault it
  // is dropped and never reaches the caller.
  py::array_t<bool> frames({static_cast<py::ssize_t>(h.frames), static_cast<py::ssize_t>(h.rows),
                            static_cast<py::ssize_t>(h.columns)});
  uint8_t* out = reinterpret_cast<uint8_t*>(frames.mutable_data());
  // Carries an error text out of the block without the GIL, so that the Python exception is raised
  // once the GIL is held again. An empty text means success.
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

// c_style with forcecast turns a strided array, or one of another dtype, into a dense row-major
// bool copy, so the encoder can read data() as one run of bytes.
py::bytes encode_mask_section(py::array_t<bool, py::array::c_style | py::array::forcecast> nodata, bool is_static) {
  if (nodata.ndim() != 3) throw py::value_error("the no-data flags must be (frames, rows, columns)");
  // Checked before the narrowing below: a dimension of 2147483648 would turn negative as an
  // int32_t.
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

// Reads the header and the offset table but no frame, so a section with a damaged frame can pass
// here and still be refused by decode_sparse_track.
py::object sparse_track_layout(py::buffer data, std::optional<std::vector<int64_t>> shape) {
  py::buffer_info in = data.request();
  if (in.ndim != 1 || in.itemsize != 1) throw py::value_error("the residual section must be bytes");
  dz::resid::TrackLayout t;
  try {
    t = dz::resid::read_track_layout(static_cast<const uint8_t*>(in.ptr), static_cast<size_t>(in.size),
                                     shape ? &*shape : nullptr);
  } catch (const dz::sections::SectionError& e) {
    throw py::value_error(e.what());
  }
  if (!t.outliers) return py::none();
  // The offsets count from the start of the frame area, not of the section. A 40-byte frame
  // followed by an empty one of 16 bytes gives 0, 40, 56.
  py::array_t<uint64_t> offsets(static_cast<py::ssize_t>(t.offsets.size()));
  std::copy(t.offsets.begin(), t.offsets.end(), offsets.mutable_data());
  return py::make_tuple(py::make_tuple(t.frames, t.rows, t.columns, t.bands), offsets);
}

// Works in two passes without the GIL. The first reads the layout and the frame headers, which
// give the number of outliers; the arrays are then allocated with the GIL held, and the second
// pass inflates the streams into them.
py::tuple decode_sparse_track(py::buffer data, std::optional<std::vector<int64_t>> shape, int width, bool native,
                              std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>> band_scales,
                              uint64_t bound, std::optional<uint64_t> declared) {
  // Later code tests only for width 1 and takes everything else as int16, so other widths must
  // stop here.
  if (width != 1 && width != 2) throw py::value_error("the stored integers are 1 or 2 bytes wide");
  py::buffer_info in = data.request();
  if (in.ndim != 1 || in.itemsize != 1) throw py::value_error("the residual section must be bytes");
  const uint8_t* src = static_cast<const uint8_t*>(in.ptr);
  const size_t n = static_cast<size_t>(in.size);
  dz::resid::TrackRecipe recipe;
  recipe.width = width;
  recipe.native = native;
  recipe.bound = bound;
  dz::resid::TrackLayout t;
  std::vector<dz::resid::FrameRecord> records;
  std::vector<float> steps;
  uint64_t total = 0;
  std::string fault;
  {
    py::gil_scoped_release nogil;
    try {
      t = dz::resid::read_track_layout(src, n, shape ? &*shape : nullptr);
      // Unlike sparse_track_layout, which answers None, a section without outliers is an error
      // here.
      if (!t.outliers) throw dz::sections::SectionError("the residual section holds no outliers");
      // decode_frame indexes the scales by position modulo the band count, so a shorter array
      // would be read past its end.
      if (native && (!band_scales || band_scales->size() != t.bands))
        throw dz::sections::SectionError("the native value mode needs one band scale a band");
      // Only a borrowed pointer: the band_scales argument owns the array and outlives both passes.
      if (native) recipe.band_scales = band_scales->data();
      // The total comes from the counts in the frame headers and is held to `bound` before
      // anything is allocated from it or inflated.
      records = dz::resid::read_frame_records(src, t, recipe, &steps, &total);
    } catch (const dz::sections::SectionError& e) {
      fault = e.what();
    }
  }
  if (!fault.empty()) throw py::value_error(fault);
  const auto count = static_cast<py::ssize_t>(total);
  py::array_t<int64_t> positions(count);
  // The element type must agree with recipe.width, because decode_frame casts the untyped pointer
  // back to int8_t or int16_t by that width.
  py::array stored = width == 1 ? py::array(py::array_t<int8_t>(count)) : py::array(py::array_t<int16_t>(count));
  py::array_t<double> values(count);
  // One step a frame, frames without outliers included, so its length is T and not the outlier
  // count.
  py::array_t<float> frame_scales(static_cast<py::ssize_t>(steps.size()));
  std::copy(steps.begin(), steps.end(), frame_scales.mutable_data());
  int64_t* pos = positions.mutable_data();
  void* ints = stored.mutable_data();
  double* vals = values.mutable_data();
  {
    py::gil_scoped_release nogil;
    try {
      // a small track decodes on this thread: a reader may run many sections at once
      dz::resid::decode_track_frames(src, t, recipe, records, pos, ints, vals,
                                     dz::par::worker_count(total, 1 << 14, 16));
    } catch (const dz::sections::SectionError& e) {
      fault = e.what();
    }
  }
  if (!fault.empty()) throw py::value_error(fault);
  // Compared last, so a damaged stream is reported as such before a mismatch of the counts.
  if (declared && total != *declared)
    throw py::value_error("residual section holds " + std::to_string(total) + " outliers, its recipe declares " +
                          std::to_string(*declared));
  return py::make_tuple(positions, stored, frame_scales, values);
}

py::tuple encode_sparse_track(py::array_t<int64_t, py::array::c_style | py::array::forcecast> positions,
                              py::array_t<float, py::array::c_style | py::array::forcecast> values,
                              const std::array<int32_t, 4>& shape,
                              std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>> band_scales) {
  if (positions.ndim() != 1 || values.ndim() != 1 || positions.size() != values.size())
    throw py::value_error("the track needs as many positions as values, each a flat array");
  for (int32_t d : shape)
    if (d < 0) throw py::value_error("a track shape of negative size");
  // Zero frames are allowed, but a frame of zero values is not: the encoder divides positions by
  // the values per frame.
  if (shape[1] < 1 || shape[2] < 1 || shape[3] < 1)
    throw py::value_error("a track's frames hold at least one value");
  if (band_scales && band_scales->size() != shape[3])
    throw py::value_error("the native value mode needs one band scale a band");
  // Null selects the mode in which each frame gets its own int16 scale.
  const double* scales = band_scales ? band_scales->data() : nullptr;
  dz::resid::SectionResult sec;
  {
    py::gil_scoped_release nogil;
    // The 16 is only an upper limit: the encoder lowers it further to the number of busy frames
    // and to what an address-space limit allows. A position outside the cube leaves this call as
    // std::out_of_range.
    sec = dz::resid::build_chunked_v1(positions.data(), values.data(), static_cast<size_t>(positions.size()), shape[0],
                                      shape[1], shape[2], shape[3], scales, std::min(16, dz::par::hardware_threads()));
  }
  // The type name tells the caller which width to pass when decoding: "int8" is width 1, "int16"
  // is width 2.
  return py::make_tuple(py::bytes(sec.bytes), sec.int8 ? "int8" : "int16", sec.outlier_value_scale);
}

}  // namespace

// Only the encoder's band_scales has a default. The decoders' optional arguments must be passed
// explicitly, even as None.
void register_sections(py::module& m) {
  m.def("decode_mask_section", &decode_mask_section, py::arg("data"), py::arg("shape"), py::arg("max_pixels"),
        "None for an empty mask section, else (type, bool (frames, rows, columns), True = no data). `shape`, the "
        "chunk's (T, H, W) or None, is what the section must describe (T frames or one); without it the section "
        "may describe at most `max_pixels` pixels. ValueError on a damaged section.");
  m.def("encode_mask_section", &encode_mask_section, py::arg("nodata"), py::arg("static"),
        "The mask section storing every frame of the no-data flags (frames, rows, columns), as a save writes it; "
        "a static one (type 0) stores one frame.");
  m.def("sparse_track_layout", &sparse_track_layout, py::arg("data"), py::arg("shape"),
        "A \"chunked_v1\" residual section's header and frame offsets: None without outliers, else ((T, H, W, C), "
        "uint64 offsets (T + 1,)); `shape`, the chunk's or None, is the shape it must describe. ValueError on a "
        "damaged section.");
  m.def("decode_sparse_track", &decode_sparse_track, py::arg("data"), py::arg("shape"), py::arg("width"),
        py::arg("native"), py::arg("band_scales"), py::arg("bound"), py::arg("declared"),
        "The outliers of a \"chunked_v1\" section with outliers: (int64 flat positions, stored integers (int8 for "
        "`width` 1, else int16), float32 frame steps, float64 values). `native`: values are the integers times "
        "`band_scales`, else times their frame's step; at most `bound` outliers, exactly `declared` when given. "
        "ValueError on a damaged section.");
  m.def("encode_sparse_track", &encode_sparse_track, py::arg("positions"), py::arg("values"), py::arg("shape"),
        py::arg("band_scales") = py::none(),
        "(section, \"int8\" or \"int16\", outlier value scale): the \"chunked_v1\" section of the track (int64 flat "
        "positions in (T, H, W, C), float32 differences), as a save writes it; `band_scales` (one a band) selects "
        "the native value mode.");
}
