// A helper thread that measures the previous batch while the engine works on the
// next one. Jobs run one at a time, in the order they were handed over, so sums
// and tracks built by them are exactly those of a plain loop, and an error of an
// earlier job is met before one of a later job.
//
// The thread starts with the first job that is handed over. When it cannot be
// started (std::system_error: a process thread limit, no memory for its stack),
// every job runs on the calling thread as it is handed over, which keeps the order.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace dz {

class BehindThread {
 public:
  BehindThread() = default;
  // Jobs not started yet are dropped; the one running is waited for (without the GIL).
  ~BehindThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    if (PyGILState_Check()) {
      pybind11::gil_scoped_release nogil;
      thread_.join();
    } else {
      thread_.join();
    }
  }
  BehindThread(const BehindThread&) = delete;
  BehindThread& operator=(const BehindThread&) = delete;

  // Hands fn over; its result (or its error) comes through the future. Jobs must
  // not touch Python objects: they run without the GIL.
  template <typename R>
  std::future<R> submit(std::function<R()> fn) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> f = task->get_future();
    if (!inline_ && !thread_.joinable()) {
      try {
        thread_ = std::thread([this]() { loop(); });
      } catch (const std::system_error&) {
        inline_ = true;
      }
    }
    if (inline_) {
      (*task)();
      return f;
    }
    {
      std::lock_guard<std::mutex> lk(m_);
      jobs_.emplace_back([task]() { (*task)(); });
    }
    cv_.notify_one();
    return f;
  }

 private:
  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&]() { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool inline_ = false;
  std::thread thread_;
};

// The result of a handed-over job, waited for without the GIL; its error is raised here.
template <typename R>
R wait_released(std::future<R>& f) {
  {
    pybind11::gil_scoped_release nogil;
    f.wait();
  }
  return f.get();
}

}  // namespace dz
