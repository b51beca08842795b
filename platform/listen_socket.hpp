#pragma once
// How a server's socket claims its port, called after open() and before
// bind(). The two systems need opposite options:
// - Linux: a TCP listener sets SO_REUSEADDR, so that a stopped server's port
//   can be bound again while its old connections sit in TIME_WAIT (or still
//   relay); Linux lets no second socket listen on a port in use either way.
//   A UDP socket sets nothing: there SO_REUSEADDR would let a second socket
//   share the port.
// - Windows: SO_EXCLUSIVEADDRUSE for both, and never SO_REUSEADDR, which
//   there lets another program bind the same port and take its traffic.
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace vx {

#ifdef _WIN32
using exclusive_address_use = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#endif

inline void claim_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
#ifdef _WIN32
  acceptor.set_option(exclusive_address_use(true), ec);
#else
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
#endif
}

inline void claim_port(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
#ifdef _WIN32
  socket.set_option(exclusive_address_use(true), ec);
#else
  (void)socket;
  ec = {};
#endif
}

// The same, throwing boost::system::system_error.
template <typename Socket>
void claim_port(Socket& socket) {
  boost::system::error_code ec;
  claim_port(socket, ec);
  boost::asio::detail::throw_error(ec, "claim_port");
}

}  // namespace vx
