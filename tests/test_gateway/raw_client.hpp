#pragma once
// A raw-frame client for the test gateway's tests: plain blocking sockets with
// poll() time limits (hang guards only), frames encoded and decoded with the
// wire library; and a line client for the admin port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/message.hpp"
#include "tools/test_gateway/test_gateway.hpp"

namespace gwtest {

namespace ov = orvelline;
namespace gw = vx::test_gateway;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kGuard = 20s;  // hang guard for every wait

// --- plain sockets --------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline Fd connect_to(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline bool wait_readable(int fd, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// How a read ended.
struct ReadEnd {
  std::string data;
  bool eof = false;    // orderly end
  int error = 0;       // errno, e.g. ECONNRESET
  bool timeout = false;
};

// Reads until `want` bytes arrived, the peer ended, or the time is up.
inline ReadEnd read_some_until(int fd, std::size_t want, std::chrono::milliseconds limit = kGuard) {
  ReadEnd r;
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  while (r.data.size() < want) {
    if (!wait_readable(fd, deadline)) {
      r.timeout = true;
      return r;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);  // sockets and pipes
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      r.eof = true;
      return r;
    } else if (errno != EINTR) {
      r.error = errno;
      return r;
    }
  }
  return r;
}

inline ReadEnd read_to_end(int fd, std::chrono::milliseconds limit = kGuard) {
  return read_some_until(fd, static_cast<std::size_t>(-1), limit);
}

inline void reset_close(Fd& fd) {
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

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
  explicit RawClient(std::uint16_t port) : fd_(connect_to(port)), reader_(256 * 1024) {}

  int fd() const { return fd_.get(); }
  Fd& socket() { return fd_; }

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
      if (auto f = reader_.next()) return f;
      if (reader_.finished()) return std::nullopt;
      if (!wait_readable(fd(), deadline)) return std::nullopt;
      auto space = reader_.read_space();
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
        if (!next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) && ended_) {
          return true;
        }
      } catch (const ov::ProtocolError&) {
        return true;  // a partial frame at the end
      }
    }
    return ended_;
  }
  bool ended() const { return ended_; }
  int error() const { return error_; }

  ov::AuthResponse authenticate(const std::string& key = "vrex_test") {
    send(ov::AuthRequest{key, "0.1.14", std::vector<std::string>{"gzip"}});
    auto m = control();
    auto* r = m.get_if<ov::AuthResponse>();
    if (!r) throw std::runtime_error("expected AuthResponse");
    return *r;
  }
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
  bool ended_ = false;
  int error_ = 0;
};

// A client with a tunnel, and one visitor's stream opened on it.
struct Opened {
  std::uint32_t stream_id = 0;
  ov::IncomingConnection notice;
  Fd visitor;
};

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

// The next line from `fd` (without its end), `buf` holding what was read
// beyond it; nullopt when the stream ends first.
inline std::optional<std::string> read_line(int fd, std::string& buf) {
  while (true) {
    const auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    auto r = read_some_until(fd, 1);
    if (r.data.empty()) return std::nullopt;
    buf += r.data;
  }
}

class AdminLine {
 public:
  explicit AdminLine(std::uint16_t port) : fd_(connect_to(port)) {}
  std::string operator()(const std::string& command) {
    send_all(fd_.get(), command + "\n");
    return read_line(fd_.get(), buf_).value_or("<connection ended>");
  }

 private:
  Fd fd_;
  std::string buf_;
};

}  // namespace gwtest
