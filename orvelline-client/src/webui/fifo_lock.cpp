#include "orvelline-client/src/webui/fifo_lock.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vx::webui {

FifoLock::FifoLock(boost::asio::any_io_executor ex) : tokens_(std::make_shared<Tokens>(std::move(ex), 1)) {
  tokens_->try_send(Token{});
}

void FifoLock::Guard::unlock() noexcept {
  if (!tokens_) return;
  // The only token goes back: the channel has room for it, or hands it to
  // the oldest waiter.
  tokens_->try_send(Token{});
  tokens_.reset();
}

boost::asio::awaitable<FifoLock::Guard> FifoLock::lock() const {
  auto tokens = tokens_;
  co_await tokens->async_receive(boost::asio::use_awaitable);
  co_return Guard(std::move(tokens));
}

std::optional<FifoLock::Guard> FifoLock::try_lock() const {
  Token token;
  if (tokens_->try_receive(token) != Tokens::Received::item) return std::nullopt;
  return Guard(tokens_);
}

}  // namespace vx::webui
