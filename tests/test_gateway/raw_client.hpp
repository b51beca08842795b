/*
 * Test helpers that drive the test gateway over real sockets. RawClient writes encoded frames and
 * reads them back through a FrameReader that buffers what recv returns, and builds frame,
 * control-message, authentication and tunnel-request helpers on top of one another. open_stream
 * and collect expect a client that already has a tunnel, which GatewayWithTunnel sets up in its
 * constructor by authenticating and then requesting the subdomain demo. pattern makes reproducible
 * payloads, so a test can compare the bytes received with the bytes sent. AdminLine sends one text
 * command per line to the admin port and returns the reply line.
 */
#pragma once
// A raw-frame client for the test gateway's tests: plain blocking sockets
// (tests/support/raw_socket.hpp), frames encoded and decoded with the wire
// library; and a line client for the admin port.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/message.hpp"
#include "tests/support/raw_socket.hpp"
#include "tools/test_gateway/test_gateway.hpp"

namespace gwtest {

namespace ov = orvelline;
namespace gw = vx::test_gateway;
using namespace std::chrono_literals;

using namespace vx::test::raw;

// Each byte is the top 8 bits of a 32-bit state that a multiply-add advances, wrapping modulo
// 2^32, before every byte. The same n and seed always give the same string, so a test can rebuild
// its expected data from the seed alone. Different seeds start the state differently. An n of 0
// gives an empty string.
inline std::string pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(seed * 2654435761u + 1);
  for (auto& ch : s) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

// --- the raw-frame client -------------------------------------------------

class RawClient {
 public:
  // The connect happens in the constructor, so a failed connect_to propagates out and no
  // unconnected client exists. The reader gets a 256 KiB buffer.
  explicit RawClient(std::uint16_t port) : fd_(connect_to(port)), reader_(256 * 1024) {}

  int fd() const { return fd_.get(); }
  // Mutable access lets a test reset the socket, dropping the connection abruptly while the client
  // object lives on.
  Fd& socket() { return fd_; }

  // Each frame is encoded into a fresh buffer and written whole by send_all, so frames never
  // interleave on this socket.
  void send_frame(const ov::Frame& f) {
    std::vector<std::uint8_t> buf;
    f.encode(buf);
    send_all(fd(), std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
  }
  void send(const ov::ControlMessage& m) { send_frame(ov::Frame::control(m)); }
  void send_raw(std::string_view bytes) { send_all(fd(), bytes); }

  // The next frame; nullopt when the connection ended or the time ran out
  // (ended() and error() tell which).
  std::optional<ov::Frame> next(std::chrono::milliseconds limit = kGuard) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      // Frames already buffered are returned before any further read, so one recv that brought
      // several frames serves several calls. reader_.next() may throw ov::ProtocolError on bytes
      // it cannot decode, and that exception reaches the caller.
      if (auto f = reader_.next()) return f;
      // After end of input or a failure the reader yields nothing more. Returning here keeps later
      // calls from blocking on a dead socket.
      if (reader_.finished()) return std::nullopt;
      // A false return means the deadline passed. ended_ stays false, so frame() reports a timeout
      // rather than an end.
      if (!wait_readable(fd(), deadline)) return std::nullopt;
      auto space = reader_.read_space();
      // recv writes into the reader's free space, and only the n bytes actually received are
      // committed.
      const ssize_t n = ::recv(fd(), space.data(), space.size(), 0);
      if (n > 0) {
        reader_.commit(static_cast<std::size_t>(n));
      } else if (n == 0) {
        ended_ = true;
        reader_.end_of_input();
      } else if (errno != EINTR) {
        ended_ = true;
        error_ = errno;
        reader_.fail();
      }
    }
  }
  ov::Frame frame(std::chrono::milliseconds limit = kGuard) {
    auto f = next(limit);
    if (!f) throw std::runtime_error(ended_ ? "connection ended" : "no frame in time");
    return std::move(*f);
  }
  // The next frame that is not a WindowUpdate.
  ov::Frame frame_skipping_updates(std::chrono::milliseconds limit = kGuard) {
    while (true) {
      auto f = frame(limit);
      // Each frame() call gets the full limit afresh, so a run of WindowUpdates can make the total
      // wait longer than limit.
      if (f.frame_type != ov::FrameType::WindowUpdate) return f;
    }
  }
  ov::ControlMessage control(std::chrono::milliseconds limit = kGuard) {
    auto f = frame_skipping_updates(limit);
    if (f.frame_type != ov::FrameType::Control) {
      throw std::runtime_error("expected a Control frame, got type " + std::to_string(int(f.frame_type)));
    }
    return ov::ControlMessage::from_frame(f);
  }
  // Waits for the connection's end: true when the gateway closed it.
  bool wait_closed(std::chrono::milliseconds limit = kGuard) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      try {
        // The remaining time is recomputed on each pass. Frames that arrive meanwhile are read and
        // discarded. A nullopt without ended_ means the time ran out.
        if (!next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) && ended_) {
          return true;
        }
      } catch (const ov::ProtocolError&) {
        return true;  // a partial frame at the end
      }
    }
    // If the deadline passes with no end seen, the result is false.
    return ended_;
  }
  bool ended() const { return ended_; }
  int error() const { return error_; }

  // Sends the fixed client version 0.1.14 and the compression list gzip, which tests check through
  // gateway.clients(). A refusal is returned as a response with success false. Only a different
  // message type throws.
  ov::AuthResponse authenticate(const std::string& key = "vrex_test") {
    send(ov::AuthRequest{key, "0.1.14", std::vector<std::string>{"gzip"}});
    auto m = control();
    auto* r = m.get_if<ov::AuthResponse>();
    if (!r) throw std::runtime_error("expected AuthResponse");
    return *r;
  }
  // Asks for protocol http with local port 8080. Refusals come back as the response itself.
  ov::TunnelResponse request_tunnel(std::optional<std::string> subdomain = std::nullopt) {
    send(ov::TunnelRequest{std::move(subdomain), "http", 8080});
    auto m = control();
    auto* r = m.get_if<ov::TunnelResponse>();
    if (!r) throw std::runtime_error("expected TunnelResponse");
    return *r;
  }

 private:
  Fd fd_;
  ov::FrameReader reader_;
  // Set on an orderly close and on a read error alike; error_ tells the two apart.
  bool ended_ = false;
  int error_ = 0;
};

