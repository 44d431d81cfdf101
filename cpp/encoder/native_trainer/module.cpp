// The training engine extension module.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(native_trainer, m) { m.doc() = "CPU training engine for hash-grid neural fields."; }
