// The one parallel loop of the compressor's stages: [0, n) split into contiguous
// ranges, one per worker. Plain C++, no Python: call it without the GIL unless the
// body takes the GIL itself.
//
// - Worker count: one worker per whole `grain` units of work, at least one, at most
//   the machine's cores and the caller's cap.
// - The calling thread runs the first range itself; the others get a thread each.
// - A thread that cannot be started (std::system_error: a process thread limit, no
//   memory for its stack) leaves its range, and every range after it, to the calling
//   thread: the same results on fewer threads.
// - An exception in any range is caught; once every range has ended, the one of the
//   lowest range is rethrown on the calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace dz {
namespace par {

inline int hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// Workers for `work` units: work / grain, at least 1, at most `cap` (0: no cap of
// the caller's) and the machine's cores.
inline int worker_count(std::uint64_t work, std::uint64_t grain, int cap = 0) {
  int limit = hardware_threads();
  if (cap > 0) limit = std::min(limit, cap);
  const std::uint64_t by_work = grain ? work / grain : 1;
  return static_cast<int>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(by_work, static_cast<std::uint64_t>(limit))));
}

namespace detail {

template <class Fn>
void call_range(Fn& fn, std::size_t b, std::size_t e, int worker) {
  if constexpr (std::is_invocable_v<Fn&, std::size_t, std::size_t, int>)
    fn(b, e, worker);
  else
    fn(b, e);
}

}  // namespace detail

// Runs fn(begin, end, worker) (or fn(begin, end)) over [0, n) split into at most
// `workers` contiguous ranges of ceil(n / workers) units; `worker` is the index of
// the range, below `workers`.
template <class Fn>
void run_ranges(std::size_t n, int workers, Fn&& fn) {
  if (n == 0) return;
  if (workers <= 1 || n < 2) {
    detail::call_range(fn, 0, n, 0);
    return;
  }
  const std::size_t per = (n + static_cast<std::size_t>(workers) - 1) / static_cast<std::size_t>(workers);
  const int ranges = static_cast<int>((n + per - 1) / per);
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(ranges));
  auto range = [&fn, &errors, per, n](int k) {
    const std::size_t b = per * static_cast<std::size_t>(k), e = std::min(n, b + per);
    try {
      detail::call_range(fn, b, e, k);
    } catch (...) {
      errors[static_cast<std::size_t>(k)] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(ranges - 1));
  int started = 1;
  for (; started < ranges; ++started) {
    try {
      threads.emplace_back(range, started);
    } catch (const std::system_error&) {
      break;  // no thread to be had: this range and the rest run here
    }
  }
  range(0);
  for (int k = started; k < ranges; ++k) range(k);
  for (auto& t : threads) t.join();
  for (auto& err : errors)
    if (err) std::rethrow_exception(err);
}

// Runs fn(worker) once for each worker < workers (bodies that share their work
// through a counter of their own, or split it by worker index).
template <class Fn>
void run_workers(int workers, Fn&& fn) {
  run_ranges(static_cast<std::size_t>(std::max(workers, 1)), workers, [&fn](std::size_t b, std::size_t e, int) {
    for (std::size_t w = b; w < e; ++w) fn(static_cast<int>(w));
  });
}

// run_ranges on worker_count(n, grain, cap) workers.
template <class Fn>
void parallel_for(std::size_t n, std::size_t grain, int cap, Fn&& fn) {
  run_ranges(n, worker_count(n, grain, cap), std::forward<Fn>(fn));
}

template <class Fn>
void parallel_for(std::size_t n, std::size_t grain, Fn&& fn) {
  run_ranges(n, worker_count(n, grain), std::forward<Fn>(fn));
}

}  // namespace par
}  // namespace dz
