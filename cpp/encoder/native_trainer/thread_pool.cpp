#include "encoder/native_trainer/thread_pool.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DZ_PAUSE() _mm_pause()
#else
#define DZ_PAUSE() ((void)0)
#endif

namespace dz_trainer {

namespace {

// How long a waiting thread polls before it sleeps: long enough to bridge the gap
// between the phases of a step (and between the steps of a training loop), short
// enough not to burn a core that another job could use. After the first few
// microseconds it yields between polls, so that on a busy machine a preempted thread
// (its own pool's straggler included) gets the core.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr auto kPureSpin = std::chrono::microseconds(5);

// Polls ready() for up to kSpin; true when it turned true.
template <class Ready>
bool spin_until(Ready&& ready) {
  for (int i = 0; i < 64; ++i) {
    if (ready()) return true;
    DZ_PAUSE();
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      DZ_PAUSE();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= kSpin) return ready();
    if (now - start >= kPureSpin) std::this_thread::yield();
  }
}

constexpr uint64_t kCountMask = 0xFFFF;

}  // namespace

ThreadPool::ThreadPool(int n_threads)
    : n_threads_(n_threads < 1 ? 1 : n_threads),
      owner_pid_(static_cast<long>(getpid())),
      slots_(new Slot[static_cast<size_t>(n_threads < 1 ? 1 : n_threads)]) {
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
  stop_.store(true);
  for (size_t w = 1; w <= threads_.size(); ++w) {
    Slot& s = slots_[w];
    { std::lock_guard<std::mutex> lk(s.mu); }
    s.cv.notify_one();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool ThreadPool::forked() const { return static_cast<long>(getpid()) != owner_pid_; }

ThreadPool::~ThreadPool() {
  if (forked()) {
    // The workers live in the parent only. Their handles cannot be joined here (and
    // destroying a joinable handle aborts), so they are let go unreleased; the locks and
    // condition variables still record the parent's waiters (destroying them would wait
    // for those forever), so they are let go too.
    static_cast<void>(new std::vector<std::thread>(std::move(threads_)));
    static_cast<void>(slots_.release());
    return;
  }
  stop_workers();
}

void ThreadPool::drain(int worker, uint32_t gen) {
  // job_ and n_tasks_ are read before the claim: a claim of run gen succeeds only while
  // next_ still holds run gen, and the caller writes a later run's job after its next_.
  const std::function<void(size_t, int)>* job = job_.load(std::memory_order_acquire);
  const size_t n = n_tasks_.load(std::memory_order_acquire);
  uint64_t v = next_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<uint32_t>(v >> 32) != gen) return;
    const size_t task = static_cast<size_t>(v & 0xFFFFFFFFu);
    if (task >= n) return;
    if (!next_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    size_t finished = 1;
    try {
      (*job)(task, worker);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lk(err_mu_);
        if (!error_) error_ = std::current_exception();
      }
      // Abandons the tasks nobody has claimed yet; they count as done.
      uint64_t cur = next_.load(std::memory_order_acquire);
      const uint64_t end = (static_cast<uint64_t>(gen) << 32) | static_cast<uint64_t>(n);
      while (static_cast<size_t>(cur & 0xFFFFFFFFu) < n &&
             !next_.compare_exchange_weak(cur, end, std::memory_order_acq_rel, std::memory_order_acquire)) {
      }
      if (static_cast<size_t>(cur & 0xFFFFFFFFu) < n) finished += n - static_cast<size_t>(cur & 0xFFFFFFFFu);
    }
    if (done_.fetch_add(finished) + finished == n && slots_[0].sleeping.load()) {
      { std::lock_guard<std::mutex> lk(slots_[0].mu); }
      slots_[0].cv.notify_one();
    }
    v = next_.load(std::memory_order_acquire);
  }
}

void ThreadPool::worker_loop(int worker) {
  Slot& slot = slots_[static_cast<size_t>(worker)];
  uint64_t seen = 0;
  bool spin = true;  // a worker left out of the last run goes straight to sleep
  for (;;) {
    auto changed = [&] { return stop_.load() || word_.load() != seen; };
    if (!spin || !spin_until(changed)) {
      std::unique_lock<std::mutex> lk(slot.mu);
      slot.sleeping.store(true);
      while (!changed()) slot.cv.wait(lk);
      slot.sleeping.store(false);
    }
    if (stop_.load(std::memory_order_acquire)) return;
    const uint64_t word = word_.load(std::memory_order_acquire);
    seen = word;
    if (static_cast<int>(word & kCountMask) <= worker) {
      spin = false;
      continue;
    }
    spin = true;
    drain(worker, static_cast<uint32_t>(word >> 16));
  }
}

void ThreadPool::run(size_t n_tasks, const std::function<void(size_t, int)>& fn, int max_threads) {
  if (n_tasks == 0) return;
  int threads = max_threads < 1 || max_threads > n_threads_ ? n_threads_ : max_threads;
  if (static_cast<size_t>(threads) > n_tasks) threads = static_cast<int>(n_tasks);
  if (threads <= 1 || forked() || n_tasks > 0x7FFFFFFFu) {
    for (size_t t = 0; t < n_tasks; ++t) fn(t, 0);
    return;
  }
  const uint32_t gen = ++gen_;
  error_ = nullptr;
  done_.store(0, std::memory_order_relaxed);
  // next_ first: from here no claim of an earlier run can succeed.
  next_.store(static_cast<uint64_t>(gen) << 32, std::memory_order_seq_cst);
  job_.store(&fn, std::memory_order_release);
  n_tasks_.store(n_tasks, std::memory_order_release);
  word_.store((static_cast<uint64_t>(gen) << 16) | static_cast<uint64_t>(threads));  // publishes the job
  for (int w = 1; w < threads; ++w) {
    Slot& s = slots_[static_cast<size_t>(w)];
    if (s.sleeping.load()) {
      { std::lock_guard<std::mutex> lk(s.mu); }
      s.cv.notify_one();
    }
  }
  drain(0, gen);
  auto done = [&] { return done_.load() == n_tasks; };
  if (!spin_until(done)) {
    Slot& s = slots_[0];
    std::unique_lock<std::mutex> lk(s.mu);
    s.sleeping.store(true);
    while (!done()) s.cv.wait(lk);
    s.sleeping.store(false);
  }
  std::exception_ptr err;
  {
    std::lock_guard<std::mutex> lk(err_mu_);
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
