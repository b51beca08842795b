#pragma once
// Control messages: the JSON messages of the control plane, each the whole
// payload of one Control frame. An object tagged by its member "type".
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvelline-protocol/src/error.hpp"
#include "orvelline-protocol/src/frame.hpp"

namespace orvelline {

// The 18 kinds, fields in wire order. Optional fields written as null when
// absent are marked (null); those left out when absent are marked (omitted).

struct AuthRequest {
  std::string api_key;
  std::string client_version;
  std::optional<std::vector<std::string>> compression;  // (omitted)
  friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
};

struct AuthResponse {
  bool success = false;
  std::optional<std::string> user_id;      // (null)
  std::optional<std::string> tier;         // (null)
  std::optional<std::string> error;        // (null)
  std::optional<std::string> compression;  // (omitted)
  std::optional<std::string> observed_ip;  // (omitted)
  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

struct TunnelRequest {
  std::optional<std::string> subdomain;  // (null)
  std::string protocol;
  std::uint16_t local_port = 0;
  friend bool operator==(const TunnelRequest&, const TunnelRequest&) = default;
};

struct TunnelResponse {
  bool success = false;
  std::optional<std::string> tunnel_id;  // (null)
  std::optional<std::string> url;        // (null)
  std::optional<std::string> subdomain;  // (null)
  std::optional<std::string> error;      // (null)
  friend bool operator==(const TunnelResponse&, const TunnelResponse&) = default;
};

struct Heartbeat {
  std::int64_t timestamp = 0;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct HeartbeatAck {
  std::int64_t timestamp = 0;
  friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};

struct IncomingConnection {
  std::string tunnel_id;
  std::uint32_t stream_id = 0;
  std::string remote_addr;
  friend bool operator==(const IncomingConnection&, const IncomingConnection&) = default;
};

struct TunnelClosed {
  std::string tunnel_id;
  std::string reason;
  friend bool operator==(const TunnelClosed&, const TunnelClosed&) = default;
};

struct TunnelClose {
  std::string tunnel_id;
  friend bool operator==(const TunnelClose&, const TunnelClose&) = default;
};

struct UsageUpdate {
  std::uint64_t requests_count = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  friend bool operator==(const UsageUpdate&, const UsageUpdate&) = default;
};

// The gateway's error notice (kind "error").
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

struct P2pRequest {
  std::string tunnel_id;
  std::uint16_t listen_port = 0;
  friend bool operator==(const P2pRequest&, const P2pRequest&) = default;
};

struct P2pStatus {
  std::string tunnel_id;
  std::string detected_ip;
  bool reachable = false;
  std::optional<std::string> error;  // (omitted)
  friend bool operator==(const P2pStatus&, const P2pStatus&) = default;
};

struct P2pCertRequest {
  std::string tunnel_id;
  std::string csr_b64;
  friend bool operator==(const P2pCertRequest&, const P2pCertRequest&) = default;
};

struct P2pCertResponse {
  std::string tunnel_id;
  bool success = false;
  std::optional<std::string> cert_chain_pem;   // (omitted)
  std::optional<std::string> private_key_pem;  // (omitted)
  std::optional<std::int64_t> expires_at;      // (omitted)
  std::optional<std::string> error;            // (omitted)
  friend bool operator==(const P2pCertResponse&, const P2pCertResponse&) = default;
};

struct P2pReady {
  std::string tunnel_id;
  std::uint16_t listen_port = 0;
  std::optional<std::string> protocol;  // (omitted)
  friend bool operator==(const P2pReady&, const P2pReady&) = default;
};

struct P2pActivated {
  std::string tunnel_id;
  std::string public_ip;
  std::uint32_t dns_ttl = 0;
  friend bool operator==(const P2pActivated&, const P2pActivated&) = default;
};

struct P2pDeactivated {
  std::string tunnel_id;
  std::string reason;
  friend bool operator==(const P2pDeactivated&, const P2pDeactivated&) = default;
};

using ControlMessageVariant =
    std::variant<AuthRequest, AuthResponse, TunnelRequest, TunnelResponse, Heartbeat, HeartbeatAck,
                 IncomingConnection, TunnelClosed, TunnelClose, UsageUpdate, Error, P2pRequest,
                 P2pStatus, P2pCertRequest, P2pCertResponse, P2pReady, P2pActivated, P2pDeactivated>;

inline constexpr std::size_t kControlKindCount = 18;

// One control message: a variant of the 18 kinds (std::visit, std::get,
// std::get_if and std::holds_alternative work on it directly).
struct ControlMessage : ControlMessageVariant {
  using ControlMessageVariant::ControlMessageVariant;
  using ControlMessageVariant::operator=;
  ControlMessage() = default;

