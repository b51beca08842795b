// The test gateway's core: one I/O context on one thread, so none of the
// protocol state below needs a lock. Only the published state (records,
// counters, the control log) is shared with callers on other threads.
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
#include "tools/test_gateway/test_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/message.hpp"
#include "platform/error.hpp"

namespace vx::test_gateway {

namespace asio = boost::asio;
namespace ov = orvelline;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

namespace {

// Completion token that hands back (error_code, results...) as a tuple instead of throwing, so
// each co_await below checks its own error code.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Payloads smaller than this are copied out of the big read blocks they
// arrived in, so that a slow stream cannot pin many mostly-unused blocks.
constexpr std::size_t kCopyBelow = 64 * 1024;
// Gathered into one write at most.
constexpr std::size_t kGatherFrames = 64;
// The writer stops adding frames once the payload bytes counted so far reach this. The frame that
// crosses the limit is still included, so one write can exceed 4 MiB by up to one payload.
constexpr std::size_t kGatherBytes = 4u * 1024 * 1024;
// Longest admin line (a hex-encoded frame of the largest payload and more).
constexpr std::size_t kMaxAdminLine = 8u * 1024 * 1024;
// The received-control log keeps only the newest 10000 entries; publish drops the oldest one each
// time a push goes past the limit.
constexpr std::size_t kControlLogMax = 10000;
// Output other than stream bytes (window updates, pongs, answers, injected
// bytes) that may queue up before we stop reading from the client, so that a
// client that sends but never reads cannot grow our memory without bound.
// Stream bytes do not count: the visitors' readers already wait for room,
// and pausing our reader for them could deadlock with a client whose reader
// waits for room to answer us.
constexpr std::size_t kOutputSlack = 32u * 1024 * 1024;
// Counts only the client's own open tunnels. With 1024 open, the next TunnelRequest is answered
// with "too many tunnels".
constexpr std::size_t kMaxTunnelsPerClient = 1024;

// Wakes every coroutine waiting on it. Waiters re-check their condition in a
// loop; everything runs on one thread, so no wake-up can be missed between
// the check and the wait.
class Signal {
 public:
  // The timer is set to the largest time point, so async_wait finishes only when notify cancels
  // it, and the cancel error is swallowed by nothrow. A notify with no waiter changes nothing and
  // the next wait blocks again, which is why waiters re-check their condition.
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  awaitable<void> wait() { co_await timer_.async_wait(nothrow); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Read blocks for visitor connections, kept for reuse: a fresh block for
// every read would have the allocator map and fault in new pages at the
// rate of the traffic. A block comes back when the last payload slice that
// refers to it is released.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  // max_free caps how many released blocks are kept; blocks released beyond it are deleted.
  BlockPool(std::size_t block_size, std::size_t max_free) : size_(block_size), max_free_(max_free) {}
  ~BlockPool() {
    for (auto* p : free_) delete[] p;
  }
  std::size_t block_size() const { return size_; }

  // The lock is held only to pop a free block; a new block is allocated outside it. The deleter
  // may run on whatever thread drops the last payload slice, so it takes the same mutex.
  std::shared_ptr<std::uint8_t[]> get() {
    std::uint8_t* p = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        p = free_.back();
        free_.pop_back();
      }
    }
    if (!p) p = new std::uint8_t[size_];
    // weak_from_this needs the pool to be owned by a shared_ptr, as make_shared in Impl's
    // constructor does. Through the weak pointer, a block released after the pool is gone is
    // simply deleted.
    std::weak_ptr<BlockPool> pool = weak_from_this();
    return std::shared_ptr<std::uint8_t[]>(p, [pool](std::uint8_t* q) {
      if (auto self = pool.lock()) {
        std::lock_guard lk(self->mu_);
        if (self->free_.size() < self->max_free_) {
          self->free_.push_back(q);
          return;
        }
      }
      delete[] q;
    });
  }

 private:
  std::size_t size_;
  std::size_t max_free_;
  std::mutex mu_;
  std::vector<std::uint8_t*> free_;
};

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

Endpoint to_endpoint(const tcp::endpoint& ep) { return Endpoint{ep.address().to_string(), ep.port()}; }

tcp::endpoint parse_endpoint(const std::string& text, const char* what) {
  const auto colon = text.rfind(':');
  const auto fail = [&]() -> vx::Error {
    return vx::Error(std::string("invalid ") + what + " address \"" + text + "\": expected IP:PORT");
  };
  // No colon, or a colon at the very end (an empty port), is rejected here.
  if (colon == std::string::npos || colon + 1 >= text.size()) throw fail();
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') throw fail();
    port = port * 10 + static_cast<unsigned long>(ch - '0');
    // Checked after every digit, so the value cannot overflow: "70000" fails at its fifth digit,
    // as does a long run of digits.
    if (port > 65535) throw fail();
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) throw fail();
  return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

// Accepts a DNS-label shape: 1 to 63 ASCII letters, digits or hyphens, not starting or ending with
// a hyphen. Upper case passes too, so "Abc" and "abc" count as different subdomains in the
// uniqueness check.
bool valid_subdomain(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. For example "a{port}b{port}" with "{port}" -> "80" gives "a80b80" after two
// finds.
std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) {
    s.replace(pos, what.size(), with);
  }
  return s;
}

// JSON text of a value that may hold text from outside (invalid UTF-8 is
// replaced rather than thrown on).
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Lays the header out as byte 0 version, byte 1 type, bytes 2-3 flags, 4-7 stream id and 8-11
// length, each big-endian. Flags 0x0102 give h[2]=0x01 and h[3]=0x02, and len is cut to 32 bits.
std::array<std::uint8_t, ov::FRAME_HEADER_LEN> raw_header(std::uint8_t version, std::uint8_t type,
                                                          std::uint16_t flags, std::uint32_t stream_id,
                                                          std::size_t len) {
  std::array<std::uint8_t, ov::FRAME_HEADER_LEN> h{};
  h[0] = version;
  h[1] = type;
  h[2] = static_cast<std::uint8_t>(flags >> 8);
  h[3] = static_cast<std::uint8_t>(flags);
  const auto len32 = static_cast<std::uint32_t>(len);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<std::uint8_t>(stream_id >> (24 - 8 * i));
    h[8 + i] = static_cast<std::uint8_t>(len32 >> (24 - 8 * i));
  }
  return h;
}

// Spaces, tabs and colons are skipped anywhere, even between the two digits of one byte, so "0
// 1:ff" gives the bytes 0x01 0xff. An odd digit count fails, and empty input gives an empty
// string.
std::optional<std::string> parse_hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == ':') continue;
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else return std::nullopt;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) return std::nullopt;
  return out;
}

// Decimal, or hex after "0x". "0x" alone is read as decimal and fails on the 'x'. The bound is
// checked after each digit: with max 255, "256" fails on its third digit.
std::optional<std::uint64_t> parse_number(std::string_view t, std::uint64_t max) {
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > max) return std::nullopt;
  }
  return v;
}

// Splits off the first word of `rest` (spaces and tabs separate words).
std::string_view next_word(std::string_view& rest) {
  // Leading blanks are skipped; rest keeps the separator that ended the word, so "a  b" gives "a"
  // with rest "  b". Blank or empty input empties rest and gives an empty word.
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find_first_of(" \t");
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return word;
}

// Returns an empty view when s holds only blanks.
std::string_view trim(std::string_view s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// The counters of Stats (all but last_error).
#define VX_GW_COUNTERS(X)                                                                          \
  X(clients_total) X(clients_connected) X(tunnels_open) X(streams_total) X(streams_open)           \
  X(bytes_to_client) X(bytes_from_client) X(frames_to_client) X(frames_from_client)                \
  X(syn_acks_received) X(fins_received) X(rsts_received) X(fins_sent) X(rsts_sent)                 \
  X(window_updates_sent) X(window_updates_received) X(pings_sent) X(pongs_received)                \
  X(pings_answered) X(control_received) X(control_invalid) X(unknown_stream_frames)                \
  X(flow_violations) X(protocol_errors)

// One enumerator per counter, in the macro's order. count_ is the number of counters and sizes
// Impl::counters, so a counter added to VX_GW_COUNTERS also needs a Stats field of that name for
// stats_json and stats() to compile.
enum class C : int {
#define VX_GW_ENUM(name) name,
  VX_GW_COUNTERS(VX_GW_ENUM)
#undef VX_GW_ENUM
  count_
};

// Keys follow the macro's order because ordered_json keeps insertion order; last_error comes last.
ojson stats_json(const Stats& s) {
  ojson j;
#define VX_GW_JSON(name) j[#name] = s.name;
  VX_GW_COUNTERS(VX_GW_JSON)
#undef VX_GW_JSON
  j["last_error"] = s.last_error;
  return j;
}

ojson tunnel_json(const TunnelInfo& t) {
  ojson j;
  j["tunnel_id"] = t.tunnel_id;
  j["subdomain"] = t.subdomain;
  j["url"] = t.url;
  j["public"] = t.public_endpoint.str();
  j["protocol"] = t.protocol;
  j["local_port"] = t.local_port;
  j["client"] = t.client_id;
  j["open"] = t.open;
  // close_reason appears only for closed tunnels.
  if (!t.open) j["close_reason"] = t.close_reason;
  return j;
}

ojson client_json(const ClientInfo& c) {
  ojson j;
  j["client"] = c.id;
  j["remote"] = c.remote;
  j["connected"] = c.connected;
  j["authenticated"] = c.authenticated;
  j["client_version"] = c.client_version;
  // compression is JSON null when the client's AuthRequest gave none.
  if (c.compression) j["compression"] = *c.compression;
  else j["compression"] = nullptr;
  j["goaway_reasons"] = c.goaway_reasons;
  if (!c.connected) j["end_reason"] = c.end_reason;
  return j;
}

}  // namespace

