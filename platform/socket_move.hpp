#pragma once
// Moving a connected TCP socket to another execution context, so that the
// thread serving that context does its reads and writes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <utility>

namespace vx {

// Whether move_socket can hand a socket to another context here.
#ifdef _WIN32
inline constexpr bool kSocketsMove = false;
#else
inline constexpr bool kSocketsMove = true;
#endif

// Re-opens `socket` on `target` (same connection, same descriptor). False
// when the platform cannot hand a socket over; `socket` is then left as it
// was, or closed if the hand-over failed half-way. Call it before any
// operation is pending on the socket.
inline bool move_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& target) {
  if (socket.get_executor() == target) return true;
#ifdef _WIN32
  // A socket stays with the completion port it was first bound to: another
  // context's port would refuse it, after the socket was already released.
  (void)socket;
  return false;
#else
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return false;
  // A socket in non-blocking mode stays in it: its users write and read at
  // once where they can, and only wait for the rest.
  const bool non_blocking = socket.non_blocking();
  const auto fd = socket.release(ec);
  if (ec) return false;
  boost::asio::ip::tcp::socket moved(target);
  moved.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    boost::asio::detail::socket_ops::state_type state = 0;
    boost::asio::detail::socket_ops::close(fd, state, true, ec);
    return false;
  }
  if (non_blocking) {
    boost::system::error_code ignored;  // left blocking, it still works: its users then wait first
    moved.non_blocking(true, ignored);
  }
  socket = std::move(moved);
  return true;
#endif
}

}  // namespace vx
