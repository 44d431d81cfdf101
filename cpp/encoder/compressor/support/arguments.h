// Binds a call's positional and keyword arguments to a parameter list the way
// the interpreter binds them for a function defined in Python, with its
// TypeError texts ("Cls.__init__() got an unexpected keyword argument 'x'",
// "... takes from 1 to 5 positional arguments but 6 were given", ...), for
// methods whose pybind11 wrapper would otherwise report its own name.
#pragma once

#include "py_text.h"

#include <string>
#include <vector>

namespace dz {

struct Param {
  const char* name;
  py::object default_value;  // a null object: the parameter is required
};

inline std::vector<py::object> bind_arguments(const std::string& qualname, const std::vector<Param>& params,
                                              const py::args& args, const py::kwargs& kwargs) {
  auto type_error = [&](const std::string& tail) {
    PyErr_SetObject(PyExc_TypeError, py_text(qualname + "() " + tail).ptr());
    throw py::error_already_set();
  };
  const size_t n = params.size();
  const size_t given = py::len(args);
  std::vector<py::object> bound(n);
  for (size_t i = 0; i < given && i < n; ++i) bound[i] = args[i];
  for (auto item : kwargs) {
    py::object key = py::reinterpret_borrow<py::object>(item.first);
    size_t i = 0;
    while (i < n && !(PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), params[i].name) == 0))
      ++i;
    if (i == n) type_error("got an unexpected keyword argument " + to_repr(key));
    if (bound[i]) type_error("got multiple values for argument '" + std::string(params[i].name) + "'");
    bound[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  size_t required = 0;
  for (const Param& p : params)
    if (!p.default_value) ++required;
  if (given > n) {
    const bool defaults = required < n;
    std::string sig = defaults ? "from " + std::to_string(required) + " to " + std::to_string(n) : std::to_string(n);
    const bool plural = defaults || n != 1;
    type_error("takes " + sig + " positional argument" + (plural ? "s" : "") + " but " + std::to_string(given) +
               (given == 1 ? " was" : " were") + " given");
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < n; ++i) {
    if (bound[i]) continue;
    if (params[i].default_value)
      bound[i] = params[i].default_value;
    else
      missing.push_back(std::string("'") + params[i].name + "'");
  }
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      names += missing[i];
    }
    type_error("missing " + std::to_string(missing.size()) + " required positional argument" +
               (missing.size() == 1 ? "" : "s") + ": " + names);
  }
  return bound;
}

}  // namespace dz
