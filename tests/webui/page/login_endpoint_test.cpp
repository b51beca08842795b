// The login endpoints over the shared state: what a callback changes inside
// and outside a login window, when saving fails, and callbacks at the same
// time (one window lets one key in; disk and memory end on the same key).
#include "orvelline-client/src/webui/login_endpoint.hpp"

#include "common/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using vx::webui::LoginEndpoints;
using vx::webui::page::LoginWindow;
using vx::webui::Reply;

// Each test runs `io` on the test thread until its queue is empty, while the save function below
// runs on the two pool threads. Members initialize in declaration order, so `login` is built last,
// after everything it is given.
struct LoginEndpointsTest : ::testing::Test {
  asio::io_context io;
  asio::thread_pool pool{2};
  // The window reads its time from this field through the lambda below, so a test moves time by
  // adding to `now`.
  LoginWindow::Clock::time_point now{};
  std::shared_ptr<LoginWindow> window = std::make_shared<LoginWindow>([this] { return now; });
  std::mutex saved_mutex;
  std::vector<std::string> saved;
  // When set, the save function throws vx::Error with this text before it records the key, so a
  // failed write leaves `saved` unchanged.
  std::optional<std::string> save_error;
  // Runs inside the file write after the key is recorded (on a pool thread).
  std::function<void(std::string_view)> while_saving;
  // The state starts with the key "vrex_old", so any test can check whether a callback replaced
  // it.
  vx::webui::SharedUiState state{io.get_executor(), vx::webui::UiState{"gw:1", vx::ApiKey("vrex_old"), std::nullopt}};
  LoginEndpoints login{state, io.get_executor(), pool.get_executor(), window, [this](std::string_view key) {
                         if (save_error) throw vx::Error(*save_error);
                         {
                           // Pool threads can record keys at the same time, so `saved` is only
                           // touched under this mutex.
                           std::lock_guard lock(saved_mutex);
                           saved.emplace_back(key);
                         }
                         // The hook runs after the key is recorded, so a test can hold back a
                         // write that has already reached `saved`.
                         if (while_saving) while_saving(key);
                       }};

