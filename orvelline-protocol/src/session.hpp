#pragma once
// Session: one gateway connection turned into a multiplexed channel. The
// peer opens streams (SYN); the session answers SYN+ACK and hands out each
// MuxStream; control messages travel both ways. Two tasks run per session on
// the connection's executor: the reader (reads and dispatches frames,
// answers pings) and the writer (writes what everybody queues).
//
// The end: the session ends when the connection's input ends, a read fails,
// a frame cannot be decoded, the peer sends GoAway, or a delivery finds its
// receiver gone. Then:
// - recv_control() / ControlReceiver::recv() give the messages already
//   queued, then std::nullopt; IncomingReceiver::recv() likewise for streams.
//   This is how the application learns the connection is gone.
// - send_control() and go_away() throw ProtocolError SessionShutdown.
// - stream writes fail with "session closed"; shutdown completes at once.
// - stream reads end (eof) only once the Session handle is released as well.
// Releasing the handle while the session runs does not close the connection:
// the next SYN or Control frame finds no receiver and ends the session.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvelline-protocol/src/error.hpp"
#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/message.hpp"
#include "orvelline-protocol/src/session_config.hpp"
#include "orvelline-protocol/src/stream.hpp"

namespace orvelline {

enum class SessionRole : std::uint8_t {
  Client = 0,
  Server = 1,
};

namespace detail {
template <typename T>
struct Mailbox;
struct StreamMap;
}  // namespace detail

// The receiving end of the session's new streams. Move-only; releasing it
// means nobody takes new streams any more (the next SYN ends the session).
class IncomingReceiver {
 public:
  IncomingReceiver() noexcept;  // an ended receiver
  IncomingReceiver(IncomingReceiver&&) noexcept;
  IncomingReceiver& operator=(IncomingReceiver&&) noexcept;
  IncomingReceiver(const IncomingReceiver&) = delete;
  IncomingReceiver& operator=(const IncomingReceiver&) = delete;
  ~IncomingReceiver();

  // The next stream, or std::nullopt once the session has ended and every
  // queued stream has been taken. A cancelled wait throws
  // boost::system::system_error(operation_aborted) and takes nothing. (An
  // Asio `||` race drops the result of a branch that completes after the
  // winner: a loop that waits on several sources is safer with one task per
  // source.)
  boost::asio::awaitable<std::optional<MuxStream>> recv();

 private:
  friend class Session;
  using Box = detail::Mailbox<std::optional<MuxStream>>;
  explicit IncomingReceiver(std::shared_ptr<Box> box) noexcept;
  std::shared_ptr<Box> box_;
  bool ended_ = false;
};

// The receiving end of the session's control messages. Move-only; releasing
// it means nobody takes control messages any more (the next Control frame
// ends the session).
class ControlReceiver {
 public:
  ControlReceiver() noexcept;  // an ended receiver
  ControlReceiver(ControlReceiver&&) noexcept;
  ControlReceiver& operator=(ControlReceiver&&) noexcept;
  ControlReceiver(const ControlReceiver&) = delete;
  ControlReceiver& operator=(const ControlReceiver&) = delete;
  ~ControlReceiver();

  // The next message in arrival order, or std::nullopt once the session has
  // ended and every queued message has been taken. A cancelled wait throws
  // boost::system::system_error(operation_aborted) and takes nothing.
  boost::asio::awaitable<std::optional<ControlMessage>> recv();

 private:
  friend class Session;
  using Box = detail::Mailbox<ControlMessage>;
  explicit ControlReceiver(std::shared_ptr<Box> box) noexcept;
  std::shared_ptr<Box> box_;
  bool ended_ = false;
};

class Session {
 public:
  // Wraps a connected socket and starts the session's tasks on the socket's
  // executor. Sends nothing. `config` sets its queue sizes, initial window
  // and write batching (the defaults are the program's).
  static Session create(boost::asio::ip::tcp::socket transport, SessionRole role,
                        const SessionConfig& config = {});

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Runs no protocol action; see the header comment for what it releases.
  ~Session();

  // Queues one control message (written in queue order). Throws
  // ProtocolError: Json when the message cannot be written, SessionShutdown
  // when the session can no longer send. Callable from several tasks at once.
  boost::asio::awaitable<void> send_control(ControlMessage message) const;

  // The next control message, or std::nullopt once the session has ended
  // and every queued message was taken (at once after take_control_rx()).
  boost::asio::awaitable<std::optional<ControlMessage>> recv_control();

  // Hands out the receivers; the handle keeps ended ones in their place.
  ControlReceiver take_control_rx();
  IncomingReceiver take_incoming_rx();

  // Queues GoAway (last stream id 0 on a client session, then `reason`).
  // The session goes on. Throws ProtocolError SessionShutdown.
  boost::asio::awaitable<void> go_away(std::string reason) const;

  SessionRole role() const noexcept { return role_; }

 private:
  Session() = default;

  std::shared_ptr<detail::SessionCore> core_;
  std::shared_ptr<std::atomic<std::uint32_t>> next_stream_id_;
  std::shared_ptr<detail::StreamMap> streams_;
  IncomingReceiver incoming_rx_;
  ControlReceiver control_rx_;
  SessionRole role_ = SessionRole::Client;
};

}  // namespace orvelline
