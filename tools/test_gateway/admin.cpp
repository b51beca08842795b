// The admin port: one command line in, one reply line out.
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "common/ascii.hpp"
#include "tools/test_gateway/client.hpp"

namespace vx::test_gateway {

namespace {

// Longest admin line (a hex-encoded frame of the largest payload and more).
constexpr std::size_t kMaxAdminLine = 8u * 1024 * 1024;

// VX_GW_COUNTERS expands VX_GW_JSON once per counter, so each counter's JSON key is spelled
// exactly as its member name. A counter added to that list appears here with no edit. last_error
// is added after all the counters.
ojson stats_json(const Stats& s) {
  ojson j;
#define VX_GW_JSON(name) j[#name] = s.name;
  VX_GW_COUNTERS(VX_GW_JSON)
#undef VX_GW_JSON
  j["last_error"] = s.last_error;
  return j;
}

// close_reason is written only for closed records. The tunnels command lists only the open ones.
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
  if (!t.open) j["close_reason"] = t.close_reason;
  return j;
}

// compression is always present as a key, with null when the client has none. end_reason appears
// only once the client has disconnected.
ojson client_json(const ClientInfo& c) {
  ojson j;
  j["client"] = c.id;
  j["remote"] = c.remote;
  j["connected"] = c.connected;
  j["authenticated"] = c.authenticated;
  j["client_version"] = c.client_version;
  if (c.compression) j["compression"] = *c.compression;
  else j["compression"] = nullptr;
  j["goaway_reasons"] = c.goaway_reasons;
  if (!c.connected) j["end_reason"] = c.end_reason;
  return j;
}

// Per-stream record for the received command: the fields are written under the keys stream,
// tunnel_id, client, flags and bytes.
ojson stream_json(const StreamRecord& r) {
  ojson j;
  j["stream"] = r.stream_id;
  j["tunnel_id"] = r.tunnel_id;
  j["client"] = r.client_id;
  j["flags"] = r.flags;
  j["bytes"] = r.bytes;
  return j;
}

// An optional leading "once".
bool take_once(std::string_view& rest) {
  // Works on a copy, so rest advances past the first word only when that word is "once".
  std::string_view probe = rest;
  if (next_word(probe) != "once") return false;
  rest = probe;
  return true;
}

// [once] auto | hold | delay <ms> | reject [text] | close | reply <json> | reply-only <json>
std::optional<AnswerPolicy> parse_answer_policy(std::string_view rest) {
  // auto, hold and close accept no argument. reject takes optional text, reply and reply-only take
  // the rest of the line verbatim, and delay needs a number up to 3600000 ms. Anything else yields
  // nullopt. For example, "once delay 250" gives a 250 ms delayed policy with once set.
  const bool once = take_once(rest);
  const std::string_view kind = next_word(rest);
  const std::string_view arg = ascii::trim(rest, ascii::kSpaceTab);
  std::optional<AnswerPolicy> p;
  if (kind == "auto" && arg.empty()) p = AnswerPolicy::automatic();
  else if (kind == "hold" && arg.empty()) p = AnswerPolicy::hold();
  else if (kind == "close" && arg.empty()) p = AnswerPolicy::close();
  else if (kind == "reject") p = AnswerPolicy::reject(arg.empty() ? std::nullopt : std::optional<std::string>(arg));
  else if (kind == "reply" || kind == "reply-only") {
    p = AnswerPolicy::reply(std::string(arg));
    // open_tunnel is the only thing that tells reply from reply-only, and describe prints the
    // matching word from it.
    p->open_tunnel = kind == "reply";
  } else if (kind == "delay") {
    const auto ms = parse_number(arg, 3600000);
    if (ms) p = AnswerPolicy::delayed(std::chrono::milliseconds(*ms));
  }
  if (p) p->once = once;
  return p;
}

// Produces the form parse_answer_policy accepts. For example, a once-delay of 250 ms prints "once
// delay 250", and a reject with text "no" prints "reject no".
std::string describe(const AnswerPolicy& p) {
  using K = AnswerPolicy::Kind;
  std::string s = p.once ? "once " : "";
  switch (p.kind) {
    case K::Auto: return s + "auto";
    case K::Hold: return s + "hold";
    case K::Delay: return s + "delay " + std::to_string(p.delay.count());
    case K::Reject: return s + "reject" + (p.text ? " " + *p.text : "");
    case K::Close: return s + "close";
    case K::Reply: return s + (p.open_tunnel ? "reply " : "reply-only ") + p.text.value_or("");
  }
  // Reached only for a kind outside the cases listed above.
  return s;
}

// [once] before | after | never | delay <ms>, then optionally: tunnel <id>
std::optional<AnnouncePolicy> parse_announce_policy(std::string_view rest) {
  // The delay value is the single next word. After the WHEN, only "tunnel <id>" may follow, and
  // the id is the trimmed rest of the line. For example, "after tunnel t-7" gives AfterSyn with
  // tunnel_id "t-7", while "after x" gives nullopt.
  const bool once = take_once(rest);
  const std::string_view when = next_word(rest);
  std::optional<AnnouncePolicy> p;
  if (when == "before") p = AnnouncePolicy::before_syn();
  else if (when == "after") p = AnnouncePolicy::after_syn();
  else if (when == "never") p = AnnouncePolicy::never();
  else if (when == "delay") {
    const auto ms = parse_number(next_word(rest), 3600000);
    if (ms) p = AnnouncePolicy::delayed(std::chrono::milliseconds(*ms));
  }
  if (!p) return std::nullopt;
  // A "tunnel" word with an empty id, or any other trailing word, rejects the whole policy.
  if (const auto word = next_word(rest); !word.empty()) {
    const std::string_view id = ascii::trim(rest, ascii::kSpaceTab);
    if (word != "tunnel" || id.empty()) return std::nullopt;
    p->tunnel_id = std::string(id);
  }
  p->once = once;
  return p;
}

// The inverse of parse_announce_policy. For example, "once delay 40 tunnel t-7" is printed back in
// the same form.
std::string describe(const AnnouncePolicy& p) {
  using W = AnnouncePolicy::When;
  std::string s = p.once ? "once " : "";
  switch (p.when) {
    case W::BeforeSyn: s += "before"; break;
    case W::AfterSyn: s += "after"; break;
    case W::Delayed: s += "delay " + std::to_string(p.delay.count()); break;
    case W::Never: s += "never"; break;
  }
  if (p.tunnel_id) s += " tunnel " + *p.tunnel_id;
  return s;
}

// The commands, in the order help lists them: usage, then what it does.
struct CommandHelp {
  const char* usage;
  const char* text;
};
// The one list behind both the "help" reply (the first word of each usage) and help_text (full
// lines). A '\n' inside a text becomes an indented continuation line there.
constexpr CommandHelp kCommands[] = {
    {"ping [timeout_ms]", "send a ping, wait for the pong: ok pong id=N rtt_us=N"},
    {"goaway [reason]", "send GoAway (last stream id: the newest stream)"},
    {"tunnel-closed <id|*> [reason]", "send TunnelClosed and close the tunnel's public port"},
    {"control <json>", "send a Control frame with this payload, verbatim"},
    {"inject <hex>", "write raw bytes to the client connection"},
    {"frame <type> <flags> <stream_id> [hex]", "write a frame with these header values"},
    {"close", "close the client connection at once"},
    {"reset", "close the client connection with a TCP reset"},
    {"stall on|off", "stop / resume reading from the client"},
    {"stats", "counters as JSON"},
    {"tunnels", "open tunnels as JSON"},
    {"clients", "client connections as JSON"},
    {"wait-tunnel [n] [timeout_ms]", "wait for the n-th tunnel, reply with it as JSON"},
    {"auth-policy [POLICY]", "how AuthRequests are answered from now on (none: show it); POLICY is\n"
                             "[once] auto | hold | delay <ms> | reject [text] | close | reply <json>\n"
                             "(auto: check the key; hold: until released; delay: then auto; reject:\n"
                             "refuse, with this error text if given; close: close the connection;\n"
                             "reply: send <json> verbatim; once: for the next request only)"},
    {"tunnel-policy [POLICY]", "the same for TunnelRequests (auto: a tunnel on a new public port);\n"
                               "reply also opens a public port when <json> is a successful\n"
                               "tunnel_response (under its tunnel_id); reply-only <json> never does"},
    {"release auth|tunnel [n]", "answer n held requests (all), oldest first, by the policy now: ok N"},
    {"announce [WHEN]", "when a new stream's incoming_connection goes out (none: show it); WHEN is\n"
                        "[once] before | after | delay <ms> | never [tunnel <id>] (relative to\n"
                        "the stream's SYN; tunnel: name this tunnel id instead of its own)"},
    {"received [n]", "the last n control messages the client sent and the last n streams:\n"
                     "ok N, then N lines: each message's JSON, then per stream\n"
                     "{\"stream\":ID,\"tunnel_id\":..,\"client\":..,\"flags\":[\"SYN|ACK\",\"FIN\"],\"bytes\":N}"},
    {"shutdown", "stop the gateway"},
    {"quit", "close this admin connection"},
};

}  // namespace

