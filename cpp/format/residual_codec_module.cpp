// dazuze.format._residual_codec: the reader's kernels. The dense residual code
// "dense_v2" (and its encoder, for tests and tools): one frame group's range-coded
// integer codes. The weight section: its values from the decompressed bytes, by the
// same decoder the save's stored-weights replay uses.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/compressor/packaging_util.h"
#include "format/weight_section.h"
#include "encoder/compressor/residual_coder.h"

namespace py = pybind11;

namespace {

// The most values one group may decode to: what a group of the save holds is far below it.
constexpr int64_t kMaxValues = int64_t{1} << 31;

// Exposes the residual group coder and the weight section decoder to Python as functions on numpy
// arrays and byte buffers. Each entry point validates shapes and sizes first, then allocates its
// result if the size is known, and runs the kernel with the GIL released. decode_group and
// encode_group share checked_values, which bounds the number of values, and coded_flags, which
// yields the optional pixel mask. Bad arguments and damaged input reach the caller as ValueError.
// The module init at the end also gathers the functions registered by other source files.
int64_t checked_values(int64_t frames, int64_t rows, int64_t columns, int64_t bands) {
  if (frames < 0 || rows < 0 || columns < 0 || bands < 1)
    throw py::value_error("a frame group of " + std::to_string(frames) + " x " + std::to_string(rows) + " x " +
                          std::to_string(columns) + " x " + std::to_string(bands) + " values is not a shape");
  int64_t n = bands;
  for (int64_t d : {frames, rows, columns}) {
    // Dividing the limit tests the product before it is formed, so n * d cannot overflow. With 32
    // bands, 16 frames and 4096 rows, n is 2^21; 4096 columns allow only 2^31 / 2^12 = 2^19, so
    // the group is refused. A zero dimension skips the division and leaves n at 0 from there on.
    if (d > 0 && n > kMaxValues / d)
      throw py::value_error("a frame group of more than " + std::to_string(kMaxValues) + " values");
    n *= d;
  }
  return n;
}

// Returns a pointer into the array stored in *keep, so the caller's keep has to outlive each use
// of the pointer. A null pointer stands for no mask, meaning that every pixel is coded.
const uint8_t* coded_flags(const py::object& coded, int64_t pixels, py::array_t<uint8_t, py::array::c_style>* keep) {
  if (coded.is_none()) return nullptr;
  *keep = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(coded);
  if (!*keep) throw py::value_error("the coded flags must be an array of 0 and 1");
  // Only the number of flags is compared, not their shape, so a flat array with one flag per pixel
  // passes as well.
  if (keep->size() != pixels)
    throw py::value_error("the coded flags hold " + std::to_string(keep->size()) + " pixels; the group " +
                          std::to_string(pixels));
  return keep->data();
}

py::array_t<int32_t> decode_group(py::buffer data, py::object coded, int64_t frames, int64_t rows, int64_t columns,
                                  int64_t bands) {
  // Runs before anything is multiplied or allocated: once it has passed, frames * rows * columns
  // fits in int64, because bands is at least 1.
  const int64_t values = checked_values(frames, rows, columns, bands);
  py::array_t<uint8_t, py::array::c_style> keep;
  const uint8_t* flags = coded_flags(coded, frames * rows * columns, &keep);
  // The buffer_info holds the buffer view until the function returns, which keeps in.ptr valid
  // while the GIL is released.
  py::buffer_info in = data.request();
  if (in.ndim != 1 || in.itemsize != 1) throw py::value_error("the code stream must be bytes");
  py::array_t<int32_t> out({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(rows),
                            static_cast<py::ssize_t>(columns), static_cast<py::ssize_t>(bands)});
  (void)values;
  std::string fault;
  {
    py::gil_scoped_release nogil;
    fault = dz::rcode::decode(static_cast<const uint8_t*>(in.ptr), static_cast<size_t>(in.size), flags,
                              static_cast<int32_t>(frames), static_cast<int32_t>(rows), static_cast<int32_t>(columns),
                              static_cast<int32_t>(bands), out.mutable_data());
  }
  // The decoder reports damage as text and leaves it empty on success. The text is raised only
  // here, after the block above has ended and the GIL is held again.
  if (!fault.empty()) throw py::value_error(fault);
  return out;
}

py::bytes encode_group(py::array_t<int16_t, py::array::c_style | py::array::forcecast> q, py::object coded) {
  if (q.ndim() != 4) throw py::value_error("the codes must be (frames, rows, columns, bands)");
  const int64_t frames = q.shape(0), rows = q.shape(1), columns = q.shape(2), bands = q.shape(3);
  // The result is not needed; the call is made for its exceptions, which refuse oversized groups
  // and a band count of 0.
  checked_values(frames, rows, columns, bands);
  py::array_t<uint8_t, py::array::c_style> keep;
  const uint8_t* flags = coded_flags(coded, frames * rows * columns, &keep);
  std::string out;
  {
    py::gil_scoped_release nogil;
    out = dz::rcode::encode(q.data(), flags, static_cast<int32_t>(frames), static_cast<int32_t>(rows),
                            static_cast<int32_t>(columns), static_cast<int32_t>(bands));
  }
  return py::bytes(out);
}

py::array_t<float> decode_weight_section(py::buffer data, int bits, const std::vector<int64_t>& sizes,
                                        const std::vector<double>& scales, int64_t decoder_size) {
  if (bits != 0 && bits != 8 && bits != 16)
    throw py::value_error("a weight section has 8 or 16 bits per stored integer, or 0 for float16; got " +
                          std::to_string(bits));
  py::buffer_info in = data.request();
  if (in.ndim != 1 || in.itemsize != 1) throw py::value_error("the weight section must be bytes");
  std::vector<size_t> counts;
  counts.reserve(sizes.size());
  for (int64_t n : sizes) {
    // A negative count has to be refused before the cast, which would turn it into a huge size_t.
    if (n < 0) throw py::value_error("a component of " + std::to_string(n) + " values");
    counts.push_back(static_cast<size_t>(n));
  }
  if (decoder_size < 0) throw py::value_error("a decoder of " + std::to_string(decoder_size) + " values");
  const uint8_t* raw = static_cast<const uint8_t*>(in.ptr);
  const size_t len = static_cast<size_t>(in.size);
  // With bits 0 the whole section is float16, so no separate tail of decoder values is passed on.
  const size_t nd = bits == 0 ? 0 : static_cast<size_t>(decoder_size);
  size_t values = 0;
  std::string error;
  // This call both checks the byte length against the recipe and yields the number of values. It
  // has to come before the allocation, which uses that number, and before decode_weight_values,
  // which is called without any error result being looked at.
  if (!dz::pack::weight_section_values(len, bits, counts, scales, nd, &values, &error)) throw py::value_error(error);
  py::array_t<float> out(static_cast<py::ssize_t>(values));
  float* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    dz::pack::decode_weight_values(raw, len, bits, counts, scales, nd, dst);
  }
  return out;
}

}  // namespace

