// The direct path of the real manager, in process: a scripted gateway plays
// the gateway's side (it signs the manager's certificate requests with a
// test CA), NAT traversal is a scripted mapping onto a port the test picks
// on loopback, the certificate cache lives in a data folder of the test's
// own, and curl visits the program's HTTPS server by name.
#include "support.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/handover.hpp"
#include "orvelline-client/src/direct/certs/cert_cache.hpp"
#include "orvelline-client/src/manager/direct_servers.hpp"
#include "tests/support/co_require.hpp"
#include "tools/test_gateway/test_gateway.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Copies the memory BIO's contents into a string and frees the BIO, so callers hand over the BIO.
std::string bio_text(BIO* b) {
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return bio_text(b);
}

// No cipher is given, so the key is written unencrypted as a PKCS #8 PEM.
std::string key_pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b);
}

// Builds the extension from config text, with `issuer` and `x` as context. X509_add_ext stores a
// copy and -1 appends, so the extension made here is freed right after.
void add_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A CA that signs the manager's requests as the gateway would.
class TestCa {
 public:
  // A P-256 self-signed CA, valid from a minute ago for a day. The critical CA:TRUE and
  // keyCertSign extensions let verifiers accept it as an issuer. Its PEM is kept in pem_ for curl
  // and for appending to chains.
  TestCa() : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free), cert_(X509_new(), &X509_free) {
    X509* x = cert_.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key_.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("velmorix test CA"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, x, NID_key_usage, "critical,keyCertSign");
    X509_sign(x, key_.get(), EVP_sha256());
    pem_ = pem_of(x);
  }
  const std::string& pem() const { return pem_; }

  // The leaf for a Base64 DER request: its subject, key and DNS name.
  std::string sign(const std::string& csr_b64) const {
    // Base64 text is always at least as long as what it decodes to, so this buffer is large
    // enough.
    std::string der(csr_b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                            reinterpret_cast<const unsigned char*>(csr_b64.data()), static_cast<int>(csr_b64.size()));
    // The decoder counts the padding as bytes.
    for (auto it = csr_b64.rbegin(); n > 0 && it != csr_b64.rend() && *it == '='; ++it) --n;
    // The decoder returns -1 on bad input; clamping to 0 makes the parse below fail, so an empty
    // string is returned.
    der.resize(static_cast<std::size_t>(std::max(n, 0)));
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!req) return "";
    Cert leaf(X509_new(), &X509_free);
    X509* x = leaf.get();
    X509_set_version(x, 2);
    // serial_ starts at 1, the CA's own serial, so leaves get 2, 3 and so on. It is mutable
    // because sign is const.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_subject_name(x, X509_REQ_get_subject_name(req));
    X509_set_issuer_name(x, X509_get_subject_name(cert_.get()));
    X509_set_pubkey(x, X509_REQ_get0_pubkey(req));
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    // Every extension the request asked for is carried over, which is how the leaf gets the
    // request's DNS name. The stack from X509_REQ_get_extensions belongs to the caller, so it is
    // freed below.
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) X509_add_ext(x, sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_sign(x, key_.get(), EVP_sha256());
    X509_REQ_free(req);
    // The leaf first, then the CA, as a chain.
    return pem_of(x) + pem_;
  }

 private:
  PKey key_;
  Cert cert_;
  std::string pem_;
  mutable long serial_ = 1;
};

