// The task group: tasks it starts run and are counted, cancel() stops the
// running ones and keeps later ones from starting, wait() completes once the
// last task has ended.
#include "common/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace vx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits until cancelled (a timer that would run for a day); counts how it ended.
asio::awaitable<void> wait_for_cancel(std::atomic<int>& started, std::atomic<int>& aborted) {
  ++started;
  asio::steady_timer t(co_await asio::this_coro::executor, 24h);
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) ++aborted;
    throw;
  }
}

asio::awaitable<void> sleep_then_count(std::chrono::milliseconds d, std::atomic<int>& done) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  ++done;
}

asio::awaitable<void> fail() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("task failure");
}

TEST(TaskGroup, WaitCompletesWhenTheLastTaskEnds) {
  asio::io_context io(1);
  TaskGroup group(io.get_executor());
  std::atomic<int> done{0};
  bool waited = false;
  group.spawn(sleep_then_count(1ms, done));
  group.spawn(sleep_then_count(20ms, done));
  group.spawn(fail());  // its exception is dropped; the others go on
  EXPECT_EQ(group.size(), 3u);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await group.wait();
    waited = true;
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(group.size(), 0u);
    co_await group.wait();  // nothing running: at once
  }, asio::detached);
  io.run();
  EXPECT_TRUE(waited);
}

TEST(TaskGroup, CancelStopsRunningTasksAndLaterSpawns) {
  asio::io_context io(1);
  TaskGroup group(io.get_executor());
  std::atomic<int> started{0}, aborted{0}, done{0};
  for (int i = 0; i < 5; ++i) group.spawn(wait_for_cancel(started, aborted));
  bool waited = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Let the tasks reach their waits, then stop them.
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(group.size(), 5u);
    group.cancel();
    group.spawn(sleep_then_count(1ms, done));  // starts cancelled: never runs
    co_await group.wait();
    waited = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(waited);
  EXPECT_EQ(started.load(), 5);
  EXPECT_EQ(aborted.load(), 5);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(group.size(), 0u);
}

// Spawns and cancel() from other threads while the tasks run on a strand of a
// pool (run under ThreadSanitizer).
TEST(TaskGroup, SpawnAndCancelFromOtherThreads) {
  asio::thread_pool pool(3);
  auto strand = asio::make_strand(pool.get_executor());
  TaskGroup group(strand);
  std::atomic<int> started{0}, aborted{0};
  asio::thread_pool spawners(2);
  for (int i = 0; i < 100; ++i) {
    asio::post(spawners, [&] { group.spawn(wait_for_cancel(started, aborted)); });
  }
  spawners.join();
  while (started.load() < 100) std::this_thread::sleep_for(1ms);
  group.cancel();
  auto f = asio::co_spawn(pool, group.wait(), asio::use_future);
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  f.get();
  EXPECT_EQ(aborted.load(), 100);
  EXPECT_EQ(group.size(), 0u);
  pool.join();
}

}  // namespace
}  // namespace vx