// Any host containing a colon is taken to be IPv6 text and bracketed.
std::string Endpoint::str() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// ---------------------------------------------------------------------------

struct Client;
struct Stream;

// Owned jointly by live_tunnels and its client's tunnels list. open goes false once, in
// close_tunnel, which also closes the acceptor and so ends the tunnel's accept loop.
struct Tunnel {
  Tunnel(const asio::any_io_executor& ex) : acceptor(ex) {}
  std::string id;
  std::string subdomain;
  tcp::acceptor acceptor;
  std::uint64_t client_id = 0;
  bool open = true;
};

// Header and payload stay apart so the writer can hand both to one gathered write without copying
// them together.
struct OutFrame {
  std::array<std::uint8_t, ov::FRAME_HEADER_LEN> header{};
  bool has_header = true;  // false: raw injected bytes
  ov::Bytes payload;
  // Set to payload plus header length for visitor Data frames and to zero for everything else.
  // That split is what keeps out_bytes - out_stream_bytes to non-stream output only.
  std::size_t stream_bytes = 0;  // a Data frame from a visitor: its size, counted against queue_limit
};

// The timer expires at the timeout or is cancelled by the pong. answered is set before the cancel,
// and it is all do_ping has to tell the two cases apart.
struct PendingPing {
  explicit PendingPing(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool answered = false;
  Clock::time_point answered_at;
};

// Shared by the streams map, visitor_reader and visitor_writer. dead is set once, by
// remove_stream, and both coroutines test it after every wait.
struct Stream {
  Stream(const asio::any_io_executor& ex, tcp::socket s) : sock(std::move(s)), wq_ready(ex) {}
  std::uint32_t id = 0;
  std::string tunnel_id;
  tcp::socket sock;
  // Client -> visitor bytes not yet written.
  std::deque<ov::Bytes> wq;
  // Notified for new payload (on_data), for the client's FIN, and by remove_stream so a waiting
  // writer sees dead.
  Signal wq_ready;
  bool acked = false;       // the client answered our SYN
  bool client_fin = false;  // the client finished sending
  bool read_done = false;   // the visitor finished sending (FIN sent to the client)
  bool write_done = false;  // everything written and the visitor's side shut down
  bool dead = false;        // reset or removed: the coroutines stop
  // Lowered by each Data payload from the client and raised by each WindowUpdate we send. A
  // payload larger than what is left resets the stream.
  std::int64_t client_window = kInitialStreamWindow;  // what the client may still send
  // Bytes written to the visitor since the last WindowUpdate; visitor_writer gives them back once
  // they reach window_update_threshold.
  std::uint64_t unacked = 0;  // consumed bytes not yet given back as window
};

struct TestGateway::Impl {
  explicit Impl(Options o);

  // --- set up before the thread starts; fixed afterwards
  asio::io_context io;
  Options opts;
  // Both acceptors are opened and bound by Impl's constructor on the caller's thread, before the
  // gateway thread exists.
  tcp::acceptor listen_acceptor{io};
  tcp::acceptor admin_acceptor{io};
  tcp::endpoint listen_ep;
  std::optional<tcp::endpoint> admin_ep;
  std::thread thread;
  // Keeps io.run from returning while no coroutine has work pending. stop() resets it, so run
  // returns once every coroutine has ended.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // --- owned by the gateway thread
  bool stopping = false;
  // Ids only grow and live_clients is ordered by id, so newest_client can walk it backwards to
  // find the most recent connection.
  std::uint64_t next_client_id = 1;
  std::uint64_t next_tunnel_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Client>> live_clients;
  std::map<std::string, std::shared_ptr<Tunnel>> live_tunnels;  // by tunnel id
  std::vector<std::shared_ptr<tcp::socket>> admin_sockets;
  // Seeded once per gateway; used only by generate_subdomain.
  std::mt19937_64 rng{std::random_device{}()};
  // Shared with the deleters of blocks still held by payloads, which may outlive Impl.
  std::shared_ptr<BlockPool> pool;

  // --- shared with other threads
  std::array<std::atomic<std::uint64_t>, static_cast<int>(C::count_)> counters{};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // wait_until waits for this to change, so any publish wakes it even when its predicate reads
  // state that publish did not touch.
  std::uint64_t version = 0;  // bumped on every published change
  std::string last_error;
  std::map<std::uint64_t, ClientInfo> client_records;
  std::vector<TunnelInfo> tunnel_records;  // in creation order
  std::deque<std::string> control_log;
  // Set under mu by the gateway thread once io.run returns; stop() waits on it through cv.
  bool run_returned = false;
  // Set once by stop(); after that run_sync returns its fallback without touching io.
  std::atomic<bool> stopped{false};

  // counters and published state
  void add(C c, std::uint64_t n = 1) { counters[static_cast<int>(c)].fetch_add(n, std::memory_order_relaxed); }
  void sub(C c, std::uint64_t n = 1) { counters[static_cast<int>(c)].fetch_sub(n, std::memory_order_relaxed); }
  template <typename F>
  void publish(F&& f) {
    {
      std::lock_guard lk(mu);
      f();
      ++version;
    }
    cv.notify_all();
  }
  void log(const std::string& line) {
    if (opts.on_log) opts.on_log(line);
  }
  // dump replaces invalid UTF-8, so text from a client cannot make the event throw.
  void event(const ojson& j) {
    if (opts.on_event) opts.on_event(dump(j));
  }
  // Counts the error, keeps it as last_error for stats and logs it; the connection itself is not
  // touched here.
  void protocol_error(const std::string& text) {
    add(C::protocol_errors);
    publish([&] { last_error = text; });
    log(text);
  }
  Stats stats() const;

  template <typename Aw>
  void spawn(Aw&& aw) {
    // An exception that escapes a coroutine arrives here; std::exception ones are logged as
    // "internal error" instead of leaving io.run.
    asio::co_spawn(io, std::forward<Aw>(aw), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log(std::string("internal error: ") + ex.what());
      }
    });
  }
  // Runs `aw` on the gateway thread and waits for its result.
  template <typename T>
  T run_sync(awaitable<T> aw, T when_stopped) {
    // Blocks the caller on a future until the coroutine finishes on the gateway thread, so it must
    // not be called from that thread. Once stopped, the fallback is returned without waiting.
    if (stopped.load()) return when_stopped;
    return asio::co_spawn(io, std::move(aw), asio::use_future).get();
  }

  // lifecycle
  void start();
  void stop();
  void shutdown_all();

  // coroutines
  awaitable<std::optional<tcp::socket>> accept_next(tcp::acceptor& acceptor);
  awaitable<void> accept_clients();
  awaitable<void> accept_admin();
  awaitable<void> admin_session(std::shared_ptr<tcp::socket> sock);
  awaitable<std::string> run_command(std::string line, bool* quit);
  awaitable<PingResult> do_ping(std::chrono::milliseconds timeout);
  awaitable<std::optional<TunnelInfo>> do_wait_tunnel(std::size_t n, std::chrono::milliseconds timeout);

  std::shared_ptr<Client> newest_client();
  void send_tunnel_closed(Client& c, const std::string& tunnel_id, const std::string& reason);
  std::string generate_subdomain();
  void close_tunnel(const std::shared_ptr<Tunnel>& t, const std::string& reason);
};

// ---------------------------------------------------------------------------
// One client connection with its session state.

struct Client : std::enable_shared_from_this<Client> {
  // The three signals and the grace timer use the socket's executor, that is, the gateway's io.
  Client(TestGateway::Impl& g, tcp::socket s, std::uint64_t id_)
      : gw(g), sock(std::move(s)), id(id_), out_ready(sock.get_executor()), out_space(sock.get_executor()),
        stall_sig(sock.get_executor()) {}