// A TCP port free on every interface now.
std::uint16_t free_port() {
  // Port 0 lets the OS pick a port. The acceptor closes on return, so the port is free again, but
  // nothing holds it for the caller.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

// One HTTPS GET of https://<host>:<port>/ with the host resolved to
// 127.0.0.1 and the test CA trusted (blocking).
CurlReply https_get(const std::string& host, std::uint16_t port, const std::string& ca_pem) {
  const std::string where = host + ":" + std::to_string(port);
  return curl_get_url("https://" + where + "/x", where + ":127.0.0.1", ca_pem, 20);
}

// The blocking GET runs on its own thread, so the executor that drives the manager and the
// scripted gateway keeps running while curl waits.
asio::awaitable<CurlReply> visit(std::string host, std::uint16_t port, std::string ca) {
  auto job = [host, port, ca]() { return https_get(host, port, ca); };
  co_return co_await on_own_thread(std::move(job));
}

// Throws on text that is not JSON; gives "" when there is no "type".
std::string type_of(const std::string& json) { return nlohmann::json::parse(json).value("type", ""); }

// Every file under `root` with its size.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

class DirectPathTest : public ManagerFixture {
 protected:
  DirectPathTest() {
    char tmpl[] = "/tmp/vx-manager-direct-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the folder.
    root_ = mkdtemp(tmpl);
    // Points the data folder at root_, where certs() looks for the certificate cache.
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~DirectPathTest() override {
    // program_direct_path was given this pool's executor, so its work is waited for before its
    // folder is removed.
    pool_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The manager's options: the program's DirectPath, NAT traversal mapping
  // external 443 onto `listen_port` (with HTTP/3: STUN saw `external`).
  manager::ManagerOptions options(std::uint16_t listen_port,
                                  manager::DirectTransport transport = manager::DirectTransport::Https,
                                  std::uint16_t external = 443) {
    manager::ManagerOptions o = test_options();
    // The requested port is ignored; every call reports `external` as the outside port and
    // `listen_port` as the local one.
    o.nat_traversal = [listen_port, transport, external](std::uint16_t) -> asio::awaitable<manager::NatMapping> {
      co_return manager::NatMapping{transport, external, listen_port};
    };
    o.direct_path = manager::program_direct_path(pool_.get_executor());
    return o;
  }

  fs::path certs() const { return fs::path(root_) / "velmorix" / "certs"; }

  // Connects, adds a tunnel `sub` to `service`, reads its P2pRequest and
  // answers it reachable; gives the manager's next control message.
  asio::awaitable<std::string> up_to_reachable(ScriptedGateway& gw, TunnelManager& m, std::uint16_t listen_port,
                                               const LocalService& service, std::string id, std::string sub) {
    manager::ManagerOptions o = options(listen_port);
    // Run together because each side waits on the other: the client sends auth and the gateway
    // answers it.
    auto both = co_await (TunnelManager::connect(gw.addr(), ApiKey("vrex_key"), std::move(o)) && gw.accept_and_auth());
    m = std::move(both);
    // Started lets add_tunnel proceed while this coroutine plays the gateway. Its answer is
    // awaited only once the tunnel is granted.
    Started add(co_await asio::this_coro::executor, m.add_tunnel("http", service.port(), "127.0.0.1", std::nullopt));
    co_await gw.next_control();
    co_await gw.grant(id, sub);
    co_await add.answer();
    auto request = co_await gw.next_control();
    // The request names the external port, 443, not the local listen_port.
    EXPECT_EQ(request, R"({"type":"p2p_request","tunnel_id":")" + id + R"(","listen_port":443})");
    co_await gw.control(R"({"type":"p2p_status","tunnel_id":")" + id +
                        R"(","detected_ip":"198.51.100.7","reachable":true})");
    // "" when the gateway sees no further control message.
    co_return (co_await gw.next_control()).value_or("");
  }

  // Signs the request in `cert_request` and answers it; gives the next control message.
  asio::awaitable<std::string> issue(ScriptedGateway& gw, const std::string& cert_request, bool with_expiry = true) {
    auto j = nlohmann::json::parse(cert_request);
    nlohmann::json reply = {{"type", "p2p_cert_response"},
                            {"tunnel_id", j["tunnel_id"]},
                            {"success", true},
                            {"cert_chain_pem", ca_.sign(j["csr_b64"].get<std::string>())}};
    // An expiry 90 days ahead, in Unix seconds. Leaving it out tests a cache written without
    // expiry.
    if (with_expiry) reply["expires_at"] = std::time(nullptr) + 90 * 86400;
    co_await gw.control(reply.dump());
    co_return (co_await gw.next_control()).value_or("");
  }

  asio::awaitable<void> bye(ScriptedGateway& gw, TunnelManager& m) {
    Started done(co_await asio::this_coro::executor, text_of(m.disconnect()));
    // Frames before GoAway are read and dropped; a closed stream also ends the loop.
    while (auto f = co_await gw.next_frame()) {
      if (f->type == kGoAway) break;
    }
    co_await done.answer();
  }

  std::string root_;
  asio::thread_pool pool_{1};
  // One CA for the whole test, so a chain cached in the first run still verifies in the second.
  TestCa ca_;
};

TEST_F(DirectPathTest, FreshCertificateServesDirectlyUntilTheTunnelIsRemovedAndTheCacheServesAfterARestart) {
  Output out;
  // The same port serves both manager runs.
  const std::uint16_t port = free_port();
  run_serial([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalService service(ex, "served directly");
    {
      ScriptedGateway gw(ex);
      TunnelManager m;
      const std::string ask = co_await up_to_reachable(gw, m, port, service, "t1", "alpha");
      CO_REQUIRE(type_of(ask) == "p2p_cert_request");
      EXPECT_EQ(co_await issue(gw, ask), R"({"type":"p2p_ready","tunnel_id":"t1","listen_port":443})");
      CurlReply r = co_await visit("alpha.example.test", port, ca_.pem());
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.body, "served directly");
      // Still Pending: the certificate was used, but the gateway has not yet reported activation.
      EXPECT_EQ((co_await m.list_tunnels())[0].p2p_status, manager::P2pState::Pending);
      co_await gw.control(R"({"type":"p2p_activated","tunnel_id":"t1","public_ip":"198.51.100.7","dns_ttl":60})");
      // The unknown id t404 is still logged (checked below with an empty subdomain), and does not
      // change t1.
      co_await gw.control(R"({"type":"p2p_activated","tunnel_id":"t404","public_ip":"198.51.100.7","dns_ttl":60})");
      // Polls for up to 400 × 5 ms = 2 s for the status to change.
      for (int i = 0; i < 400 && (co_await m.list_tunnels())[0].p2p_status != manager::P2pState::Active; ++i) {
        co_await sleep_for(5ms);
      }
      auto listed = (co_await m.list_tunnels())[0];
      EXPECT_EQ(listed.p2p_status, manager::P2pState::Active);
      EXPECT_EQ(listed.p2p_ip, "198.51.100.7");
      EXPECT_EQ(listed.p2p_port, 443);
      // Removed: no longer served directly (no certificate for its name).
      EXPECT_EQ(co_await text_of(m.remove_tunnel("t1")), "ok");
      CurlReply gone = co_await visit("alpha.example.test", port, ca_.pem());
      // Status 0 means no HTTP reply came at all; curl's error text explains why.
      EXPECT_EQ(gone.status, 0);
      EXPECT_FALSE(gone.error.empty());
      co_await bye(gw, m);
    }
    // Cache files are named after the subdomain.
    EXPECT_TRUE(fs::exists(certs() / "alpha.pem"));
    EXPECT_TRUE(fs::exists(certs() / "alpha.key.pem"));
    EXPECT_TRUE(fs::exists(certs() / "alpha.expires"));
    {
      // A restart: the cached certificate is served without a request.
      ScriptedGateway gw(ex);
      TunnelManager m;
      // After a restart the next message is p2p_ready with no certificate request in between.
      EXPECT_EQ(co_await up_to_reachable(gw, m, port, service, "t2", "alpha"),
                R"({"type":"p2p_ready","tunnel_id":"t2","listen_port":443})");
      CurlReply r = co_await visit("alpha.example.test", port, ca_.pem());
      EXPECT_EQ(r.body, "served directly") << r.error;
      // Closed by the gateway: no longer served directly either.
      co_await gw.control(R"({"type":"tunnel_closed","tunnel_id":"t2","reason":"expired"})");
      // Waits until the closed tunnel has left the list before visiting again.
      for (int i = 0; i < 400 && !(co_await m.list_tunnels()).empty(); ++i) co_await sleep_for(5ms);
      CurlReply gone = co_await visit("alpha.example.test", port, ca_.pem());
      EXPECT_FALSE(gone.error.empty());
      co_await bye(gw, m);
    }
  }());
  const std::string& text = out.text();
  EXPECT_TRUE(contains(text, "INFO auto-P2P: NAT traversal succeeded, requesting P2P listen_port=443 sub=alpha transport=tcp"))
      << text;
  EXPECT_TRUE(contains(text, "INFO P2P: cert received, starting server tunnel_id=t1 subdomain=alpha transport=tcp"));
  EXPECT_TRUE(contains(text, "INFO P2P activated! Traffic now direct. tunnel_id=t404 subdomain= public_ip="));
  EXPECT_TRUE(contains(text, "INFO P2P: reusing cached cert \u2014 skipping ACME tunnel_id=t2 subdomain=alpha"));
}

