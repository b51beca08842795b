// The QUIC / HTTP/3 adapter: the UDP endpoint that routes datagrams to their
// connections, and the request stream handle the request tasks hold.
#include "orvelline-client/src/direct/quic/quic_conn.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <span>

#include "common/error.hpp"
#include "platform/listen_socket.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace vx::direct {
namespace {

// TLS 1.3 only, the QUIC cipher suites, no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

// Routes one datagram. It first decodes the version and connection IDs, then takes the first of
// these that applies: a Version Negotiation reply, delivery to the connection that owns the
// destination CID, or a new connection. A new connection comes only after any Retry token is
// checked and the budget admits the address. Once closed is set, every datagram is dropped.
void QuicEndpoint::Impl::handle(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  // ngtcp2 asserts on an empty datagram: it must never reach the library.
  if (len == 0 || closed) return;
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  // The library signals a long-header packet of a version it does not speak. The reply offers only
  // v1, and the CIDs are swapped: the client's source CID becomes the reply's destination.
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    std::uint8_t unused = 0;
    // The random byte only fills the header bits that Version Negotiation leaves unused.
    random_bytes(&unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    const auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
    // Like every reply to a not yet proven address, it goes through send_unproven together with
    // the size of the datagram that caused it.
    if (n > 0) send_unproven(from, buf.data(), static_cast<std::size_t>(n), len);
    return;
  }
  // Any other decode error drops the datagram without a reply.
  if (rv != 0) return;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    auto c = it->second;  // keeps the connection while it handles the packet
    c->on_read(data, len, from);
    return;
  }
  ngtcp2_pkt_hd hd{};
  // ngtcp2_accept rejects packets that cannot open a connection. Such a packet with an unknown CID
  // is dropped.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // A Retry token proves the address; a token of any other kind (none is
  // ever handed out here) counts as none.
  const std::span<const std::uint8_t> token(hd.token.base, hd.token.len);
  // odcid is set only when a Retry token verifies. Without a Retry, init receives nullptr.
  std::optional<ngtcp2_cid> odcid;
  if (RetryTokens::looks_like_retry_token(token)) {
    odcid = tokens.verify(token, hd.version, from, hd.dcid, now_ts());
    if (!odcid) {
      send_invalid_token(hd, from, len);
      return;
    }
  }
  Slot slot = Slot::None;
  // Refuse drops the datagram silently. Retry makes the client prove its address first. Admit
  // fills slot, which must be given back if setup fails.
  switch (budget.admit(from.address(), odcid.has_value(), slot)) {
    case ConnectionBudget::Verdict::Refuse:
      return;
    case ConnectionBudget::Verdict::Retry:
      send_retry(hd, from, len);
      return;
    case ConnectionBudget::Verdict::Admit:
      break;
  }
  std::array<std::uint8_t, kCidLen> scid_bytes{};
  random_bytes(scid_bytes.data(), scid_bytes.size());
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
  auto c = std::make_shared<QuicConn>(shared_from_this(), from);
  // A failed init returns the slot taken by admit. Without that, the budget would keep counting a
  // connection that never existed.
  if (!c->init(hd, scid, odcid ? &*odcid : nullptr)) {
    budget.release(from.address(), slot);
    return;
  }
  c->slot = slot;
  // Registration comes before the first on_read, so the connection's own CIDs route later packets
  // to it.
  conns.emplace(c, 0);
  add_cid(c, cid_key(scid));
  add_cid(c, cid_key(hd.dcid));
  c->on_read(data, len, from);
}

// The Retry carries a fresh random source CID, and the token binds it to the version, address,
// original CID and time. That CID is never added to by_cid, so the client's next Initial misses
// the lookup and comes back through ngtcp2_accept with the token. An empty token means nothing is
// sent.
void QuicEndpoint::Impl::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, std::size_t received) {
  std::array<std::uint8_t, kCidLen> id{};
  random_bytes(id.data(), id.size());
  ngtcp2_cid retry_scid;
  ngtcp2_cid_init(&retry_scid, id.data(), id.size());
  const std::string token = tokens.make(hd.version, to, retry_scid, hd.dcid, now_ts());
  if (token.empty()) return;
  std::array<std::uint8_t, 256> buf;
  // If the Retry does not fit the 256-byte buffer, n is not positive and nothing is sent.
  const auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                           reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  if (n > 0) send_unproven(to, buf.data(), static_cast<std::size_t>(n), received);
}

