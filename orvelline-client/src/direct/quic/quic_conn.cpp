// The QUIC / HTTP/3 adapter over ngtcp2 0.12, ngtcp2_crypto_gnutls and
// nghttp3 0.8: one connection. Every library call happens on the endpoint's
// executor; library callbacks only record what happened and wake the request
// tasks through posted completions, so no callback re-enters the libraries.
#include "orvelline-client/src/direct/quic/quic_conn.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "common/log.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace vx::direct {
namespace {

// Every debug line this file writes goes under the adapter's shared log target.
constexpr std::string_view kTarget = kQuicLogTarget;
// The only application protocol offered; client_hello_hook refuses any handshake whose selected
// protocol is not exactly these two bytes.
constexpr std::string_view kAlpn = "h3";

std::string remote_text(const udp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

}  // namespace

// The constructor calls this to build timer_, which works because ep_ is declared, and so
// initialized, before timer_. Timer waits and posted writes therefore run on the socket's
// executor.
asio::any_io_executor QuicConn::executor() const { return ep_->socket.get_executor(); }

namespace {

// The GnuTLS glue of ngtcp2_crypto reaches the ngtcp2_conn through the conn_ref stored as the
// session pointer; init sets user_data to the QuicConn.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->quic(); }

// After the ClientHello: the certificate for the name the visitor asks for
// (the fallback for any other), and "h3" or nothing (no_application_protocol).
int client_hello_hook(gnutls_session_t session) {
  // The session pointer is &conn_ref, set in init, and its user_data leads back to the connection.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<QuicConn*>(ref->user_data);
  char name[256];
  std::size_t len = sizeof name;
  unsigned type = 0;
  std::string_view sni;
  // Only a DNS host name counts as SNI. When it is absent, of another type or longer than the
  // 256-byte buffer, sni stays empty and select returns the fallback.
  if (gnutls_server_name_get(session, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) sni = {name, len};
  // A match replaces the fallback identity chosen in init. Keeping it in identity holds the shared
  // identity alive while the session refers to its credentials.
  if (auto id = c->certs().select(sni)) {
    c->identity = id;
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, id->credentials());
  }
  gnutls_datum_t alpn{};
  // ALPN is already mandatory from init, but this check also makes sure the selection is exactly
  // "h3". No selection, or any other value, aborts the handshake with no_application_protocol.
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0 || alpn.size != kAlpn.size() ||
      std::memcmp(alpn.data, kAlpn.data(), kAlpn.size()) != 0)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// Declared here so init can register it; it is defined after the connection's methods.
int on_handshake_completed(ngtcp2_conn*, void* ud);
int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  // Stream bytes go straight to the connection, which feeds nghttp3; its return value goes back to
  // ngtcp2 unchanged.
  return conn_of(ud)->recv_stream_data(flags, stream_id, data, len);
}
int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t datalen, void* ud,
                                void*) {
  auto* c = conn_of(ud);
  // Passes the acknowledged length on to nghttp3. Before setup_h3 there is no h3 layer and acks
  // are ignored; an nghttp3 failure ends the connection through a callback error.
  if (c->h3() && nghttp3_conn_add_ack_offset(c->h3(), stream_id, datalen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}
int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void* ud, void*) {
  // Without this flag the peer gave no application code, so the close counts as H3_NO_ERROR.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  conn_of(ud)->stream_closed(stream_id, code);
  return 0;
}
int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  // A reset ends the request body. nghttp3 stops reading the stream, and only a stream still
  // waiting for its body fails; one whose body already ended (rx_fin) keeps going so its response
  // can still be sent.
  if (c->h3()) nghttp3_conn_shutdown_stream_read(c->h3(), stream_id);
  if (auto it = c->streams.find(stream_id); it != c->streams.end() && !it->second->rx_fin)
    it->second->fail("the visitor reset the stream");
  return 0;
}
int on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  if (c->h3()) nghttp3_conn_shutdown_stream_read(c->h3(), stream_id);
  // STOP_SENDING means the response will not be read, so the stream fails even when its body is
  // complete.
  if (auto it = c->streams.find(stream_id); it != c->streams.end()) it->second->fail("the visitor stopped the stream");
  return 0;
}
int on_extend_max_remote_streams_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* ud) {
  // Keeps nghttp3's limit on client bidirectional streams in step with ngtcp2's as that limit
  // grows.
  if (auto* h = conn_of(ud)->h3()) nghttp3_conn_set_max_client_streams_bidi(h, max_streams);
  return 0;
}
int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* ud, void*) {
  // More flow credit on the stream, so nghttp3 may offer it again after write() blocked it on
  // NGTCP2_ERR_STREAM_DATA_BLOCKED.
  if (auto* h = conn_of(ud)->h3(); h && nghttp3_conn_unblock_stream(h, stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}
void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }
int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud);
int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
int on_recv_rx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) {
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  // The HTTP/3 layer is set up only when application-level read keys arrive; Initial and Handshake
  // keys are ignored here.
  return conn_of(ud)->setup_h3();
}

}  // namespace