TEST_F(DirectPathTest, UnusableCacheGivesANewRequestForTheCachedKey) {
  const std::uint16_t port = free_port();
  run_serial([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalService service(ex, "x");
    {  // Issued without expiry: cached, but not used next time.
      ScriptedGateway gw(ex);
      TunnelManager m;
      const std::string ask = co_await up_to_reachable(gw, m, port, service, "t1", "beta");
      // Ready is still sent; only the cache lacks its expiry.
      EXPECT_EQ(co_await issue(gw, ask, /*with_expiry=*/false), R"({"type":"p2p_ready","tunnel_id":"t1","listen_port":443})");
      co_await bye(gw, m);
    }
    EXPECT_FALSE(fs::exists(certs() / "beta.expires"));
    {
      ScriptedGateway gw(ex);
      TunnelManager m;
      // Without the .expires file, the cached chain is not used and a new request follows.
      EXPECT_EQ(type_of(co_await up_to_reachable(gw, m, port, service, "t1", "beta")), "p2p_cert_request");
      co_await bye(gw, m);
    }
    // A valid expiry, but the key file replaced by another key (the old
    // one lost): the chain is not used; the request is for the new key.
    std::ofstream(certs() / "beta.expires") << (std::time(nullptr) + 90 * 86400);
    PKey other(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::ofstream(certs() / "beta.key.pem") << key_pem_of(other.get());
    {
      ScriptedGateway gw(ex);
      TunnelManager m;
      const std::string ask = co_await up_to_reachable(gw, m, port, service, "t1", "beta");
      CO_REQUIRE(type_of(ask) == "p2p_cert_request");
      const std::string chain = ca_.sign(nlohmann::json::parse(ask)["csr_b64"].get<std::string>());
      // The CA's chain for the new request fits the replaced key, so the request was made from the
      // key on disk.
      EXPECT_TRUE(direct::chain_matches_key(chain, key_pem_of(other.get())));
      co_await bye(gw, m);
    }
  }());
}

TEST_F(DirectPathTest, TakenPortTurnsTheTunnelOffWithoutReady) {
  asio::io_context io;
  // Held open for the whole test, so the direct server cannot bind this port.
  tcp::acceptor taken(io, tcp::endpoint(tcp::v4(), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  run_serial([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalService service(ex, "x");
    ScriptedGateway gw(ex);
    TunnelManager m;
    const std::string ask = co_await up_to_reachable(gw, m, port, service, "t1", "gamma");
    auto j = nlohmann::json::parse(ask);
    // No expires_at; the binding failure alone is to turn the tunnel off.
    nlohmann::json reply = {{"type", "p2p_cert_response"}, {"tunnel_id", "t1"}, {"success", true},
                            {"cert_chain_pem", ca_.sign(j["csr_b64"].get<std::string>())}};
    co_await gw.control(reply.dump());
    for (int i = 0; i < 400 && (co_await m.list_tunnels())[0].p2p_status != manager::P2pState::Off; ++i) {
      co_await sleep_for(5ms);
    }
    EXPECT_EQ((co_await m.list_tunnels())[0].p2p_status, manager::P2pState::Off);
    Started done(ex, text_of(m.disconnect()));
    std::vector<std::string> controls;
    while (auto f = co_await gw.next_frame()) {
      if (f->type == kControl) controls.push_back(f->payload);
      if (f->type == kGoAway) break;
    }
    co_await done.answer();
    // Every control message up to GoAway is checked, so a late p2p_ready would also be caught.
    for (const auto& c : controls) EXPECT_NE(type_of(c), "p2p_ready") << c;
  }());
}

// Subdomains the gateway sends verbatim never steer a cache file name, and
// garbage material changes nothing on disk.
TEST_F(DirectPathTest, HostileSubdomainsAndGarbageLeaveTheFileTreeUnchanged) {
  const std::uint16_t port = free_port();
  Output out;
  run_serial([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalService service(ex, "x");
    ScriptedGateway gw(ex);
    TunnelManager m;
    manager::ManagerOptions o = options(port);
    m = co_await (TunnelManager::connect(gw.addr(), ApiKey("vrex_key"), std::move(o)) && gw.accept_and_auth());
    // Created before the snapshot so the cache folder itself never counts as a change.
    fs::create_directories(certs());
    const auto before = tree(root_);
    // Index 4, the empty subdomain, is the tunnel id h4 named in the log check below.
    const std::vector<std::string> subs = {"..", "a/b", "a\\\\b", "C:x", ""};
    for (std::size_t i = 0; i < subs.size(); ++i) {
      const std::string id = "h" + std::to_string(i);
      Started add(ex, m.add_tunnel("http", service.port(), "127.0.0.1", std::nullopt));
      co_await gw.next_control();
      co_await gw.control(R"({"type":"tunnel_response","success":true,"tunnel_id":")" + id +
                          R"(","url":"u","subdomain":")" + subs[i] + R"("})");
      co_await add.answer();
      EXPECT_EQ(type_of((co_await gw.next_control()).value_or("")), "p2p_request");
      co_await gw.control(R"({"type":"p2p_status","tunnel_id":")" + id + R"(","detected_ip":"","reachable":true})");
      // A chain that does not parse, a key that is not a key, and the smallest 64-bit expiry.
      co_await gw.control(R"({"type":"p2p_cert_response","tunnel_id":")" + id +
                          R"(","success":true,"cert_chain_pem":"-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n","private_key_pem":"not a key","expires_at":-9223372036854775808})");
    }
    // Unknown ids and a huge expiry.
    co_await gw.control(R"({"type":"p2p_cert_response","tunnel_id":"nope","success":true,"cert_chain_pem":"x","private_key_pem":"y","expires_at":9223372036854775807})");
    co_await gw.control(R"({"type":"p2p_deactivated","tunnel_id":"nope","reason":"r"})");
    auto all_off = [](const std::vector<TunnelInfo>& l) {
      return std::all_of(l.begin(), l.end(), [](const TunnelInfo& t) { return t.p2p_status == manager::P2pState::Off; });
    };
    // Polls for up to 2 s until every tunnel is Off.
    for (int i = 0; i < 400 && !all_off(co_await m.list_tunnels()); ++i) co_await sleep_for(5ms);
    auto list = co_await m.list_tunnels();
    EXPECT_EQ(list.size(), subs.size());
    for (const auto& t : list) EXPECT_EQ(t.p2p_status, manager::P2pState::Off) << t.subdomain;
    // Nothing was created, renamed or removed under root_.
    EXPECT_EQ(tree(root_), before);
    co_await bye(gw, m);
  }());
  const std::string& text = out.text();
  EXPECT_TRUE(contains(text, "WARN failed to generate CSR: ")) << text;
  EXPECT_TRUE(contains(text, "WARN P2P: tunnel not found for CSR generation tunnel_id=h4"));
  EXPECT_TRUE(contains(text, "WARN failed to load cert into P2P server: "));
}

