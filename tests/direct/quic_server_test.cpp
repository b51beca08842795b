// P2pQuicServer's start: the certificate and key checks in their order, the
// bind, and the firewall step that runs only once the port is bound.
#include "orvelline-client/src/direct/quic/quic_server.hpp"

#include "tests/direct/test_pki.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <map>
#include <string>

#include "common/error.hpp"
#include "platform/os.hpp"

namespace asio = boost::asio;

namespace vx::direct {
namespace {

// The certificates and keys by the file names the openssl tool would give them.
std::map<std::string, std::string> g_pem;

std::string slurp(const std::string& name) { return g_pem.at(name); }

class QuicServerStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef _WIN32
    // Nothing here sends a packet; as root the binds happen in a namespace of their own anyway.
    if (::geteuid() == 0) ::unshare(CLONE_NEWNET);
#endif
    auto ec = testing::make_key("ec:P-256");
    auto rsa = testing::make_key("rsa");
    auto other = testing::make_key("ec:P-256");
    g_pem = {{"ec.pem", testing::self_signed_pem(ec.get(), "a.tunnels.test")},
             {"ec.key", testing::pkcs8_pem(ec.get())},
             {"sec1.key", testing::traditional_pem(ec.get())},
             {"rsa.pem", testing::self_signed_pem(rsa.get(), "r.test")},
             {"rsa8.key", testing::pkcs8_pem(rsa.get())},
             {"rsa.key", testing::traditional_pem(rsa.get())},
             {"other.key", testing::pkcs8_pem(other.get())}};
  }

  // Runs start() to its end; returns the error text, empty on success.
  std::string start(P2pQuicServer& s, std::string cert, std::string key) {
    bool done = false;
    std::string error;
    asio::co_spawn(io, s.start(std::move(cert), std::move(key)), [&](std::exception_ptr e) {
      done = true;
      if (e) error = Error::from(e).message();
    });
    io.restart();  // an earlier run may have used up the context's work
    while (!done) io.run_one();
    return error;
  }

  asio::io_context io{1};
  asio::thread_pool pool{1};
  std::vector<std::uint16_t> firewall_ports;
  P2pQuicServer::FirewallStep firewall = [this](std::uint16_t p) { firewall_ports.push_back(p); };
};

TEST_F(QuicServerStart, RefusesBadCertificatesBeforeBinding) {
  const std::string cert = slurp("ec.pem"), key = slurp("ec.key");
  struct Case {
    const char* name;
    std::string cert, key, error;
  };
  const Case cases[] = {
      {"only a key in the chain", key, key, "no certificates found in PEM for QUIC"},
      {"empty chain", "", key, "no certificates found in PEM for QUIC"},
      {"unterminated certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n", key, "failed to parse cert PEM for QUIC"},
      {"garbage certificate", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", key,
       "failed to parse cert PEM for QUIC"},
      {"no key", cert, cert, "no private key found in PEM for QUIC"},
      {"garbage key", cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "failed to parse key PEM for QUIC"},
      {"key of another certificate", cert, slurp("other.key"), "failed to build TLS config for QUIC"},
  };
  for (const auto& c : cases) {
    P2pQuicServer s(io.get_executor(), pool.get_executor(), 0, firewall);
    EXPECT_EQ(start(s, c.cert, c.key), c.error) << c.name;
    EXPECT_FALSE(s.running()) << c.name;
  }
  EXPECT_TRUE(firewall_ports.empty());
}

TEST_F(QuicServerStart, TakesTheKeyKindsItReads) {
  const std::pair<const char*, const char*> pairs[] = {
      {"ec.pem", "ec.key"}, {"ec.pem", "sec1.key"}, {"rsa.pem", "rsa.key"}, {"rsa.pem", "rsa8.key"}};
  for (auto [c, k] : pairs) {
    P2pQuicServer s(io.get_executor(), pool.get_executor(), 0, firewall);
    // Blocks other than the key are skipped.
    EXPECT_EQ(start(s, slurp(c), "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n" + slurp(k)), "") << k;
    EXPECT_TRUE(s.running());
    s.stop();
  }
}

TEST_F(QuicServerStart, TakenPortFailsWithoutFirewallStep) {
  asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  const auto port = holder.local_endpoint().port();
  P2pQuicServer s(io.get_executor(), pool.get_executor(), port, firewall);
#ifdef _WIN32
  EXPECT_EQ(start(s, slurp("ec.pem"), slurp("ec.key")), os::system_error_text(WSAEADDRINUSE));
#else
  EXPECT_EQ(start(s, slurp("ec.pem"), slurp("ec.key")), "Address already in use (os error 98)");
#endif
  EXPECT_FALSE(s.running());
  EXPECT_TRUE(firewall_ports.empty());
}

TEST_F(QuicServerStart, FirewallStepGetsTheBoundPortAndStopIsIdempotent) {
  P2pQuicServer s(io.get_executor(), pool.get_executor(), 0, firewall);
  s.stop();  // never started: nothing happens
  ASSERT_EQ(start(s, slurp("ec.pem"), slurp("ec.key")), "");
  EXPECT_TRUE(s.running());
  ASSERT_EQ(firewall_ports.size(), 1u);
  EXPECT_EQ(firewall_ports[0], s.bound_port());
  EXPECT_NE(s.bound_port(), 0);
  s.stop();
  s.stop();
  EXPECT_FALSE(s.running());
  io.restart();
  io.run();  // the receive loop ends with the socket
}

}  // namespace
}  // namespace vx::direct
