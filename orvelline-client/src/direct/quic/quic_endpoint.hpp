#pragma once
// The QUIC / HTTP/3 adapter: one UDP socket, the QUIC connections on it
// (ngtcp2 with GnuTLS) and their HTTP/3 layer (nghttp3), driven on one Asio
// executor. Requests come out as H3Stream handles; everything else (routes,
// the local service) is the caller's.
//
// All members, those of H3Stream included, must be called on the endpoint's
// executor, which runs on one thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelline-client/src/direct/quic/quic_admission.hpp"
#include "orvelline-client/src/direct/quic/quic_tls.hpp"

namespace vx::direct {

// Transport settings.
inline constexpr std::uint64_t kStreamWindow = 1024 * 1024;
inline constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxBidiStreams = 100;
inline constexpr std::uint64_t kMaxUniStreams = 3;
inline constexpr std::uint64_t kIdleTimeoutSecs = 30;
inline constexpr std::uint64_t kHandshakeTimeoutSecs = 10;
// The largest request header section taken (advertised in SETTINGS); a
// larger one is answered 431 on its own stream.
inline constexpr std::size_t kMaxFieldSectionSize = 64 * 1024;
// Request bodies held whole (those sent without a length) from one address,
// together.
inline constexpr std::size_t kHeldBodyBudgetPerAddress = 256 * 1024 * 1024;
// Response bytes one request may have queued and not yet acknowledged
// before send_data waits.
inline constexpr std::size_t kSendQueueLimit = 1024 * 1024;

using Field = std::pair<std::string, std::string>;

struct H3RequestHead {
  std::string method, scheme, authority, path;
  std::vector<Field> fields;  // every other field in arrival order (names lower case)
  // The header section was over kMaxFieldSectionSize: nothing of it is kept
  // and the request must be answered 431.
  bool too_large = false;
};

struct H3StreamState;

// One request stream. The request task holds it; releasing it without
// finish() resets the stream's sending side.
class H3Stream {
 public:
  explicit H3Stream(std::shared_ptr<H3StreamState> s) : s_(std::move(s)) {}
  H3Stream(H3Stream&&) noexcept = default;
  H3Stream& operator=(H3Stream&&) noexcept = default;
  ~H3Stream();

  const H3RequestHead& head() const;
  // The next piece of the request body; nullopt at its end. Throws vx::Error
  // when the stream or its connection failed. The caller gives the bytes back
  // with consume() once it has passed them on, which opens the flow-control
  // window again (so memory stays within it).
  boost::asio::awaitable<std::optional<std::string>> read_body();
  void consume(std::size_t n);
  // Stops reading the request (the rest is not wanted).
  void stop_reading();
  // The response head; throws vx::Error when the stream is gone.
  void send_head(unsigned status, const std::vector<Field>& fields);
  // Queues one DATA piece; waits while kSendQueueLimit bytes wait for the
  // visitor's acknowledgements. Throws vx::Error when the stream is gone.
  boost::asio::awaitable<void> send_data(std::string bytes);
  // Counts `n` more bytes this request holds whole against its address's
  // budget; false (nothing counted) when they do not fit.
  bool hold(std::size_t n);
  // Gives back everything hold() counted for this request.
  void release_held();
  // Ends the response.
  void finish();
  // Called once when the stream fails (the visitor reset it, the connection
  // ended), so the task can drop what it waits on.
  void on_fail(std::function<void()> f);
  bool failed() const;

 private:
  std::shared_ptr<H3StreamState> s_;
};

using RequestHandler = std::function<void(H3Stream)>;

class QuicEndpoint {
 public:
  // Binds `local` (no address reuse). Throws boost::system::system_error.
  QuicEndpoint(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& local,
               std::shared_ptr<QuicCertTable> certs, RequestHandler on_request);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  std::uint16_t local_port() const;
  // Receives datagrams until close(); then returns.
  boost::asio::awaitable<void> run();
  // Closes every connection with CONNECTION_CLOSE (application error `code`,
  // `reason`) and the socket. Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  // One datagram from `from`, as the receive loop hands it over.
  void handle_datagram(const std::uint8_t* data, std::size_t len, const boost::asio::ip::udp::endpoint& from);
  std::size_t connection_count() const;
  // Handshakes in flight (from unproven and proven addresses) and
  // established connections.
  ConnectionBudget::Counts admission_counts() const;
  // The budget of held request bodies per address (kHeldBodyBudgetPerAddress).
  void set_held_budget(std::size_t bytes);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vx::direct