// The user's request without a router mapping, against the test gateway,
// which finds the program unreachable: the request names 443 and the
// refusal leaves the tunnel off with the port kept; asked again, the same.
TEST_F(DirectPathTest, EnableP2pWithoutMappingAsksFor443AndTheRefusalKeepsThePort) {
  test_gateway::TestGateway gw;
  manager::ManagerOptions o = test_options();  // NAT traversal fails at once
  o.direct_path = manager::program_direct_path(pool_.get_executor());
  // run_serial blocks until the coroutine finishes, so this test drives the manager step by step
  // from its own thread.
  TunnelManager m = run_serial(TunnelManager::connect(gw.listen_endpoint().str(), ApiKey("vrex_key"), std::move(o)));
  const TunnelInfo t = run_serial(m.add_tunnel("http", 3000, "127.0.0.1", std::nullopt));
  EXPECT_EQ(t.p2p_status, manager::P2pState::Off);
  // Picks the p2p_request messages out of all the control messages the test gateway has received.
  auto requests = [&] {
    std::vector<std::string> out;
    for (const auto& c : gw.received().control) {
      if (contains(c, "\"p2p_request\"")) out.push_back(c);
    }
    return out;
  };
  // Run twice: a second request after a refusal must look the same and leave the port the same.
  for (std::size_t asked = 1; asked <= 2; ++asked) {
    EXPECT_EQ(run_serial(text_of(m.enable_p2p(t.tunnel_id))), "ok");
    // wait_until polls its condition; a false result means the condition never came true.
    ASSERT_TRUE(gw.wait_until([&] { return requests().size() == asked; }));
    ASSERT_TRUE(gw.wait_until([&] {
      auto l = run_serial(m.list_tunnels());
      return l[0].p2p_status == manager::P2pState::Off && l[0].p2p_port == 443;
    }));
  }
  EXPECT_EQ(requests().back(), R"({"type":"p2p_request","tunnel_id":")" + t.tunnel_id + R"(","listen_port":443})");
  // An unknown id is answered with a text, not an exception.
  EXPECT_EQ(run_serial(text_of(m.enable_p2p("nope"))), "error: tunnel not found");
  run_serial(m.disconnect());
}

