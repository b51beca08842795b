// vx-bench-tool serve: the HTTP/1.1 source and sink, one thread per connection.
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


// Connections currently open; raised in the accept loop and lowered when a connection ends or its
// thread could not be started.
std::atomic<std::uint64_t> g_active{0};
// Connections accepted since start; never lowered.
std::atomic<std::uint64_t> g_total{0};


}  // namespace


bool respond(int fd, int status, std::string_view reason, std::string_view body, bool close) {
  // The head and body are sent with one write_all, so a small reply takes no extra write call.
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
  // buf outlives each request, so bytes a client sent beyond one request become the start of the
  // next head.
  std::string buf;
  // Allocated only on the first bulk request, so connections that only ask /small or /stats never
  // allocate the I/O buffer.
  std::unique_ptr<std::uint8_t[]> io;
  for (;;) {
    Head head;
    bool eof = false;
    std::string err;
    // Any failure, including a clean close between requests, ends the connection.
    if (!read_head(fd, buf, head, eof, err)) break;
    const std::string_view target(head.target);
    if (head.method == "GET" && target == "/small") {
      if (!respond(fd, 200, "OK", kSmallBody, head.close)) break;
    } else if (head.method == "GET" && target.rfind("/bytes/", 0) == 0) {
      // The size is the text after "/bytes/" (7 characters); non-numeric text gives an empty body.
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
      // After a mismatch the rest of the body is left unread, so the connection is closed after
      // the 422 instead of reading on.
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
    // After a successful reply the connection stays open unless the request asked for Connection:
    // close.
    if (head.close) break;
  }
  ::close(fd);
  g_active.fetch_sub(1);
}

int run_serve(int port) {
  raise_fd_limit();
  // SIGPIPE is ignored here too, so a client that disconnects mid-reply fails only its own write.
  signal(SIGPIPE, SIG_IGN);
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) die(errtext("socket"));
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only the loopback address is bound, so the server cannot be reached from other hosts.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die(errtext("bind"));
  if (::listen(ls, 4096) != 0) die(errtext("listen"));
  socklen_t len = sizeof sa;
  // With port 0 the kernel picks a free port; getsockname reads it back so the printed line names
  // the real port, and the flush makes that line visible at once through a pipe.
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("{\"listen\":\"127.0.0.1:%u\"}\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // When out of descriptors, a short sleep gives other connections time to close instead of
      // ending the server.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      die(errtext("accept"));
    }
    // Counted before the thread starts, so /stats already sees the connection while it is being
    // set up.
    g_active.fetch_add(1);
    g_total.fetch_add(1);
    // When spawn_detached reports failure, the descriptor is closed here and the active count
    // restored.
    if (!spawn_detached([fd] { serve_connection(fd); })) {
      ::close(fd);
      g_active.fetch_sub(1);
    }
  }
}

}  // namespace vxbench
