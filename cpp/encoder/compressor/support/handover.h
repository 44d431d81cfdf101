// The hand-over between a producer thread and the training loop: a bounded
// queue.Queue, a stop event and an end marker. The producer offers its items in
// attempts of 0.1 s (stopping once the event is set); whatever its body raises is
// offered as the item itself, as an exception object, and its end marker always
// comes last. The consumer takes items in waits of 0.1 s, checking for signals and
// for a producer that died without handing over its end marker.
#pragma once

#include "../common.h"

#include <exception>
#include <new>
#include <string>

namespace dz {
namespace handover {

constexpr double kWakeSeconds = 0.1;

// The exception object of a caught error, with its traceback attached.
inline py::object exception_object(py::error_already_set& e) {
  py::object value = e.value();
  if (value && !e.trace().is_none() && e.trace()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
  return value;
}

// The Python exception object standing for a C++ failure.
inline py::object exception_object(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return py::reinterpret_borrow<py::object>(PyExc_MemoryError)();
  return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(std::string(e.what()));
}

// Offers an item while the queue stays full; false once the stop event is found set
// (nothing is queued then).
inline bool put(py::handle queue, py::handle item, py::handle stop, py::handle queue_full) {
  while (true) {
    if (truth(stop.attr("is_set")())) return false;
    try {
      queue.attr("put")(item, true, kWakeSeconds);
      return true;
    } catch (py::error_already_set& e) {
      if (!e.matches(queue_full)) throw;
    }
  }
}

// Takes the next item. A producer found dead with nothing left in the queue is a
// RuntimeError `died`, followed by ": " and the error that stopped its last offer
// when `failure` holds one.
inline py::object take(py::handle queue, py::handle producer, py::handle queue_empty, const std::string& died,
                       const py::object* failure = nullptr) {
  while (true) {
    try {
      return queue.attr("get")(true, kWakeSeconds);
    } catch (py::error_already_set& e) {
      if (!e.matches(queue_empty)) throw;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!truth(producer.attr("is_alive")())) {
      try {
        return queue.attr("get_nowait")();
      } catch (py::error_already_set& e) {
        if (!e.matches(queue_empty)) throw;
      }
      const bool why = failure && *failure && !failure->is_none();
      runtime_error(why ? died + ": " + to_str(*failure) : died);
    }
  }
}

// The whole of a producer: body() runs; what it raises is offered as an exception
// object, and the end marker is offered last. An offer that fails is given up; its
// Python error goes to *failure (the latest one) when the caller keeps it.
template <class Put, class Body>
void run_producer(Put&& put_item, py::handle sentinel, py::object* failure, Body&& body) {
  auto offer = [&](py::handle item) {
    try {
      put_item(item);
    } catch (py::error_already_set& e) {
      if (failure) *failure = e.value();
    } catch (...) {
    }
  };
  try {
    body();
  } catch (py::error_already_set& e) {
    py::object exc = exception_object(e);
    offer(exc);
  } catch (const std::exception& e) {
    offer(exception_object(e));
  }
  offer(sentinel);
}

}  // namespace handover
}  // namespace dz