  TestGateway::Impl& gw;
  tcp::socket sock;
  std::uint64_t id;
  std::string remote;
  std::string remote_ip;
  // Goes false once, in end(). Every coroutine of this client tests it after each wait.
  bool open = true;
  bool authenticated = false;
  // Set by end_after_flush together with shut_after_flush. From then on the reader drops incoming
  // bytes and push_out drops new output.
  bool draining = false;  // ending: frames are no longer handled
  bool shut_after_flush = false;
  // Set by the admin command or TestGateway::stall. The reader stops taking frames and stops
  // reading the socket until it is cleared.
  bool stalled = false;
  // Even ids 2, 4, 6, ...; each new stream takes the current value and adds 2.
  std::uint32_t next_stream_id = 2;  // the gateway opens the even ids
  // The id of the newest stream we opened, used as GoAway's last stream id.
  std::uint32_t last_stream_id = 0;
  std::uint32_t next_ping_id = 1;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  std::map<std::uint32_t, std::shared_ptr<PendingPing>> pings;

  std::deque<OutFrame> out;
  // Sum of stream_bytes over the queued frames; visitor readers wait while it is at least
  // queue_limit.
  std::size_t out_stream_bytes = 0;
  // The reader compares out_bytes - out_stream_bytes with kOutputSlack.
  std::size_t out_bytes = 0;  // everything queued, headers included
  // out_ready wakes the writer; out_space wakes visitor readers and the session reader after a
  // write frees room; stall_sig wakes the reader when stall or ending changes.
  Signal out_ready;
  Signal out_space;
  Signal stall_sig;

  // --- output
  void push_out(OutFrame o) {
    // Output queued once the connection is closed or its flush has begun is dropped silently, so
    // nothing is added behind what end_after_flush is flushing.
    if (!open || shut_after_flush) return;
    out_stream_bytes += o.stream_bytes;
    out_bytes += o.payload.size() + (o.has_header ? ov::FRAME_HEADER_LEN : 0);
    out.push_back(std::move(o));
    gw.add(C::frames_to_client);
    out_ready.notify();
  }
  // stream_bytes is non-zero only for visitor Data frames.
  void push(ov::Frame f, std::size_t stream_bytes = 0) {
    OutFrame o;
    o.header = f.header();
    o.payload = std::move(f.payload);
    o.stream_bytes = stream_bytes;
    push_out(std::move(o));
  }
  // Bytes go out verbatim with no header; they count towards out_bytes and so towards
  // kOutputSlack.
  void push_raw(ov::Bytes bytes) {
    OutFrame o;
    o.has_header = false;
    o.payload = std::move(bytes);
    push_out(std::move(o));
  }
  // The header is built from the given values without checks; only the length field is taken from
  // the payload's real size.
  void push_frame_raw(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t sid,
                      ov::Bytes payload) {
    OutFrame o;
    o.header = raw_header(version, type, flags, sid, payload.size());
    o.payload = std::move(payload);
    push_out(std::move(o));
  }
  // Building the Control frame can throw; the failure is logged and reported as false, and nothing
  // is queued.
  bool send_control(const ov::ControlMessage& m) {
    try {
      push(ov::Frame::control(m));
      return true;
    } catch (const std::exception& e) {
      gw.log(std::string("cannot send ") + std::string(m.kind_name()) + ": " + e.what());
      return false;
    }
  }
  // The text is sent as a Control payload on stream 0 with no flags and is neither parsed nor
  // checked.
  void send_control_text(const std::string& text) {
    push_frame_raw(ov::PROTOCOL_VERSION, static_cast<std::uint8_t>(ov::FrameType::Control), 0, 0,
                   ov::Bytes::copy_from(text));
  }

  // --- streams
  void remove_stream(const std::shared_ptr<Stream>& s) {
    // Idempotent through dead. Callers close the socket first, which ends a pending visitor read;
    // the notify wakes a writer that waits for data.
    if (s->dead) return;
    s->dead = true;
    streams.erase(s->id);
    gw.sub(C::streams_open);
    s->wq_ready.notify();
  }
  // Ends the stream towards the visitor with a TCP reset.
  static void reset_socket(tcp::socket& sock) {
    boost::system::error_code ec;
    // Zero linger makes close send a TCP reset instead of a FIN.
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }
  // The RST frame is queued before the socket is reset, and remove_stream comes last so a second
  // call returns at once.
  void reset_stream(const std::shared_ptr<Stream>& s, bool tell_client) {
    if (s->dead) return;
    if (tell_client) {
      push(ov::Frame::rst(s->id));
      gw.add(C::rsts_sent);
    }
    reset_socket(s->sock);
    remove_stream(s);
  }
  // Closes only once both sides are done: the visitor sent EOF (FIN to the client) and every
  // client byte was written after the client's FIN. Whichever coroutine finishes second does the
  // close.
  void maybe_finish(const std::shared_ptr<Stream>& s) {
    if (s->dead || !s->read_done || !s->write_done) return;
    boost::system::error_code ec;
    s->sock.close(ec);
    remove_stream(s);
  }
  void open_stream(const std::shared_ptr<Tunnel>& t, tcp::socket sock);
  awaitable<void> visitor_reader(std::shared_ptr<Stream> s);
  awaitable<void> visitor_writer(std::shared_ptr<Stream> s);

  // --- session
  awaitable<void> reader();
  awaitable<void> writer();
  void dispatch(ov::Frame& f);
  void on_data(ov::Frame& f);
  void on_control(const ov::Frame& f);
  void on_tunnel_request(const ov::TunnelRequest& req);

  // Writes what is queued, shuts our sending side down and ends once the
  // client closes (or after a grace period).
  void end_after_flush(const std::string& reason) {
    // Runs once. It wakes the writer to flush and half-close, and wakes the reader out of a stall.
    // If end() runs first it cancels the grace timer; the coroutine's later end() call then
    // returns at once because open is false.
    if (!open || shut_after_flush) return;
    draining = true;
    shut_after_flush = true;
    end_reason_pending = reason;
    out_ready.notify();
    stall_sig.notify();
    auto self = shared_from_this();
    gw.spawn([self]() -> awaitable<void> {
      self->grace.expires_after(std::chrono::seconds(5));
      co_await self->grace.async_wait(nothrow);
      self->end(self->end_reason_pending, false);
    });
  }
  // The reason given to end_after_flush, used by whichever path finally calls end().
  std::string end_reason_pending;
  asio::steady_timer grace{sock.get_executor()};