// Loops until accept_next returns empty. Each socket is shared between admin_sockets and its
// session, which removes it again when it ends.
awaitable<void> TestGateway::Impl::accept_admin() {
  for (;;) {
    std::optional<tcp::socket> accepted = co_await accept_next(admin_acceptor);
    if (!accepted) break;
    tcp::socket sock = std::move(*accepted);
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    admin_sockets.push_back(s);
    spawn([this, s] { return admin_session(s); });
  }
}

awaitable<void> TestGateway::Impl::admin_session(std::shared_ptr<tcp::socket> sock) {
  std::string buf;
  // stopping is checked only between lines, so a session blocked in a read stays there until the
  // read completes or fails.
  while (!stopping) {
    // buf may hold bytes past the newline, which stay for the next pass. If no newline arrives
    // within 8 MiB, not_found gets one "error line too long" reply before the session closes. Any
    // other error closes the session silently.
    auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, kMaxAdminLine), '\n', nothrow);
    if (ec) {
      if (ec == asio::error::not_found) {
        const std::string reply = "error line too long\n";
        co_await asio::async_write(*sock, asio::buffer(reply), nothrow);
      }
      break;
    }
    // n counts through the newline, so n - 1 drops it.
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    // Accepts CRLF line endings as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool quit = false;
    std::string reply = co_await run_command(std::move(line), &quit);
    reply.push_back('\n');
    auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(reply), nothrow);
    // A failed write or the quit command ends the session, and the socket is then closed and
    // removed from admin_sockets.
    if (wec || quit) break;
  }
  boost::system::error_code ec;
  sock->close(ec);
  std::erase(admin_sockets, sock);
}

