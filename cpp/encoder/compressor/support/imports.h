// `from module import name` with the interpreter's semantics: the module is
// imported at call time (an entry in sys.modules, a stub included, is honoured;
// a submodule of a package is imported when the package lacks the attribute),
// and a name the module lacks raises ImportError "cannot import name ...",
// never AttributeError.
#pragma once

#include "py_text.h"

#include <string>

namespace dz {

inline py::object import_from(const char* module, const char* name) {
  py::object fromlist = py::make_tuple(py::str(name));
  PyObject* raw = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
  if (!raw) throw py::error_already_set();
  py::object m = py::reinterpret_steal<py::object>(raw);

  PyObject* value = PyObject_GetAttrString(m.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();

  // A submodule imported under the package's own name, as the from-import finds it.
  py::object pkgname = py::reinterpret_steal<py::object>(PyObject_GetAttrString(m.ptr(), "__name__"));
  if (!pkgname) PyErr_Clear();
  const bool named = pkgname && PyUnicode_Check(pkgname.ptr());
  if (named) {
    py::object full = py::str(pkgname) + py::str(".") + py::str(name);
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(full)) return modules[full];
  }

  py::object path = py::reinterpret_steal<py::object>(PyObject_GetAttrString(m.ptr(), "__file__"));
  if (!path) PyErr_Clear();
  if (!path || !PyUnicode_Check(path.ptr())) path = py::none();
  bool initializing = false;
  {
    PyObject* spec = PyObject_GetAttrString(m.ptr(), "__spec__");
    if (!spec) {
      PyErr_Clear();
    } else {
      PyObject* flag = PyObject_GetAttrString(spec, "_initializing");
      Py_DECREF(spec);
      if (!flag) {
        PyErr_Clear();
      } else {
        int t = PyObject_IsTrue(flag);
        Py_DECREF(flag);
        if (t < 0) PyErr_Clear();
        initializing = t == 1;
      }
    }
  }
  py::object shown = named ? pkgname : py::object(py::str("<unknown module name>"));
  py::str where = path.is_none() ? py::str("unknown location") : py::str(path);
  py::str message = initializing
                        ? py::str(
                              "cannot import name {!r} from partially initialized module {!r} "
                              "(most likely due to a circular import) ({})")
                              .format(py::str(name), shown, where)
                        : py::str("cannot import name {!r} from {!r} ({})").format(py::str(name), shown, where);
  py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
      message, py::arg("name") = named ? pkgname : py::object(py::none()), py::arg("path") = path);
  PyErr_SetObject(PyExc_ImportError, err.ptr());
  throw py::error_already_set();
}

}  // namespace dz