// Deletes the HTTP/3 layer first, then the QUIC connection that uses the TLS session as its native
// handle, then the session itself.
QuicConn::~QuicConn() {
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// Builds the server side of a connection from the Initial's header hd; scid is the id this server
// picked. On false the connection must not be used. conn_ref is filled first because the TLS
// session stores a pointer to it.
bool QuicConn::init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& scid, const ngtcp2_cid* odcid) {
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
  auto local = ep_->socket.local_endpoint();
  // ngtcp2 paths point at this storage for the connection's whole life, so the local address is
  // copied into the connection. ngtcp2_sockaddr_in6 is large enough for either family.
  std::memcpy(&local_sa_, local.data(), local.size());
  local_salen_ = static_cast<ngtcp2_socklen>(local.size());

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_close = on_stream_close;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_remote_streams_bidi = on_extend_max_remote_streams_bidi;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = on_stream_stop_sending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_rx_key = on_recv_rx_key;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Anchors the library's clock to now_ts, the same steady-clock nanoseconds every later call
  // passes.
  settings.initial_ts = now_ts();
  settings.handshake_timeout = kHandshakeTimeoutSecs * NGTCP2_SECONDS;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kMaxBidiStreams;
  params.initial_max_streams_uni = kMaxUniStreams;
  params.max_idle_timeout = kIdleTimeoutSecs * NGTCP2_SECONDS;
  // Without a Retry, the original destination id is the one in this Initial, and the client checks
  // the value it gets back.
  params.original_dcid = hd.dcid;
  if (odcid) {
    // After our Retry: the visitor's address is proven, which also lifts the
    // limit of three times what it sent.
    params.original_dcid = *odcid;
    // The Retry told the client to use this id, so it is now this Initial's destination.
    // settings.token hands the token on to ngtcp2.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  // The reset token is derived from the endpoint secret and the id, so the same id always yields
  // the same token. new_cid does the same for later ids.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->secret.data(),
                                                   ep_->secret.size(), &scid) != 0)
    return false;

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path.local.addrlen = local_salen_;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
  // hd.scid becomes the peer's id and scid ours. `this` is the user data that every callback turns
  // back into the connection through conn_of.
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
    return false;

  // No session tickets are sent automatically. NO_END_OF_EARLY_DATA suits QUIC, which carries no
  // EndOfEarlyData message.
  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  if (gnutls_priority_set(tls_, ep_->priority) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return false;
  gnutls_session_set_ptr(tls_, &conn_ref);
  // The fallback certificate, asked for with an empty name, is set before the ClientHello arrives;
  // client_hello_hook may swap it. Without a fallback no connection is made.
  identity = ep_->certs->select("");
  if (!identity) return false;
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, identity->credentials());
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                       static_cast<unsigned>(kAlpn.size())};
  gnutls_alpn_set_protocols(tls_, &proto, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_handshake_set_post_client_hello_function(tls_, client_hello_hook);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return true;
}

const QuicCertTable& QuicConn::certs() const { return *ep_->certs; }

void QuicConn::on_read(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  // Once Closing, the connection reads nothing; each packet only gets the stored CONNECTION_CLOSE
  // again. Draining and Dead drop packets at the next check.
  if (state_ == State::Closing) {
    // Every packet in the closing period gets the close again.
    if (!close_packet_.empty())
      ep_->send(remote_, reinterpret_cast<const std::uint8_t*>(close_packet_.data()), close_packet_.size());
    return;
  }
  if (state_ != State::Handshaking && state_ != State::Open) return;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path.local.addrlen = local_salen_;
  // The path uses the packet's sender rather than remote_, so ngtcp2 sees the address the packet
  // actually came from.
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    fail_with(rv);
    return;
  }
  // After mark_open, the first successful read trades the handshake slot for an established one.
  // slot != Established makes this happen once. When establish fails, the slot is already None and
  // the peer gets CONNECTION_REFUSED.
  if (state_ == State::Open && slot != Slot::Established && !ep_->budget.establish(remote_.address(), slot)) {
    // Its handshake proved the address, which is already at its limit (or
    // the server is full).
    log_end("H3 accept error: over the connection limit");
    ngtcp2_connection_close_error_set_transport_error(&last_error, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    send_close();
    return;
  }
  // Anything read may need an answer: acks, handshake data or stream data.
  write();
}

