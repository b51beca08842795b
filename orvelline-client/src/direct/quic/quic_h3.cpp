// The QUIC / HTTP/3 adapter: the HTTP/3 layer of one connection (nghttp3
// 0.8 over ngtcp2 0.12). Its callbacks only record what happened and wake
// the request tasks; request streams pass through their gate first.
#include <boost/asio/post.hpp>

#include "orvelline-client/src/direct/quic/quic_conn.hpp"

namespace asio = boost::asio;

namespace vx::direct {
namespace {

// nghttp3 callbacks.
H3StreamState* st(void* sud) { return static_cast<H3StreamState*>(sud); }
// tx holds response pieces in order, and tx_front_acked is the acknowledged part of the front
// piece. Example: the front piece has 100 bytes with 30 acked, and datalen is 120. Then 70 bytes
// finish that piece, it is popped, and the remaining 50 count against the next one. tx_handed
// drops with each pop, since a popped piece had already been handed out.
int h3_acked_stream_data(nghttp3_conn*, std::int64_t, std::uint64_t datalen, void*, void* sud) {
  auto* s = st(sud);
  if (!s) return 0;
  while (datalen > 0 && !s->tx.empty()) {
    const std::size_t left = s->tx.front().size() - s->tx_front_acked;
    if (datalen >= left) {
      datalen -= left;
      s->tx_bytes -= left;
      s->tx.pop_front();
      s->tx_front_acked = 0;
      if (s->tx_handed > 0) --s->tx_handed;
    } else {
      s->tx_front_acked += datalen;
      s->tx_bytes -= datalen;
      datalen = 0;
    }
  }
  // notify wakes send_data, which waits while tx_bytes is at kSendQueueLimit.
  s->notify();
  return 0;
}
int h3_stream_close(nghttp3_conn*, std::int64_t stream_id, std::uint64_t, void* ud, void*) {
  // The stream's state is removed, and the stream is failed if needed, in
  // QuicConn::h3_stream_closed.
  conn_of(ud)->h3_stream_closed(stream_id);
  return 0;
}
int h3_recv_data(nghttp3_conn*, std::int64_t stream_id, const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
  auto* s = st(sud);
  // Body for a stream whose reading was stopped or which has closed is not kept, and it is
  // credited at once so the flow-control window still reopens.
  if (!s || s->rx_stopped || s->closed) {
    conn_of(ud)->credit(stream_id, len, true);
    return 0;
  }
  s->rx.emplace_back(reinterpret_cast<const char*>(data), len);
  // Kept body bytes stay uncredited until the request task calls consume(). This bounds memory to
  // the stream window.
  s->rx_unconsumed += len;
  s->notify();
  return 0;
}
int h3_deferred_consume(nghttp3_conn*, std::int64_t stream_id, std::size_t consumed, void* ud, void*) {
  // Bytes nghttp3 finished processing later are not request body, so they are credited right away.
  conn_of(ud)->credit(stream_id, consumed, true);
  return 0;
}
int h3_begin_headers(nghttp3_conn* h3, std::int64_t stream_id, void* ud, void*) {
  auto* c = conn_of(ud);
  // Each request stream gets a state object. c->streams owns it until h3_stream_closed, while
  // nghttp3 holds only the raw pointer set below.
  auto s = std::make_shared<H3StreamState>(c->executor());
  s->conn = c->weak_from_this();
  s->id = stream_id;
  // If the gate already found the header section oversized, the head is marked before any field
  // arrives.
  if (auto g = c->gates.find(stream_id); g != c->gates.end() && g->second.oversized()) s->head.too_large = true;
  c->streams[stream_id] = s;
  nghttp3_conn_set_stream_user_data(h3, stream_id, s.get());
  return 0;
}
int h3_recv_header(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, std::uint8_t,
                   void*, void* sud) {
  auto* s = st(sud);
  if (!s) return 0;
  const auto n = nghttp3_rcbuf_get_buf(name);
  const auto v = nghttp3_rcbuf_get_buf(value);
  // The section's size as SETTINGS counts it. Over the limit nothing more is
  // kept: the request is answered 431 alone, the connection goes on.
  auto& h = s->head;
  if (h.too_large) return 0;
  // Each field counts as name plus value plus 32. A 4-byte name with a 10-byte value adds 46.
  s->header_bytes += n.len + v.len + 32;
  if (s->header_bytes > kMaxFieldSectionSize) {
    if (!h.too_large) {
      h = H3RequestHead();
      h.too_large = true;
    }
    return 0;
  }
  std::string nm(reinterpret_cast<const char*>(n.base), n.len);
  std::string val(reinterpret_cast<const char*>(v.base), v.len);
  // The four request pseudo-headers fill their own members. Other pseudo-headers and empty names
  // are dropped, and the remaining fields are kept in order.
  if (nm == ":method") h.method = std::move(val);
  else if (nm == ":scheme") h.scheme = std::move(val);
  else if (nm == ":authority") h.authority = std::move(val);
  else if (nm == ":path") h.path = std::move(val);
  else if (!nm.empty() && nm[0] != ':') h.fields.emplace_back(std::move(nm), std::move(val));
  return 0;
}
int h3_end_headers(nghttp3_conn*, std::int64_t stream_id, int, void* ud, void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  // dispatch posts the request task, so the handler never runs inside this nghttp3 callback.
  c->dispatch(it->second);
  return 0;
}
int h3_end_stream(nghttp3_conn*, std::int64_t, void*, void* sud) {
  if (auto* s = st(sud)) {
    s->rx_fin = true;
    s->notify();
  }
  return 0;
}
int h3_stop_sending(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* ud, void*) {
  auto* c = conn_of(ud);
  // nghttp3 asks for STOP_SENDING, which is sent by shutting down the QUIC stream's read side with
  // the given code.
  ngtcp2_conn_shutdown_stream_read(c->quic(), stream_id, code);
  return 0;
}
int h3_reset_stream(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* ud, void*) {
  auto* c = conn_of(ud);
  // nghttp3 asks for a reset, which is done by shutting down the QUIC stream's write side.
  ngtcp2_conn_shutdown_stream_write(c->quic(), stream_id, code);
  return 0;
}
int h3_shutdown(nghttp3_conn*, std::int64_t, void* ud) {
  auto* c = conn_of(ud);
  // After GOAWAY, no new requests are expected. The connection ends once the open streams have
  // closed.
  c->goaway = true;
  c->check_graceful_end();
  return 0;
}

}  // namespace

// The callback hands nghttp3 each queued piece not yet handed, up to veccnt pieces. Pieces stay in
// tx until acknowledged, so the pointers stay valid while nghttp3 sends them. Example: with three
// pieces, one already handed, and veccnt 16, it returns 2.
nghttp3_ssize h3_read_data(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* pflags,
                           void*, void* sud) {
  auto* s = st(sud);
  if (!s) return NGHTTP3_ERR_CALLBACK_FAILURE;
  std::size_t n = 0;
  while (s->tx_handed < s->tx.size() && n < veccnt) {
    auto& piece = s->tx[s->tx_handed++];
    vec[n].base = reinterpret_cast<std::uint8_t*>(piece.data());
    vec[n].len = piece.size();
    ++n;
  }
  // EOF is reported only when every piece has been handed out and finish() has set tx_eof.
  if (s->tx_handed == s->tx.size() && s->tx_eof) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
  } else if (n == 0) {
    // Nothing new and no end yet: the stream waits until send_data or finish resumes it.
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

int QuicConn::setup_h3() {
  // Setup happens once per connection. A later call is a no-op.
  if (h3_) return 0;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = h3_acked_stream_data;
  cb.stream_close = h3_stream_close;
  cb.recv_data = h3_recv_data;
  cb.deferred_consume = h3_deferred_consume;
  cb.begin_headers = h3_begin_headers;
  cb.recv_header = h3_recv_header;
  cb.end_headers = h3_end_headers;
  cb.stop_sending = h3_stop_sending;
  cb.end_stream = h3_end_stream;
  cb.reset_stream = h3_reset_stream;
  cb.shutdown = h3_shutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kMaxFieldSectionSize;
  auto fail = [this] {
    log_end("QUIC connection error: H3 connection setup failed");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  };
  if (nghttp3_conn_server_new(&h3_, &cb, &settings, nghttp3_mem_default(), this) != 0) return fail();
  nghttp3_conn_set_max_client_streams_bidi(h3_, kMaxBidiStreams);
  std::int64_t ctrl = 0, enc = 0, dec = 0;
  // The server opens its three unidirectional streams: control first, then the QPACK encoder and
  // decoder streams.
  if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3_, ctrl) != 0)
    return fail();
  if (ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0)
    return fail();
  return 0;
}

