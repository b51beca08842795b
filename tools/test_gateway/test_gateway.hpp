#pragma once
// A small gateway of our own for tests, benchmarks and local trials: it speaks
// the gateway's side of the tunnel protocol on a loopback port, answers
// authentication and tunnel requests, and turns every TCP connection accepted
// on a tunnel's "public" port into a stream on the client's session.
//
// It runs on a thread of its own (one I/O context, so no locks inside the
// protocol code). Every public method is thread-safe and may be called from
// any thread except from inside the callbacks of Options (those run on the
// gateway's thread).
//
// Actions (ping, go_away, inject, ...) act on the newest client connection that
// is still open; they return false (or an error) when there is none.
//
// Run-time answer policies (set_auth_policy, set_tunnel_policy,
// set_announce_policy) and received() let a test script the gateway's side of
// an exchange and see what the client sent, e.g.:
//
//   gw::TestGateway gateway;
//   gateway.set_tunnel_policy(gw::AnswerPolicy::hold());
//   ... the client sends a TunnelRequest; it stays unanswered ...
//   gateway.wait_until([&] { return gateway.stats().requests_held == 1; });
//   gateway.set_tunnel_policy(gw::AnswerPolicy::reject("no room"));
//   gateway.release_tunnel();  // answered now, with "no room"
//   gateway.set_announce_policy(gw::AnnouncePolicy::delayed(std::chrono::milliseconds(30)));
//   auto seen = gateway.received();  // control texts and per-stream flags
//
// The same is there on the admin port (auth-policy, tunnel-policy, release,
// announce, received; see help_text()).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::test_gateway {

// The initial per-stream window of the protocol: the client may send this many
// bytes on a stream before it needs a window update from us.
inline constexpr std::uint32_t kInitialStreamWindow = 16u * 1024 * 1024;

// How the gateway answers an AuthRequest or a TunnelRequest. A policy set at
// run time applies to requests that arrive from then on (and to held ones
// when they are released).
struct AnswerPolicy {
  enum class Kind {
    // The gateway's own answer: an AuthRequest is checked against
    // Options::api_key; a TunnelRequest gets a tunnel on a public port of its
    // own (or a refusal such as "invalid subdomain").
    Auto,
    // No answer until release_auth() / release_tunnel(); the request is then
    // answered by the policy in force at that moment (Auto if that is Hold).
    Hold,
    // Answered as Auto after `delay`.
    Delay,
    // Refused: success false with `text` as its error (no error when text is
    // nullopt). A refused AuthRequest also ends the connection after the
    // answer, as a gateway does.
    Reject,
    // No answer: the connection is closed at once.
    Close,
    // `text` is sent verbatim as the Control frame's payload (any bytes: a
    // hostile subdomain, url or id, malformed JSON). An AuthRequest counts as
    // accepted only when the text reads as a successful AuthResponse (else
    // the connection ends after it). For a TunnelRequest, when the text reads
    // as a successful TunnelResponse and `open_tunnel` is set, the gateway
    // also opens a public port for it under its tunnel_id (the empty text
    // when absent) with its subdomain and url, unless a tunnel of that id is
    // open already.
    Reply,
  };
  Kind kind = Kind::Auto;
  std::chrono::milliseconds delay{0};  // Delay
  std::optional<std::string> text;     // Reject: the error; Reply: the payload
  bool once = false;                   // for the next request only, then Auto again
  bool open_tunnel = true;             // Reply to a TunnelRequest (see above)