  // Ends the connection now: every stream is reset towards its visitor and
  // every tunnel closed.
  void end(const std::string& reason, bool tcp_reset) {
    // keep holds this client alive while live_clients drops its entry. The streams and tunnels are
    // copied because reset_stream and close_tunnel erase from them while the loops run. Cancelling
    // ping timers lets do_ping report "connection closed".
    if (!open) return;
    auto keep = shared_from_this();
    open = false;
    if (tcp_reset) {
      reset_socket(sock);
    } else {
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
    auto doomed = streams;
    for (auto& [sid, s] : doomed) reset_stream(s, false);
    auto ts = tunnels;
    for (auto& t : ts) gw.close_tunnel(t, "client connection ended");
    for (auto& [pid, p] : pings) p->timer.cancel();
    grace.cancel();
    out_ready.notify();
    out_space.notify();
    stall_sig.notify();
    gw.live_clients.erase(id);
    gw.sub(C::clients_connected);
    gw.publish([&] {
      auto& r = gw.client_records[id];
      r.connected = false;
      r.end_reason = reason;
    });
    gw.log("client " + std::to_string(id) + " disconnected: " + reason);
    ojson e;
    e["event"] = "client_disconnected";
    e["client"] = id;
    e["reason"] = reason;
    gw.event(e);
  }
};

// ---------------------------------------------------------------------------
// Client: session reader and writer.

awaitable<void> Client::reader() {
  auto self = shared_from_this();
  // Bytes are read straight into frames.read_space(), committed with commit(n), and then parsed by
  // next().
  ov::FrameReader frames(gw.opts.read_size);
  std::vector<std::uint8_t> discard;
  while (open) {
    // Each round waits while stalled, then while more than kOutputSlack of non-stream output is
    // queued, then handles every frame already buffered, and only then reads again. A client that
    // sends pings but never reads stops being read once its pongs pass 32 MiB.
    if (!draining) {
      while (open && stalled && !draining) co_await stall_sig.wait();
      while (open && !draining && out_bytes - out_stream_bytes > kOutputSlack) co_await out_space.wait();
      if (!open) break;
      try {
        while (open && !draining && !stalled) {
          auto f = frames.next();
          if (!f) break;
          gw.add(C::frames_from_client);
          dispatch(*f);
        }
      } catch (const ov::ProtocolError& e) {
        // A GoAway is queued before end_after_flush, which stops new output; draining also ends
        // the inner loop, so frames still buffered are not handled.
        gw.protocol_error("client " + std::to_string(id) + ": " + e.message());
        push(ov::Frame::go_away(last_stream_id, "protocol error"));
        end_after_flush("protocol error: " + e.message());
      }
      if (!open) break;
      // Once EOF has been passed on by end_of_input and the loop above has taken every buffered
      // frame, finished() ends the connection normally.
      if (!draining && frames.finished()) {
        end("the client closed the connection", false);
        break;
      }
      // Stalled: go back to wait on stall_sig without reading the socket, so TCP pushes back on
      // the client.
      if (stalled && !draining) continue;
    }
    // Once ending, what the client still sends is read and dropped until it
    // closes the connection.
    std::span<std::uint8_t> space;
    // While ending, reads go into a 64 KiB scratch buffer and are dropped; EOF or a read error
    // then calls end() with the pending reason.
    if (draining) {
      discard.resize(64 * 1024);
      space = discard;
    } else {
      space = frames.read_space();
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(space.data(), space.size()), nothrow);
    // end() may have closed the socket while the read was pending.
    if (!open) break;
    if (ec == asio::error::eof) {
      if (draining) {
        end(end_reason_pending, false);
        break;
      }
      // EOF is not acted on here; the next round parses what is left and checks finished().
      frames.end_of_input();
    } else if (ec) {
      end(draining ? end_reason_pending : "read error: " + ec.message(), false);
      break;
    } else if (!draining) {
      frames.commit(n);
    }
  }
}

awaitable<void> Client::writer() {
  auto self = shared_from_this();
  std::vector<asio::const_buffer> bufs;
  // Two buffers per frame at most: header and payload.
  bufs.reserve(2 * kGatherFrames);
  while (open) {
    if (out.empty()) {
      // Nothing left to flush after end_after_flush: the half-close lets the client see EOF, and
      // the reader keeps dropping bytes until the client closes too.
      if (shut_after_flush) {
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      co_await out_ready.wait();
      continue;
    }
    bufs.clear();
    std::size_t count = 0, bytes = 0;
    // push_back on a deque keeps references to existing elements valid, so buffers pointing into
    // queued headers and payloads stay valid while other coroutines push during the write. Only
    // this loop pops.
    for (const auto& o : out) {
      if (count == kGatherFrames || bytes >= kGatherBytes) break;
      if (o.has_header) bufs.emplace_back(o.header.data(), o.header.size());
      if (!o.payload.empty()) bufs.emplace_back(o.payload.data(), o.payload.size());
      ++count;
      bytes += o.payload.size();
    }
    auto [ec, n] = co_await asio::async_write(sock, bufs, nothrow);
    if (ec) {
      end("write error: " + ec.message(), false);
      break;
    }
    // Exactly the frames gathered are popped; frames pushed during the write stay for the next
    // round.
    for (std::size_t i = 0; i < count; ++i) {
      const auto& o = out.front();
      out_stream_bytes -= o.stream_bytes;
      out_bytes -= o.payload.size() + (o.has_header ? ov::FRAME_HEADER_LEN : 0);
      out.pop_front();
    }
    // Wakes visitor readers waiting under queue_limit and the session reader waiting under
    // kOutputSlack.
    out_space.notify();
  }
  // Drops anything still queued when the connection ended, so its payloads and pool blocks are
  // released.
  out.clear();
  out_stream_bytes = 0;
  out_bytes = 0;
}

void Client::dispatch(ov::Frame& f) {
  switch (f.frame_type) {
    case ov::FrameType::Data:
      on_data(f);
      return;
    case ov::FrameType::WindowUpdate:
      // We never wait for the client's window (see the top of this file).
      gw.add(C::window_updates_received);
      // Only counted: the gateway never waits for the client's window.
      return;
    case ov::FrameType::Ping:
      // A pong must match a ping still pending in pings; an unknown id is a protocol error, but
      // the connection stays. answered is set before the cancel so do_ping can tell the pong from
      // a timeout.
      if (f.has(ov::FrameFlags::PONG)) {
        const auto pid = f.ping_id();
        auto it = pid ? pings.find(*pid) : pings.end();
        if (it == pings.end()) {
          gw.protocol_error("client " + std::to_string(id) + ": pong for a ping we did not send");
          return;
        }
        gw.add(C::pongs_received);
        it->second->answered = true;
        it->second->answered_at = Clock::now();
        it->second->timer.cancel();
      } else if (const auto pid = f.ping_id()) {
        // A ping is answered with a pong carrying its id; a ping without an id is ignored.
        gw.add(C::pings_answered);
        push(ov::Frame::pong(*pid));
      }
      return;
    // The GoAway is recorded and reported, then the connection is ended after flushing; no GoAway
    // is sent back.
    case ov::FrameType::GoAway: {
      const std::string reason(f.go_away_reason().value_or(""));
      const auto last = f.go_away_last_stream_id();
      gw.publish([&] {
        auto& r = gw.client_records[id];
        r.goaway_reasons.push_back(reason);
        r.goaway_last_stream_id = last;
      });
      ojson e;
      e["event"] = "goaway_received";
      e["client"] = id;
      e["reason"] = reason;
      gw.event(e);
      end_after_flush("goaway from the client: " + reason);
      return;
    }
    case ov::FrameType::Control:
      on_control(f);
      return;
  }
}

// Flags are checked in the order SYN, RST, FIN, and each branch returns, so a payload is used only
// on a frame with none of them; payload on a FIN frame is ignored.
void Client::on_data(ov::Frame& f) {
  const auto sid = f.stream_id;
  auto it = streams.find(sid);
  std::shared_ptr<Stream> s = it == streams.end() ? nullptr : it->second;
  if (f.has(ov::FrameFlags::SYN)) {
    if (f.has(ov::FrameFlags::ACK)) {
      gw.add(C::syn_acks_received);
      if (s) s->acked = true;
      return;
    }
    // Only the gateway opens streams.
    gw.protocol_error("client " + std::to_string(id) + ": the client opened stream " + std::to_string(sid));
    // Only the stream is refused, with an RST on its id; the connection stays open.
    push(ov::Frame::rst(sid));
    gw.add(C::rsts_sent);
    return;
  }
  if (f.has(ov::FrameFlags::RST)) {
    gw.add(C::rsts_received);
    if (s) reset_stream(s, false);
    else gw.add(C::unknown_stream_frames);
    return;
  }
  if (f.has(ov::FrameFlags::FIN)) {
    gw.add(C::fins_received);
    // A repeated FIN is counted but changes nothing.
    if (s && !s->client_fin) {
      s->client_fin = true;
      s->wq_ready.notify();
    } else if (!s) {
      gw.add(C::unknown_stream_frames);
    }
    return;
  }
  const std::size_t n = f.payload.size();
  // Empty Data frames are dropped before any counting.
  if (n == 0) return;
  gw.add(C::bytes_from_client, n);
  // Data for an unknown stream, or after the client's FIN, is counted and dropped with no RST.
  if (!s || s->client_fin) {
    gw.add(C::unknown_stream_frames);
    return;
  }
  // For example, with 1000 bytes of window left, a 1500-byte payload counts a flow violation,
  // sends an RST and resets the visitor's socket.
  if (static_cast<std::int64_t>(n) > s->client_window) {
    gw.add(C::flow_violations);
    gw.protocol_error("client " + std::to_string(id) + ": flow control window exceeded on stream " +
                      std::to_string(sid));
    reset_stream(s, true);
    return;
  }
  s->client_window -= static_cast<std::int64_t>(n);
  // Small payloads are copied and larger ones moved, by the same rule as for visitor reads.
  s->wq.push_back(n < kCopyBelow ? ov::Bytes::copy_from(f.payload.span()) : std::move(f.payload));
  s->wq_ready.notify();
}

void Client::on_control(const ov::Frame& f) {
  gw.add(C::control_received);
  ov::ControlMessage m;
  try {
    // A control payload that does not decode is counted and logged as a protocol error; the
    // connection stays open.
    m = ov::ControlMessage::from_frame(f);
  } catch (const std::exception& e) {
    gw.add(C::control_invalid);
    gw.protocol_error("client " + std::to_string(id) + ": " + e.what());
    return;
  }
  {
    // The log entry is made from a copy with the API key masked; if it cannot be shown as JSON,
    // its tag is logged instead.
    ov::ControlMessage shown = m;
    if (auto* a = shown.get_if<ov::AuthRequest>()) a->api_key = "***";
    std::string text;
    try {
      text = shown.to_json();
    } catch (const std::exception&) {
      text = std::string(shown.tag());
    }
    gw.publish([&] {
      gw.control_log.push_back(std::move(text));
      if (gw.control_log.size() > kControlLogMax) gw.control_log.pop_front();
    });
  }
  const auto& o = gw.opts;
  if (const auto* a = m.get_if<ov::AuthRequest>()) {
    gw.publish([&] {
      auto& r = gw.client_records[id];
      r.api_key = a->api_key;
      r.client_version = a->client_version;
      r.compression = a->compression;
    });
    bool ok;
    // The configured reply goes out verbatim. Success is whatever that text decodes to: text that
    // does not decode, or that is not an AuthResponse, counts as a failure and ends the
    // connection.
    if (o.auth_reply) {
      send_control_text(*o.auth_reply);
      ok = false;
      try {
        const auto reply = ov::decode_control(*o.auth_reply);
        const auto* r = reply.get_if<ov::AuthResponse>();
        ok = r && r->success;
      } catch (const std::exception&) {
      }
    } else {
      ov::AuthResponse r;
      // Checked in order: a forced rejection, then the key (an empty configured key accepts any
      // key), then success with user id, tier and, unless turned off, the client's observed
      // address.
      if (o.reject_auth) {
        r.error = *o.reject_auth;
      } else if (!o.api_key.empty() && a->api_key != o.api_key) {
        r.error = "invalid API key";
      } else {
        r.success = true;
        r.user_id = o.user_id;
        r.tier = o.tier;
        if (o.send_observed_ip) r.observed_ip = remote_ip;
      }
      ok = r.success;
      send_control(r);
    }
    // A later AuthRequest decides again, so a client can lose its authentication.
    authenticated = ok;
    gw.publish([&] { gw.client_records[id].authenticated = ok; });
    ojson e;
    e["event"] = "authenticated";
    e["client"] = id;
    e["success"] = ok;
    // Published before the reply is flushed; ending here still lets the queued AuthResponse go out
    // first.
    gw.event(e);
    // A gateway closes the connection of a client it turned away.
    if (!ok) end_after_flush("authentication rejected");
    return;
  }
  if (const auto* t = m.get_if<ov::TunnelRequest>()) {
    on_tunnel_request(*t);
    return;
  }
  if (const auto* c = m.get_if<ov::TunnelClose>()) {
    // Closes the first open tunnel with that id; the client gets no reply either way.
    for (auto& t : tunnels) {
      if (t->id == c->tunnel_id && t->open) {
        gw.close_tunnel(t, "closed by the client");
        return;
      }
    }
    gw.log("client " + std::to_string(id) + ": TunnelClose for unknown tunnel " + c->tunnel_id);
    return;
  }
  if (const auto* h = m.get_if<ov::Heartbeat>()) {
    // The client's timestamp is echoed back unchanged.
    send_control(ov::HeartbeatAck{h->timestamp});
    return;
  }
  if (const auto* p = m.get_if<ov::P2pRequest>()) {
    // The answer always says the direct path is not reachable.
    if (o.answer_p2p) {
      ov::P2pStatus st;
      st.tunnel_id = p->tunnel_id;
      st.detected_ip = remote_ip;
      st.reachable = false;
      st.error = "direct path is not offered by the test gateway";
      send_control(st);
    }
    return;
  }
  gw.log("client " + std::to_string(id) + ": unhandled control message " + m.diagnostic());
}

void Client::on_tunnel_request(const ov::TunnelRequest& req) {
  const auto& o = gw.opts;
  ov::TunnelResponse r;
  const auto reject = [&](std::string text) {
    r.success = false;
    r.error = std::move(text);
    send_control(r);
  };
  // Checked in order: authentication, then a verbatim tunnel_reply (which makes no tunnel), then a
  // forced rejection. The subdomain comes from assign_subdomain, else the request, else a
  // generated one; then its form, this client's tunnel count and its use by any live tunnel are
  // checked.
  if (!authenticated) return reject("not authenticated");
  if (o.tunnel_reply) {
    send_control_text(*o.tunnel_reply);
    return;
  }
  if (o.reject_tunnel) return reject(*o.reject_tunnel);
  // With assign_subdomain set, a second tunnel while the first is open fails with "already in
  // use", because every request gets the same name.
  std::string sub = o.assign_subdomain ? *o.assign_subdomain
                                       : (req.subdomain ? *req.subdomain : gw.generate_subdomain());
  if (!valid_subdomain(sub)) return reject("invalid subdomain");
  if (tunnels.size() >= kMaxTunnelsPerClient) return reject("too many tunnels");
  for (const auto& [tid, t] : gw.live_tunnels) {
    if (t->subdomain == sub) return reject("subdomain " + sub + " is already in use");
  }
  // The public port is on the listen address with port 0, so the system picks a free port.
  auto t = std::make_shared<Tunnel>(sock.get_executor());
  boost::system::error_code ec;
  t->acceptor.open(gw.listen_ep.protocol(), ec);
  if (!ec) t->acceptor.bind(tcp::endpoint(gw.listen_ep.address(), 0), ec);
  if (!ec) t->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return reject("could not open a public port: " + ec.message());
  // Ids count across all clients ("tun-1", "tun-2", ...) and are taken only once the port is open,
  // so a failed open uses no id.
  t->id = "tun-" + std::to_string(gw.next_tunnel_id++);
  t->subdomain = sub;
  t->client_id = id;
  const auto pub = t->acceptor.local_endpoint();

  TunnelInfo info;
  info.tunnel_id = t->id;
  info.subdomain = sub;
  info.protocol = req.protocol;
  info.local_port = req.local_port;
  info.public_endpoint = to_endpoint(pub);
  info.client_id = id;
  // Each placeholder is replaced wherever it occurs; text from public_host is not expanded again.
  std::string url = o.url_template;
  url = replace_all(url, "{subdomain}", sub);
  url = replace_all(url, "{host}", o.public_host);
  url = replace_all(url, "{port}", std::to_string(pub.port()));
  url = replace_all(url, "{tunnel_id}", t->id);
  info.url = url;

  gw.live_tunnels[t->id] = t;
  tunnels.push_back(t);
  gw.add(C::tunnels_open);
  // The record is published before the event and the TunnelResponse, so a caller that sees either
  // can already find the tunnel through wait_for_tunnel.
  gw.publish([&] { gw.tunnel_records.push_back(info); });
  ojson e;
  e["event"] = "tunnel_created";
  e["tunnel_id"] = info.tunnel_id;
  e["subdomain"] = info.subdomain;
  e["url"] = info.url;
  e["public"] = endpoint_text(pub);
  e["client"] = id;
  gw.event(e);

  r.success = true;
  r.tunnel_id = t->id;
  r.url = url;
  r.subdomain = sub;
  send_control(r);

  auto self = shared_from_this();
  // The loop ends when the tunnel or the client closes: close_tunnel closes the acceptor, which
  // aborts the pending accept.
  gw.spawn([self, t]() -> awaitable<void> {
    while (t->open && self->open) {
      auto [aec, visitor] = co_await t->acceptor.async_accept(nothrow);
      if (!t->open || !self->open) break;
      if (aec) {
        // Closing the acceptor aborts the pending accept, which ends the loop here.
        if (aec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: try again shortly.
        asio::steady_timer pause(self->sock.get_executor());
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(nothrow);
        continue;
      }
      self->open_stream(t, std::move(visitor));
    }
  });
}

// ---------------------------------------------------------------------------
// Streams.

void Client::open_stream(const std::shared_ptr<Tunnel>& t, tcp::socket visitor) {
  // A visitor whose address cannot be read is dropped before any stream id is used.
  boost::system::error_code ec;
  visitor.set_option(tcp::no_delay(true), ec);
  const auto remote_ep = visitor.remote_endpoint(ec);
  if (ec) return;  // already gone
  auto s = std::make_shared<Stream>(sock.get_executor(), std::move(visitor));
  // Stream ids go 2, 4, 6, ... per client.
  s->id = next_stream_id;
  s->tunnel_id = t->id;
  next_stream_id += 2;
  last_stream_id = s->id;
  streams[s->id] = s;
  gw.add(C::streams_total);
  gw.add(C::streams_open);
  // The stream's SYN first, then the notice that names its tunnel.
  push(ov::Frame::syn(s->id));
  // The notice carries the tunnel id, the stream id and the visitor's address text.
  send_control(ov::IncomingConnection{t->id, s->id, endpoint_text(remote_ep)});
  auto self = shared_from_this();
  // One coroutine per direction; both hold the client and the stream alive until they end.
  gw.spawn([self, s] { return self->visitor_reader(s); });
  gw.spawn([self, s] { return self->visitor_writer(s); });
}

awaitable<void> Client::visitor_reader(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  // A local copy keeps the pool alive for this coroutine.
  const auto pool = gw.pool;
  const std::size_t size = pool->block_size();
  std::shared_ptr<std::uint8_t[]> block;
  while (!s->dead && open) {
    while (!s->dead && open && out_stream_bytes >= gw.opts.queue_limit) co_await out_space.wait();
    if (s->dead || !open) break;
    // The block is kept across reads while payloads are copied out of it, and replaced only after
    // one was handed off whole.
    if (!block) block = pool->get();
    auto [ec, n] = co_await s->sock.async_read_some(asio::buffer(block.get(), size), nothrow);
    if (s->dead || !open) break;
    if (!ec) {
      ov::Bytes payload;
      if (n < kCopyBelow) {
        payload = ov::Bytes::copy_from(std::span<const std::uint8_t>(block.get(), n));
      } else {
        const std::uint8_t* p = block.get();
        // The payload keeps the block alive; when the last slice is released the pool's deleter
        // takes the block back.
        payload = ov::Bytes::from_shared(std::shared_ptr<const void>(std::move(block)), p, n);
        block.reset();
      }
      gw.add(C::bytes_to_client, n);
      // Counted against queue_limit as payload plus header.
      push(ov::Frame::data(s->id, std::move(payload)), n + ov::FRAME_HEADER_LEN);
      continue;
    }
    // The visitor's EOF becomes a FIN to the client; any other error resets the stream and tells
    // the client.
    if (ec == asio::error::eof) {
      s->read_done = true;
      push(ov::Frame::fin(s->id));
      gw.add(C::fins_sent);
      maybe_finish(s);
    } else {
      reset_stream(s, true);
    }
    break;
  }
}

awaitable<void> Client::visitor_writer(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  // Frames pushed by on_data during a write go behind the gathered ones; deque references stay
  // valid, and only this loop pops.
  std::vector<asio::const_buffer> bufs;
  while (!s->dead && open) {
    if (s->wq.empty()) {
      if (s->client_fin) {
        boost::system::error_code ec;
        // The client finished and everything is written: half-close towards the visitor, then
        // close if the visitor finished too.
        s->sock.shutdown(tcp::socket::shutdown_send, ec);
        s->write_done = true;
        maybe_finish(s);
        break;
      }
      co_await s->wq_ready.wait();
      continue;
    }
    bufs.clear();
    std::size_t count = 0;
    for (const auto& b : s->wq) {
      // At most 16 chunks per write, as in kGatherChunks in public_ports.cpp.
      if (count == 16) break;
      bufs.emplace_back(b.data(), b.size());
      ++count;
    }
    auto [ec, n] = co_await asio::async_write(s->sock, bufs, nothrow);
    if (s->dead || !open) break;
    if (ec) {
      reset_stream(s, true);
      break;
    }
    for (std::size_t i = 0; i < count; ++i) s->wq.pop_front();
    s->unacked += n;
    // For example, with a threshold of 64 KiB, writes of 40 KiB and then 30 KiB send one
    // WindowUpdate of 70 KiB and bring unacked back to 0. None is sent after the client's FIN.
    if (!s->client_fin && s->unacked >= gw.opts.window_update_threshold) {
      const auto inc = static_cast<std::uint32_t>(std::min<std::uint64_t>(s->unacked, 0xffffffffu));
      push(ov::Frame::window_update(s->id, inc));
      s->client_window += inc;
      s->unacked -= inc;
      gw.add(C::window_updates_sent);
    }
  }
  s->wq.clear();
}

// ---------------------------------------------------------------------------
// The gateway.

TestGateway::Impl::Impl(Options o) : opts(std::move(o)) {
  // The same bounds as the command line's, for callers that fill Options directly. The update
  // threshold is kept within 1 and half the initial window.
  if (opts.read_size < 4096) opts.read_size = 4096;
  if (opts.read_size > ov::MAX_FRAME_PAYLOAD) opts.read_size = ov::MAX_FRAME_PAYLOAD;
  if (opts.queue_limit < 64 * 1024) opts.queue_limit = 64 * 1024;
  if (opts.window_update_threshold == 0) opts.window_update_threshold = 1;
  if (opts.window_update_threshold > kInitialStreamWindow / 2) opts.window_update_threshold = kInitialStreamWindow / 2;
  // Enough blocks to fill the output queue once over.
  pool = std::make_shared<BlockPool>(opts.read_size, opts.queue_limit / opts.read_size + 16);

  // reuse_address lets a fixed port be bound again soon after an earlier run closed it.
  const auto bind = [](tcp::acceptor& acc, const tcp::endpoint& ep, const char* what) {
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw vx::Error(std::string("cannot listen on the ") + what + " address " + endpoint_text(ep) + ": " +
                            ec.message());
  };
  const auto lep = parse_endpoint(opts.listen, "listen");
  bind(listen_acceptor, lep, "listen");
  listen_ep = listen_acceptor.local_endpoint();
  // An admin address that is not on loopback is refused, so the admin commands are only reachable
  // from this host.
  if (!opts.admin.empty()) {
    const auto aep = parse_endpoint(opts.admin, "admin");
    if (!aep.address().is_loopback()) {
      throw vx::Error("the admin port must be on a loopback address, not " + opts.admin);
    }
    bind(admin_acceptor, aep, "admin");
    admin_ep = admin_acceptor.local_endpoint();
  }
}

// The work guard and the first coroutines are set up before the thread starts, so io.run has work
// as soon as it runs.
void TestGateway::Impl::start() {
  work.emplace(asio::make_work_guard(io));
  spawn(accept_clients());
  if (admin_ep) spawn(accept_admin());
  thread = std::thread([this] {
    io.run();
    {
      std::lock_guard lk(mu);
      run_returned = true;
    }
    cv.notify_all();
  });
}

// Idempotent through stopped. It posts the shutdown, drops the work guard and waits up to five
// seconds for io.run to return, then forces it with io.stop. It joins the gateway thread, so it
// must not run on it.
void TestGateway::Impl::stop() {
  if (stopped.exchange(true)) return;
  asio::post(io, [this] { shutdown_all(); });
  work.reset();
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return run_returned; })) {
      lk.unlock();
      io.stop();
    }
  }
  if (thread.joinable()) thread.join();
}

