#pragma once
// How a relay moves, once it carries bulk, from the thread its bytes arrive
// on to a thread of its own: the client's relays of gateway streams
// (relay/relay.cpp) and the test gateway's visitors (its public_ports.cpp).
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <utility>

namespace vx {

namespace asio = boost::asio;

// A relay starts beside the socket its peer's bytes arrive on (the session's,
// the client connection's), so that a short exchange is served by the thread
// those bytes arrive on, without a wake-up of another thread each way. A
// relay that carries bulk moves to a thread of its own: a direction asks for
// it once it moves kBulkBytes within kBulkWindow, or once it has moved
// kBulkVolume in chunks of kBigChunk or more (the same on a slow machine).
// Requests of a keep-alive connection, however many, come near neither: they
// travel in small chunks, far below that rate. Both directions then stop: at
// the top of their loop, or in whatever wait they are in (for input, for
// room to write), which the hand-over cuts short; a chunk not yet written
// whole is kept. They go on over there with their state as it was. (Neither may wait for the other:
// a service that answers while the request still arrives, or a visitor
// that reads only after sending, would then hold both.)
inline constexpr std::size_t kBulkBytes = 256 * 1024;
inline constexpr auto kBulkWindow = std::chrono::milliseconds(20);
inline constexpr std::size_t kBigChunk = 16 * 1024;
inline constexpr std::size_t kBulkVolume = 1024 * 1024;

// Whether a direction carries bulk, from the chunks it moves.
class BulkMeter {
 public:
  // True once a chunk of `n` bytes more makes it bulk.
  bool add(std::size_t n) {
    if (n >= kBigChunk) big_ += n;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ > kBulkWindow) {
      start_ = now;
      bytes_ = 0;
    }
    bytes_ += n;
    return bytes_ >= kBulkBytes || big_ >= kBulkVolume;
  }

 private:
  std::chrono::steady_clock::time_point start_{};
  std::size_t bytes_ = 0;  // in the window that began at start_
  std::size_t big_ = 0;    // in chunks of kBigChunk or more, all along
};

// Whether the thread a relay starts on has been busy of late: it ran for
// nine tenths or more of the last kLoadWindow (its own CPU time against the
// clock). A relay beside a busy thread moves as if it carried bulk, so that
// small exchanges are not held to one core; one relay goes per busy window,
// so they leave one at a time until the thread has room. One watch per
// thread (thread_local where it is used).
inline constexpr auto kLoadWindow = std::chrono::milliseconds(10);

class BusyWatch {
 public:
  // True at most once per busy window. `thread_cpu()` gives the calling
  // thread's CPU time so far (std::optional: none where the system cannot
  // tell, and the thread never counts as busy); it is asked once per window.
  template <typename ThreadCpu>
  bool take_turn(std::chrono::steady_clock::time_point now, ThreadCpu&& thread_cpu) {
    if (now - start_ >= kLoadWindow) {
      const auto cpu = thread_cpu();
      if (!cpu) return false;
      const bool measured = start_ != std::chrono::steady_clock::time_point{};
      turn_ = measured && (*cpu - cpu_) * 10 >= (now - start_) * 9;
      start_ = now;
      cpu_ = *cpu;
    }
    return std::exchange(turn_, false);
  }

 private:
  std::chrono::steady_clock::time_point start_{};
  std::chrono::nanoseconds cpu_{};
  bool turn_ = false;
};

struct BulkHandover {
  bool enabled = false;  // the relay has somewhere to go
  bool wanted = false;   // a direction has seen bulk: both stop
  // Each direction's wait of the moment, and whether it is in one.
  asio::cancellation_signal request_wait;
  asio::cancellation_signal response_wait;
  bool request_waiting = false;
  bool response_waiting = false;

  void want() {
    if (!enabled || wanted) return;
    wanted = true;
    if (request_waiting) request_wait.emit(asio::cancellation_type::terminal);
    if (response_waiting) response_wait.emit(asio::cancellation_type::terminal);
  }
  // A wait that ended for the hand-over (nothing more was taken or given).
  bool cut_short(const boost::system::error_code& ec) const {
    return wanted && ec == asio::error::operation_aborted;
  }
};

}  // namespace vx