  static AnswerPolicy automatic() { return {}; }
  static AnswerPolicy hold() { return of(Kind::Hold); }
  static AnswerPolicy delayed(std::chrono::milliseconds d) {
    AnswerPolicy p = of(Kind::Delay);
    p.delay = d;
    return p;
  }
  static AnswerPolicy reject(std::optional<std::string> error) {
    AnswerPolicy p = of(Kind::Reject);
    p.text = std::move(error);
    return p;
  }
  static AnswerPolicy close() { return of(Kind::Close); }
  static AnswerPolicy reply(std::string payload) {
    AnswerPolicy p = of(Kind::Reply);
    p.text = std::move(payload);
    return p;
  }
  static AnswerPolicy of(Kind k) {
    AnswerPolicy p;
    p.kind = k;
    return p;
  }
  // This policy for the next request only.
  AnswerPolicy just_once() const {
    AnswerPolicy p = *this;
    p.once = true;
    return p;
  }
};

// When a new stream's IncomingConnection goes out, and which tunnel it names.
struct AnnouncePolicy {
  enum class When {
    BeforeSyn,  // the notice, then the stream's SYN
    AfterSyn,   // right after the SYN (the default)
    Delayed,    // `delay` after the SYN (sent even if the stream has ended by then)
    Never,      // no notice at all
  };
  When when = When::AfterSyn;
  std::chrono::milliseconds delay{0};    // Delayed
  std::optional<std::string> tunnel_id;  // name this tunnel id instead of the stream's own
  bool once = false;                     // for the next stream only, then the default again

  static AnnouncePolicy after_syn() { return {}; }
  static AnnouncePolicy before_syn() { return of(When::BeforeSyn); }
  static AnnouncePolicy delayed(std::chrono::milliseconds d) {
    AnnouncePolicy p = of(When::Delayed);
    p.delay = d;
    return p;
  }
  static AnnouncePolicy never() { return of(When::Never); }
  static AnnouncePolicy of(When w) {
    AnnouncePolicy p;
    p.when = w;
    return p;
  }
  // This policy, naming `id` as the stream's tunnel.
  AnnouncePolicy naming(std::string id) const {
    AnnouncePolicy p = *this;
    p.tunnel_id = std::move(id);
    return p;
  }
  AnnouncePolicy just_once() const {
    AnnouncePolicy p = *this;
    p.once = true;
    return p;
  }
};

// What the client sent on one stream the gateway opened (or tried to open
// itself): the flags of its Data frames that carried any, in order, e.g.
// {"SYN|ACK", "FIN"}, and how many payload bytes.
struct StreamRecord {
  std::uint64_t client_id = 0;
  std::uint32_t stream_id = 0;
  std::string tunnel_id;  // empty for a stream the gateway did not open
  std::vector<std::string> flags;
  std::uint64_t bytes = 0;
};

// The last Control texts the client sent (oldest first; the api_key of an
// AuthRequest shown as "***") and the last streams, oldest first.
struct Received {
  std::vector<std::string> control;
  std::vector<StreamRecord> streams;
};

struct Options {
  // Where the client connects: "host:port" (port 0 picks a free one).
  std::string listen = "127.0.0.1:0";
  // The admin port (line protocol, see command()); empty: none. Must be a
  // loopback address: the admin port has no authentication.
  std::string admin;

  // Authentication: accept only this key (empty: any key).
  std::string api_key;
  // The four below set the answer policies at start (AnswerPolicy; the
  // verbatim reply wins over the refusal); set_auth_policy() and
  // set_tunnel_policy() change them later.
  // Reject every AuthRequest with this error text.
  std::optional<std::string> reject_auth;
  // Reject every TunnelRequest with this error text.
  std::optional<std::string> reject_tunnel;
  // Answer every AuthRequest / TunnelRequest with this control message text,
  // sent verbatim (it may be any JSON, even malformed). A verbatim auth reply
  // authenticates the client only if it reads as a successful AuthResponse; a
  // verbatim tunnel reply never creates a tunnel.
  std::optional<std::string> auth_reply;
  std::optional<std::string> tunnel_reply;
  // Assign this subdomain whatever the client asks for.
  std::optional<std::string> assign_subdomain;
  // Fields of the successful AuthResponse.
  std::string tier = "free";
  std::string user_id = "test-user";
  bool send_observed_ip = true;
  // Answer P2pRequest with a P2pStatus "not reachable".
  bool answer_p2p = true;