// stopping ends the accept loops and admin sessions. Ending each client also closes its tunnels;
// the final loop closes any tunnel left. Both maps are copied because end and close_tunnel erase
// from them.
void TestGateway::Impl::shutdown_all() {
  stopping = true;
  boost::system::error_code ec;
  listen_acceptor.close(ec);
  admin_acceptor.close(ec);
  for (auto& s : admin_sockets) s->close(ec);
  admin_sockets.clear();
  auto clients = live_clients;
  for (auto& [id, c] : clients) c->end("the gateway stopped", false);
  auto tunnels = live_tunnels;
  for (auto& [id, t] : tunnels) close_tunnel(t, "the gateway stopped");
}

// Idempotent through open. Every record with this id is marked closed with the reason.
void TestGateway::Impl::close_tunnel(const std::shared_ptr<Tunnel>& t, const std::string& reason) {
  if (!t->open) return;
  t->open = false;
  boost::system::error_code ec;
  t->acceptor.close(ec);
  live_tunnels.erase(t->id);
  if (auto it = live_clients.find(t->client_id); it != live_clients.end()) {
    auto& v = it->second->tunnels;
    std::erase(v, t);
  }
  sub(C::tunnels_open);
  publish([&] {
    for (auto& r : tunnel_records) {
      if (r.tunnel_id == t->id) {
        r.open = false;
        r.close_reason = reason;
      }
    }
  });
  ojson e;
  e["event"] = "tunnel_closed";
  e["tunnel_id"] = t->id;
  e["reason"] = reason;
  event(e);
}

