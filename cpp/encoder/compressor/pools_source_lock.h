// One access lock per streaming source object: every read of a source's frames goes
// through it, so the streaming I/O thread of a training run and the caller's thread
// (replays that read the same source) never use the source at the same time.
#pragma once

#include "common.h"

#include <utility>

namespace dz {

// Name of the attribute that carries a source's lock.
inline constexpr const char* kSourceLockAttr = "_dazuze_access_lock";

// The source's lock, created on first use (a re-entrant lock of the interpreter)
// and kept on the source, so that every caller gets the same one. Sources that
// refuse new attributes all share one lock of their own: still one lock for every
// read of each of them.
inline py::object source_lock(py::handle source) {
  py::object lock = py::getattr(source, kSourceLockAttr, py::none());
  if (!lock.is_none()) return lock;
  py::object made = py::module_::import("_thread").attr("RLock")();
  // the import may have let another thread in: a lock it set meanwhile is the one
  lock = py::getattr(source, kSourceLockAttr, py::none());
  if (!lock.is_none()) return lock;
  lock = made;
  if (PyObject_SetAttrString(source.ptr(), kSourceLockAttr, lock.ptr()) == 0) return lock;
  PyErr_Clear();
  static PyObject* shared = nullptr;  // made once with the GIL held, kept for the process
  if (!shared) shared = lock.release().ptr();
  return py::reinterpret_borrow<py::object>(shared);
}

// Holds a source lock for one scope. acquire() waits with the GIL released.
class SourceLockGuard {
 public:
  explicit SourceLockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~SourceLockGuard() {
    try {
      lock_.attr("release")();
    } catch (py::error_already_set&) {
    }
  }
  SourceLockGuard(const SourceLockGuard&) = delete;
  SourceLockGuard& operator=(const SourceLockGuard&) = delete;

 private:
  py::object lock_;
};

// Calls source.read_timesteps(frame_indices) under `lock`, the source's lock.
inline py::object locked_read_timesteps(py::object lock, py::handle source, py::handle frame_indices) {
  SourceLockGuard guard(std::move(lock));
  return source.attr("read_timesteps")(frame_indices);
}

// Calls source.read_timesteps(frame_indices) under the source's lock.
inline py::object locked_read_timesteps(py::handle source, py::handle frame_indices) {
  return locked_read_timesteps(source_lock(source), source, frame_indices);
}

}  // namespace dz
