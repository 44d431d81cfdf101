#include "encoder/native_trainer/thread_pool.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace dz_trainer {

ThreadPool::ThreadPool(int n_threads)
    : n_threads_(n_threads < 1 ? 1 : n_threads), owner_pid_(static_cast<long>(getpid())) {
  threads_.reserve(static_cast<size_t>(n_threads_ - 1));
  try {
    for (int w = 1; w < n_threads_; ++w) threads_.emplace_back([this, w] { worker_loop(w); });
  } catch (const std::exception& e) {
    // The workers already started wait on this pool's condition variables: they are
    // stopped and joined before the members go, and the caller learns why.
    const size_t started = threads_.size();
    stop_workers();
    throw std::runtime_error("could not start worker thread " + std::to_string(started + 1) + " of " +
                             std::to_string(n_threads_ - 1) + " (" + e.what() +
                             "); the process may be at its thread or memory limit: ask for fewer "
                             "threads (threads=... or DAZUZE_NATIVE_THREADS)");
  }
}

void ThreadPool::stop_workers() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool ThreadPool::forked() const { return static_cast<long>(getpid()) != owner_pid_; }

ThreadPool::~ThreadPool() {
  if (forked()) {
    // The workers live in the parent only. Their handles cannot be joined here (and
    // destroying a joinable handle aborts), so they are let go unreleased; the lock and
    // the condition variables still record the parent's waiters (destroying them would
    // wait for those forever), so fresh ones take their place unused.
    static_cast<void>(new std::vector<std::thread>(std::move(threads_)));
    new (&mu_) std::mutex();
    new (&wake_) std::condition_variable();
    new (&done_) std::condition_variable();
    return;
  }
  stop_workers();
}

void ThreadPool::drain(int worker) {
  for (;;) {
    size_t task = next_.fetch_add(1, std::memory_order_relaxed);
    if (task >= n_tasks_) break;
    try {
      (*job_)(task, worker);
    } catch (...) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!error_) error_ = std::current_exception();
      next_.store(n_tasks_, std::memory_order_relaxed);  // abandon the remaining tasks
    }
  }
}

void ThreadPool::worker_loop(int worker) {
  unsigned long long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      wake_.wait(lk, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    drain(worker);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

void ThreadPool::run(size_t n_tasks, const std::function<void(size_t, int)>& fn) {
  if (n_tasks == 0) return;
  if (n_threads_ == 1 || n_tasks == 1 || forked()) {
    for (size_t t = 0; t < n_tasks; ++t) fn(t, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    job_ = &fn;
    n_tasks_ = n_tasks;
    next_.store(0, std::memory_order_relaxed);
    busy_ = n_threads_ - 1;
    error_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  drain(0);
  std::exception_ptr err;
  {
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [&] { return busy_ == 0; });
    job_ = nullptr;
    err = error_;
    error_ = nullptr;
  }
  if (err) std::rethrow_exception(err);
}

int default_thread_count() {
  const char* env = std::getenv("DAZUZE_NATIVE_THREADS");
  if (env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (!end || *end != '\0' || v < 1 || v > 4096)
      throw std::invalid_argument("DAZUZE_NATIVE_THREADS must be a positive integer (got '" + std::string(env) + "')");
    return static_cast<int>(v);
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc == 0 ? 1 : static_cast<int>(hc);
}

}  // namespace dz_trainer