// A Retry token that is not ours, too old or for another address: the
// visitor is told at once (it must not be sent a second Retry).
void QuicEndpoint::Impl::send_invalid_token(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, std::size_t received) {
  std::array<std::uint8_t, 256> buf;
  // The close is addressed to the client's source CID and echoes its destination CID as the
  // source.
  const auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                      NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send_unproven(to, buf.data(), static_cast<std::size_t>(n), received);
}

QuicEndpoint::QuicEndpoint(asio::any_io_executor ex, const udp::endpoint& local, std::shared_ptr<QuicCertTable> certs,
                           RequestHandler on_request)
    : impl_(std::make_shared<Impl>(ex, std::move(certs), std::move(on_request))) {
  const char* err = nullptr;
  // gnutls_priority_init reports the failing position in err, but only rv's text goes into the
  // Error.
  if (int rv = gnutls_priority_init(&impl_->priority, kPriority, &err); rv != 0)
    throw Error("failed to create QUIC server config", {gnutls_strerror(rv)});
  // The endpoint secret is freshly random for each QuicEndpoint.
  random_bytes(impl_->secret.data(), impl_->secret.size());
  impl_->socket.open(local.protocol());
  // claim_port operates on the opened, not yet bound socket. Binding follows.
  claim_port(impl_->socket);
  impl_->socket.bind(local);
  impl_->socket.non_blocking(true);
}

QuicEndpoint::~QuicEndpoint() {
  // Calling close first is harmless, because close returns at once when already closed.
  close(0, "shutdown");
}

std::uint16_t QuicEndpoint::local_port() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  // The port is 0 once the socket is closed or unbound.
  return ec ? 0 : ep.port();
}

std::size_t QuicEndpoint::connection_count() const { return impl_->conns.size(); }

ConnectionBudget::Counts QuicEndpoint::admission_counts() const { return impl_->budget.counts(); }

// The new budget applies only to later hold() calls. Bytes already held are not rechecked.
void QuicEndpoint::set_held_budget(std::size_t bytes) { impl_->held_budget = bytes; }

void QuicEndpoint::handle_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  impl_->handle(data, len, from);
}


