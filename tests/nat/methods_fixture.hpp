// What the NAT traversal cases share (methods_test.cpp, driver_test.cpp):
// scripted UDP peers on loopback and the STUN, NAT-PMP and SSDP answers
// they give, methods scripted to succeed or fail after a delay, and the
// fixture that runs a call to its end with the peers serving and keeps
// the log lines it wrote.
#pragma once

#include "common/handover.hpp"
#include "orvelline-client/src/nat/messages.hpp"
#include "orvelline-client/src/nat/nat.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/terminal.hpp"
#include "tests/support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vx::nat::method_cases {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- scripted peers ---------------------------------------------------------

struct Peer;
struct Reply {
  Bytes data;
  std::chrono::milliseconds delay{0};
  Peer* from = nullptr;  // another peer's socket sends it; nullptr = this peer
};
// Given the request and its number (0, 1, ...), what to send back.
using Script = std::function<std::vector<Reply>(const Bytes& request, int n)>;

struct Peer {
  udp::socket socket;
  Script script;
  std::vector<Bytes> received;
  Peer(asio::io_context& io, const char* ip)
      : socket(io, udp::endpoint(asio::ip::make_address(ip), 0)), port_(socket.local_endpoint().port()) {}
  std::uint16_t port() const { return port_; }
  // "ip:port", as the STUN server list names it.
  const std::string& address() const { return address_; }
  std::uint16_t port_;
  std::string address_ = socket.local_endpoint().address().to_string() + ":" + std::to_string(port_);
};

inline asio::awaitable<void> send_later(Peer* via, Bytes data, udp::endpoint to, std::chrono::milliseconds delay) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  via->socket.send_to(asio::buffer(data), to, 0, ec);
}

inline asio::awaitable<void> serve(Peer* peer) {
  std::array<std::uint8_t, 2048> buf{};
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await peer->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Bytes request(buf.begin(), buf.begin() + n);
    peer->received.push_back(request);
    if (!peer->script) continue;
    for (Reply& r : peer->script(request, static_cast<int>(peer->received.size()) - 1)) {
      asio::co_spawn(peer->socket.get_executor(), send_later(r.from ? r.from : peer, std::move(r.data), from, r.delay),
                     asio::detached);
    }
  }
}

// ---- STUN answers -------------------------------------------------------------

inline Bytes stun_success(const Bytes& request, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  Bytes b{0x01, 0x01, 0x00, 12, 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), request.begin() + 8, request.begin() + 20);
  const std::uint16_t xport = port ^ 0x2112;
  Bytes a{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(xport >> 8), static_cast<std::uint8_t>(xport),
          static_cast<std::uint8_t>(ip[0] ^ 0x21), static_cast<std::uint8_t>(ip[1] ^ 0x12),
          static_cast<std::uint8_t>(ip[2] ^ 0xA4), static_cast<std::uint8_t>(ip[3] ^ 0x42)};
  b.insert(b.end(), a.begin(), a.end());
  return b;
}
inline Script stun_answer(std::array<std::uint8_t, 4> ip, std::uint16_t port, std::chrono::milliseconds delay = 0ms) {
  return [=](const Bytes& req, int) { return std::vector<Reply>{{stun_success(req, ip, port), delay}}; };
}

// ---- NAT-PMP answers ------------------------------------------------------------

inline Bytes natpmp_reply(std::uint16_t result, std::uint16_t mapped, std::uint32_t lifetime = 3600) {
  return {0,
          130,
          static_cast<std::uint8_t>(result >> 8),
          static_cast<std::uint8_t>(result),
          0,
          0,
          0,
          9,
          0x01,
          0xBB,
          static_cast<std::uint8_t>(mapped >> 8),
          static_cast<std::uint8_t>(mapped),
          static_cast<std::uint8_t>(lifetime >> 24),
          static_cast<std::uint8_t>(lifetime >> 16),
          static_cast<std::uint8_t>(lifetime >> 8),
          static_cast<std::uint8_t>(lifetime)};
}
// One list of replies per request, in order; requests past the list get none.
inline Script natpmp_answers(std::vector<std::vector<Reply>> per_request) {
  return [per_request](const Bytes&, int n) {
    return n < static_cast<int>(per_request.size()) ? per_request[n] : std::vector<Reply>{};
  };
}

