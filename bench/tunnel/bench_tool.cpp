// vx-bench-tool: the endpoints of the tunnel benchmark, written to cost as
// little as possible so that they are never what a measurement measures.
//
//   serve [--port P]                  HTTP/1.1 source and sink on 127.0.0.1
//   get  ADDR --bytes N [--conns C]   C parallel downloads of N bytes each, verified
//   put  ADDR --bytes N [--conns C]   C parallel uploads of N bytes each, verified by the server
//   rps  ADDR [--conns C] [--seconds S]  keep-alive request loop, latency percentiles
//   idle ADDR [--conns C]             C keep-alive connections that each made one request,
//                                     held open until standard input ends
//
// Every client mode prints one JSON object on standard output and exits 0 on
// success, 1 on a failed or corrupted transfer, 2 on a bad command line.
//
// The payload is a deterministic pattern: 64-bit word k of a body is
// table[k % 8192] ^ (k / 8192) * golden, so every word depends on its
// position and a dropped, repeated, reordered or flipped byte is found. The
// receiver generates the expected words itself and compares them: exact,
// and cheaper than any checksum.
//
// Server routes:
//   GET /bytes/N    200 with N pattern bytes
//   POST|PUT /sink  reads Content-Length pattern bytes; 200 "ok N" or 422 "mismatch at X"
//   GET /small      200 with a 13-byte body (keep-alive)
//   GET /stats      {"active":A,"total":T} (connections)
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

namespace {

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

const Pattern& pattern() {
  static const Pattern p;
  return p;
}

// Fills buf with the body bytes [off, off+n).
void fill(std::uint8_t* buf, std::uint64_t off, std::size_t n) {
  const Pattern& p = pattern();
  std::size_t i = 0;
  while (i < n && (off + i) % 8 != 0) {
    buf[i] = p.byte(off + i);
    ++i;
  }
  std::uint64_t k = (off + i) / 8;
  while (n - i >= 8) {
    // Whole words up to the end of this table period.
    const std::uint64_t key = (k / kTableWords) * kGolden;
    std::size_t j = k % kTableWords;
    const std::size_t words = std::min<std::size_t>((n - i) / 8, kTableWords - j);
    for (std::size_t t = 0; t < words; ++t) {
      const std::uint64_t w = p.table[j + t] ^ key;
      std::memcpy(buf + i + 8 * t, &w, 8);
    }
    i += 8 * words;
    k += words;
  }
  while (i < n) {
    buf[i] = p.byte(off + i);
    ++i;
  }
}

// Checks buf against the body bytes [off, off+n); returns the offset of the
// first wrong byte, if any.
std::optional<std::uint64_t> verify(const std::uint8_t* buf, std::uint64_t off, std::size_t n) {
  const Pattern& p = pattern();
  std::size_t i = 0;
  while (i < n && (off + i) % 8 != 0) {
    if (buf[i] != p.byte(off + i)) return off + i;
    ++i;
  }
  std::uint64_t k = (off + i) / 8;
  while (n - i >= 8) {
    const std::uint64_t key = (k / kTableWords) * kGolden;
    std::size_t j = k % kTableWords;
    const std::size_t words = std::min<std::size_t>((n - i) / 8, kTableWords - j);
    std::uint64_t diff = 0;
    for (std::size_t t = 0; t < words; ++t) {
      std::uint64_t w;
      std::memcpy(&w, buf + i + 8 * t, 8);
      diff |= w ^ (p.table[j + t] ^ key);
    }
    if (diff != 0) {
      for (std::size_t b = 0; b < 8 * words; ++b) {
        if (buf[i + b] != p.byte(off + i + b)) return off + i + b;
      }
    }
    i += 8 * words;
    k += words;
  }
  while (i < n) {
    if (buf[i] != p.byte(off + i)) return off + i;
    ++i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Sockets

constexpr std::size_t kIoSize = 256 * 1024;

[[noreturn]] void die(const std::string& msg) {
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
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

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
  set_timeouts(fd, timeout_s);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    err = errtext("connect");
    ::close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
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

// Reads until the end of an HTTP head. `buf` keeps whatever followed it
// (the start of the body, or the next request).
struct Head {
  std::string first_line;
  std::string method, target;
  int status = 0;
  std::optional<std::uint64_t> content_length;
  bool close = false;
};

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Returns false at end of input before a head (eof=true when nothing at all
// was read) or on an error / oversized head.
bool read_head(int fd, std::string& buf, Head& head, bool& eof, std::string& err) {
  eof = false;
  std::size_t scan = 0;
  for (;;) {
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
          const std::string name = lower(line.substr(0, colon));
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          if (name == "content-length") head.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
          if (name == "connection" && lower(value) == "close") head.close = true;
        }
        pos = nl + 2;
      }
      buf.erase(0, end + 4);
      return true;
    }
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
    if (auto bad = verify(buf, off, static_cast<std::size_t>(r))) return "mismatch at byte " + std::to_string(*bad);
    off += static_cast<std::uint64_t>(r);
  }
  return std::nullopt;
}

std::optional<std::string> write_body(int fd, std::uint64_t n, std::uint8_t* buf) {
  std::uint64_t off = 0;
  while (off < n) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kIoSize, n - off));
    fill(buf, off, chunk);
    if (!write_all(fd, buf, chunk)) return errtext("send") + " after " + std::to_string(off) + " bytes";
    off += chunk;
  }
  return std::nullopt;
}

void raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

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

// ---------------------------------------------------------------------------
// Server

std::atomic<std::uint64_t> g_active{0};
std::atomic<std::uint64_t> g_total{0};

constexpr std::string_view kSmallBody = "Hello, world\n";

bool respond(int fd, int status, std::string_view reason, std::string_view body, bool close) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                  "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) r += "Connection: close\r\n";
  r += "\r\n";
  r += body;
  return write_all(fd, r.data(), r.size());
}

void serve_connection(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  std::unique_ptr<std::uint8_t[]> io;
  for (;;) {
    Head head;
    bool eof = false;
    std::string err;
    if (!read_head(fd, buf, head, eof, err)) break;
    const std::string_view target(head.target);
    if (head.method == "GET" && target == "/small") {
      if (!respond(fd, 200, "OK", kSmallBody, head.close)) break;
    } else if (head.method == "GET" && target.rfind("/bytes/", 0) == 0) {
      const std::uint64_t n = std::strtoull(head.target.c_str() + 7, nullptr, 10);
      std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(n) + "\r\n\r\n";
      if (!write_all(fd, h.data(), h.size())) break;
      if (!io) io = std::make_unique<std::uint8_t[]>(kIoSize);
      if (write_body(fd, n, io.get())) break;
    } else if ((head.method == "POST" || head.method == "PUT") && target == "/sink") {
      if (!head.content_length) {
        respond(fd, 411, "Length Required", "no content-length\n", true);
        break;
      }
      if (!io) io = std::make_unique<std::uint8_t[]>(kIoSize);
      if (auto bad = read_body_verified(fd, buf, *head.content_length, io.get())) {
        respond(fd, 422, "Unprocessable Content", *bad + "\n", true);
        break;
      }
      if (!respond(fd, 200, "OK", "ok " + std::to_string(*head.content_length) + "\n", head.close)) break;
    } else if (head.method == "GET" && target == "/stats") {
      const std::string body = "{\"active\":" + std::to_string(g_active.load()) +
                               ",\"total\":" + std::to_string(g_total.load()) + "}\n";
      if (!respond(fd, 200, "OK", body, head.close)) break;
    } else {
      respond(fd, 404, "Not Found", "not found\n", true);
      break;
    }
    if (head.close) break;
  }
  ::close(fd);
  g_active.fetch_sub(1);
}

int run_serve(int port) {
  raise_fd_limit();
  signal(SIGPIPE, SIG_IGN);
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) die(errtext("socket"));
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die(errtext("bind"));
  if (::listen(ls, 4096) != 0) die(errtext("listen"));
  socklen_t len = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("{\"listen\":\"127.0.0.1:%u\"}\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      die(errtext("accept"));
    }
    g_active.fetch_add(1);
    g_total.fetch_add(1);
    if (!spawn_detached([fd] { serve_connection(fd); })) {
      ::close(fd);
      g_active.fetch_sub(1);
    }
  }
}

// ---------------------------------------------------------------------------
// Clients

struct Options {
  std::string addr;
  std::uint64_t bytes = 1 << 20;
  int conns = 1;
  double seconds = 5;
  int timeout = 60;  // per socket operation
};

void print_json_error(const std::string& mode, const std::string& err) {
  std::string e;
  for (char c : err) {
    if (c == '"' || c == '\\') e += '\\';
    e += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  std::printf("{\"mode\":\"%s\",\"ok\":false,\"error\":\"%s\"}\n", mode.c_str(), e.c_str());
  std::fflush(stdout);
}

// Runs `job(i)` on `n` threads at once; returns the first error, if any.
template <typename Job>
std::optional<std::string> run_parallel(int n, Job job) {
  std::mutex m;
  std::optional<std::string> first;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      if (auto err = job(i)) {
        std::lock_guard lock(m);
        if (!first) first = "connection " + std::to_string(i) + ": " + *err;
      }
    });
  }
  for (auto& t : threads) t.join();
  return first;
}

