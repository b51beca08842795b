#pragma once
// Dialling TCP: the local service (relay) and the gateway both connect
// through here.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace vx {

// The display text of an I/O error: "<message> (os error N)" for errors of the
// operating system, the error's own message otherwise.
std::string io_error_text(const boost::system::error_code& ec);

// Connects to "host:port" on the current executor. A literal IPv4 address or
// bracketed IPv6 address with port is used as it is; anything else is split at
// the last colon and looked up, and the addresses are tried in order. Throws
// vx::Error whose message is the display text of the lookup error or of the
// last failed attempt, or "could not resolve to any address".
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(std::string address);

}  // namespace vx