  const ControlMessageVariant& variant() const noexcept { return *this; }
  ControlMessageVariant& variant() noexcept { return *this; }

  template <typename T>
  bool is() const noexcept {
    return std::holds_alternative<T>(variant());
  }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&variant());
  }
  template <typename T>
  T* get_if() noexcept {
    return std::get_if<T>(&variant());
  }

  // The kind's name, e.g. "TunnelRequest".
  std::string_view kind_name() const noexcept;
  // The kind's "type" tag, e.g. "tunnel_request".
  std::string_view tag() const noexcept;
  // The JSON text (compact, no trailing newline). Throws ProtocolError::Json
  // for a text that is not valid UTF-8.
  std::string to_json() const;
  // Reads the frame's payload (type, flags and stream id are not looked at).
  // Throws ProtocolError::InvalidControlMessage.
  static ControlMessage from_frame(const Frame& frame);
  // The diagnostic text, secrets masked:
  // TunnelClose { tunnel_id: "abc" }
  std::string diagnostic() const;

  friend bool operator==(const ControlMessage& a, const ControlMessage& b) {
    return a.variant() == b.variant();
  }
};

// The mask shown in place of api_key and private_key_pem values.
inline constexpr std::string_view kMaskedValue = "<redacted>";

// The 18 tags and kind names in declaration order (the variant's index order).
inline constexpr std::string_view kControlTags[kControlKindCount] = {
    "auth_request",     "auth_response",     "tunnel_request",      "tunnel_response",
    "heartbeat",        "heartbeat_ack",     "incoming_connection", "tunnel_closed",
    "tunnel_close",     "usage_update",      "error",               "p2p_request",
    "p2p_status",       "p2p_cert_request",  "p2p_cert_response",   "p2p_ready",
    "p2p_activated",    "p2p_deactivated"};
inline constexpr std::string_view kControlKindNames[kControlKindCount] = {
    "AuthRequest",      "AuthResponse",      "TunnelRequest",       "TunnelResponse",
    "Heartbeat",        "HeartbeatAck",      "IncomingConnection",  "TunnelClosed",
    "TunnelClose",      "UsageUpdate",       "Error",               "P2pRequest",
    "P2pStatus",        "P2pCertRequest",    "P2pCertResponse",     "P2pReady",
    "P2pActivated",     "P2pDeactivated"};

// Free-function forms of the members above.
std::string encode_control(const ControlMessage& message);
// Reads one JSON document. Throws ProtocolError::InvalidControlMessage with
// the text "failed to parse control message: <reason>".
ControlMessage decode_control(std::span<const std::uint8_t> json);
ControlMessage decode_control(std::string_view json);
std::string diagnostic(const ControlMessage& message);
// The kind's name, e.g. "AuthRequest".
std::string_view type_name(const ControlMessage& message) noexcept;
// The kind's tag, e.g. "auth_request".
std::string_view type_tag(const ControlMessage& message) noexcept;

std::ostream& operator<<(std::ostream& os, const ControlMessage& message);

}  // namespace orvelline
