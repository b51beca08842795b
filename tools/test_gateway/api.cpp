// The public class: observation under the lock, actions run on the
// gateway's thread.
#include "tools/test_gateway/client.hpp"

namespace vx::test_gateway {

// The gateway starts inside the constructor; the destructor stops it.
TestGateway::TestGateway(Options options) : impl_(std::make_shared<Impl>(std::move(options))) { impl_->start(); }

TestGateway::~TestGateway() { stop(); }

void TestGateway::stop() { impl_->stop(); }

Endpoint TestGateway::listen_endpoint() const { return to_endpoint(impl_->listen_ep); }

std::optional<Endpoint> TestGateway::admin_endpoint() const {
  if (!impl_->admin_ep) return std::nullopt;
  return to_endpoint(*impl_->admin_ep);
}

// Prints one JSON object holding "listen", plus "admin" only when an admin endpoint exists.
std::string TestGateway::startup_line() const {
  ojson j;
  j["listen"] = endpoint_text(impl_->listen_ep);
  if (impl_->admin_ep) j["admin"] = endpoint_text(*impl_->admin_ep);
  return dump(j);
}

Stats TestGateway::stats() const { return impl_->stats(); }

// Returns a copy taken under the lock. With include_closed false, only open tunnels are included.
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

// The version is read before pred runs, so a change made while pred is running ends the next wait
// at once instead of being missed. pred is called without the lock held, which lets it take the
// lock itself, as wait_for_tunnel does. Each wait lasts at most 20 ms, so state that changes
// without a version bump is still rechecked. Returns false only once the deadline has passed with
// pred false.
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
    impl_->cv.wait_for(lk, std::min<Clock::duration>(std::chrono::milliseconds(20), deadline - now),
                       [&] { return impl_->version != seen; });
  }
}

std::optional<TunnelInfo> TestGateway::wait_for_tunnel(std::size_t n, std::chrono::milliseconds timeout) const {
  std::optional<TunnelInfo> found;
  wait_until(
      [&] {
        std::lock_guard lk(impl_->mu);
        // n is 1-based and tunnel_records also holds closed tunnels, so n=2 means the second
        // tunnel ever created. n=0 never matches and waits until the timeout.
        if (n >= 1 && impl_->tunnel_records.size() >= n) found = impl_->tunnel_records[n - 1];
        return found.has_value();
      },
      timeout);
  return found;
}

PingResult TestGateway::ping(std::chrono::milliseconds timeout) {
  PingResult stopped;
  stopped.error = "the gateway is stopped";
  // stopped is the fallback handed to run_sync; its error text says the gateway is stopped.
  return impl_->run_sync(impl_->do_ping(timeout), stopped);
}

namespace {
// Runs f(client) on the gateway thread for the newest open client.
template <typename F>
awaitable<bool> with_client(TestGateway::Impl* g, F f) {
  // Only the newest open client is acted on. Having none makes every action below return false.
  auto c = g->newest_client();
  if (!c) co_return false;
  f(*c);
  co_return true;
}
}  // namespace

bool TestGateway::go_away(const std::string& reason, std::optional<std::uint32_t> last_stream_id) {
  return impl_->run_sync(with_client(impl_.get(),
                                     [&](Client& c) {
                                       // Without an explicit id, the GoAway carries the client's
                                       // own last_stream_id.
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
  // The bytes get no frame header, so they can break the client's framing.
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
  // A graceful shutdown and close, unlike reset_client, which passes true so the socket is closed
  // with a TCP reset.
  return impl_->run_sync(with_client(impl_.get(), [](Client& c) { c.end("closed by the gateway", false); }), false);
}

bool TestGateway::reset_client() {
  return impl_->run_sync(with_client(impl_.get(), [](Client& c) { c.end("reset by the gateway", true); }), false);
}

bool TestGateway::stall(bool on) {
  return impl_->run_sync(with_client(impl_.get(),
                                     [on](Client& c) {
                                       c.stalled = on;
                                       // The notify wakes whatever waits on stall_sig so that it
                                       // rechecks the flag.
                                       c.stall_sig.notify();
                                     }),
                         false);
}

std::string TestGateway::command(std::string_view line) {
  return impl_->run_sync(impl_->run_command(std::string(line), nullptr), std::string("error the gateway is stopped"));
}

}  // namespace vx::test_gateway
