#pragma once
// The web UI's one piece of mutable state and the one lock that guards it.
#include "orvelline-client/src/manager/tunnel_manager.hpp"
#include "orvelline-client/src/storage/api_key.hpp"
#include "orvelline-client/src/webui/fifo_lock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vx::webui {

struct UiState {
  // The gateway address given with --server; never changes.
  std::string server_addr;
  // The stored key: loaded at start, set by the login, cleared by logout.
  std::optional<ApiKey> api_key;
  // The manager of the current gateway connection. Set only while api_key
  // is set; it may belong to a manager that has ended (connection lost).
  std::optional<manager::TunnelManager> manager;
};

// The shared handle of the state and its lock. Copies share both. Every
// read or change of the state happens while holding the lock (`lock()`),
// which waiters get in arrival order and which may be held across awaits
// (a gateway connect) but is never taken by the manager.
class SharedUiState {
 public:
  SharedUiState(boost::asio::any_io_executor ex, UiState initial)
      : shared_(std::make_shared<Shared>(std::move(ex), std::move(initial))) {}

  // The state while the lock is held.
  class Locked {
   public:
    UiState* operator->() const noexcept { return state_; }
    UiState& operator*() const noexcept { return *state_; }
    // Gives the lock back early; the state must not be touched afterwards.
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class SharedUiState;
    Locked(FifoLock::Guard guard, UiState& state) : guard_(std::move(guard)), state_(&state) {}
    FifoLock::Guard guard_;
    UiState* state_;
  };

  boost::asio::awaitable<Locked> lock() const {
    auto shared = shared_;
    FifoLock::Guard guard = co_await shared->lock.lock();
    co_return Locked(std::move(guard), shared->state);
  }

 private:
  struct Shared {
    Shared(boost::asio::any_io_executor ex, UiState initial) : lock(std::move(ex)), state(std::move(initial)) {}
    FifoLock lock;
    UiState state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vx::webui
