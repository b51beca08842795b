// The adapter's waits, the only coroutines of the QUIC / HTTP/3 adapter: the
// receive loop, and a request stream's body reads and paced writes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvelline-client/src/direct/quic/quic_conn.hpp"
#include "common/error.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace vx::direct {

asio::awaitable<void> QuicEndpoint::run() {
  auto impl = impl_;
  std::vector<std::uint8_t> buf(65536);
  while (!impl->closed) {
    udp::endpoint from;
    auto [ec, n] = co_await impl->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (impl->closed) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;  // an ICMP error of an earlier send, a truncated datagram: go on
    }
    impl->handle(buf.data(), n, from);
  }
}

asio::awaitable<std::optional<std::string>> H3Stream::read_body() {
  auto s = s_;
  for (;;) {
    if (!s->rx.empty()) {
      std::string piece = std::move(s->rx.front());
      s->rx.pop_front();
      co_return piece;
    }
    if (s->rx_fin) co_return std::nullopt;
    if (s->closed) throw Error(s->error);
    co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> H3Stream::send_data(std::string bytes) {
  auto s = s_;
  while (!s->closed && s->tx_bytes >= kSendQueueLimit) {
    co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto c = s->conn.lock();
  if (!c || s->closed) throw Error(s->error.empty() ? "the stream was closed" : s->error);
  if (bytes.empty()) co_return;
  s->tx_bytes += bytes.size();
  s->tx.push_back(std::move(bytes));
  nghttp3_conn_resume_stream(c->h3(), s->id);
  c->schedule_write();
}

}  // namespace vx::direct
