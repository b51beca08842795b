#include "orvelline-client/src/webui/login_endpoint.hpp"

#include "common/handover.hpp"
#include "orvelline-client/src/storage/storage.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace vx::webui {

LoginEndpoints::LoginEndpoints(SharedUiState state, boost::asio::any_io_executor io,
                               boost::asio::any_io_executor blocking, std::shared_ptr<page::LoginWindow> window,
                               SaveKey save)
    : state_(std::move(state)),
      blocking_(std::move(blocking)),
      window_(std::move(window)),
      save_(save ? std::move(save) : SaveKey([](std::string_view key) { save_api_key(key); })),
      storing_(std::move(io)) {}

Reply LoginEndpoints::start() {
  window_->open();
  return page::login_started_reply();
}

boost::asio::awaitable<Reply> LoginEndpoints::callback(std::string target,
                                                                 std::optional<std::string> accept) {
  auto read = page::read_callback_key(target);
  if (auto* refusal = std::get_if<Reply>(&read)) co_return std::move(*refusal);
  std::string key = std::move(std::get<std::string>(read));
  // The window is taken in the same step as it is checked: of callbacks at
  // the same time, one gets it and the others find no login in progress.
  std::optional<page::LoginWindow::Clock::time_point> taken;
  if (page::has_key_prefix(key)) taken = window_->take();
  if (auto refusal = page::refuse_callback_key(key, taken.has_value())) co_return std::move(*refusal);

  std::optional<std::string> failure;
  bool stored = false;
  try {
    FifoLock::Guard storing = co_await storing_.lock();
    // A named job: g++ 12 mishandles a lambda temporary inside co_await.
    auto write = [save = save_, key] {
      save(key);
      return true;
    };
    try {
      co_await on_pool(blocking_, std::move(write));
      stored = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (stored) {
      auto s = co_await state_.lock();
      s->api_key = ApiKey(std::move(key));
    }
  } catch (...) {
    // Cancelled on the way (the server is stopping).
    if (!stored) window_->give_back(*taken);
    throw;
  }
  if (failure) {
    window_->give_back(*taken);
    co_return page::save_failed_reply(*failure);
  }
  co_return page::key_stored_reply(accept);
}

}  // namespace vx::webui
