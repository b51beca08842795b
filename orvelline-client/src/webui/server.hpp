#pragma once
// Web UI mode's server: HTTP/1.1 with keep-alive on 127.0.0.1, one task per
// connection in a task group, each request passed through the rules of
// http_rules.hpp and then to the Api.
#include "orvelline-client/src/webui/api.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vx::webui {

inline constexpr std::string_view kLogTarget = "velmorix::ui_server";

// The manager's disconnect at Ctrl+C: longer than NAT traversal's 18 s,
// during which the manager answers nothing.
inline constexpr std::chrono::seconds kShutdownDisconnectLimit{20};

// A listener on 127.0.0.1:`port` on `ex`. Throws the system's bind error
// (boost::system::system_error) unchanged.
boost::asio::ip::tcp::acceptor bind_loopback(boost::asio::any_io_executor ex, std::uint16_t port);

// Serves the API on `acceptor` until the process ends; returns (after an
// ERROR log line) only when accepting fails for good.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<Api> api);

// Web UI mode after its console lines: loads the stored key, binds the
// listener, serves on `io` (the I/O worker) and waits for Ctrl+C on the
// caller's executor; then disconnects the manager, if any (bounded), and
// returns. Throws only the bind error.
boost::asio::awaitable<void> run_ui_server(std::string server_addr, std::uint16_t ui_port,
                                           boost::asio::any_io_executor io, boost::asio::any_io_executor blocking);

}  // namespace vx::webui