// STUN's answer: the HTTP/3 server listens on the probe's local port, the
// gateway is told the port STUN saw, and a second tunnel joins the server.
TEST_F(DirectPathTest, QuicTunnelsShareTheServerOnTheProbesPort) {
  std::uint16_t udp_port = 0;
  {
    asio::io_context io;
    // Bound to port 0 to learn a free UDP port, then closed as the scope ends, so the HTTP/3
    // server can take it.
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    udp_port = probe.local_endpoint().port();
  }
  Output out;
  run_serial([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalService service(ex, "x");
    ScriptedGateway gw(ex);
    TunnelManager m;
    // The mapping reports 40001 as the external port, as if STUN had seen it, and the probe's port
    // as the local one.
    manager::ManagerOptions o = options(udp_port, manager::DirectTransport::Quic, 40001);
    m = co_await (TunnelManager::connect(gw.addr(), ApiKey("vrex_key"), std::move(o)) && gw.accept_and_auth());
    // Each tunnel id equals its subdomain, so the expected messages can be built from sub alone.
    for (const std::string sub : {"q1", "q2"}) {
      Started add(ex, m.add_tunnel("http", service.port(), "127.0.0.1", std::nullopt));
      co_await gw.next_control();
      co_await gw.grant(sub, sub);
      co_await add.answer();
      // The gateway is told 40001, the port STUN saw, not the local one.
      EXPECT_EQ(co_await gw.next_control(), R"({"type":"p2p_request","tunnel_id":")" + sub + R"(","listen_port":40001})");
      co_await gw.control(R"({"type":"p2p_status","tunnel_id":")" + sub + R"(","detected_ip":"","reachable":true})");
      const std::string ask = (co_await gw.next_control()).value_or("");
      CO_REQUIRE(type_of(ask) == "p2p_cert_request");
      EXPECT_EQ(co_await issue(gw, ask),
                R"({"type":"p2p_ready","tunnel_id":")" + sub + R"(","listen_port":40001,"protocol":"quic"})");
    }
    // The server holds the probe's port.
    asio::ip::udp::socket again(ex);
    again.open(asio::ip::udp::v4());
    boost::system::error_code ec;
    // The error code is kept rather than thrown, so the expected address_in_use can be compared.
    again.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), udp_port), ec);
    EXPECT_EQ(ec, asio::error::address_in_use);
    co_await bye(gw, m);
  }());
  const std::string& text = out.text();
  // The second tunnel reuses the running QUIC server instead of starting another.
  EXPECT_TRUE(contains(text, "INFO auto-P2P: reusing existing QUIC server port port=40001 sub=q2")) << text;
  EXPECT_TRUE(contains(text, "INFO auto-P2P: NAT traversal succeeded, requesting P2P listen_port=40001 sub=q2 transport=quic"));
}

}  // namespace
}  // namespace vx::test
