#pragma once
// Inside the QUIC / HTTP/3 adapter: one connection (ngtcp2, its GnuTLS
// session, its nghttp3 layer), one request stream's state, and the
// endpoint's bookkeeping. Only quic_conn.cpp and quic_endpoint.cpp use this.
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <unordered_map>

#include "orvelline-client/src/direct/quic/h3_request_gate.hpp"
#include "orvelline-client/src/direct/quic/quic_endpoint.hpp"

namespace vx::direct {

inline constexpr std::string_view kQuicLogTarget = "velmorix::p2p_quic_server";
inline constexpr std::size_t kCidLen = 18;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
inline std::string cid_key(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}
inline std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

// Hands the response pieces of a stream to nghttp3 (its data reader).
nghttp3_ssize h3_read_data(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* pflags,
                           void*, void* sud);

// One request stream.
class QuicConn;

struct H3StreamState {
  explicit H3StreamState(boost::asio::any_io_executor ex) : wake(ex) { wake.expires_at(boost::asio::steady_timer::time_point::max()); }
  std::weak_ptr<QuicConn> conn;
  std::int64_t id = -1;
  H3RequestHead head;
  std::size_t header_bytes = 0;
  // Request body pieces not yet taken; bytes taken and not yet consumed.
  std::deque<std::string> rx;
  std::size_t rx_unconsumed = 0;
  std::size_t held = 0;  // counted against the address's budget
  bool rx_fin = false;
  bool rx_stopped = false;  // the task wants no more of the body
  // Response pieces from the first not yet acknowledged on; the first
  // `tx_handed` are with nghttp3 and must stay put until acknowledged.
  std::deque<std::string> tx;
  std::size_t tx_handed = 0;
  std::size_t tx_front_acked = 0;
  std::size_t tx_bytes = 0;
  bool tx_eof = false;
  bool head_sent = false;
  bool closed = false;  // the stream (or its connection) is gone
  std::string error;
  boost::asio::steady_timer wake;

  std::function<void()> on_fail;

  void notify() { wake.cancel(); }
  void fail(std::string why) {
    if (closed) return;
    closed = true;
    error = std::move(why);
    notify();
    if (auto f = std::move(on_fail)) f();
  }
};


// One connection.
class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  enum class State { Handshaking, Open, Closing, Draining, Dead };

  QuicConn(std::shared_ptr<QuicEndpoint::Impl> ep, const boost::asio::ip::udp::endpoint& remote) : ep_(std::move(ep)), remote_(remote), timer_(executor()) {}
  ~QuicConn();

  boost::asio::any_io_executor executor() const;
  // `odcid`: the destination id of the visitor's first Initial when this
  // one carries a valid Retry token (the address is proven then).
  bool init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& scid, const ngtcp2_cid* odcid);
  void on_read(const std::uint8_t* data, std::size_t len, const boost::asio::ip::udp::endpoint& from);
  void write();
  void schedule_write();
  void close_app(std::uint64_t code, std::string_view reason);
  void die();
  State state() const { return state_; }
  const boost::asio::ip::udp::endpoint& remote() const { return remote_; }
  ngtcp2_conn* quic() const { return conn_; }
  nghttp3_conn* h3() const { return h3_; }
  void credit(std::int64_t stream_id, std::size_t n, bool stream_too);
  const QuicCertTable& certs() const;
  QuicEndpoint::Impl& endpoint() { return *ep_; }
  void mark_open() { state_ = State::Open; }
  void dispatch(const std::shared_ptr<H3StreamState>& s);
  int new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  void retire_cid(const ngtcp2_cid* cid);

  std::vector<std::string> cids;  // connection ids routed to this connection
  Slot slot = Slot::None;         // what it holds of the endpoint's budget

  // Callbacks.
  int setup_h3();
  int recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data, std::size_t len);
  void stream_closed(std::int64_t stream_id, std::uint64_t code);
  void h3_stream_closed(std::int64_t stream_id);
  void check_graceful_end();
  ngtcp2_crypto_conn_ref conn_ref{};
  std::shared_ptr<QuicIdentity> identity;
  std::unordered_map<std::int64_t, std::shared_ptr<H3StreamState>> streams;
  std::unordered_map<std::int64_t, RequestStreamGate> gates;  // one per request stream
  ngtcp2_connection_close_error last_error{};
  bool goaway = false;

 private:
  void fail_with(int liberr);
  void send_close();
  void enter_closing_wait(State s);
  void arm_timer();
  void on_timer();
  void log_end(const char* why);

  std::shared_ptr<QuicEndpoint::Impl> ep_;
  boost::asio::ip::udp::endpoint remote_;
  boost::asio::steady_timer timer_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  State state_ = State::Handshaking;
  bool write_posted_ = false;
  bool end_logged_ = false;
  std::string close_packet_;
  ngtcp2_sockaddr_in6 local_sa_{};
  ngtcp2_socklen local_salen_ = 0;
};

// The connection behind a library callback's user data.
inline QuicConn* conn_of(void* user_data) { return static_cast<QuicConn*>(user_data); }

struct QuicEndpoint::Impl : std::enable_shared_from_this<QuicEndpoint::Impl> {
  Impl(boost::asio::any_io_executor ex, std::shared_ptr<QuicCertTable> c, RequestHandler h)
      : socket(ex), certs(std::move(c)), on_request(std::move(h)) {}
  ~Impl() {
    if (priority) gnutls_priority_deinit(priority);
  }
  boost::asio::ip::udp::socket socket;
  std::shared_ptr<QuicCertTable> certs;
  RequestHandler on_request;
  gnutls_priority_t priority = nullptr;
  std::array<std::uint8_t, 32> secret{};
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> by_cid;
  std::unordered_map<std::shared_ptr<QuicConn>, int> conns;
  ConnectionBudget budget;
  RetryTokens tokens;  // a secret of its own, made with the endpoint
  std::map<boost::asio::ip::address, std::size_t> held_by_address;
  std::size_t held_budget = kHeldBodyBudgetPerAddress;
  bool closed = false;

  void send(const boost::asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(data, len), to, 0, ec);  // non-blocking: a full buffer is a lost packet
  }
  void add_cid(const std::shared_ptr<QuicConn>& c, std::string key) {
    by_cid[key] = c;
    c->cids.push_back(std::move(key));
  }
  void remove_cid(const std::string& key) { by_cid.erase(key); }
  void forget(const std::shared_ptr<QuicConn>& c) {
    for (const auto& k : c->cids) {
      auto it = by_cid.find(k);
      if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    c->cids.clear();
    if (conns.erase(c) != 0) budget.release(c->remote().address(), c->slot);
  }
  void handle(const std::uint8_t* data, std::size_t len, const boost::asio::ip::udp::endpoint& from);
  // Answers for Initials that open no connection; each far smaller than the
  // Initial (at least 1200 bytes) it answers.
  void send_retry(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& to, std::size_t received);
  void send_invalid_token(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& to, std::size_t received);
  // Sends `len` bytes to an address that has not been proven, only if they
  // stay within three times what it sent.
  void send_unproven(const boost::asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                     std::size_t received) {
    if (len <= 3 * received) send(to, data, len);
  }
};


}  // namespace vx::direct