// Registers a PendingPing under a fresh per-client id before the ping frame is pushed, then waits
// on its timer. Success is decided by the answered flag, not by how the wait ended. The rtt runs
// from just before the push to answered_at, in microseconds. Without an answer, the error is
// "timeout" if the client is still open and "connection closed" otherwise.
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
  // The entry is erased on every path, so a late pong finds no entry for this id.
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

awaitable<std::optional<TunnelInfo>> TestGateway::Impl::do_wait_tunnel(std::size_t n,
                                                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  asio::steady_timer t(io);
  while (true) {
    {
      std::lock_guard lk(mu);
      // n is 1-based and counts every recorded tunnel, closed ones included. A record already
      // present is returned even with a zero timeout, because the deadline is checked after this.
      if (n >= 1 && tunnel_records.size() >= n) co_return tunnel_records[n - 1];
    }
    if (stopping || Clock::now() >= deadline) co_return std::nullopt;
    // Polls every 10 ms until the record appears, the deadline passes or the gateway stops.
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(nothrow);
  }
}

awaitable<std::string> TestGateway::Impl::run_command(std::string line, bool* quit) {
  std::string_view rest = line;
  const std::string cmd(next_word(rest));
  // The command is the first word and args is the trimmed remainder. Each reply is one line
  // beginning "ok" or "error", except that "received" appends further lines.
  const std::string_view args = ascii::trim(rest, ascii::kSpaceTab);
  const auto need_client = [&]() -> std::shared_ptr<Client> { return newest_client(); };
  static const std::string kNoClient = "error no client connected";

  if (cmd.empty()) co_return "error empty command (try help)";
  if (cmd == "help") {
    // The command names; help_text() has the details.
    std::string names;
    // Only the first word of each usage is listed, comma-separated, in kCommands order.
    for (const auto& c : kCommands) {
      std::string_view usage = c.usage;
      if (!names.empty()) names += ", ";
      names += next_word(usage);
    }
    co_return "ok commands: " + names;
  }
  if (cmd == "ping") {
    // The timeout defaults to 5000 ms and may be at most 3600000.
    std::chrono::milliseconds timeout(5000);
    if (!args.empty()) {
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
    // GoAway names the client's last_stream_id, with "going away" as the reason when none is
    // given.
    c->push(ov::Frame::go_away(c->last_stream_id, args.empty() ? std::string_view("going away") : args));
    co_return "ok";
  }
  if (cmd == "tunnel-closed") {
    std::string_view r2 = args;
    const std::string tid(next_word(r2));
    std::string reason(ascii::trim(r2, ascii::kSpaceTab));
    if (tid.empty()) co_return "error usage: tunnel-closed <tunnel_id|*> [reason]";
    // The tunnel id, including "*", is passed to send_tunnel_closed as given.
    if (reason.empty()) reason = "closed by the gateway";
    auto c = need_client();
    if (!c) co_return kNoClient;
    send_tunnel_closed(*c, tid, reason);
    co_return "ok";
  }
  if (cmd == "control") {
    auto c = need_client();
    if (!c) co_return kNoClient;
    // The payload goes out as given, with no JSON check here.
    c->send_control_text(std::string(args));
    co_return "ok";
  }
  if (cmd == "inject") {
    const auto bytes = parse_hex(args);
    if (!bytes) co_return "error usage: inject <hex bytes>";
    auto c = need_client();
    if (!c) co_return kNoClient;
    // The reply reports how many decoded bytes were written.
    c->push_raw(ov::Bytes::copy_from(*bytes));
    co_return "ok " + std::to_string(bytes->size()) + " bytes";
  }
  if (cmd == "frame") {
    std::string_view r2 = args;
    // The upper bounds match the widths of the casts below (8, 16 and 32 bits), so no value is
    // truncated.
    const auto type = parse_number(next_word(r2), 255);
    const auto flags = parse_number(next_word(r2), 65535);
    const auto sid = parse_number(next_word(r2), 0xffffffffu);
    const auto payload = parse_hex(ascii::trim(r2, ascii::kSpaceTab));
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
    // The second argument is true only for reset.
    c->end(cmd == "close" ? "closed by the gateway" : "reset by the gateway", cmd == "reset");
    co_return "ok";
  }
  if (cmd == "stall") {
    if (args != "on" && args != "off") co_return "error usage: stall on|off";
    auto c = need_client();
    if (!c) co_return kNoClient;
    // The flag is set before stall_sig is notified.
    c->stalled = args == "on";
    c->stall_sig.notify();
    co_return "ok";
  }
  if (cmd == "stats") co_return "ok " + dump(stats_json(stats()));
  if (cmd == "tunnels" || cmd == "clients") {
    ojson arr = ojson::array();
    // mu is held while the array is built. tunnels lists only open records, while clients lists
    // every record, disconnected ones included.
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
    // n defaults to 1 and is capped at 1 << 30; the timeout defaults to 20000 ms. n = 0 is
    // rejected because tunnels are counted from 1.
    const auto n = w1.empty() ? std::optional<std::uint64_t>(1) : parse_number(w1, 1u << 30);
    const auto ms = w2.empty() ? std::optional<std::uint64_t>(20000) : parse_number(w2, 3600000);
    if (!n || !ms || *n == 0) co_return "error usage: wait-tunnel [n] [timeout_ms]";
    const auto t = co_await do_wait_tunnel(*n, std::chrono::milliseconds(*ms));
    if (!t) co_return "error timeout";
    co_return "ok " + dump(tunnel_json(*t));
  }
  if (cmd == "auth-policy" || cmd == "tunnel-policy") {
    // One parser serves both policies; slot refers to whichever one is being read or replaced.
    AnswerPolicy& slot = cmd == "auth-policy" ? auth_policy : tunnel_policy;
    if (args.empty()) co_return "ok " + describe(slot);
    const auto p = parse_answer_policy(args);
    if (!p) co_return "error usage: " + cmd + " [once] auto|hold|delay <ms>|reject [text]|close|reply <json>";
    slot = *p;
    co_return "ok";
  }
  if (cmd == "release") {
    std::string_view r2 = args;
    const auto which = next_word(r2);
    const auto w = next_word(r2);
    // With no count, the maximum size_t is used, meaning every held request. Any extra word makes
    // the command a usage error.
    const auto n = w.empty() ? std::optional<std::uint64_t>(static_cast<std::size_t>(-1))
                             : parse_number(w, static_cast<std::size_t>(-1));
    if ((which != "auth" && which != "tunnel") || !n || !ascii::trim(r2, ascii::kSpaceTab).empty()) {
      co_return "error usage: release auth|tunnel [n]";
    }
    // Replies with the number of requests that release answered.
    co_return "ok " + std::to_string(release(which == "tunnel", static_cast<std::size_t>(*n)));
  }
  if (cmd == "announce") {
    if (args.empty()) co_return "ok " + describe(announce_policy);
    const auto p = parse_announce_policy(args);
    if (!p) co_return "error usage: announce [once] before|after|delay <ms>|never [tunnel <id>]";
    announce_policy = *p;
    co_return "ok";
  }
  if (cmd == "received") {
    // With no count, the maximum size_t is used, so everything is shown.
    const auto n = args.empty() ? std::optional<std::uint64_t>(static_cast<std::size_t>(-1))
                                : parse_number(args, static_cast<std::size_t>(-1));
    if (!n) co_return "error usage: received [n]";
    const auto seen = received_now(static_cast<std::size_t>(*n));
    std::string lines;
    for (const auto& text : seen.control) lines += "\n" + text;
    for (const auto& r : seen.streams) lines += "\n" + dump(stream_json(r));
    // N equals the number of lines that follow: the control messages first, then one JSON line per
    // stream.
    co_return "ok " + std::to_string(seen.control.size() + seen.streams.size()) + lines;
  }
  if (cmd == "shutdown") {
    // on_shutdown is optional; "ok" is returned either way.
    if (opts.on_shutdown) opts.on_shutdown();
    co_return "ok";
  }
  if (cmd == "quit") {
    // quit may be null, in which case the flag is skipped.
    if (quit) *quit = true;
    co_return "ok";
  }
  co_return "error unknown command: " + cmd + " (try help)";
}

// Each usage is padded to column 27; a longer usage is followed by two spaces instead. For
// example, "ping [timeout_ms]" (17 characters) gets 10 spaces, while "frame <type> <flags>
// <stream_id> [hex]" (38 characters) gets two. Every newline in a text is followed by 27 spaces so
// continuation lines line up.
std::string TestGateway::help_text() {
  constexpr std::size_t kColumn = 27;
  std::string out;
  for (const auto& c : kCommands) {
    const std::string usage = c.usage;
    out += usage;
    out += usage.size() < kColumn ? std::string(kColumn - usage.size(), ' ') : std::string("  ");
    for (const char ch : std::string_view(c.text)) {
      out += ch;
      if (ch == '\n') out += std::string(kColumn, ' ');
    }
    out += '\n';
  }
  out += "Actions apply to the newest open client connection; policies to every client.";
  return out;
}

}  // namespace vx::test_gateway
