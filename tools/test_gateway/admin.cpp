// The admin port: one command line in, one reply line out.
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "tools/test_gateway/client.hpp"

namespace vx::test_gateway {

namespace {

// Longest admin line (a hex-encoded frame of the largest payload and more).
constexpr std::size_t kMaxAdminLine = 8u * 1024 * 1024;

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
  if (c.compression) j["compression"] = *c.compression;
  else j["compression"] = nullptr;
  j["goaway_reasons"] = c.goaway_reasons;
  if (!c.connected) j["end_reason"] = c.end_reason;
  return j;
}

}  // namespace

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
  while (!stopping) {
    auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, kMaxAdminLine), '\n', nothrow);
    if (ec) {
      if (ec == asio::error::not_found) {
        const std::string reply = "error line too long\n";
        co_await asio::async_write(*sock, asio::buffer(reply), nothrow);
      }
      break;
    }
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
    c->end(cmd == "close" ? "closed by the gateway" : "reset by the gateway", cmd == "reset");
    co_return "ok";
  }
  if (cmd == "stall") {
    if (args != "on" && args != "off") co_return "error usage: stall on|off";
    auto c = need_client();
    if (!c) co_return kNoClient;
    c->stalled = args == "on";
    c->stall_sig.notify();
    co_return "ok";
  }
  if (cmd == "stats") co_return "ok " + dump(stats_json(stats()));
  if (cmd == "tunnels" || cmd == "clients") {
    ojson arr = ojson::array();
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
    const auto n = w1.empty() ? std::optional<std::uint64_t>(1) : parse_number(w1, 1u << 30);
    const auto ms = w2.empty() ? std::optional<std::uint64_t>(20000) : parse_number(w2, 3600000);
    if (!n || !ms || *n == 0) co_return "error usage: wait-tunnel [n] [timeout_ms]";
    const auto t = co_await do_wait_tunnel(*n, std::chrono::milliseconds(*ms));
    if (!t) co_return "error timeout";
    co_return "ok " + dump(tunnel_json(*t));
  }
  if (cmd == "shutdown") {
    if (opts.on_shutdown) opts.on_shutdown();
    co_return "ok";
  }
  if (cmd == "quit") {
    if (quit) *quit = true;
    co_return "ok";
  }
  co_return "error unknown command: " + cmd + " (try help)";
}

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