int run_transfer(const std::string& mode, const Options& o) {
  sockaddr_in sa{};
  if (!parse_addr(o.addr, sa)) die("bad address " + o.addr);
  signal(SIGPIPE, SIG_IGN);
  const bool upload = mode == "put";
  const auto start = Clock::now();
  auto err = run_parallel(o.conns, [&](int) -> std::optional<std::string> {
    std::string cerr;
    const int fd = connect_to(sa, o.timeout, cerr);
    if (fd < 0) return cerr;
    auto io = std::make_unique<std::uint8_t[]>(kIoSize);
    std::optional<std::string> result;
    std::string req;
    if (upload) {
      req = "POST /sink HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(o.bytes) + "\r\nConnection: close\r\n\r\n";
    } else {
      req = "GET /bytes/" + std::to_string(o.bytes) + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    }
    std::string buf;
    Head head;
    bool eof = false;
    if (!write_all(fd, req.data(), req.size())) {
      result = errtext("send");
    } else if (upload) {
      if (auto e = write_body(fd, o.bytes, io.get())) {
        result = *e;
      } else if (!read_head(fd, buf, head, eof, cerr)) {
        result = cerr;
      } else {
        // The short reply body: "ok N".
        std::string body = buf;
        while (head.content_length && body.size() < *head.content_length) {
          char tmp[512];
          const ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
          if (r <= 0) break;
          body.append(tmp, static_cast<std::size_t>(r));
        }
        if (head.status != 200 || body.rfind("ok " + std::to_string(o.bytes), 0) != 0) {
          result = "server answered " + head.first_line + ": " + body.substr(0, 200);
        }
      }
    } else if (!read_head(fd, buf, head, eof, cerr)) {
      result = cerr;
    } else if (head.status != 200 || head.content_length != o.bytes) {
      result = "unexpected reply " + head.first_line;
    } else {
      result = read_body_verified(fd, buf, o.bytes, io.get());
    }
    ::close(fd);
    return result;
  });
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (err) {
    print_json_error(mode, *err);
    return 1;
  }
  const std::uint64_t total = o.bytes * static_cast<std::uint64_t>(o.conns);
  std::printf("{\"mode\":\"%s\",\"ok\":true,\"conns\":%d,\"bytes\":%" PRIu64 ",\"seconds\":%.6f,\"mib_s\":%.1f}\n",
              mode.c_str(), o.conns, total, secs, static_cast<double>(total) / (1 << 20) / secs);
  return 0;
}

// One small keep-alive request and its reply; false with err on failure.
bool small_request(int fd, std::string& buf, std::string& err) {
  static constexpr std::string_view kReq = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (!write_all(fd, kReq.data(), kReq.size())) {
    err = errtext("send");
    return false;
  }
  Head head;
  bool eof = false;
  if (!read_head(fd, buf, head, eof, err)) return false;
  const std::uint64_t n = head.content_length.value_or(0);
  while (buf.size() < n) {
    char tmp[4096];
    const ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      err = r == 0 ? "connection closed in the reply body" : errtext("recv");
      return false;
    }
    buf.append(tmp, static_cast<std::size_t>(r));
  }
  if (head.status != 200 || buf.compare(0, n, kSmallBody) != 0) {
    err = "unexpected reply " + head.first_line;
    return false;
  }
  buf.erase(0, n);
  return true;
}

int run_rps(const Options& o) {
  sockaddr_in sa{};
  if (!parse_addr(o.addr, sa)) die("bad address " + o.addr);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::vector<std::uint32_t>> lat(static_cast<std::size_t>(o.conns));
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  auto err = run_parallel(o.conns, [&](int i) -> std::optional<std::string> {
    std::string cerr;
    const int fd = connect_to(sa, o.timeout, cerr);
    if (fd < 0) return cerr;
    auto& mine = lat[static_cast<std::size_t>(i)];
    mine.reserve(1 << 16);
    std::string buf;
    std::optional<std::string> result;
    for (;;) {
      const auto t0 = Clock::now();
      if (t0 >= until) break;
      if (!small_request(fd, buf, cerr)) {
        result = cerr;
        break;
      }
      mine.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    }
    ::close(fd);
    return result;
  });
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (err) {
    print_json_error("rps", *err);
    return 1;
  }
  std::vector<std::uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) {
    print_json_error("rps", "no request completed");
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    const std::size_t idx = std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())));
    return all[idx] / 1000.0;
  };
  std::printf(
      "{\"mode\":\"rps\",\"ok\":true,\"conns\":%d,\"requests\":%zu,\"seconds\":%.3f,\"rps\":%.1f,"
      "\"p50_ms\":%.3f,\"p99_ms\":%.3f}\n",
      o.conns, all.size(), secs, static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99));
  return 0;
}

