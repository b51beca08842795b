#pragma once
// The tunnel manager of web UI mode: one authenticated gateway connection
// that carries several tunnels. `TunnelManager::connect` authenticates and
// starts the manager's loop, which from then on owns the session and every
// piece of tunnel state; the rest of the program holds `TunnelManager`
// handles and talks to the loop only through `ManagerCommand`s, each with a
// one-shot reply.
//
// The loop waits on three sources (commands, control messages, incoming
// streams) and handles one item at a time, every wait of a handler included;
// it pairs each incoming stream with its announcement, finds the route in
// its one table of tunnels and starts the stream's relay to that tunnel's
// local service.
//
// The loop ends after Disconnect, when every handle is gone, or when the
// gateway connection ends. From then on the command channel is closed:
// requests fail with "tunnel manager shut down", and commands that were
// still queued fail with "tunnel manager dropped reply".
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvelline-client/src/manager/direct_path.hpp"
#include "orvelline-client/src/manager/tunnel_info.hpp"
#include "common/channel.hpp"
#include "orvelline-client/src/storage/api_key.hpp"
#include "common/error.hpp"

namespace vx::manager {

// What an answer carries: the value, or the error the manager answered with.
template <typename T>
using Result = std::variant<T, vx::Error>;

// The value of answers that carry none.
struct Done {
  friend bool operator==(Done, Done) = default;
};

// The sending end of a one-shot reply. Move-only; answering twice is a
// no-op. Released unanswered, it tells the waiting side that no answer will
// come ("tunnel manager dropped reply").
template <typename T>
class ReplySender {
 public:
  using Channel = vx::Channel<Result<T>>;

  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      release();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~ReplySender() { release(); }

  // Hands the answer over (kept until the caller takes it, dropped with the
  // channel when the caller has gone).
  void send(Result<T> answer) {
    if (!channel_) return;
    channel_->try_send(answer);
    release();
  }

  explicit operator bool() const noexcept { return channel_ != nullptr; }

 private:
  void release() {
    if (channel_) {
      channel_->finish();
      channel_.reset();
    }
  }
  std::shared_ptr<Channel> channel_;
};

struct AddTunnel {
  std::string protocol;
  std::uint16_t local_port = 0;
  std::string local_host;
  std::optional<std::string> subdomain;
  ReplySender<TunnelInfo> reply;
};

struct RemoveTunnel {
  std::string tunnel_id;
  ReplySender<Done> reply;
};

struct ListTunnels {
  ReplySender<std::vector<TunnelInfo>> reply;
};

struct EnableP2p {
  std::string tunnel_id;
  ReplySender<Done> reply;
};

struct Disconnect {
  ReplySender<Done> reply;
};

using ManagerCommand = std::variant<AddTunnel, RemoveTunnel, ListTunnels, EnableP2p, Disconnect>;

// The command channel's capacity; further senders wait for room.
inline constexpr std::size_t kCommandCapacity = 32;

// What NAT traversal found: the transport to serve (HTTPS after a router
// mapping, HTTP/3 after STUN) and the external port the router maps to the
// internal one.
struct NatMapping {
  DirectTransport transport = DirectTransport::Https;
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
};

// NAT traversal for an internal port; throws vx::Error when every method
// fails. Injected, so that nothing but the program itself ever runs the
// real one.
using NatTraversal = std::function<boost::asio::awaitable<NatMapping>(std::uint16_t internal_port)>;

struct ManagerOptions {
  // The base domain of direct-path host names: the host of the built-in
  // gateway address, never the --server given on the command line.
  std::string p2p_domain;
  // Empty: no automatic attempt, and EnableP2p takes the manual fallback
  // (port 443 over TCP).
  NatTraversal nat_traversal;
  // The certificate cache and the direct-path servers. Empty: this build
  // has no direct path (EnableP2p answers "direct path not available in this
  // build", the gateway's direct-path messages are not handled).
  DirectPathFactory direct_path;
};

// The options of the program itself: p2p_domain is the built-in gateway host.
ManagerOptions default_options();

class TunnelManager {
 public:
  // Connects to the gateway at `server` ("host:port"), authenticates with
  // `api_key` and starts the manager's loop on a serial executor over the
  // current one. Throws the connect or authentication error unchanged
  // (nothing is started then).
  static boost::asio::awaitable<TunnelManager> connect(std::string server, ApiKey api_key,
                                                       ManagerOptions options = default_options());

  // Asks for a tunnel; the answer comes with the gateway's TunnelResponse.
  // Throws vx::Error: "another tunnel request is already in progress",
  // "failed to send tunnel request: ...", "tunnel failed: ...", "server
  // disconnected", and the handle's two errors.
  boost::asio::awaitable<TunnelInfo> add_tunnel(std::string protocol, std::uint16_t local_port,
                                                std::string local_host,
                                                std::optional<std::string> subdomain) const;
  // Throws "tunnel not found" and the handle's two errors.
  boost::asio::awaitable<void> remove_tunnel(std::string tunnel_id) const;
  // The tunnels in the order they were added. Throws only the handle's errors.
  boost::asio::awaitable<std::vector<TunnelInfo>> list_tunnels() const;
  // Asks for the direct path (NAT traversal, then P2pRequest); returns once
  // the request went out. Throws "tunnel not found", "failed to send P2P
  // request: ...", "direct path not available in this build" and the
  // handle's two errors.
  boost::asio::awaitable<void> enable_p2p(std::string tunnel_id) const;
  // Closes every tunnel, sends GoAway and returns once the manager has
  // paused 200 ms and ended; returns at once when it has already ended.
  // Never throws.
  boost::asio::awaitable<void> disconnect() const;
  // True once the manager has ended (its command channel is closed).
  bool is_closed() const;

  // An empty handle: requests fail "tunnel manager shut down", disconnect
  // returns at once, is_closed() is true.
  TunnelManager() = default;

  // A handle over an existing command channel (the loop's side is given to
  // run_event_loop); for the manager itself and its tests.
  using CommandChannel = vx::Channel<ManagerCommand>;
  explicit TunnelManager(std::shared_ptr<CommandChannel> channel);

 private:
  template <typename T>
  boost::asio::awaitable<T> request(ManagerCommand command,
                                    std::shared_ptr<typename ReplySender<T>::Channel> answer) const;

  // Shared by the handle's copies; the last copy's release finishes the
  // channel, so the loop sees the end of its commands.
  struct Sender;
  std::shared_ptr<Sender> cmd_tx_;
};

}  // namespace vx::manager