  // The url in TunnelResponse: {subdomain}, {host}, {port} and {tunnel_id}
  // are replaced; {host} is public_host, {port} the tunnel's public port.
  std::string public_host = "127.0.0.1";
  std::string url_template = "http://{host}:{port}";

  // Performance knobs.
  std::size_t read_size = 256 * 1024;               // bytes per socket read
  std::size_t queue_limit = 8u * 1024 * 1024;       // stream bytes queued towards the client
  std::uint32_t window_update_threshold = 256 * 1024;  // consumed bytes per WindowUpdate
  // Threads of their own for the client connections' socket reads and
  // writes (connections take turns); 0: everything on the gateway's thread.
  // The frames stay on the gateway's thread, and so do the visitors' sockets
  // until they carry bulk: those then move to one of these threads.
  unsigned io_threads = 0;

  // Called on the gateway's thread with one JSON object per event (the
  // startup line is not among them; see startup_line()). Events: a tunnel was
  // created ("event":"tunnel_created", with tunnel_id, subdomain, url, public),
  // client_connected, authenticated, tunnel_closed, goaway_received,
  // client_disconnected.
  std::function<void(const std::string& json_line)> on_event;
  // Diagnostics (protocol errors, connection ends), one line each.
  std::function<void(const std::string& line)> on_log;
  // The admin command "shutdown" calls this (the executable stops itself).
  std::function<void()> on_shutdown;
};

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string str() const;  // "127.0.0.1:PORT", IPv6 in brackets
};

struct TunnelInfo {
  std::string tunnel_id;
  std::string subdomain;
  std::string url;
  std::string protocol;
  std::uint16_t local_port = 0;
  Endpoint public_endpoint;
  std::uint64_t client_id = 0;
  bool open = true;
  std::string close_reason;  // set when closed
};

struct ClientInfo {
  std::uint64_t id = 0;
  std::string remote;  // "ip:port" of the client connection
  bool connected = true;
  bool authenticated = false;
  // From the last AuthRequest (the key is kept for tests only and never
  // printed or sent anywhere).
  std::optional<std::string> api_key;
  std::string client_version;
  std::optional<std::vector<std::string>> compression;
  std::vector<std::string> goaway_reasons;  // GoAway frames received
  std::optional<std::uint32_t> goaway_last_stream_id;
  std::string end_reason;  // why the connection ended (when !connected)
};

struct Stats {
  std::uint64_t clients_total = 0;
  std::uint64_t clients_connected = 0;
  std::uint64_t tunnels_open = 0;
  std::uint64_t streams_total = 0;  // streams opened towards the client
  std::uint64_t streams_open = 0;
  std::uint64_t bytes_to_client = 0;    // stream payload bytes sent to the client
  std::uint64_t bytes_from_client = 0;  // stream payload bytes received from the client
  std::uint64_t frames_to_client = 0;
  std::uint64_t frames_from_client = 0;
  std::uint64_t syn_acks_received = 0;
  std::uint64_t fins_received = 0;
  std::uint64_t rsts_received = 0;
  std::uint64_t fins_sent = 0;
  std::uint64_t rsts_sent = 0;
  std::uint64_t window_updates_sent = 0;
  std::uint64_t window_updates_received = 0;
  std::uint64_t pings_sent = 0;
  std::uint64_t pongs_received = 0;
  std::uint64_t pings_answered = 0;  // pings from the client answered with a pong
  std::uint64_t control_received = 0;
  std::uint64_t control_invalid = 0;      // Control frames that did not read as a message
  std::uint64_t unknown_stream_frames = 0;  // data for a stream we do not know (any more)
  std::uint64_t flow_violations = 0;  // client sent beyond its window (the stream is reset)
  std::uint64_t protocol_errors = 0;  // undecodable frames, streams opened by the client, ...
  std::uint64_t requests_held = 0;    // AuthRequests and TunnelRequests held now (AnswerPolicy::Hold)
  std::string last_error;             // text of the last protocol error
};