// Feeds received QUIC stream data to nghttp3 and reopens flow control only for bytes that are not
// held request body.
int QuicConn::recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data, std::size_t len) {
  if (!h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  // Framing and header bytes are credited now; body bytes once the request
  // task has passed them on (consume).
  std::uint64_t credit_now = 0;
  // A read error sets the QUIC application error inferred from the nghttp3 error, and then fails
  // the callback.
  auto pass = [&](const std::uint8_t* p, std::size_t n, bool last, bool real) {
    const auto consumed = nghttp3_conn_read_stream(h3_, stream_id, p, n, last);
    if (consumed < 0) {
      ngtcp2_connection_close_error_set_application_error(
          &last_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)), nullptr, 0);
      return false;
    }
    if (real) credit_now += static_cast<std::uint64_t>(consumed);
    return true;
  };
  if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn_, stream_id)) {
    // Client-opened bidirectional streams pass through a gate sized to kMaxFieldSectionSize. Only
    // the pieces marked real count toward credit_now.
    auto& gate = gates.try_emplace(stream_id, kMaxFieldSectionSize).first->second;
    const auto& pieces = gate.feed({data, len});
    for (std::size_t k = 0; k < pieces.size(); ++k)
      if (!pass(pieces[k].data, pieces[k].len, fin && k + 1 == pieces.size(), pieces[k].real))
        return NGTCP2_ERR_CALLBACK_FAILURE;
    // When the gate yields no pieces for a fin-only packet, an empty final read still tells
    // nghttp3 the stream ended.
    if (pieces.empty() && fin && !pass(data, 0, true, true)) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Bytes the gate replaced never reach nghttp3 as they were, so they are credited here.
    credit_now += gate.replaced();
  } else if (!pass(data, len, fin, true)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The stream window and the connection window grow by the same count.
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, credit_now);
  ngtcp2_conn_extend_max_offset(conn_, credit_now);
  return 0;
}

