// The FIFO lock of the web UI state: waiters on two threads get it in the
// order they asked, a cancelled wait takes nothing, and the lock stays held
// across an await of its holder.
#include "orvelline-client/src/webui/fifo_lock.hpp"

#include "common/channel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using vx::webui::FifoLock;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 60s;

// One io_context run by a thread of its own.
struct Thread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Thread() {
    work.reset();
    io.stop();
    thread.join();
  }
  // Returns once everything posted to this thread before the call has run:
  // a coroutine spawned before then has reached its first wait.
  void settle() {
    std::promise<void> done;
    asio::post(io, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
  }
};

template <typename T>
bool ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

template <typename T>
void wait(std::future<T>& f) {
  ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
}

// The lock's only executor is the first thread's; waiters run on both.
class FifoLockTest : public ::testing::Test {
 protected:
  Thread a, b;
  FifoLock lock{a.io.get_executor()};
};

TEST_F(FifoLockTest, WaitersFromBothThreadsAreServedInArrivalOrder) {
  std::optional<FifoLock::Guard> holder = lock.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(lock.try_lock());

  std::mutex m;
  std::vector<int> order;
  int inside = 0, most_inside = 0;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    FifoLock::Guard g = co_await lock.lock();
    {
      std::lock_guard l(m);
      order.push_back(id);
      most_inside = std::max(most_inside, ++inside);
    }
    // Still held while its holder waits.
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    std::lock_guard l(m);
    --inside;
  };

  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    Thread& t = i % 2 == 0 ? a : b;
    done.push_back(asio::co_spawn(t.io, waiter(i), asio::use_future));
    t.settle();  // waiter i asks before waiter i+1
  }
  for (auto& f : done) EXPECT_FALSE(ready(f));
  holder.reset();
  for (auto& f : done) {
    wait(f);
    f.get();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(most_inside, 1);
  EXPECT_TRUE(lock.try_lock());
}

TEST_F(FifoLockTest, ACancelledWaitTakesNoToken) {
  std::optional<FifoLock::Guard> holder = lock.try_lock();
  ASSERT_TRUE(holder);

  auto take_and_hold = [&](vx::Channel<int>* gate) -> asio::awaitable<void> {
    FifoLock::Guard g = co_await lock.lock();
    if (gate) co_await gate->async_receive(asio::use_awaitable);
  };
  asio::cancellation_signal cancel;
  auto first = asio::co_spawn(a.io, take_and_hold(nullptr), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  a.settle();
  vx::Channel<int> gate(b.io.get_executor(), 1);
  auto second = asio::co_spawn(b.io, take_and_hold(&gate), asio::use_future);
  b.settle();

  asio::post(a.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  wait(first);
  try {
    first.get();
    ADD_FAILURE() << "the cancelled wait got the lock";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The cancellation woke nobody: the lock is still the holder's.
  b.settle();
  EXPECT_FALSE(ready(second));

  holder.reset();
  // The second waiter has it now, not the cancelled one and not a newcomer.
  b.settle();
  EXPECT_FALSE(lock.try_lock());
  gate.try_send(1);
  wait(second);
  second.get();

  // Exactly one token is left.
  auto again = lock.try_lock();
  EXPECT_TRUE(again);
  EXPECT_FALSE(lock.try_lock());
}

TEST_F(FifoLockTest, TheLockIsHeldAcrossItsHoldersAwaitAndPassedOnAtRelease) {
  vx::Channel<int> locked(a.io.get_executor(), 1);
  vx::Channel<int> go_on(a.io.get_executor(), 1);
  std::vector<const char*> events;
  std::mutex m;
  auto note = [&](const char* e) {
    std::lock_guard l(m);
    events.push_back(e);
  };

  auto holder = [&]() -> asio::awaitable<void> {
    FifoLock::Guard g = co_await lock.lock();
    note("holder locked");
    locked.try_send(1);
    co_await go_on.async_receive(asio::use_awaitable);  // held across this wait
    note("holder unlocks");
  };
  auto waiter = [&]() -> asio::awaitable<void> {
    FifoLock::Guard g = co_await lock.lock();
    note("waiter locked");
  };

  auto h = asio::co_spawn(a.io, holder(), asio::use_future);
  auto seen = asio::co_spawn(b.io, locked.async_receive(asio::use_awaitable), asio::use_future);
  wait(seen);
  auto w = asio::co_spawn(b.io, waiter(), asio::use_future);
  b.settle();
  a.settle();
  EXPECT_FALSE(ready(w));
  EXPECT_FALSE(lock.try_lock());

  go_on.try_send(1);
  wait(h);
  wait(w);
  h.get();
  w.get();
  EXPECT_EQ(events, (std::vector<const char*>{"holder locked", "holder unlocks", "waiter locked"}));
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
