#pragma once
// Plain blocking POSIX sockets for tests that talk to a program from outside:
// a listener on a loopback address, a connection, whole writes, and reads
// bounded by poll() time limits (hang guards only: nothing depends on them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vx::test::raw {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto kGuard = 20s;  // hang guard for every wait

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

inline sockaddr_in ipv4_address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
  return a;
}

// A listener on `ip` (port 0: one the system picks; see local_port).
inline Fd listen_on(const std::string& ip, std::uint16_t port = 0, int backlog = 16) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = ipv4_address(ip, port);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), backlog) != 0) {
    throw std::runtime_error("cannot listen on " + ip + ": " + std::strerror(errno));
  }
  return fd;
}

// A connection to ip:port with TCP_NODELAY; throws when it fails.
inline Fd connect_to(const std::string& ip, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = ipv4_address(ip, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}
inline Fd connect_to(std::uint16_t port) { return connect_to("127.0.0.1", port); }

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

}  // namespace vx::test::raw
