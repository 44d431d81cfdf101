// The replay geometry record: what it reads from the compressor in memory and
// when streaming, the tables it hands out, and each check's message.
#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include "encoder/compressor/support/replay_geometry.h"

#include <functional>
#include <string>

namespace py = pybind11;

namespace {

// The message of the ValueError `fn` raises ("" when it raises none).
std::string value_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (py::error_already_set& e) {
    // An exception of another type still fails here, but its text is returned as well, so the
    // caller's comparison shows what was raised instead.
    EXPECT_TRUE(e.matches(PyExc_ValueError)) << e.what();
    // The exception value alone gives the bare message. what() would put the type name in front
    // and could add a traceback, and the exact comparisons below would fail.
    return py::str(e.value()).cast<std::string>();
  }
  return "";
}

}  // namespace

// The cases sit in a function of their own so that their Python objects are destroyed on return,
// while the interpreter in the test body is still running.
void read_and_check_cases();

// One interpreter for every case: numpy cannot be imported again once an
// interpreter has been finalised. A Python error is reported while the
// interpreter still runs.
TEST(ReplayGeometry, ReadsOnceAndChecksWithTheReplaysMessages) {
  py::scoped_interpreter interpreter;
  try {
    read_and_check_cases();
  } catch (py::error_already_set& e) {
    ADD_FAILURE() << e.what();
  }
  // The slot holds a plain pointer without a reference of its own. The namespace that kept the
  // module alive went away with read_and_check_cases(), so the pointer must not outlive it.
  dz::startup_module_slot() = nullptr;
}

