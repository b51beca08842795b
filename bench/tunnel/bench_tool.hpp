#pragma once
// vx-bench-tool's shared pieces: the payload pattern, the socket and HTTP
// steps of its clients and its server (bench_io.cpp), and the server
// (bench_serve.cpp).
#include <netinet/in.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vxbench {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The pattern

constexpr std::size_t kTableWords = 8192;  // 64 KiB: stays in the L2 cache
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

struct Pattern {
  std::uint64_t table[kTableWords];
  Pattern() {
    std::uint64_t x = 0x243F6A8885A308D3ull;
    for (auto& w : table) {
      x += kGolden;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
  }
  std::uint64_t word(std::uint64_t k) const { return table[k % kTableWords] ^ ((k / kTableWords) * kGolden); }
  std::uint8_t byte(std::uint64_t off) const {
    const std::uint64_t w = word(off / 8);
    return static_cast<std::uint8_t>(w >> (8 * (off % 8)));  // little-endian byte order
  }
};

inline const Pattern& pattern() {
  static const Pattern p;
  return p;
}

// Fills buf with the body bytes [off, off+n).
void fill(std::uint8_t* buf, std::uint64_t off, std::size_t n);
// Checks buf against the body bytes [off, off+n); returns the offset of the
// first wrong byte, if any.
std::optional<std::uint64_t> verify(const std::uint8_t* buf, std::uint64_t off, std::size_t n);

// ---------------------------------------------------------------------------
// Sockets

constexpr std::size_t kIoSize = 256 * 1024;

[[noreturn]] void die(const std::string& msg);
std::string errtext(const char* what);
bool parse_addr(const std::string& text, sockaddr_in& sa);
void set_timeouts(int fd, int seconds);
int connect_to(const sockaddr_in& sa, int timeout_s, std::string& err);
bool write_all(int fd, const void* data, std::size_t n);

// Reads until the end of an HTTP head. `buf` keeps whatever followed it
// (the start of the body, or the next request).
struct Head {
  std::string first_line;
  std::string method, target;
  int status = 0;
  std::optional<std::uint64_t> content_length;
  bool close = false;
};

std::string lower(std::string_view s);

// Returns false at end of input before a head (eof=true when nothing at all
// was read) or on an error / oversized head.
bool read_head(int fd, std::string& buf, Head& head, bool& eof, std::string& err);

// Reads exactly n body bytes (the first of them may already be in `pre`),
// checking them against the pattern. Returns an error text or nothing.
std::optional<std::string> read_body_verified(int fd, std::string& pre, std::uint64_t n, std::uint8_t* buf);
std::optional<std::string> write_body(int fd, std::uint64_t n, std::uint8_t* buf);
void raise_fd_limit();

// Threads with a small stack: the server keeps one per connection, and the
// idle case holds a thousand.
template <typename F>
bool spawn_detached(F f) {
  auto* heap = new F(std::move(f));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<F> fn(static_cast<F*>(arg));
        (*fn)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return false;
  }
  return true;
}

constexpr std::string_view kSmallBody = "Hello, world\n";

// Serves on 127.0.0.1:port until killed.
int run_serve(int port);

}  // namespace vxbench
