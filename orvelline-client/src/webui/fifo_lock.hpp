#pragma once
// An asynchronous lock that may be held across awaits and taken from any
// thread: one token in a bounded channel of capacity one. Taking the lock
// receives the token, releasing it sends the token back. The channel hands
// a released token straight to its oldest waiting receiver, so waiters get
// the lock in the order they asked for it, whichever thread they run on; a
// wait that is cancelled leaves the queue and takes nothing. Not reentrant.
#include "common/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace vx::webui {

class FifoLock {
  struct Token {};
  using Tokens = vx::Channel<Token>;

 public:
  explicit FifoLock(boost::asio::any_io_executor ex);

  // Holds the lock until it is destroyed or unlock() is called. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : tokens_(std::move(other.tokens_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        tokens_ = std::move(other.tokens_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    // Gives the lock back (to the oldest waiter, if any); later calls do nothing.
    void unlock() noexcept;
    bool owns_lock() const noexcept { return tokens_ != nullptr; }

   private:
    friend class FifoLock;
    explicit Guard(std::shared_ptr<Tokens> tokens) : tokens_(std::move(tokens)) {}
    std::shared_ptr<Tokens> tokens_;
  };

  // Waits for the lock. Cancelling the awaiting coroutine ends the wait with
  // operation_aborted (boost::system::system_error) and takes nothing.
  boost::asio::awaitable<Guard> lock() const;

  // The lock when it is free and nobody waits for it; nothing otherwise.
  std::optional<Guard> try_lock() const;

 private:
  std::shared_ptr<Tokens> tokens_;
};

}  // namespace vx::webui
