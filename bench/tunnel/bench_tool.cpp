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

namespace {

using namespace vxbench;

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
