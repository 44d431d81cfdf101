// Persistent worker pool used by every hot loop of the engine.
//
// run(n, fn) calls fn(task, worker) for task = 0 .. n-1; tasks are claimed
// dynamically, so the assignment of tasks to workers varies from run to run.
// Callers keep results deterministic by making every task write only its own
// outputs (never accumulate across tasks in claim order).
//
// A child process made by fork() has none of the workers: there the pool runs
// every task on the calling thread (with the same results) and never touches
// the workers' threads or locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dz_trainer {

class ThreadPool {
 public:
  // n_threads counts the calling thread, which always takes part in run().
  // Throws std::runtime_error, with every worker already started stopped and
  // joined, when a worker thread cannot be created.
  explicit ThreadPool(int n_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return n_threads_; }

  // Runs fn over n tasks; returns when all are done; rethrows the first exception.
  void run(size_t n_tasks, const std::function<void(size_t task, int worker)>& fn);

 private:
  void worker_loop(int worker);
  void drain(int worker);
  void stop_workers();

  bool forked() const;

  int n_threads_;
  long owner_pid_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t, int)>* job_ = nullptr;
  size_t n_tasks_ = 0;
  std::atomic<size_t> next_{0};
  int busy_ = 0;
  unsigned long long generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
};

// Number of threads the engine uses when none is asked for: the environment
// variable DAZUZE_NATIVE_THREADS when set to a positive integer, else the
// number of hardware threads.
int default_thread_count();

}  // namespace dz_trainer
