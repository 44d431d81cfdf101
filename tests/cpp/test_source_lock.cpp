// The access lock of a streaming source: one lock per source object, for every read.
#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include "encoder/compressor/pools_source_lock.h"

namespace py = pybind11;

TEST(SourceLock, EverySourceGetsOneLockForEveryReadEvenWithoutAttributes) {
  py::scoped_interpreter interpreter;
  py::dict ns;
  py::exec(R"(
class Open:
    def read_timesteps(self, frames):
        return self._dazuze_access_lock._is_owned(), list(frames)

class Closed:
    __slots__ = ()
)",
           py::globals(), ns);

  py::object open_source = ns["Open"]();
  py::object lock = dz::source_lock(open_source);
  EXPECT_TRUE(lock.is(dz::source_lock(open_source)));
  EXPECT_TRUE(lock.is(open_source.attr("_dazuze_access_lock")));
  py::tuple r = dz::locked_read_timesteps(open_source, py::make_tuple(3, 4));
  EXPECT_TRUE(r[0].cast<bool>());                       // the read ran holding the lock
  EXPECT_FALSE(lock.attr("_is_owned")().cast<bool>());  // and let go of it after

  // sources that refuse new attributes: the same lock on every call, for each of them
  py::object closed_a = ns["Closed"](), closed_b = ns["Closed"]();
  py::object shared = dz::source_lock(closed_a);
  EXPECT_FALSE(shared.is(lock));
  EXPECT_TRUE(shared.is(dz::source_lock(closed_a)));
  EXPECT_TRUE(shared.is(dz::source_lock(closed_b)));
  {
    dz::SourceLockGuard guard(dz::source_lock(closed_a));
    EXPECT_TRUE(shared.attr("_is_owned")().cast<bool>());
  }
  EXPECT_FALSE(shared.attr("_is_owned")().cast<bool>());
}
