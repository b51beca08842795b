#pragma once
// One client connection: its session (frames in and out), its streams and
// its tunnels. Everything here runs on the gateway's thread.
//
// Data paths:
// - visitor -> client: each public connection's reader reads big chunks and
//   queues them as Data frames on the client connection's output queue; it
//   waits while the queue holds more than queue_limit stream bytes, so a slow
//   client holds the visitors back rather than growing memory. The client's
//   own receive window is not counted: the client never sends WindowUpdate,
//   so TCP back-pressure is what bounds this direction.
// - client -> visitor: payloads are queued per stream and written to the
//   visitor; every window_update_threshold bytes written we give the client a
//   WindowUpdate. The client may have at most its window in flight, so a
//   stream's queue never exceeds the initial window; a client that sends
//   more is a flow-control violation and the stream is reset.
// - the output queue is written by one writer that gathers many frames
//   (headers and payloads, no copies) into one write.
#include <deque>
#include <functional>
#include <span>
#include <tuple>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bulk_handover.hpp"
#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/message.hpp"
#include "tools/test_gateway/gateway_state.hpp"

namespace vx::test_gateway {

namespace ov = orvelline;

// Payloads smaller than this are copied out of the big read blocks they
// arrived in, so that a slow stream cannot pin many mostly-unused blocks.
inline constexpr std::size_t kCopyBelow = 64 * 1024;

struct OutFrame {
  std::array<std::uint8_t, ov::FRAME_HEADER_LEN> header{};
  bool has_header = true;  // false: raw injected bytes
  ov::Bytes payload;
  std::size_t stream_bytes = 0;  // a Data frame from a visitor: its size, counted against queue_limit
};

struct PendingPing {
  explicit PendingPing(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool answered = false;
  Clock::time_point answered_at;
};

// One visitor connection on a tunnel's public port, as a stream.
//
// Its socket starts on the gateway's thread, beside the frames it trades
// with the client: a short exchange then costs no hand-over to another
// thread. Once either direction carries bulk (vx::BulkMeter), or a request
// comes while the gateway's thread is busy (vx::BusyWatch), the socket moves
// to an I/O thread, where its reads and writes run beside the client
// connection's (see public_ports.cpp).
struct Stream {
  Stream(const asio::any_io_executor& ex, tcp::socket s) : sock(std::move(s)), wq_ready(ex), moved_sig(ex) {}
  std::uint32_t id = 0;
  std::string tunnel_id;
  tcp::socket sock;
  // Client -> visitor bytes not yet written.
  std::deque<ov::Bytes> wq;
  Signal wq_ready;
  bool acked = false;       // the client answered our SYN
  bool client_fin = false;  // the client finished sending
  bool read_done = false;   // the visitor finished sending (FIN sent to the client)
  bool write_done = false;  // everything written and the visitor's side shut down
  bool dead = false;        // reset or removed: the coroutines stop
  std::int64_t client_window = kInitialStreamWindow;  // what the client may still send
  std::uint64_t unacked = 0;  // consumed bytes not yet given back as window
  // The move to an I/O thread: request = visitor -> client (the reader),
  // response = client -> visitor (the writer).
  vx::BulkHandover handover;  // enabled: there is an I/O thread to go to
  vx::BulkMeter to_client;
  vx::BulkMeter to_visitor;
  std::size_t bulk_io = 0;  // which of the I/O threads
  bool moved = false;       // the socket lives there now (or the move failed)
  Signal moved_sig;         // notified once moved, and when the stream dies
};

struct Client : std::enable_shared_from_this<Client> {
  Client(TestGateway::Impl& g, tcp::socket s, std::uint64_t id_)
      : gw(g), sock(std::move(s)), id(id_), out_ready(ex), out_space(ex), stall_sig(ex) {}

  TestGateway::Impl& gw;
  // Where everything of the connection runs but its socket's own
  // operations, which run on the socket's executor (an I/O thread of its
  // own, or this same one): see io().
  const asio::any_io_executor ex = gw.io.get_executor();
  tcp::socket sock;
  std::size_t io_index = 0;  // which of the I/O threads has `sock`
  std::uint64_t id;
  std::string remote;
  std::string remote_ip;
  bool open = true;
  bool authenticated = false;
  bool draining = false;  // ending: frames are no longer handled
  bool shut_after_flush = false;
  bool stalled = false;
  std::uint32_t next_stream_id = 2;  // the gateway opens the even ids
  std::uint32_t last_stream_id = 0;
  std::uint32_t next_ping_id = 1;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  std::map<std::uint32_t, std::shared_ptr<PendingPing>> pings;
  std::map<std::uint32_t, std::uint64_t> stream_records;  // stream id -> record number

