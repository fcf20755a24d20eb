#include "platform/event_loops.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <set>
#include <thread>

namespace quorvel {
namespace {

// The affinity mask, not the machine, decides how many loops make sense:
// under taskset or a container CPU set the other cores are not ours.
TEST(EventLoopsTest, UsableCoresFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(EventLoopsTest, EachLoopRunsOnItsOwnThread) {
  EventLoops loops(3);
  ASSERT_EQ(loops.contexts().size(), 3u);
  loops.start();
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  for (auto* context : loops.contexts()) {
    boost::asio::post(*context, [&] {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++ran;
    });
  }
  for (int i = 0; i < 500 && ran.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  loops.stop();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(threads.size(), 3u);
}

}  // namespace
}  // namespace quorvel