// "*" matches every tunnel of this client. The TunnelClosed message goes out before each port
// closes, and the list is copied because close_tunnel erases from it.
void TestGateway::Impl::send_tunnel_closed(Client& c, const std::string& tunnel_id, const std::string& reason) {
  bool found = false;
  auto ts = c.tunnels;
  for (auto& t : ts) {
    if (tunnel_id == "*" || t->id == tunnel_id) {
      found = true;
      c.send_control(ov::TunnelClosed{t->id, reason});
      close_tunnel(t, reason);
    }
  }
  // An id we do not know still goes out: the client must cope with it.
  if (!found && tunnel_id != "*") c.send_control(ov::TunnelClosed{tunnel_id, reason});
}

// The open client with the highest id that is not ending; nullptr if there is none.
std::shared_ptr<Client> TestGateway::Impl::newest_client() {
  for (auto it = live_clients.rbegin(); it != live_clients.rend(); ++it) {
    if (it->second->open && !it->second->shut_after_flush) return it->second;
  }
  return nullptr;
}

// "t" followed by 9 characters from 36 letters and digits, so the result always passes
// valid_subdomain. A draw that matches a live tunnel is simply drawn again.
std::string TestGateway::Impl::generate_subdomain() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  while (true) {
    std::string s = "t";
    for (int i = 0; i < 9; ++i) s.push_back(kChars[rng() % 36]);
    bool used = false;
    for (const auto& [id, t] : live_tunnels) used = used || t->subdomain == s;
    if (!used) return s;
  }
}

// The next connection on `acceptor`; nothing once the gateway stops or the
// acceptor is closed. Other failures (e.g. out of descriptors) pause briefly
// and try again.
awaitable<std::optional<tcp::socket>> TestGateway::Impl::accept_next(tcp::acceptor& acceptor) {
  while (!stopping) {
    auto [ec, sock] = co_await acceptor.async_accept(nothrow);
    if (stopping || ec == asio::error::operation_aborted) break;
    if (!ec) co_return std::move(sock);
    asio::steady_timer pause(io);
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(nothrow);
  }
  co_return std::nullopt;
}