  std::deque<OutFrame> out;
  std::size_t out_stream_bytes = 0;
  std::size_t out_bytes = 0;  // everything queued, headers included
  Signal out_ready;
  Signal out_space;
  Signal stall_sig;
  std::string end_reason_pending;
  asio::steady_timer grace{ex};
  std::vector<std::weak_ptr<asio::steady_timer>> sleeps;  // cut short when the connection ends

  // Waits `d` (less when the connection ends first); true while it is open.
  awaitable<bool> sleep(std::chrono::milliseconds d);

  // --- output (client.cpp)
  void push_out(OutFrame o);
  void push(ov::Frame f, std::size_t stream_bytes = 0);
  void push_raw(ov::Bytes bytes);
  void push_frame_raw(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t sid,
                      ov::Bytes payload);
  bool send_control(const ov::ControlMessage& m);
  void send_control_text(const std::string& text);

  // --- the socket (client.cpp): its operations run where it lives
  // (The visitors' sockets, too, may live on an I/O thread.)
  template <typename T>
  awaitable<T> io(tcp::socket& s, awaitable<T> op);
  awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(tcp::socket& s,
                                                                          std::span<std::uint8_t> room);
  awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(tcp::socket& s,
                                                                          const std::vector<asio::const_buffer>& bufs);
  // Runs `f` where `s` lives, now or later; for steps that need no answer.
  void io_later(tcp::socket& s, std::function<void()> f);

  // --- session (client.cpp)
  awaitable<void> reader();
  awaitable<void> pumped_reader();  // the reader when the socket has an I/O thread
  // The client sent what is not a frame: GoAway, then the end.
  void malformed(const std::string& what);
  awaitable<void> writer();
  void dispatch(ov::Frame& f);
  void on_data(ov::Frame& f);
  // Writes what is queued, shuts our sending side down and ends once the
  // client closes (or after a grace period).
  void end_after_flush(const std::string& reason);
  // Ends the connection now: every stream is reset towards its visitor and
  // every tunnel closed.
  void end(const std::string& reason, bool tcp_reset);

  // --- streams (client.cpp)
  void remove_stream(const std::shared_ptr<Stream>& s);
  void reset_stream(const std::shared_ptr<Stream>& s, bool tell_client);
  void maybe_finish(const std::shared_ptr<Stream>& s);
  // Records a stream in received() / what the client sent on one.
  void note_stream(std::uint32_t sid, const std::string& tunnel_id);
  void note_client_frame(const ov::Frame& f);

  // --- control answers (answers.cpp)
  void on_control(const ov::Frame& f);
  void on_auth_request(const ov::AuthRequest& a);
  void on_tunnel_request(const ov::TunnelRequest& req);
  // Holds, delays or answers `r` as `p` says.
  void handle_request(Request r, const AnswerPolicy& p);
  void answer_auth(const ov::AuthRequest& a, const AnswerPolicy& p);
  void answer_tunnel(const ov::TunnelRequest& req, const AnswerPolicy& p);

  // --- public ports and the visitor relay (public_ports.cpp)
  // A tunnel on a fresh public port, published (record and event); null
  // with `error` set when no port could be opened.
  std::shared_ptr<Tunnel> open_tunnel(std::string tunnel_id, std::string subdomain,
                                      std::optional<std::string> url, const ov::TunnelRequest& req,
                                      std::string& error);
  void serve_public_port(const std::shared_ptr<Tunnel>& t);
  void open_stream(const std::shared_ptr<Tunnel>& t, tcp::socket sock);
  awaitable<void> visitor_reader(std::shared_ptr<Stream> s);
  awaitable<void> visitor_writer(std::shared_ptr<Stream> s);
  // Before each of a visitor's socket operations: once a direction asked
  // for the move, the socket moves as soon as neither is inside one (the
  // first to get here waits for the other's to be cut short).
  awaitable<void> settle(const std::shared_ptr<Stream>& s);
  awaitable<std::tuple<boost::system::error_code, std::size_t>> read_visitor(Stream& s,
                                                                             std::span<std::uint8_t> room);
  awaitable<std::tuple<boost::system::error_code, std::size_t>> write_visitor(
      Stream& s, const std::vector<asio::const_buffer>& bufs);
};

// Ends a TCP connection with a reset.
void reset_socket(tcp::socket& sock);

}  // namespace vx::test_gateway