struct PingResult {
  bool ok = false;
  std::string error;  // when !ok: "no client connected", "timeout", "connection closed"
  std::uint32_t id = 0;
  std::chrono::microseconds rtt{0};
};

class TestGateway {
 public:
  // Binds the ports and starts the gateway's thread. Throws vx::Error when an
  // address cannot be parsed or bound.
  explicit TestGateway(Options options = {});
  ~TestGateway();  // stop()
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  // Closes every connection and listener and joins the thread. Idempotent.
  void stop();

  Endpoint listen_endpoint() const;
  std::optional<Endpoint> admin_endpoint() const;
  // {"listen":"127.0.0.1:PORT","admin":"127.0.0.1:PORT"} ("admin" only when
  // there is an admin port).
  std::string startup_line() const;

  // Observation (copies taken under a lock).
  Stats stats() const;
  std::vector<TunnelInfo> tunnels(bool include_closed = false) const;
  std::vector<ClientInfo> clients() const;
  // JSON texts of every Control frame received, in order (the api_key of an
  // AuthRequest replaced by "***"), at most the last 10000.
  std::vector<std::string> received_control() const;
  // The last n Control texts (as received_control()) and the last n stream
  // records (at most 10000 are kept), oldest first.
  Received received(std::size_t n = static_cast<std::size_t>(-1)) const;

  // Answer policies (gateway-wide, every client). They take effect before the
  // call returns: a request that arrives afterwards gets the new policy.
  void set_auth_policy(AnswerPolicy policy);
  void set_tunnel_policy(AnswerPolicy policy);
  void set_announce_policy(AnnouncePolicy policy);
  // Answers up to n held requests of that kind (oldest first) by the policy
  // in force now (Auto if that is Hold); returns how many were answered.
  // Requests of a connection that has ended are dropped, not counted.
  std::size_t release_auth(std::size_t n = static_cast<std::size_t>(-1));
  std::size_t release_tunnel(std::size_t n = static_cast<std::size_t>(-1));

  // Waits until pred() holds, re-checking whenever the gateway's state changes
  // (and at least every 20 ms). pred may call the observation methods.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits for the n-th tunnel ever created (1-based) and returns it.
  std::optional<TunnelInfo> wait_for_tunnel(std::size_t n = 1,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Actions on the newest open client connection.
  PingResult ping(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // GoAway; the last stream id defaults to the newest stream opened.
  bool go_away(const std::string& reason, std::optional<std::uint32_t> last_stream_id = std::nullopt);
  // Sends TunnelClosed and closes the tunnel's public port (streams already
  // open go on). tunnel_id "*" closes every open tunnel of the client; an id
  // the gateway does not know is sent all the same.
  bool tunnel_closed(const std::string& tunnel_id, const std::string& reason);
  // A Control frame with this payload, verbatim (need not be valid JSON).
  bool send_control_text(const std::string& json);
  // Raw bytes written between frames.
  bool inject(const std::string& bytes);
  // A frame with any header values; the length field is the payload's.
  bool inject_frame(std::uint8_t version, std::uint8_t type, std::uint16_t flags,
                    std::uint32_t stream_id, const std::string& payload);
  bool close_client();  // closes the connection at once (FIN), frames still queued are dropped
  bool reset_client();  // closes it with a TCP reset
  bool stall(bool on);  // stop / resume reading from the client

  // The admin line protocol: one command line in, one reply line out
  // ("ok ..." or "error ..."), without the line end. See help_text(). The
  // one exception is "received", whose reply "ok N" is followed by N lines.
  std::string command(std::string_view line);
  static std::string help_text();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vx::test_gateway