// ---- fixture -------------------------------------------------------------------

template <typename T>
struct Ran {
  std::optional<T> value;
  std::string error;  // outermost message
  std::chrono::milliseconds elapsed{};
};

class NatMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::init(vx::term::log_colours_shown());
    log::set_filter(*log::Filter::parse("velmorix=debug"));
  }

  Peer& peer(const char* ip = "127.0.0.1", Script script = {}) {
    peers_.push_back(std::make_unique<Peer>(io_, ip));
    peers_.back()->script = std::move(script);
    asio::co_spawn(io_, serve(peers_.back().get()), asio::detached);
    return *peers_.back();
  }

  NatOptions options() {
    NatOptions o;
    o.blocking = pool_.get_executor();
    o.stun_servers.clear();
    return o;
  }
  // options() that search for the router at the SSDP peer `ssdp`.
  NatOptions upnp_options(const Peer& ssdp) {
    NatOptions o = options();
    o.ssdp_address = "127.0.0.1";
    o.ssdp_port = ssdp.port();
    return o;
  }

  // Runs `op` to its end with the peers serving; the log lines it wrote are
  // in logs_ afterwards.
  template <typename T>
  Ran<T> run(asio::awaitable<T> op) {
    Ran<T> ran;
    const auto start = Clock::now();
    testing::internal::CaptureStdout();
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T value) {
      ran.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (e) {
        ran.error = Error::from(e).message();
      } else {
        ran.value.emplace(std::move(value));
      }
      for (auto& p : peers_) p->socket.close();
      for (auto& close : on_done_) close();
    });
    io_.run();
    logs_ = testing::internal::GetCapturedStdout();
    return ran;
  }

  // The position of `line` in the log, or npos.
  std::size_t at(const std::string& line) const { return logs_.find(line); }
  bool logged(const std::string& line) const { return at(line) != std::string::npos; }

  // Runs the driver for port 443 with the real UPnP method, found through an
  // SSDP peer that names `location`, NAT-PMP and STUN failing at once, and a
  // 500 ms limit for UPnP (defined below the scripted methods).
  Ran<NatMapping> traverse_with_upnp_at(const std::string& location);

  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::function<void()>> on_done_;  // more peers to stop when the call ends
  std::string logs_;
};

// ---- SSDP answers ---------------------------------------------------------------

inline Script ssdp_answer(std::string location) {
  return [location](const Bytes&, int) {
    const std::string text = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                             "LOCATION: " + location + "\r\n\r\n";
    return std::vector<Reply>{{Bytes(text.begin(), text.end())}};
  };
}

// ---- scripted methods -----------------------------------------------------------

inline NatMapping tcp_mapping(std::uint16_t port, bool upnp) { return NatMapping{"tcp", std::nullopt, nullptr, port, 443, upnp}; }

template <typename T>
asio::awaitable<T> scripted(std::chrono::milliseconds delay, std::optional<T> value, std::string error) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
  if (!value) throw Error(error, {"a cause the driver does not show"});
  co_return *value;
}
template <typename T>
std::function<asio::awaitable<T>()> method(std::chrono::milliseconds delay, std::optional<T> value,
                                          std::string error = "") {
  return [=]() { return scripted<T>(delay, value, error); };
}

inline Ran<NatMapping> NatMethods::traverse_with_upnp_at(const std::string& location) {
  const auto o = upnp_options(peer("127.0.0.1", ssdp_answer(location)));
  Methods m{[o]() { return map_port_upnp(443, o); }, method<NatMapping>(10ms, std::nullopt, "NAT-PMP port mapping failed"),
            method<StunMapping>(10ms, std::nullopt, "STUN: need responses from 2 servers, got 0")};
  return run(traverse(443, m, Limits{500ms, 100ms, 100ms}));
}

}  // namespace vx::nat::method_cases