void QuicEndpoint::close(std::uint64_t code, std::string_view reason) {
  if (impl_->closed) return;
  // Setting closed first makes handle() drop new datagrams and dispatch() skip requests already
  // posted.
  impl_->closed = true;
  std::vector<std::shared_ptr<QuicConn>> all;
  // The connections are copied out first, so the loop does not walk conns while each one is closed
  // and killed.
  for (auto& [c, _] : impl_->conns) all.push_back(c);
  for (auto& c : all) {
    c->close_app(code, reason);
    c->die();
  }
  impl_->conns.clear();
  impl_->by_cid.clear();
  // A fresh budget replaces the slots, which are not released one by one here.
  impl_->budget = ConnectionBudget();
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

// ---- the request stream handle -------------------------------------------

H3Stream::~H3Stream() {
  // A moved-from handle has no state and does nothing.
  if (!s_) return;
  // The callback is cleared so a failure after this point does not reach a task that no longer
  // holds the stream.
  s_->on_fail = nullptr;
  release_held();
  auto c = s_->conn.lock();
  if (!c || c->state() != QuicConn::State::Open) return;
  // Body bytes this request never passed on go back to the connection's window.
  if (!s_->rx_fin || !s_->rx.empty() || s_->rx_unconsumed > 0) {
    std::size_t pending = s_->rx_unconsumed;
    s_->rx.clear();
    s_->rx_unconsumed = 0;
    c->credit(s_->id, pending, false);
    s_->rx_stopped = true;
    // An oversized request's rest is dropped as it comes (RequestStreamGate).
    if (!s_->rx_fin && !s_->closed && !s_->head.too_large)
      ngtcp2_conn_shutdown_stream_read(c->quic(), s_->id, NGHTTP3_H3_NO_ERROR);
  }
  // If the response was not finished, its sending side is reset with H3_INTERNAL_ERROR.
  // schedule_write then sends these frames.
  if (!s_->closed && !s_->tx_eof) ngtcp2_conn_shutdown_stream_write(c->quic(), s_->id, NGHTTP3_H3_INTERNAL_ERROR);
  c->schedule_write();
}

const H3RequestHead& H3Stream::head() const { return s_->head; }

bool H3Stream::hold(std::size_t n) {
  auto c = s_->conn.lock();
  if (!c) return false;
  auto& ep = c->endpoint();
  // operator[] creates a zero entry for a new address. A refusal erases it again, so no empty
  // entries stay behind.
  auto& used = ep.held_by_address[c->remote().address()];
  // Example: with a budget of 256 MiB, 200 MiB used and n of 100 MiB, 300 MiB exceeds the budget,
  // so the call returns false and counts nothing.
  if (used + n > ep.held_budget) {
    if (used == 0) ep.held_by_address.erase(c->remote().address());
    return false;
  }
  used += n;
  s_->held += n;
  return true;
}

void H3Stream::release_held() {
  if (s_->held == 0) return;
  if (auto c = s_->conn.lock()) {
    auto& ep = c->endpoint();
    auto it = ep.held_by_address.find(c->remote().address());
    if (it != ep.held_by_address.end()) {
      // The min keeps the per-address count from wrapping below zero. An entry that reaches zero
      // is removed.
      it->second -= std::min(it->second, s_->held);
      if (it->second == 0) ep.held_by_address.erase(it);
    }
  }
  // held is cleared even when the connection is gone and nothing was subtracted.
  s_->held = 0;
}


void H3Stream::consume(std::size_t n) {
  // Over-consuming is clamped. With rx_unconsumed at 10, consume(15) credits only 10 bytes.
  n = std::min(n, s_->rx_unconsumed);
  s_->rx_unconsumed -= n;
  if (auto c = s_->conn.lock()) {
    c->credit(s_->id, n, !s_->closed);
    c->schedule_write();
  }
}

void H3Stream::stop_reading() {
  auto c = s_->conn.lock();
  // This does nothing once the body ended, reading was already stopped, or the connection is not
  // open.
  if (!c || c->state() != QuicConn::State::Open || s_->rx_fin || s_->rx_stopped) return;
  s_->rx_stopped = true;
  // Queued but unread pieces are dropped, and all their uncredited bytes are given back before
  // STOP_SENDING goes out.
  const std::size_t pending = s_->rx_unconsumed;
  s_->rx.clear();
  s_->rx_unconsumed = 0;
  c->credit(s_->id, pending, false);
  ngtcp2_conn_shutdown_stream_read(c->quic(), s_->id, NGHTTP3_H3_NO_ERROR);
  c->schedule_write();
}

void H3Stream::send_head(unsigned status, const std::vector<Field>& fields) {
  auto c = s_->conn.lock();
  if (!c || s_->closed || !c->h3()) throw Error(s_->error.empty() ? "the stream was closed" : s_->error);
  const std::string code = std::to_string(status);
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size() + 1);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP3_NV_FLAG_NONE};
  };
  // :status goes first, since pseudo-header fields must precede regular ones. The name/value pairs
  // point into code and fields.
  nva.push_back(nv(":status", code));
  for (const auto& [n, v] : fields) nva.push_back(nv(n, v));
  // Response body bytes are pulled later by h3_read_data from the stream's tx queue.
  static const nghttp3_data_reader reader{h3_read_data};
  if (int rv = nghttp3_conn_submit_response(c->h3(), s_->id, nva.data(), nva.size(), &reader); rv != 0)
    throw Error(nghttp3_strerror(rv));
  s_->head_sent = true;
  c->schedule_write();
}


void H3Stream::on_fail(std::function<void()> f) { s_->on_fail = std::move(f); }

// A stream counts as failed when it closed before the whole response was queued and acknowledged.
// tx empties only as h3_acked_stream_data sees acknowledgements.
bool H3Stream::failed() const { return s_->closed && !(s_->tx_eof && s_->tx.empty()); }

void H3Stream::finish() {
  auto c = s_->conn.lock();
  if (!c || s_->closed) throw Error(s_->error.empty() ? "the stream was closed" : s_->error);
  // Setting tx_eof before resuming lets h3_read_data report EOF once every queued piece has been
  // handed over.
  s_->tx_eof = true;
  nghttp3_conn_resume_stream(c->h3(), s_->id);
  c->schedule_write();
}

}  // namespace vx::direct