void QuicConn::stream_closed(std::int64_t stream_id, std::uint64_t code) {
  // The gate is erased first, so a reused entry can never carry stale gate state.
  gates.erase(stream_id);
  int rv = h3_ ? nghttp3_conn_close_stream(h3_, stream_id, code) : NGHTTP3_ERR_STREAM_NOT_FOUND;
  // NGHTTP3_ERR_STREAM_NOT_FOUND is also assumed when there is no HTTP/3 layer at all.
  if (rv == NGHTTP3_ERR_STREAM_NOT_FOUND) {
    // A stream nghttp3 never saw still frees its place in the stream limit.
    if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn_, stream_id))
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    h3_stream_closed(stream_id);
  }
}

void QuicConn::h3_stream_closed(std::int64_t stream_id) {
  auto it = streams.find(stream_id);
  if (it == streams.end()) return;
  if (ngtcp2_is_bidi_stream(stream_id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  auto s = it->second;
  streams.erase(it);
  // A stream that closes before its response is fully queued and acknowledged is failed. That runs
  // on_fail and sets the error text.
  if (!(s->tx_eof && s->tx.empty())) s->fail("the stream was closed");
  s->closed = true;
  // notify wakes read_body and send_data, which then see closed.
  s->notify();
  check_graceful_end();
}

// After the visitor's GOAWAY, the connection ends once its requests have.
void QuicConn::check_graceful_end() {
  if (!goaway || !streams.empty() || state_ != State::Open) return;
  log_end("H3 connection closed gracefully");
  // The close is posted rather than called, so it runs after the current nghttp3 callback returns.
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->close_app(NGHTTP3_H3_NO_ERROR, "Connection was closed by the server");
  });
}

void QuicConn::dispatch(const std::shared_ptr<H3StreamState>& s) {
  if (!ep_->on_request) return;
  asio::post(timer_.get_executor(), [ep = ep_, s] {
    // The endpoint may have closed between end_headers and this task. In that case the request is
    // dropped.
    if (!ep->closed) ep->on_request(H3Stream(s));
  });
}

}  // namespace vx::direct
