// vx-bench-tool: the payload pattern and the socket and HTTP steps.
#include "bench/tunnel/bench_tool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vxbench {

namespace {

// Walks the body bytes [off, off+n) at buffer index i = 0..n: single bytes
// up to the first word boundary and after the last whole word, runs of whole
// words (table entries from `t` on, each xor `key`) between.
// on_byte(i, expected) and on_words(i, t, key, words) return the offset of a
// wrong byte to stop at, or nullopt to go on.
template <typename OnByte, typename OnWords>
std::optional<std::uint64_t> walk(std::uint64_t off, std::size_t n, OnByte on_byte, OnWords on_words) {
  // Walks the range in up to three phases, always in increasing buffer index. For off=5, n=20 it
  // reports bytes 0..2 (body offsets 5..7) one by one, then whole words from index 3 (word k=1) up
  // to index 18, where two words fit, then the last byte at index 19 (offset 24).
  const Pattern& p = pattern();
  std::size_t i = 0;
  // Single bytes until the absolute body offset is 8-aligned, so every later word starts at a word
  // boundary of the pattern.
  while (i < n && (off + i) % 8 != 0) {
    if (auto bad = on_byte(i, p.byte(off + i))) return bad;
    ++i;
  }
  // Index of the pattern word that begins at the current position; i is at most n here.
  std::uint64_t k = (off + i) / 8;
  // A run never crosses a table period, because the key changes with k / kTableWords; a long
  // buffer takes several passes of this loop.
  while (n - i >= 8) {
    // Whole words up to the end of this table period.
    const std::uint64_t key = (k / kTableWords) * kGolden;
    std::size_t j = k % kTableWords;
    const std::size_t words = std::min<std::size_t>((n - i) / 8, kTableWords - j);
    if (auto bad = on_words(i, p.table + j, key, words)) return bad;
    i += 8 * words;
    k += words;
  }
  // At most seven tail bytes are left, too few for a whole word.
  while (i < n) {
    if (auto bad = on_byte(i, p.byte(off + i))) return bad;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

// Fills buf with the body bytes [off, off+n).
void fill(std::uint8_t* buf, std::uint64_t off, std::size_t n) {
  // Cannot fail, so the offsets returned by walk are ignored; bytes are written at buf[i] while
  // the pattern is taken at the absolute offset off + i.
  walk(
      off, n,
      [&](std::size_t i, std::uint8_t expected) -> std::optional<std::uint64_t> {
        buf[i] = expected;
        return std::nullopt;
      },
      [&](std::size_t i, const std::uint64_t* t, std::uint64_t key, std::size_t words) -> std::optional<std::uint64_t> {
        for (std::size_t w = 0; w < words; ++w) {
          const std::uint64_t v = t[w] ^ key;
          // memcpy writes to buf at any alignment, since buf + i need not be 8-byte aligned.
          std::memcpy(buf + i + 8 * w, &v, 8);
        }
        return std::nullopt;
      });
}

// Checks buf against the body bytes [off, off+n); returns the offset of the
// first wrong byte, if any.
std::optional<std::uint64_t> verify(const std::uint8_t* buf, std::uint64_t off, std::size_t n) {
  return walk(
      off, n,
      [&](std::size_t i, std::uint8_t expected) -> std::optional<std::uint64_t> {
        // The reported offset is absolute within the body, not relative to buf.
        if (buf[i] != expected) return off + i;
        return std::nullopt;
      },
      [&](std::size_t i, const std::uint64_t* t, std::uint64_t key, std::size_t words) -> std::optional<std::uint64_t> {
        // OR-ing the differences of a whole run keeps the common case to one test per run instead
        // of one per word.
        std::uint64_t diff = 0;
        for (std::size_t w = 0; w < words; ++w) {
          std::uint64_t v;
          std::memcpy(&v, buf + i + 8 * w, 8);
          diff |= v ^ (t[w] ^ key);
        }
        // The run is scanned again byte by byte only after a mismatch, so the first wrong byte is
        // reported exactly rather than only its word.
        if (diff != 0) {
          const Pattern& p = pattern();
          for (std::size_t b = 0; b < 8 * words; ++b) {
            if (buf[i + b] != p.byte(off + i + b)) return off + i + b;
          }
        }
        return std::nullopt;
      });
}

// ---------------------------------------------------------------------------
// Sockets

[[noreturn]] void die(const std::string& msg) {
  // Exit status 2 is the one the client modes also use for a bad command line.
  std::fprintf(stderr, "vx-bench-tool: %s\n", msg.c_str());
  std::exit(2);
}

std::string errtext(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool parse_addr(const std::string& text, sockaddr_in& sa) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  const std::string host = text.substr(0, colon);
  // Non-numeric text parses as 0, so it is rejected by the range check below.
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

// With these set, a blocking recv or send fails after the given seconds instead of waiting
// forever; setsockopt failures are ignored.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connect_to(const sockaddr_in& sa, int timeout_s, std::string& err) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errtext("socket");
    return -1;
  }
  // Set before connect; on Linux the send timeout also bounds a blocking connect.
  set_timeouts(fd, timeout_s);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    err = errtext("connect");
    ::close(fd);
    return -1;
  }
  const int one = 1;
  // Without TCP_NODELAY, small requests and replies could wait on Nagle's algorithm and add delay
  // to the latency figures.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. Only
    // EINTR is retried; a timeout or any other error returns false with errno set.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}


std::string lower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Returns false at end of input before a head (eof=true when nothing at all
// was read) or on an error / oversized head.
bool read_head(int fd, std::string& buf, Head& head, bool& eof, std::string& err) {
  eof = false;
  std::size_t scan = 0;
  for (;;) {
    // Searching from three bytes before the previous end finds a terminator split across two recv
    // calls without rescanning the whole buffer.
    const auto end = buf.find("\r\n\r\n", scan > 3 ? scan - 3 : 0);
    if (end != std::string::npos) {
      std::string_view h(buf.data(), end);
      const auto le = h.find("\r\n");
      head = Head{};
      head.first_line = std::string(h.substr(0, le));
      {
        std::string_view fl(head.first_line);
        const auto s1 = fl.find(' ');
        if (s1 != std::string_view::npos) {
          head.method = std::string(fl.substr(0, s1));
          const auto rest = fl.substr(s1 + 1);
          head.target = std::string(rest.substr(0, rest.find(' ')));
          if (head.method.rfind("HTTP/", 0) == 0) head.status = std::atoi(head.target.c_str());
        }
      }
      std::size_t pos = le == std::string_view::npos ? h.size() : le + 2;
      while (pos < h.size()) {
        auto nl = h.find("\r\n", pos);
        if (nl == std::string_view::npos) nl = h.size();
        const std::string_view line = h.substr(pos, nl - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          // Header names are compared in lower case, so "Content-Length" and "content-length" both
          // match.
          const std::string name = lower(line.substr(0, colon));
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          if (name == "content-length") head.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
          if (name == "connection" && lower(value) == "close") head.close = true;
        }
        pos = nl + 2;
      }
      // Only the head and its blank line are removed; any body or pipelined bytes already received
      // stay in buf for the caller.
      buf.erase(0, end + 4);
      return true;
    }
    // The size limit is checked only while no terminator has been found.
    if (buf.size() > 64 * 1024) {
      err = "HTTP head too large";
      return false;
    }
    scan = buf.size();
    char tmp[16 * 1024];
    const ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errtext("recv");
      return false;
    }
    if (r == 0) {
      // eof is true only when the peer closed with nothing pending, which a keep-alive server
      // treats as a normal end; bytes left over from an earlier request also count as pending.
      eof = buf.empty();
      err = "connection closed before the end of the HTTP head";
      return false;
    }
    buf.append(tmp, static_cast<std::size_t>(r));
  }
}

// Reads exactly n body bytes (the first of them may already be in `pre`),
// checking them against the pattern. Returns an error text or nothing.
std::optional<std::string> read_body_verified(int fd, std::string& pre, std::uint64_t n, std::uint8_t* buf) {
  std::uint64_t off = 0;
  if (!pre.empty()) {
    // Bytes already read with the head are checked first, at body offset 0. If pre holds more than
    // n bytes, the excess stays in it for the next request.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(pre.size(), n));
    if (auto bad = verify(reinterpret_cast<const std::uint8_t*>(pre.data()), 0, take))
      return "mismatch at byte " + std::to_string(*bad);
    off = take;
    pre.erase(0, take);
  }
  while (off < n) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kIoSize, n - off));
    const ssize_t r = ::recv(fd, buf, want, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errtext("recv") + " after " + std::to_string(off) + " bytes";
    }
    if (r == 0) return "connection closed after " + std::to_string(off) + " of " + std::to_string(n) + " bytes";
    // Each block is checked at its absolute offset, so reads of any size line up with the pattern.
    if (auto bad = verify(buf, off, static_cast<std::size_t>(r))) return "mismatch at byte " + std::to_string(*bad);
    off += static_cast<std::uint64_t>(r);
  }
  return std::nullopt;
}

std::optional<std::string> write_body(int fd, std::uint64_t n, std::uint8_t* buf) {
  std::uint64_t off = 0;
  while (off < n) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kIoSize, n - off));
    // Each block is generated at its own offset, so the pattern continues across blocks while one
    // buffer of kIoSize is reused.
    fill(buf, off, chunk);
    if (!write_all(fd, buf, chunk)) return errtext("send") + " after " + std::to_string(off) + " bytes";
    off += chunk;
  }
  return std::nullopt;
}

void raise_fd_limit() {
  rlimit rl{};
  // The soft limit is raised to the hard limit so that many parallel connections fit; a failed
  // setrlimit is ignored.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace vxbench
