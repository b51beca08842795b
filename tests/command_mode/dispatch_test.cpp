// `http` and `tcp` from the command line to the wire: the real program
// against the test gateway and a local service on loopback. What the
// dispatch hands the tunnel (stored key, subdomain, local host and port) is
// seen from outside, and Ctrl+C ends the program with code 0.
#include "tests/support/process.hpp"
#include "tests/support/raw_socket.hpp"
#include "tools/test_gateway/test_gateway.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace raw = vx::test::raw;

constexpr const char* kBin = VX_VELMORIX_BIN;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string describe(const vxtest::RunResult& r) {
  return "exit=" + std::to_string(r.exit_code) + " signal=" + std::to_string(r.signal) +
         (r.timed_out ? " TIMED OUT" : "") + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

// A local HTTP service on one loopback address: answers every request with
// a fixed page naming the address it was reached on.
class LocalService {
 public:
  explicit LocalService(std::string ip) : ip_(std::move(ip)), listener_(raw::listen_on(ip_)) {
    port_ = raw::local_port(listener_.get());
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalService() {
    stop_ = true;
    // The serving thread leaves its accept once the listener is shut down;
    // the descriptor is closed only after it has gone.
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    listener_.reset();
  }
  std::uint16_t port() const { return port_; }
  int served() const { return served_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string body = "served by " + ip_;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, reply.data(), reply.size());
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
      ++served_;
    }
  }

  std::string ip_;
  raw::Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
};

// One visitor request through the tunnel's public port; the whole reply.
std::string visit(const vx::test_gateway::Endpoint& pub, const std::string& path) {
  raw::Fd fd;
  try {
    fd = raw::connect_to(pub.host, pub.port);
  } catch (const std::runtime_error&) {
    return "(connect failed)";
  }
  raw::send_all(fd.get(), "GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  return raw::read_to_end(fd.get()).data;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "xdg" / "velmorix");
    std::ofstream(tmp.path() / "xdg" / "velmorix" / "credentials.json") << "{\n  \"api_key\": \"vrex_stored_key\"\n}";
  }
  vxtest::RunOptions options(std::vector<std::string> args, const vx::test_gateway::TestGateway& gw) const {
    vxtest::RunOptions o;
    o.args = std::move(args);
    o.args.push_back("--server");
    o.args.push_back(gw.listen_endpoint().str());
    o.env["XDG_CONFIG_HOME"] = (tmp.path() / "xdg").string();
    o.env["HOME"] = (tmp.path() / "home").string();
    o.env["NO_COLOR"] = "1";
    return o;
  }

  // Runs the program until its tunnel exists, sends one visitor through it,
  // waits for the request line, then presses Ctrl+C.
  vxtest::RunResult run_tunnel(const std::vector<std::string>& args, vx::test_gateway::TestGateway& gw,
                               const std::string& path, std::string& reply) {
    bool visited = false, interrupted = false;
    return vxtest::run_interactive(kBin, options(args, gw), [&](const std::string& out) -> std::optional<std::string> {
      if (!visited && has(out, "Press Ctrl+C to stop the tunnel")) {
        visited = true;
        auto tunnel = gw.wait_for_tunnel(1);
        if (!tunnel) return std::string("\x04sigint");
        reply = visit(tunnel->public_endpoint, path);
        return std::nullopt;
      }
      if (visited && !interrupted && has(out, " " + path + " ")) {
        interrupted = true;
        return std::string("\x04sigint");
      }
      return std::nullopt;
    });
  }

  vxtest::TempDir tmp;
};

TEST_F(Dispatch, HttpForwardsToTheGivenHostAndPort) {
  LocalService other("127.0.0.2");
  vx::test_gateway::TestGateway gw;
  std::string reply;
  auto r = run_tunnel({"http", std::to_string(other.port()), "--host", "127.0.0.2", "-s", "demo"}, gw, "/hello", reply);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(has(reply, "served by 127.0.0.2")) << reply;
  // Banner, tunnel block, then the request line.
  EXPECT_LT(r.out.find("  v 0.1.14"), r.out.find("Tunnel established!")) << r.out;
  // The Local line names the host relayed to.
  EXPECT_TRUE(has(r.out, "  Local:     http://127.0.0.2:" + std::to_string(other.port()) + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, " GET /hello 200 ")) << r.out;

  auto clients = gw.clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].api_key, "vrex_stored_key");
  EXPECT_EQ(clients[0].client_version, "0.1.14");
  bool saw_request = false;
  for (const auto& c : gw.received_control()) {
    if (has(c, "tunnel_request")) {
      saw_request = true;
      EXPECT_TRUE(has(c, "\"subdomain\":\"demo\"")) << c;
      EXPECT_TRUE(has(c, "\"local_port\":" + std::to_string(other.port()))) << c;
    }
  }
  EXPECT_TRUE(saw_request);
  // The GoAway at Ctrl+C is best effort; the end-to-end suite checks it.
}

TEST_F(Dispatch, TcpForwardsToLoopbackOnThePort) {
  LocalService local("127.0.0.1");
  vx::test_gateway::TestGateway gw;
  std::string reply;
  auto r = run_tunnel({"tcp", std::to_string(local.port())}, gw, "/t", reply);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(has(reply, "served by 127.0.0.1")) << reply;
  EXPECT_EQ(local.served(), 1);
  EXPECT_TRUE(has(r.out, "  Local:     tcp://localhost:" + std::to_string(local.port()) + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, " GET /t 200 ")) << r.out;
}

TEST_F(Dispatch, FailedAuthenticationEndsWithTheErrorExit) {
  vx::test_gateway::Options opts;
  opts.reject_auth = "Invalid API key";
  vx::test_gateway::TestGateway gw(opts);
  auto r = vxtest::run_process(kBin, options({"http", "8080"}, gw));
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_TRUE(has(r.err, "Authentication failed: ")) << r.err;
  EXPECT_TRUE(has(r.err, "\n\nError: ")) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - 28), "  Press Enter to continue...");
}

}  // namespace
