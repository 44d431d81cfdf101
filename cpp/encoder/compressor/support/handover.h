// The hand-over between a producer thread and the training loop: a bounded
// queue.Queue, a stop event and an end marker. The producer offers its items in
// attempts of 0.1 s (stopping once the event is set); whatever its body raises is
// offered as the item itself, as an exception object, and its end marker always
// comes last. The consumer takes items in waits of 0.1 s, checking for signals and
// for a producer that died without handing over its end marker.
#pragma once

#include "../common.h"

#include <exception>
#include <memory>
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

// Notes every Ctrl-C that reaches the interpreter while a run waits for its producer,
// so that the run stops even when the KeyboardInterrupt itself was lost: Python raises
// it in whatever Python code the main thread runs at that moment, and a finalizer
// (a __del__ or weakref callback collected there) reports and drops it. Made on the
// main thread while SIGINT has Python's default handler, it puts a handler in its place
// that notes the signal and calls the default one; it puts the default back when it
// goes (unless another handler was set meanwhile). Elsewhere it does nothing.
class InterruptWatch {
 public:
  InterruptWatch() {
    py::module_ threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    py::module_ signal = py::module_::import("signal");
    py::object previous = signal.attr("getsignal")(signal.attr("SIGINT"));
    if (!previous.is(signal.attr("default_int_handler"))) return;
    auto noted = noted_;
    py::cpp_function handler([noted, previous](py::object signum, py::object frame) {
      *noted = true;
      return previous(signum, frame);
    });
    signal.attr("signal")(signal.attr("SIGINT"), handler);
    signal_ = signal;
    previous_ = previous;
    handler_ = handler;
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch() {
    if (!handler_) return;
    // may run while an exception unwinds: the interpreter's error state is kept as it was
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
      py::object sig = signal_.attr("SIGINT");
      if (signal_.attr("getsignal")(sig).is(handler_)) signal_.attr("signal")(sig, previous_);
    } catch (...) {
    }
    PyErr_Restore(type, value, trace);
  }
  // Raises KeyboardInterrupt once for a noted Ctrl-C that did not end the run.
  void check() const {
    if (!*noted_) return;
    *noted_ = false;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }

 private:
  std::shared_ptr<bool> noted_ = std::make_shared<bool>(false);  // set and read with the GIL held
  py::object signal_, previous_, handler_;
};

// Takes the next item. A producer found dead with nothing left in the queue is a
// RuntimeError `died`, followed by ": " and the error that stopped its last offer
// when `failure` holds one. With `watch`, a Ctrl-C whose KeyboardInterrupt was lost
// raises one here.
inline py::object take(py::handle queue, py::handle producer, py::handle queue_empty, const std::string& died,
                       const py::object* failure = nullptr, const InterruptWatch* watch = nullptr) {
  while (true) {
    if (watch) watch->check();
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