int run_idle(const Options& o) {
  sockaddr_in sa{};
  if (!parse_addr(o.addr, sa)) die("bad address " + o.addr);
  raise_fd_limit();
  signal(SIGPIPE, SIG_IGN);
  std::vector<int> fds;
  std::vector<std::string> bufs(static_cast<std::size_t>(o.conns));
  std::string err;
  const auto start = Clock::now();
  // Open every connection and send its request first, then read the
  // replies: the streams come up side by side.
  static constexpr std::string_view kReq = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < o.conns; ++i) {
    const int fd = connect_to(sa, o.timeout, err);
    if (fd < 0) {
      print_json_error("idle", "connection " + std::to_string(i) + ": " + err);
      return 1;
    }
    fds.push_back(fd);
    if (!write_all(fd, kReq.data(), kReq.size())) {
      print_json_error("idle", "connection " + std::to_string(i) + ": " + errtext("send"));
      return 1;
    }
  }
  for (int i = 0; i < o.conns; ++i) {
    std::string& buf = bufs[static_cast<std::size_t>(i)];
    Head head;
    bool eof = false;
    if (!read_head(fds[static_cast<std::size_t>(i)], buf, head, eof, err) || head.status != 200) {
      print_json_error("idle", "connection " + std::to_string(i) + ": " + (err.empty() ? head.first_line : err));
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"mode\":\"idle\",\"ok\":true,\"ready\":%d,\"seconds\":%.3f}\n", o.conns, secs);
  std::fflush(stdout);
  // Hold until standard input ends (or a line arrives), then close all.
  char c;
  while (::read(0, &c, 1) > 0 && c != '\n') {
  }
  for (int fd : fds) ::close(fd);
  std::printf("{\"mode\":\"idle\",\"closed\":%d}\n", o.conns);
  return 0;
}

// ---------------------------------------------------------------------------

[[noreturn]] void usage() {
  std::fputs(
      "usage: vx-bench-tool serve [--port P]\n"
      "       vx-bench-tool get|put ADDR --bytes N [--conns C] [--timeout S]\n"
      "       vx-bench-tool rps ADDR [--conns C] [--seconds S]\n"
      "       vx-bench-tool idle ADDR [--conns C]\n"
      "       vx-bench-tool selftest\n",
      stderr);
  std::exit(2);
}

std::uint64_t parse_size(const char* s) {
  char* end = nullptr;
  const std::uint64_t v = std::strtoull(s, &end, 10);
  std::string suffix(end ? end : "");
  if (suffix.empty()) return v;
  if (suffix == "k" || suffix == "K" || suffix == "KiB") return v << 10;
  if (suffix == "m" || suffix == "M" || suffix == "MiB") return v << 20;
  if (suffix == "g" || suffix == "G" || suffix == "GiB") return v << 30;
  die(std::string("bad size ") + s);
}

// Checks fill/verify agree at odd offsets and catch a flipped byte.
int run_selftest() {
  std::vector<std::uint8_t> a(200000);
  for (std::uint64_t off : {0ull, 1ull, 7ull, 8ull, 65535ull, 524287ull, 8589934591ull}) {
    fill(a.data(), off, a.size());
    if (verify(a.data(), off, a.size())) return 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != pattern().byte(off + i)) return 1;
    }
    // Pieces of the same range verify at their own offsets.
    if (verify(a.data() + 3, off + 3, 1000) || verify(a.data() + 1001, off + 1001, 70001)) return 1;
    a[12345] ^= 0x10;
    auto bad = verify(a.data(), off, a.size());
    if (!bad || *bad != off + 12345) return 1;
    // A shifted copy does not pass.
    if (!verify(a.data() + 8, off, 4096)) return 1;
  }
  std::puts("{\"selftest\":\"ok\"}");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string mode = argv[1];
  if (mode == "selftest") return run_selftest();
  Options o;
  int port = 0;
  int i = 2;
  if (mode != "serve") {
    if (argc < 3) usage();
    o.addr = argv[2];
    i = 3;
  }
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--port") {
      port = std::atoi(value());
    } else if (a == "--bytes") {
      o.bytes = parse_size(value());
    } else if (a == "--conns") {
      o.conns = std::atoi(value());
    } else if (a == "--seconds") {
      o.seconds = std::atof(value());
    } else if (a == "--timeout") {
      o.timeout = std::atoi(value());
    } else {
      usage();
    }
  }
  if (o.conns < 1 || o.conns > 100000 || o.timeout < 1) usage();
  if (mode == "serve") return run_serve(port);
  if (mode == "get" || mode == "put") return run_transfer(mode, o);
  if (mode == "rps") return run_rps(o);
  if (mode == "idle") return run_idle(o);
  usage();
}
