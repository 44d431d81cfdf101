// Persistent worker pool used by every hot loop of the engine.
//
// run(n, fn) calls fn(task, worker) for task = 0 .. n-1; tasks are claimed
// dynamically, so the assignment of tasks to workers varies from run to run.
// Callers keep results deterministic by making every task write only its own
// outputs (never accumulate across tasks in claim order).
//
// A run ends when its last task is done: a worker that wakes late, or is preempted
// between tasks, never holds up a run it took no task of (on a shared machine some
// workers are often off their cores). Tasks are claimed through a counter tagged with
// the run's number, so a late worker can never claim a task of a later run.
//
// A run can be limited to its first few workers (a small job gains nothing from
// waking them all). Between runs a worker spins for a short while before it sleeps,
// so that the parallel phases of one step follow each other without a trip
// through the kernel; the caller spins the same way while it waits for the last
// worker.
//
// A child process made by fork() has none of the workers: there the pool runs
// every task on the calling thread (with the same results) and never touches
// the workers' threads or locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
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

  // Runs fn over n tasks on at most max_threads threads (the caller included; 0 or
  // more than size() means all); returns when all are done; rethrows the first exception.
  void run(size_t n_tasks, const std::function<void(size_t task, int worker)>& fn, int max_threads = 0);

 private:
  struct alignas(64) Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> sleeping{false};
  };

  void worker_loop(int worker);
  // Claims and runs tasks of run gen until none is left (or the run is over).
  void drain(int worker, uint32_t gen);
  void stop_workers();

  bool forked() const;

  int n_threads_;
  long owner_pid_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Slot[]> slots_;  // one per thread; slot 0 is the caller's
  // Run word: generation << 16 | threads taking part (written by the caller only).
  std::atomic<uint64_t> word_{0};
  uint32_t gen_ = 0;  // number of the last run (the caller's copy)
  // Next task: run number << 32 | task index.
  alignas(64) std::atomic<uint64_t> next_{0};
  alignas(64) std::atomic<size_t> done_{0};  // tasks of the current run done (or abandoned)
  std::atomic<const std::function<void(size_t, int)>*> job_{nullptr};
  std::atomic<size_t> n_tasks_{0};
  std::atomic<bool> stop_{false};
  std::mutex err_mu_;
  std::exception_ptr error_;
};

// Number of threads the engine uses when none is asked for: the environment
// variable DAZUZE_NATIVE_THREADS when set to a positive integer, else the
// number of hardware threads.
int default_thread_count();

}  // namespace dz_trainer
