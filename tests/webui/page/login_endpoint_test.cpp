// The login endpoints over the shared state: what a callback changes inside
// and outside a login window, and when saving fails.
#include "orvelline-client/src/webui/login_endpoint.hpp"

#include "platform/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using vx::webui::LoginEndpoints;
using vx::webui::page::LoginWindow;
using vx::webui::page::PageReply;

struct LoginEndpointsTest : ::testing::Test {
  asio::io_context io;
  asio::thread_pool pool{1};
  LoginWindow::Clock::time_point now{};
  std::shared_ptr<LoginWindow> window = std::make_shared<LoginWindow>([this] { return now; });
  std::vector<std::string> saved;
  std::optional<std::string> save_error;
  vx::webui::SharedUiState state{io.get_executor(), vx::webui::UiState{"gw:1", vx::ApiKey("vrex_old"), std::nullopt}};
  LoginEndpoints login{state, pool.get_executor(), window, [this](std::string_view key) {
                         if (save_error) throw vx::Error(*save_error);
                         saved.emplace_back(key);
                       }};

  PageReply callback(const std::string& target, std::optional<std::string> accept = std::nullopt) {
    auto f = asio::co_spawn(io, login.callback(target, std::move(accept)), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  }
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
  EXPECT_EQ(callback("/api/auth/callback?key=wrong").body, R"({"error":"Invalid API key format","success":false})");
}

TEST_F(LoginEndpointsTest, InsideAWindowTheKeyIsSavedSetAndTheWindowCloses) {
  EXPECT_EQ(login.start().body, R"({"success":true})");
  EXPECT_EQ(callback("/api/auth/callback?key=vrex_new").body, R"({"success":true})");
  EXPECT_EQ(saved, std::vector<std::string>{"vrex_new"});
  EXPECT_EQ(key(), "vrex_new");
  EXPECT_FALSE(window->is_open());
  EXPECT_EQ(callback("/api/auth/callback?key=vrex_second").body,
            R"({"error":"No login in progress","success":false})");
  EXPECT_EQ(key(), "vrex_new");
}

TEST_F(LoginEndpointsTest, AnExpiredWindowLetsNothingIn) {
  login.start();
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
  EXPECT_TRUE(window->is_open());
  save_error.reset();
  const PageReply page = callback("/api/auth/callback?key=vrex_new", "text/html,*/*");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(key(), "vrex_new");
}

}  // namespace