  // Spawns the endpoint on `io` and runs it to completion. restart() is needed because a returned
  // run() leaves the context stopped, and get() rethrows anything the coroutine threw.
  Reply callback(const std::string& target, std::optional<std::string> accept = std::nullopt) {
    auto f = asio::co_spawn(io, login.callback(target, std::move(accept)), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  }
  // Reads the key in use under the state's lock, driven the same way as callback().
  std::string key() {
    auto f = asio::co_spawn(
        io,
        [this]() -> asio::awaitable<std::string> {
          auto locked = co_await state.lock();
          std::string key = locked->api_key->reveal();
          co_return key;
        },
        asio::use_future);
    io.restart();
    io.run();
    return f.get();
  }
};

TEST_F(LoginEndpointsTest, OutsideAWindowAPrefixedKeyChangesNothing) {
  EXPECT_EQ(callback("/api/auth/callback?key=vrex_intruder", "text/html").body,
            R"({"error":"No login in progress","success":false})");
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(key(), "vrex_old");
  // A key without the prefix gets the format error even with no window open, because the prefix is
  // checked before the window.
  EXPECT_EQ(callback("/api/auth/callback?key=wrong").body, R"({"error":"Invalid API key format","success":false})");
}

TEST_F(LoginEndpointsTest, InsideAWindowTheKeyIsSavedSetAndTheWindowCloses) {
  EXPECT_EQ(login.start().body, R"({"success":true})");
  EXPECT_EQ(callback("/api/auth/callback?key=vrex_new").body, R"({"success":true})");
  EXPECT_EQ(saved, std::vector<std::string>{"vrex_new"});
  EXPECT_EQ(key(), "vrex_new");
  // A stored key closes the window, so the same window admits no second key.
  EXPECT_FALSE(window->is_open());
  EXPECT_EQ(callback("/api/auth/callback?key=vrex_second").body,
            R"({"error":"No login in progress","success":false})");
  EXPECT_EQ(key(), "vrex_new");
}

TEST_F(LoginEndpointsTest, AnExpiredWindowLetsNothingIn) {
  login.start();
  // Adding exactly kLength reaches the window's end, and at that instant it already counts as
  // closed.
  now += LoginWindow::kLength;
  EXPECT_EQ(callback("/api/auth/callback?key=vrex_late").body, R"({"error":"No login in progress","success":false})");
  EXPECT_TRUE(saved.empty());
}

TEST_F(LoginEndpointsTest, AFailedSaveKeepsTheOldKeyAndTheWindow) {
  login.start();
  save_error = "Is a directory";
  EXPECT_EQ(callback("/api/auth/callback?key=vrex_new").body,
            R"({"error":"Failed to save key: Is a directory","success":false})");
  EXPECT_EQ(key(), "vrex_old");
  // The failing callback gives back the window it took, so the retry below still finds it open.
  EXPECT_TRUE(window->is_open()) << "the window is given back";
  EXPECT_TRUE(saved.empty());
  save_error.reset();
  // The retry succeeds inside the same window and, with text/html in Accept, gets the HTML page
  // instead of JSON.
  const Reply page = callback("/api/auth/callback?key=vrex_new", "text/html,*/*");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(key(), "vrex_new");
}

TEST_F(LoginEndpointsTest, OfThirtyCallbacksAtOnceOneTakesTheWindow) {
  login.start();
  std::vector<std::future<Reply>> replies;
  // All thirty are spawned before `io` runs, so they compete for the single window in the same
  // run.
  for (int i = 0; i < 30; ++i) {
    replies.push_back(
        asio::co_spawn(io, login.callback("/api/auth/callback?key=vrex_" + std::to_string(i), std::nullopt),
                       asio::use_future));
  }
  io.restart();
  io.run();
  std::vector<std::string> winners;
  for (int i = 0; i < 30; ++i) {
    const Reply r = replies[i].get();
    if (r.body == R"({"success":true})") {
      winners.push_back("vrex_" + std::to_string(i));
    } else {
      EXPECT_EQ(r.body, R"({"error":"No login in progress","success":false})");
    }
  }
  // Only one take of the window succeeds; every other callback finds it gone and is refused
  // without writing.
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(saved, winners) << "only the winner is written";
  EXPECT_EQ(key(), winners[0]);
  EXPECT_FALSE(window->is_open());
}

TEST_F(LoginEndpointsTest, TheNextWindowsKeyIsStoredAfterThisOnesIsSet) {
  // The first key's write is slow: it has reached the disk but not yet
  // returned when a second window opens and a second key comes.
  std::promise<void> second_answered;
  std::shared_future<void> second_done = second_answered.get_future().share();
  std::promise<void> first_written;
  // For the first key only, this tells the test thread that the write has reached `saved`, then
  // holds that pool thread until the second reply arrives or 300 ms pass.
  while_saving = [&](std::string_view key) {
    if (key != "vrex_first") return;
    first_written.set_value();
    second_done.wait_for(std::chrono::milliseconds(300));
  };
  // The work guard keeps the runner's run() from returning while the queue is briefly empty during
  // the slow write.
  auto work = asio::make_work_guard(io);
  std::thread runner([this] { io.run(); });

  login.start();
  auto first = asio::co_spawn(io, login.callback("/api/auth/callback?key=vrex_first", std::nullopt), asio::use_future);
  // Blocks until the first key is in `saved` but its save has not yet returned.
  first_written.get_future().wait();
  // Opens a new window while the first callback still holds the window it took.
  login.start();
  auto second = asio::co_spawn(io, login.callback("/api/auth/callback?key=vrex_second", std::nullopt), asio::use_future);
  // The second waits for the first to be set (the first's write gives up
  // waiting for it after a moment).
  if (second.wait_for(std::chrono::seconds(5)) == std::future_status::ready) second_answered.set_value();
  EXPECT_EQ(first.get().body, R"({"success":true})");
  EXPECT_EQ(second.get().body, R"({"success":true})");
  // Releasing the guard lets run() return once nothing is pending, so the join can finish.
  work.reset();
  runner.join();

  // The second key is written after the first, so the last key written matches the key in memory.
  EXPECT_EQ(saved, (std::vector<std::string>{"vrex_first", "vrex_second"}));
  EXPECT_EQ(key(), saved.back()) << "the key in use is the key on disk";
}

}  // namespace