// Turns a library error into the connection's end. A peer close is logged and drained, DROP_CONN
// and RETRY end it silently, and any other error records a transport code in last_error (unless
// one is already set) before a close is sent.
void QuicConn::fail_with(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error peer{};
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      // During the handshake every peer close is logged as an error. Afterwards, an application
      // close with code 0 or H3_NO_ERROR counts as graceful.
      if (state_ == State::Handshaking) {
        log_end(("QUIC connection error: closed by peer: " + std::to_string(peer.error_code)).c_str());
      } else if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
                 (peer.error_code == NGHTTP3_H3_NO_ERROR || peer.error_code == 0)) {
        log_end("H3 connection closed gracefully");
      } else {
        log_end(("H3 accept error: connection closed by peer with code " + std::to_string(peer.error_code)).c_str());
      }
      // Nothing may be sent while draining, so no close packet is stored to repeat.
      enter_closing_wait(State::Draining);
      return;
    }
    // The connection goes at once, with no close packet and no waiting period.
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      die();
      return;
    case NGTCP2_ERR_CRYPTO:
      // A still zero-initialized last_error (transport, code 0) means no code was chosen, so a TLS
      // failure sends the TLS alert as its code.
      if (last_error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && last_error.error_code == 0)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&last_error, ngtcp2_conn_get_tls_alert(conn_),
                                                                    nullptr, 0);
      break;
    default:
      if (last_error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && last_error.error_code == 0)
        ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, rv, nullptr, 0);
      break;
  }
  log_end(((state_ == State::Handshaking ? std::string("QUIC connection error: ") : std::string("H3 accept error: ")) +
           ngtcp2_strerror(rv))
              .c_str());
  // When the library is already in a closing or draining period it will not write another close,
  // so only the wait starts.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    enter_closing_wait(State::Closing);
    return;
  }
  send_close();
}

// CONNECTION_CLOSE with last_error, kept to answer the peer's late packets,
// and the closing period.
void QuicConn::send_close() {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // The packet is stored before it is sent so on_read can repeat it byte for byte. When nothing is
  // written (n <= 0), the closing period still begins, with nothing to repeat.
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &last_error, now_ts());
  if (n > 0) {
    close_packet_.assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    ep_->send(remote_, buf.data(), static_cast<std::size_t>(n));
  }
  enter_closing_wait(State::Closing);
}

void QuicConn::log_end(const char* why) {
  // Only the first cause is logged, because several paths may report as the connection winds down.
  if (end_logged_) return;
  end_logged_ = true;
  log::debug(kTarget, why);
}

void QuicConn::close_app(std::uint64_t code, std::string_view reason) {
  if (state_ != State::Handshaking && state_ != State::Open) return;
  // When the library is already closing or draining, no new close is written, so the given code
  // and reason are not sent.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    enter_closing_wait(State::Closing);
    return;
  }
  ngtcp2_connection_close_error_set_application_error(
      &last_error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close();
}

// The closing and draining periods: three probe timeouts during which the
// connection's ids stay routed here, then the state goes.
void QuicConn::enter_closing_wait(State s) {
  state_ = s;
  // Streams fail at once so their waiting tasks wake. The ids stay routed for 3 PTO; for example,
  // a PTO of 100 ms keeps them 300 ms.
  for (auto& [id, st] : streams) st->fail("the connection was closed");
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  // The handler holds a shared_ptr, keeping the connection alive through the wait. A cancelled
  // wait (from die) does not call die.
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->die();
  });
}

void QuicConn::die() {
  // Runs only once, whether reached from the timer, fail_with or the closing wait.
  if (state_ == State::Dead) return;
  state_ = State::Dead;
  timer_.cancel();
  for (auto& [id, st] : streams) st->fail("the connection was closed");
  // forget removes this connection's ids from routing and gives back its budget slot. After that
  // it lives only as long as other holders keep it.
  ep_->forget(shared_from_this());
}

// Returns flow credit of n bytes to the connection window, and also to the stream's window when
// stream_too is set. Does nothing once closing.
void QuicConn::credit(std::int64_t stream_id, std::size_t n, bool stream_too) {
  if (state_ != State::Open && state_ != State::Handshaking) return;
  if (stream_too) ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicConn::schedule_write() {
  // Turns many wake-ups into one posted write. The flag is cleared before write runs, so a later
  // wake-up can post again.
  if (write_posted_ || (state_ != State::Open && state_ != State::Handshaking)) return;
  write_posted_ = true;
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->write_posted_ = false;
    self->write();
  });
}

