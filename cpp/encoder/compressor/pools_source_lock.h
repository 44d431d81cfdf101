// One access lock per streaming source object: every read of a source's frames goes
// through it, so the streaming I/O thread of a training run and the caller's thread
// (replays that read the same source) never use the source at the same time.
#pragma once

#include "common.h"

namespace dz {

// Name of the attribute that carries a source's lock.
inline constexpr const char* kSourceLockAttr = "_dazuze_access_lock";

// The source's lock, created on first use (a re-entrant lock of the interpreter).
// A source that refuses new attributes gets a fresh lock per call, which still
// serialises the calls made through that lock object.
inline py::object source_lock(py::handle source) {
  py::object lock = py::getattr(source, kSourceLockAttr, py::none());
  if (!lock.is_none()) return lock;
  lock = py::module_::import("_thread").attr("RLock")();
  if (PyObject_SetAttrString(source.ptr(), kSourceLockAttr, lock.ptr()) != 0) PyErr_Clear();
  return lock;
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

// Calls source.read_timesteps(frame_indices) under the source's lock.
inline py::object locked_read_timesteps(py::handle source, py::handle frame_indices) {
  SourceLockGuard guard(source_lock(source));
  return source.attr("read_timesteps")(frame_indices);
}

}  // namespace dz