// A socket whose peer address cannot be read is dropped. The client record is published before the
// event, and the reader and writer are spawned last.
awaitable<void> TestGateway::Impl::accept_clients() {
  for (;;) {
    std::optional<tcp::socket> accepted = co_await accept_next(listen_acceptor);
    if (!accepted) break;
    tcp::socket sock = std::move(*accepted);
    boost::system::error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    const auto rep = sock.remote_endpoint(oec);
    if (oec) continue;
    auto c = std::make_shared<Client>(*this, std::move(sock), next_client_id++);
    c->remote = endpoint_text(rep);
    c->remote_ip = rep.address().to_string();
    live_clients[c->id] = c;
    add(C::clients_total);
    add(C::clients_connected);
    publish([&] {
      ClientInfo info;
      info.id = c->id;
      info.remote = c->remote;
      client_records[c->id] = std::move(info);
    });
    ojson e;
    e["event"] = "client_connected";
    e["client"] = c->id;
    e["remote"] = c->remote;
    event(e);
    spawn([c] { return c->reader(); });
    spawn([c] { return c->writer(); });
  }
}

// ---------------------------------------------------------------------------
// Admin port and commands.

awaitable<void> TestGateway::Impl::accept_admin() {
  for (;;) {
    std::optional<tcp::socket> accepted = co_await accept_next(admin_acceptor);
    if (!accepted) break;
    tcp::socket sock = std::move(*accepted);
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    // Kept so shutdown_all can close these sockets, which ends their sessions.
    admin_sockets.push_back(s);
    spawn([this, s] { return admin_session(s); });
  }
}

awaitable<void> TestGateway::Impl::admin_session(std::shared_ptr<tcp::socket> sock) {
  std::string buf;
  while (!stopping) {
    // A line longer than kMaxAdminLine fails with not_found; it gets one error reply and the
    // session closes. Bytes after the newline stay in buf for the next round.
    auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, kMaxAdminLine), '\n', nothrow);
    if (ec) {
      if (ec == asio::error::not_found) {
        const std::string reply = "error line too long\n";
        co_await asio::async_write(*sock, asio::buffer(reply), nothrow);
      }
      break;
    }
    // n counts the newline, so it is cut off here; a trailing CR is removed too.
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool quit = false;
    std::string reply = co_await run_command(std::move(line), &quit);
    reply.push_back('\n');
    auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(reply), nothrow);
    if (wec || quit) break;
  }
  boost::system::error_code ec;
  sock->close(ec);
  std::erase(admin_sockets, sock);
}

// The same wait ends on the timeout, on the pong (which cancels the timer) or on end(). answered
// tells them apart, and the round trip runs from queuing the ping to handling the pong.
awaitable<PingResult> TestGateway::Impl::do_ping(std::chrono::milliseconds timeout) {
  PingResult r;
  auto c = newest_client();
  if (!c) {
    r.error = "no client connected";
    co_return r;
  }
  const std::uint32_t pid = c->next_ping_id++;
  auto p = std::make_shared<PendingPing>(io.get_executor());
  p->timer.expires_after(timeout);
  c->pings[pid] = p;
  const auto start = Clock::now();
  c->push(ov::Frame::ping(pid));
  add(C::pings_sent);
  co_await p->timer.async_wait(nothrow);
  c->pings.erase(pid);
  r.id = pid;
  if (p->answered) {
    r.ok = true;
    r.rtt = std::chrono::duration_cast<std::chrono::microseconds>(p->answered_at - start);
  } else {
    r.error = c->open ? "timeout" : "connection closed";
  }
  co_return r;
}

// Polls every 10 ms under mu. The n-th tunnel ever created counts, even if it has closed since.
awaitable<std::optional<TunnelInfo>> TestGateway::Impl::do_wait_tunnel(std::size_t n,
                                                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  asio::steady_timer t(io);
  while (true) {
    {
      std::lock_guard lk(mu);
      if (n >= 1 && tunnel_records.size() >= n) co_return tunnel_records[n - 1];
    }
    if (stopping || Clock::now() >= deadline) co_return std::nullopt;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(nothrow);
  }
}

// quit is nullptr when called through TestGateway::command, where "quit" changes nothing.
awaitable<std::string> TestGateway::Impl::run_command(std::string line, bool* quit) {
  std::string_view rest = line;
  const std::string cmd(next_word(rest));
  const std::string_view args = trim(rest);
  const auto need_client = [&]() -> std::shared_ptr<Client> { return newest_client(); };
  static const std::string kNoClient = "error no client connected";

  if (cmd.empty()) co_return "error empty command (try help)";
  if (cmd == "help") {
    // The command names; help_text() has the details.
    std::string names;
    // Each line of help_text except the last gives its first word, for example "ping" from "ping
    // [timeout_ms] ...".
    const std::string text = help_text();
    std::string_view h = text;
    while (!h.empty()) {
      const auto nl = h.find('\n');
      std::string_view l = h.substr(0, nl);
      h = nl == std::string_view::npos ? std::string_view{} : h.substr(nl + 1);
      if (h.empty()) break;  // the closing note
      std::string_view w = next_word(l);
      if (!names.empty()) names += ", ";
      names += w;
    }
    co_return "ok commands: " + names;
  }
  if (cmd == "ping") {
    std::chrono::milliseconds timeout(5000);
    if (!args.empty()) {
      // Timeouts up to 3600000 ms (one hour); the default is 5000 ms.
      const auto v = parse_number(args, 3600000);
      if (!v) co_return "error usage: ping [timeout_ms]";
      timeout = std::chrono::milliseconds(*v);
    }
    const auto r = co_await do_ping(timeout);
    if (!r.ok) co_return "error " + r.error;
    co_return "ok pong id=" + std::to_string(r.id) + " rtt_us=" + std::to_string(r.rtt.count());
  }
  if (cmd == "goaway") {
    auto c = need_client();
    if (!c) co_return kNoClient;
    // Only sends the GoAway; the connection stays until the client acts on it.
    c->push(ov::Frame::go_away(c->last_stream_id, args.empty() ? std::string_view("going away") : args));
    co_return "ok";
  }
  if (cmd == "tunnel-closed") {
    std::string_view r2 = args;
    const std::string tid(next_word(r2));
    std::string reason(trim(r2));
    if (tid.empty()) co_return "error usage: tunnel-closed <tunnel_id|*> [reason]";
    if (reason.empty()) reason = "closed by the gateway";
    auto c = need_client();
    if (!c) co_return kNoClient;
    send_tunnel_closed(*c, tid, reason);
    co_return "ok";
  }
  if (cmd == "control") {
    auto c = need_client();
    if (!c) co_return kNoClient;
    c->send_control_text(std::string(args));
    co_return "ok";
  }
  if (cmd == "inject") {
    const auto bytes = parse_hex(args);
    if (!bytes) co_return "error usage: inject <hex bytes>";
    auto c = need_client();
    if (!c) co_return kNoClient;
    c->push_raw(ov::Bytes::copy_from(*bytes));
    co_return "ok " + std::to_string(bytes->size()) + " bytes";
  }
  if (cmd == "frame") {
    std::string_view r2 = args;
    const auto type = parse_number(next_word(r2), 255);
    const auto flags = parse_number(next_word(r2), 65535);
    const auto sid = parse_number(next_word(r2), 0xffffffffu);
    const auto payload = parse_hex(trim(r2));
    if (!type || !flags || !sid || !payload) co_return "error usage: frame <type> <flags> <stream_id> [hex payload]";
    auto c = need_client();
    if (!c) co_return kNoClient;
    c->push_frame_raw(ov::PROTOCOL_VERSION, static_cast<std::uint8_t>(*type), static_cast<std::uint16_t>(*flags),
                      static_cast<std::uint32_t>(*sid), ov::Bytes::copy_from(*payload));
    co_return "ok";
  }
  if (cmd == "close" || cmd == "reset") {
    auto c = need_client();
    if (!c) co_return kNoClient;
    // "reset" ends the connection with a TCP reset, "close" with a normal close; neither flushes
    // queued output.
    c->end(cmd == "close" ? "closed by the gateway" : "reset by the gateway", cmd == "reset");
    co_return "ok";
  }
  if (cmd == "stall") {
    if (args != "on" && args != "off") co_return "error usage: stall on|off";
    auto c = need_client();
    if (!c) co_return kNoClient;
    // Wakes the reader so that it stops or resumes at once.
    c->stalled = args == "on";
    c->stall_sig.notify();
    co_return "ok";
  }
  if (cmd == "stats") co_return "ok " + dump(stats_json(stats()));
  if (cmd == "tunnels" || cmd == "clients") {
    ojson arr = ojson::array();
    // mu is held while the records are read; "stats" above locks inside stats() instead.
    std::lock_guard lk(mu);
    if (cmd == "tunnels") {
      for (const auto& t : tunnel_records) {
        if (t.open) arr.push_back(tunnel_json(t));
      }
    } else {
      for (const auto& [id, c] : client_records) arr.push_back(client_json(c));
    }
    co_return "ok " + dump(arr);
  }
  if (cmd == "wait-tunnel") {
    std::string_view r2 = args;
    const auto w1 = next_word(r2);
    const auto w2 = next_word(r2);
    // Defaults: the first tunnel and 20000 ms. n = 0 is refused.
    const auto n = w1.empty() ? std::optional<std::uint64_t>(1) : parse_number(w1, 1u << 30);
    const auto ms = w2.empty() ? std::optional<std::uint64_t>(20000) : parse_number(w2, 3600000);
    if (!n || !ms || *n == 0) co_return "error usage: wait-tunnel [n] [timeout_ms]";
    const auto t = co_await do_wait_tunnel(*n, std::chrono::milliseconds(*ms));
    if (!t) co_return "error timeout";
    co_return "ok " + dump(tunnel_json(*t));
  }
  if (cmd == "shutdown") {
    // Only calls on_shutdown; without it set, the reply is "ok" and nothing stops.
    if (opts.on_shutdown) opts.on_shutdown();
    co_return "ok";
  }
  if (cmd == "quit") {
    // The reply is still written; admin_session then closes the connection.
    if (quit) *quit = true;
    co_return "ok";
  }
  co_return "error unknown command: " + cmd + " (try help)";
}