void QuicConn::write() {
  if (state_ != State::Handshaking && state_ != State::Open) return;
  // Each datagram is capped at 1500 bytes even when the path allows more.
  std::array<std::uint8_t, 1500> buf;
  const std::size_t max_payload = std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  // Packets per call follow ngtcp2's send quantum. For example, a quantum of 12000 with 1200-byte
  // payloads gives 10; the count is at least 1.
  const std::size_t max_pkts = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_payload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // One timestamp serves the whole batch and is also passed to update_pkt_tx_time.
  const ngtcp2_tstamp ts = now_ts();
  for (std::size_t sent = 0; sent < max_pkts;) {
    std::int64_t stream_id = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec{};
    nghttp3_ssize nvec = 0;
    // With no connection credit left, nghttp3 is not asked; packets then carry only acks and
    // control frames (stream_id -1, no vectors).
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      nvec = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec.data(), vec.size());
      if (nvec < 0) {
        ngtcp2_connection_close_error_set_application_error(
            &last_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(nvec)), nullptr, 0);
        fail_with(NGTCP2_ERR_CALLBACK_FAILURE);
        return;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    // MORE asks ngtcp2 to keep the packet open for further stream data, which it signals with
    // NGTCP2_ERR_WRITE_MORE.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), max_payload, &ndatalen, flags, stream_id,
                                             reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                             static_cast<std::size_t>(nvec), ts);
    if (n < 0) {
      // nghttp3 stops offering a blocked stream until on_extend_max_stream_data unblocks it. The
      // loop retries without counting a packet.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3_, stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3_, stream_id);
        continue;
      }
      // The data went into the packet and room remains. nghttp3 is told how much was taken, and
      // the same packet keeps filling.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(ndatalen)) != 0) {
          fail_with(NGTCP2_ERR_CALLBACK_FAILURE);
          return;
        }
        continue;
      }
      fail_with(static_cast<int>(n));
      return;
    }
    // ndatalen is the number of stream bytes taken into the packet, or -1 when none; nghttp3 moves
    // past them.
    if (ndatalen >= 0 && h3_ && nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(ndatalen)) != 0) {
      fail_with(NGTCP2_ERR_CALLBACK_FAILURE);
      return;
    }
    // Zero bytes means nothing is left to send.
    if (n == 0) break;
    udp::endpoint to;
    // The destination comes from the path ngtcp2 chose, not from remote_.
    std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    to.resize(ps.path.remote.addrlen);
    ep_->send(to, buf.data(), static_cast<std::size_t>(n));
    ++sent;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void QuicConn::arm_timer() {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX means no deadline, so any pending wait is cancelled.
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  // The expiry is in now_ts nanoseconds since the steady clock's epoch, so it converts directly to
  // a time point. Setting it cancels any earlier wait, whose handler then sees an error and does
  // nothing.
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->on_timer();
  });
}

void QuicConn::on_timer() {
  if (state_ != State::Handshaking && state_ != State::Open) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv != 0) {
    // An idle close sends nothing; the connection is dropped at once, without a closing period.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      log_end(state_ == State::Handshaking ? "QUIC connection error: timed out" : "H3 accept error: timed out");
      die();
      return;
    }
    fail_with(rv);
    return;
  }
  write();
}

namespace {

// The handshake is done. From now on, the next successful on_read moves the budget slot to
// Established.
int on_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  c->mark_open();
  log::debug(kTarget, "QUIC connection established", {log::field("remote", remote_text(c->remote()))});
  return 0;
}

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  return conn_of(ud)->new_cid(cid, token, cidlen);
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  conn_of(ud)->retire_cid(cid);
  return 0;
}


}  // namespace

// A new id gets cidlen random bytes, a reset token derived from the endpoint secret, and a routing
// entry so packets carrying it reach this connection.
int QuicConn::new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> b{};
  if (cidlen > b.size() || gnutls_rnd(GNUTLS_RND_RANDOM, b.data(), cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  ngtcp2_cid_init(cid, b.data(), cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->secret.data(), ep_->secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  ep_->add_cid(shared_from_this(), cid_key(*cid));
  return 0;
}

void QuicConn::retire_cid(const ngtcp2_cid* cid) {
  const auto key = cid_key(*cid);
  // The routing entry is erased only when it points at this connection, so an entry owned by
  // another connection stays in place.
  if (auto it = ep_->by_cid.find(key); it != ep_->by_cid.end() && it->second.get() == this) ep_->by_cid.erase(it);
  cids.erase(std::remove(cids.begin(), cids.end(), key), cids.end());
}


}  // namespace vx::direct