// The name given here has to match the extension's file name, or Python does not find the init
// function on import.
PYBIND11_MODULE(_residual_codec, m) {
  m.doc() =
      "The reader's kernels: the range coder of the dense residual code \"dense_v2\" (one frame group's integer "
      "codes) and the weight section's decoder.";
  m.def("decode_group", &decode_group, py::arg("data"), py::arg("coded"), py::arg("frames"), py::arg("rows"),
        py::arg("columns"), py::arg("bands"),
        "int32 (frames, rows, columns, bands): the codes of one group's stream (0 where `coded`, uint8 "
        "(frames, rows, columns) or None for every pixel, is 0); ValueError on a damaged stream.");
  m.def("encode_group", &encode_group, py::arg("codes"), py::arg("coded") = py::none(),
        "The stream of int16 codes (frames, rows, columns, bands), skipping the pixels where `coded` is 0.");
  m.def("decode_weight_section", &decode_weight_section, py::arg("raw"), py::arg("bits"), py::arg("sizes"),
        py::arg("scales"), py::arg("decoder_size"),
        "float32 (n,): every value of a decompressed weight section, in order. `bits` 8 or 16: the encoding "
        "components (`sizes` values each, stored integer / its `scales` entry, divided in double) then "
        "`decoder_size` float16 values; 0: the float16 mode, every value (sizes, scales, decoder_size ignored). "
        "ValueError when the length does not fit the recipe.");
  // These three functions are declared right where they are called, without a header, so each
  // declaration has to agree with its definition or the link fails.
  void register_physical(py::module_&); register_physical(m);  // band ranges to physical values: physical_module.cpp
  void register_sections(py::module&); register_sections(m);  // the section codecs (sections_module.cpp)
  void register_layout(py::module_&); register_layout(m);  // the block layout of a window: layout_module.cpp
}