// Counters are loaded one by one, so they may come from slightly different moments; last_error is
// read under mu.
Stats TestGateway::Impl::stats() const {
  Stats s;
#define VX_GW_LOAD(name) s.name = counters[static_cast<int>(C::name)].load(std::memory_order_relaxed);
  VX_GW_COUNTERS(VX_GW_LOAD)
#undef VX_GW_LOAD
  std::lock_guard lk(mu);
  s.last_error = last_error;
  return s;
}

// ---------------------------------------------------------------------------
// The public class.

TestGateway::TestGateway(Options options) : impl_(std::make_shared<Impl>(std::move(options))) { impl_->start(); }

// stop() is idempotent, so an earlier explicit stop makes this return at once.
TestGateway::~TestGateway() { stop(); }

void TestGateway::stop() { impl_->stop(); }

Endpoint TestGateway::listen_endpoint() const { return to_endpoint(impl_->listen_ep); }

std::optional<Endpoint> TestGateway::admin_endpoint() const {
  if (!impl_->admin_ep) return std::nullopt;
  return to_endpoint(*impl_->admin_ep);
}

// Brackets an IPv6 address; "admin" appears only when an admin port is bound.
std::string TestGateway::startup_line() const {
  ojson j;
  j["listen"] = endpoint_text(impl_->listen_ep);
  if (impl_->admin_ep) j["admin"] = endpoint_text(*impl_->admin_ep);
  return dump(j);
}

Stats TestGateway::stats() const { return impl_->stats(); }

// Records come back in creation order; closed ones only with include_closed.
std::vector<TunnelInfo> TestGateway::tunnels(bool include_closed) const {
  std::lock_guard lk(impl_->mu);
  std::vector<TunnelInfo> v;
  for (const auto& t : impl_->tunnel_records) {
    if (t.open || include_closed) v.push_back(t);
  }
  return v;
}

std::vector<ClientInfo> TestGateway::clients() const {
  std::lock_guard lk(impl_->mu);
  std::vector<ClientInfo> v;
  for (const auto& [id, c] : impl_->client_records) v.push_back(c);
  return v;
}

std::vector<std::string> TestGateway::received_control() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->control_log.begin(), impl_->control_log.end()};
}

// version is read before pred runs, so a change published between the check and the wait is still
// seen. The wait also wakes every 20 ms to check again.
bool TestGateway::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lk(impl_->mu);
      seen = impl_->version;
    }
    if (pred()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::unique_lock lk(impl_->mu);
    // The wait is cut to the time left, so the loop ends at the deadline.
    impl_->cv.wait_for(lk, std::min<Clock::duration>(std::chrono::milliseconds(20), deadline - now),
                       [&] { return impl_->version != seen; });
  }
}

std::optional<TunnelInfo> TestGateway::wait_for_tunnel(std::size_t n, std::chrono::milliseconds timeout) const {
  std::optional<TunnelInfo> found;
  wait_until(
      [&] {
        // pred takes mu itself; wait_until calls it without holding mu.
        std::lock_guard lk(impl_->mu);
        if (n >= 1 && impl_->tunnel_records.size() >= n) found = impl_->tunnel_records[n - 1];
        return found.has_value();
      },
      timeout);
  return found;
}

PingResult TestGateway::ping(std::chrono::milliseconds timeout) {
  PingResult stopped;
  stopped.error = "the gateway is stopped";
  // While stopped the result is "the gateway is stopped" without waiting.
  return impl_->run_sync(impl_->do_ping(timeout), stopped);
}

namespace {
// Runs f(client) on the gateway thread for the newest open client.
template <typename F>
awaitable<bool> with_client(TestGateway::Impl* g, F f) {
  // The newest open client, chosen on the gateway thread; false when there is none.
  auto c = g->newest_client();
  if (!c) co_return false;
  f(*c);
  co_return true;
}
}  // namespace

bool TestGateway::go_away(const std::string& reason, std::optional<std::uint32_t> last_stream_id) {
  return impl_->run_sync(with_client(impl_.get(),
                                     [&](Client& c) {
                                       // The lambdas capture by reference: run_sync blocks until
                                       // the coroutine finishes, so the caller's arguments outlive
                                       // it.
                                       c.push(ov::Frame::go_away(last_stream_id.value_or(c.last_stream_id), reason));
                                     }),
                         false);
}

bool TestGateway::tunnel_closed(const std::string& tunnel_id, const std::string& reason) {
  Impl* g = impl_.get();
  return impl_->run_sync(with_client(g, [&](Client& c) { g->send_tunnel_closed(c, tunnel_id, reason); }), false);
}

bool TestGateway::send_control_text(const std::string& json) {
  return impl_->run_sync(with_client(impl_.get(), [&](Client& c) { c.send_control_text(json); }), false);
}

bool TestGateway::inject(const std::string& bytes) {
  return impl_->run_sync(with_client(impl_.get(), [&](Client& c) { c.push_raw(ov::Bytes::copy_from(bytes)); }),
                         false);
}

bool TestGateway::inject_frame(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t stream_id,
                               const std::string& payload) {
  return impl_->run_sync(with_client(impl_.get(),
                                     [&](Client& c) {
                                       c.push_frame_raw(version, type, flags, stream_id,
                                                        ov::Bytes::copy_from(payload));
                                     }),
                         false);
}

bool TestGateway::close_client() {
  return impl_->run_sync(with_client(impl_.get(), [](Client& c) { c.end("closed by the gateway", false); }), false);
}

bool TestGateway::reset_client() {
  return impl_->run_sync(with_client(impl_.get(), [](Client& c) { c.end("reset by the gateway", true); }), false);
}

bool TestGateway::stall(bool on) {
  return impl_->run_sync(with_client(impl_.get(),
                                     [on](Client& c) {
                                       c.stalled = on;
                                       c.stall_sig.notify();
                                     }),
                         false);
}

// Admin commands run through here as on the admin port, but "quit" has no connection to close.
std::string TestGateway::command(std::string_view line) {
  return impl_->run_sync(impl_->run_command(std::string(line), nullptr), std::string("error the gateway is stopped"));
}

// The first word of each line is the command name that "help" lists; the last line is a note and
// is skipped.
std::string TestGateway::help_text() {
  return "ping [timeout_ms]          send a ping, wait for the pong: ok pong id=N rtt_us=N\n"
         "goaway [reason]            send GoAway (last stream id: the newest stream)\n"
         "tunnel-closed <id|*> [reason]  send TunnelClosed and close the tunnel's public port\n"
         "control <json>             send a Control frame with this payload, verbatim\n"
         "inject <hex>               write raw bytes to the client connection\n"
         "frame <type> <flags> <stream_id> [hex]  write a frame with these header values\n"
         "close                      close the client connection at once\n"
         "reset                      close the client connection with a TCP reset\n"
         "stall on|off               stop / resume reading from the client\n"
         "stats                      counters as JSON\n"
         "tunnels                    open tunnels as JSON\n"
         "clients                    client connections as JSON\n"
         "wait-tunnel [n] [timeout_ms]  wait for the n-th tunnel, reply with it as JSON\n"
         "shutdown                   stop the gateway\n"
         "quit                       close this admin connection\n"
         "Actions apply to the newest open client connection.";
}

}  // namespace vx::test_gateway