void read_and_check_cases() {
  py::dict ns;
  py::exec(R"(
import types
import numpy as np

seen = []
def as_numpy(value):
    seen.append(value)
    return value

module = types.ModuleType("stand_in")
module.np = np
module._as_numpy = as_numpy

class Source:
    n_bands = 3
    n_timesteps = 4

def compressor(streaming=False, block=(2, 3), prepared=(2, 3)):
    c = types.SimpleNamespace()
    c.config = {"block_size": list(block)}
    c.meta_info = {"n_bands": 2, "timestamps": [0, 1, 2], "height": 2, "width": 5,
                   "block_size": list(prepared)}
    # a Fortran-ordered float64 table and a list: both must come out C-ordered float32
    c.xyz_cache = np.asfortranarray(np.arange(20, dtype=np.float64).reshape(10, 2) / 8)
    c.time_lut = [0.125, 0.375, 0.625, 0.875]
    c.streaming_source = Source() if streaming else None
    return c
)",
           ns);
  py::object module = ns["module"];
  // ptr() adds no reference; the local `module` keeps the object alive for as long as the cases
  // use the slot.
  dz::startup_module_slot() = module.ptr();
  // This is the same list object that as_numpy appends to, so conversions made by the C++ side
  // show up here.
  py::list seen = ns["seen"];

  {
    SCOPED_TRACE("in memory: meta_info counts, tables through _as_numpy");
    py::object c = ns["compressor"]();
    const dz::ReplayGeometry g = dz::read_replay_geometry(c, dz::ReplayData::in_memory);
    EXPECT_EQ(g.block, (dz::BlockDims{2, 3}));
    EXPECT_EQ(g.slots, 6);
    EXPECT_EQ(g.bands, 2);
    // 2 x 3 slots times 2 bands gives 12 values per row.
    EXPECT_EQ(g.row_width(), 12);
    EXPECT_EQ(g.frames, 3);
    // The grid is meta_info's height times width, 2 x 5 = 10, not divided by the block size.
    EXPECT_EQ(g.spatial_size, 10);
    ASSERT_EQ(py::len(seen), 2u);
    EXPECT_TRUE(py::object(seen[0]).is(c.attr("xyz_cache")));
    EXPECT_TRUE(py::object(seen[1]).is(c.attr("time_lut")));
    EXPECT_EQ(g.cells(), 10);
    EXPECT_EQ(g.xy_columns(), 2);
    EXPECT_EQ(g.time_count(), 4);
    EXPECT_FLOAT_EQ(g.times()[3], 0.875f);
    // Neither check returns a result. A failure raises, and the test body reports it. The 4 times
    // for 3 frames pass, because a longer time table is accepted.
    g.check_cell_table();
    g.check_covers_grid();
    float row[3];
    // Row 7 holds 14/8 and 15/8. Walking the column-ordered memory as if it were row-major would
    // give 9/8 and 11/8 instead.
    g.cell_table().put_coord(row, 7, 0.5f);  // row-major reading of the Fortran-ordered source
    EXPECT_FLOAT_EQ(row[0], 14.0f / 8);
    EXPECT_FLOAT_EQ(row[1], 15.0f / 8);
    EXPECT_FLOAT_EQ(row[2], 0.5f);
  }
  // Emptied so that the zero count in the streaming case proves that no table went through
  // _as_numpy.
  seen.attr("clear")();
  {
    SCOPED_TRACE("streaming: the source's counts, tables as they are");
    py::object c = ns["compressor"](true);
    const dz::ReplayGeometry g = dz::read_replay_geometry(c, dz::ReplayData::streaming);
    // The source says 3 bands and 4 timesteps where meta_info says 2 and 3, so a mix-up of the two
    // would show.
    EXPECT_EQ(g.bands, 3);
    EXPECT_EQ(g.frames, 4);
    EXPECT_EQ(g.row_width(), 18);
    EXPECT_EQ(py::len(seen), 0u);
    EXPECT_EQ(g.cells(), 10);
  }
  {
    SCOPED_TRACE("a wider cell table keeps its row stride");
    py::object c = ns["compressor"]();
    c.attr("xyz_cache") = py::eval("np.arange(12, dtype=np.float32).reshape(4, 3)", ns);
    const dz::ReplayGeometry g = dz::read_replay_geometry(c, dz::ReplayData::in_memory);
    EXPECT_EQ(g.xy_columns(), 3);
    float row[3];
    // With 3 columns row 2 starts at element 6. A fixed stride of 2 would read 4 and 5.
    g.cell_table().put_coord(row, 2, 1.0f);
    EXPECT_FLOAT_EQ(row[0], 6.0f);
    EXPECT_FLOAT_EQ(row[1], 7.0f);
    EXPECT_EQ(value_error_of([&] { g.check_cell_table(); }),
              "xyz_cache must be a [cells, 2] table of cell-centre coordinates");
  }

  // Each fault and the message the replays have always given for it.
  struct Case {
    const char* what;
    const char* setup;  // Python statements on `c`
    bool reading;       // the fault is found while reading (otherwise by the checks)
    const char* message;
  };
  // Each value misses its limit narrowly or by shape: 2^32 x 2^32 is 2^64, one past the largest
  // 64-bit count, 9 cells face a grid of 10, and 2 times face 3 frames.
  const Case cases[] = {
      {"model and layout disagree", "c.config['block_size'] = [2, 2]", true,
       "model block_size [2, 2] differs from the prepared layout's block_size [2, 3]; build the model and prepare "
       "the data with the same block_size"},
      {"grid beyond 64 bits", "c.meta_info.update(height=2**32, width=2**32)", true,
       "meta_info grid 4294967296 x 4294967296 exceeds the 64-bit size range"},
      {"1-D cell table", "c.xyz_cache = np.zeros(10, np.float32)", false,
       "xyz_cache must be a [cells, 2] table of cell-centre coordinates"},
      {"too few cells", "c.xyz_cache = np.zeros((9, 2), np.float32)", false,
       "xyz_cache holds 9 cells for a grid of 10"},
      {"too few times", "c.time_lut = np.zeros(2, np.float32)", false, "time_lut holds 2 times for 3 frames"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The copy lets each setup see `np` while its `c` stays out of the shared namespace. Each case
    // also builds a new compressor, so one fault cannot reach the next case.
    py::dict local = ns.attr("copy")();
    local["c"] = ns["compressor"]();
    py::exec(k.setup, local);
    std::string message = value_error_of([&] {
      const dz::ReplayGeometry g = dz::read_replay_geometry(local["c"], dz::ReplayData::in_memory);
      // Reached only when reading raised nothing, so a reading fault that slips through is flagged
      // even if a later check raises.
      EXPECT_FALSE(k.reading) << "read without the fault being found";
      g.check_cell_table();
      g.check_covers_grid();
    });
    EXPECT_EQ(message, k.message);
  }
}
