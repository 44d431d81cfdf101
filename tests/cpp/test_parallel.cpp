// The stages' parallel loop: coverage, worker indices, errors raised in workers and
// ranges whose thread cannot be started.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "encoder/compressor/support/parallel.h"

using namespace dz::par;

TEST(Parallel, CoversEveryIndexOnceWithTheWorkerOfItsRange) {
  const size_t n = 1000003;
  const int workers = 7;
  std::vector<std::atomic<int>> hits(n);
  std::vector<int> worker_of(n, -1);
  run_ranges(n, workers, [&](size_t b, size_t e, int w) {
    for (size_t i = b; i < e; ++i) {
      hits[i]++;
      worker_of[i] = w;
    }
  });
  const size_t per = (n + workers - 1) / workers;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(hits[i].load(), 1);
    ASSERT_EQ(worker_of[i], static_cast<int>(i / per));
  }
}

TEST(Parallel, WorkerCountFollowsGrainCapAndCores) {
  EXPECT_EQ(worker_count(0, 100), 1);
  EXPECT_EQ(worker_count(199, 100), 1);
  EXPECT_EQ(worker_count(200, 100, 8), std::min(2, hardware_threads()));
  EXPECT_EQ(worker_count(uint64_t{1} << 40, 1, 3), std::min(3, hardware_threads()));
  EXPECT_EQ(worker_count(uint64_t{1} << 40, 1), hardware_threads());
  EXPECT_EQ(worker_count(5, 0), 1);
}

TEST(Parallel, ErrorOfTheLowestRangeReachesTheCaller) {
  // ranges 2 and 5 of 8 throw; every range still runs to its end, and range 2's error is the one raised
  std::atomic<int> ran{0};
  try {
    run_ranges(800, 8, [&](size_t b, size_t, int w) {
      ran++;
      if (w == 5 || w == 2) throw std::runtime_error("range at " + std::to_string(b));
    });
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "range at 200");
  }
  EXPECT_EQ(ran.load(), 8);
}

TEST(Parallel, ErrorOnTheCallingThreadsOwnRangeWaitsForTheOthers) {
  std::atomic<int> finished{0};
  EXPECT_THROW(run_workers(
                   4,
                   [&](int w) {
    if (w == 0) throw std::length_error("first");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished++;
                   }),
               std::length_error);
  EXPECT_EQ(finished.load(), 3);
}

// Under a process count limit no thread can be started: every range runs on the
// calling thread, with the same coverage and the same error.
static void run_without_threads() {
  if (geteuid() == 0 && setuid(65534) != 0) std::_Exit(3);  // the limit does not bind root
  rlimit one{1, 1};
  if (setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(4);
  bool refused = false;
  try {
    std::thread t([] {});
    t.join();
  } catch (const std::system_error&) {
    refused = true;
  }
  if (!refused) std::_Exit(5);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> hits(1000, 0);
  bool elsewhere = false;
  run_ranges(hits.size(), 6, [&](size_t b, size_t e, int) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
    for (size_t i = b; i < e; ++i) hits[i]++;
  });
  for (int h : hits)
    if (h != 1 || elsewhere) std::_Exit(6);
  try {
    run_workers(3, [](int w) {
      if (w > 0) throw std::runtime_error(std::to_string(w));
    });
    std::_Exit(7);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) != "1") std::_Exit(8);
  }
  std::_Exit(0);
}

TEST(Parallel, RangesWhoseThreadCannotStartRunOnTheCaller) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(run_without_threads(), testing::ExitedWithCode(0), "");
}