// A client with a tunnel, and one visitor's stream opened on it.
struct Opened {
  std::uint32_t stream_id = 0;
  ov::IncomingConnection notice;
  Fd visitor;
};

// The order matters: the visitor connects first. The client then expects an empty SYN Data frame,
// then an IncomingConnection control message, and answers with SYN-ACK. The EXPECT checks do not
// stop the helper, but a missing notice throws.
inline Opened open_stream(RawClient& client, std::uint16_t public_port) {
  Opened o;
  o.visitor = connect_to(public_port);
  const auto syn = client.frame();
  EXPECT_EQ(syn.frame_type, ov::FrameType::Data);
  EXPECT_EQ(syn.flags, ov::FrameFlags::SYN);
  EXPECT_TRUE(syn.payload.empty());
  o.stream_id = syn.stream_id;
  const auto m = client.control();
  const auto* ic = m.get_if<ov::IncomingConnection>();
  if (!ic) throw std::runtime_error("expected IncomingConnection after the SYN");
  o.notice = *ic;
  client.send_frame(ov::Frame::syn_ack(o.stream_id));
  return o;
}

// Collects `n` payload bytes of stream `sid` from Data frames.
inline std::string collect(RawClient& client, std::uint32_t sid, std::size_t n) {
  // Loops until at least n bytes have arrived, so it can return more than n if a frame overshoots.
  // A frame for another stream, or one with any flag such as FIN or RST, throws.
  std::string got;
  while (got.size() < n) {
    auto f = client.frame_skipping_updates();
    if (f.frame_type != ov::FrameType::Data || f.stream_id != sid || !f.flags.empty()) {
      throw std::runtime_error("unexpected frame while collecting data");
    }
    got += f.payload.view();
  }
  return got;
}

struct GatewayWithTunnel {
  // Members are built in declaration order, so gateway exists and is listening before client
  // connects to it. tunnels().at(0) throws if no tunnel was registered.
  explicit GatewayWithTunnel(gw::Options o = {}) : gateway(std::move(o)), client(gateway.listen_endpoint().port) {
    client.authenticate();
    tunnel = client.request_tunnel("demo");
    public_port = gateway.tunnels().at(0).public_endpoint.port;
  }
  gw::TestGateway gateway;
  RawClient client;
  ov::TunnelResponse tunnel;
  std::uint16_t public_port = 0;
};

class AdminLine {
 public:
  explicit AdminLine(std::uint16_t port) : fd_(connect_to(port)) {}
  // One command gives one reply line. Bytes read past that line stay in buf_ for the next call. If
  // the connection ends, the reply is "<connection ended>".
  std::string operator()(const std::string& command) {
    send_all(fd_.get(), command + "\n");
    return read_line(fd_.get(), buf_).value_or("<connection ended>");
  }

 private:
  Fd fd_;
  std::string buf_;
};

}  // namespace gwtest
