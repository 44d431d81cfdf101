// The block-size rule. A block size is exactly two entries (block height,
// block width), each converted with int() and each at least 1. The model's
// block size is config["block_size"] ([1, 1] when absent); when the layout
// recorded the block size it was prepared with (meta_info["block_size"]), the
// two must agree: the engine and the replays follow the model, the rows and
// the coordinate tables follow the layout. Every reader of a block size goes
// through here, so each fault gets the same message wherever it is found.
#pragma once

#include "py_int.h"
#include "py_text.h"

#include <string>

namespace dz {

struct BlockDims {
  long long height = 1;
  long long width = 1;
  long long factor() const { return height * width; }
  bool operator==(const BlockDims& o) const { return height == o.height && width == o.width; }
  bool operator!=(const BlockDims& o) const { return !(*this == o); }
};

inline std::string block_text(const BlockDims& b) {
  return "[" + std::to_string(b.height) + ", " + std::to_string(b.width) + "]";
}

namespace block_detail {
[[noreturn]] inline void fail(const std::string& msg) {
  PyErr_SetObject(PyExc_ValueError, py_text(msg).ptr());
  throw py::error_already_set();
}
// getattr(obj, name, None): only an AttributeError yields None.
inline py::object attr_or_none(py::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}
}  // namespace block_detail

// Reads one block-size value; `what` names it in the messages.
inline BlockDims read_block_size(py::handle value, const char* what = "block_size") {
  PyObject* items = PySequence_Tuple(value.ptr());
  if (!items) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  py::object tuple = py::reinterpret_steal<py::object>(items);
  if (!items || PyTuple_GET_SIZE(items) != 2)
    block_detail::fail(std::string(what) + " must hold exactly two values (block height, block width), got " +
                       to_repr(value));
  py::object h = py_int(PyTuple_GET_ITEM(items, 0));
  py::object w = py_int(PyTuple_GET_ITEM(items, 1));
  py::int_ one(1);
  if (py_compare(h, one, Py_LT) || py_compare(w, one, Py_LT))
    block_detail::fail(std::string(what) + " entries must be at least 1, got [" + to_str(h) + ", " + to_str(w) + "]");
  BlockDims b;
  int over_h = 0, over_w = 0;
  b.height = PyLong_AsLongLongAndOverflow(h.ptr(), &over_h);
  if (b.height == -1 && PyErr_Occurred()) throw py::error_already_set();
  b.width = PyLong_AsLongLongAndOverflow(w.ptr(), &over_w);
  if (b.width == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (over_h || over_w)
    block_detail::fail(std::string(what) + " " + to_repr(value) + " is too large: each entry must be below 2**63");
  return b;
}

// config.get("block_size") read through the rule, [1, 1] when the key is absent.
inline BlockDims config_block_size(py::handle config) {
  if (config.is_none()) return {};
  py::object value = config.attr("get")("block_size", py::none());
  if (value.is_none()) return {};
  return read_block_size(value, "block_size");
}

// The model's block size, checked against the prepared layout's. With
// `require_config` a missing `config` attribute is the interpreter's
// AttributeError; without it the model counts as [1, 1] and only the layout's
// own value is checked.
inline BlockDims model_block_size(py::handle self, bool require_config) {
  py::object config = require_config ? py::object(self.attr("config")) : block_detail::attr_or_none(self, "config");
  BlockDims model;
  bool have_model = false;
  if (!config.is_none()) {
    py::object value = config.attr("get")("block_size", py::none());
    if (!value.is_none()) {
      model = read_block_size(value, "block_size");
      have_model = true;
    }
  }
  py::object meta = block_detail::attr_or_none(self, "meta_info");
  if (!meta.is_none()) {
    py::object prepared = meta.attr("get")("block_size", py::none());
    if (!prepared.is_none()) {
      BlockDims layout = read_block_size(prepared, "prepared block_size");
      if (have_model && layout != model)
        block_detail::fail("model block_size " + block_text(model) + " differs from the prepared layout's block_size " +
                           block_text(layout) + "; build the model and prepare the data with the same block_size");
    }
  }
  return model;
}

}  // namespace dz
