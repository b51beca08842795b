#pragma once
// POST /api/auth/start and GET /api/auth/callback: the login window and
// the key it lets in (the rules are in page/login.hpp).
#include "orvelline-client/src/webui/fifo_lock.hpp"
#include "orvelline-client/src/webui/http_rules.hpp"
#include "orvelline-client/src/webui/page/login.hpp"
#include "orvelline-client/src/webui/ui_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx::webui {

class LoginEndpoints {
 public:
  // Stores a key in credentials.json; replaceable in tests.
  using SaveKey = std::function<void(std::string_view)>;

  // `blocking` runs the file write off the I/O worker.
  LoginEndpoints(SharedUiState state, boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                 std::shared_ptr<page::LoginWindow> window = std::make_shared<page::LoginWindow>(),
                 SaveKey save = {});

  // POST /api/auth/start: opens the window. Reached only past the API's
  // Origin rule, so no other site can open it.
  Reply start();

  // GET /api/auth/callback with the request target and the first Accept
  // field: the key's prefix, then the window, which this callback takes
  // (closes) before anything is stored, so one window lets one key in. The
  // key is written to disk and set as the current key; when it cannot be
  // written the window is given back and nothing changes. Whoever opens
  // the next window has to wait for this key to be stored and set: disk
  // and memory always hold the same key.
  boost::asio::awaitable<Reply> callback(std::string target, std::optional<std::string> accept);

  // The lock a stored key is written and set under. Logout holds it from
  // clearing the key to deleting the file, so that a key coming meanwhile
  // lands after the logout, on disk and in memory alike.
  boost::asio::awaitable<FifoLock::Guard> hold_key() const { return storing_.lock(); }

  const page::LoginWindow& window() const noexcept { return *window_; }

 private:
  SharedUiState state_;
  boost::asio::any_io_executor blocking_;
  std::shared_ptr<page::LoginWindow> window_;
  SaveKey save_;
  // Held from the file write to the key's change in the state, so that two
  // keys (of two windows in a row) are written and set in the same order.
  FifoLock storing_;
};

}  // namespace vx::webui
