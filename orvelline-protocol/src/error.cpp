/*
 * Implements the protocol library's error values: a std::error_category for the framing layer's
 * own I/O kinds, IoError's debug text chosen by category, and one ProtocolError constructor per
 * variant. Each constructor fixes the message and fills the one carried field that debug() and
 * operator== read. Io and Json variants also hand their cause text to vx::Error, so the general
 * error shows it after the message.
 */
#include "orvelline-protocol/src/error.hpp"

#include "common/utf8.hpp"

#include <cstdio>
#include <vector>

namespace orvelline {

namespace {

// The category behind make_error_code(IoErrc); its messages become an IoError's text when no
// custom text is given.
class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "orvelline.io"; }
  std::string message(int value) const override {
    // A value outside the enum falls through the switch to "unknown error".
    switch (static_cast<IoErrc>(value)) {
      case IoErrc::other: return "other error";
      case IoErrc::write_zero: return "write zero";
      case IoErrc::unexpected_eof: return "unexpected end of file";
    }
    return "unknown error";
  }
};

// Kind names for debug(); an unknown value gives "Uncategorized".
const char* io_kind_name(int value) {
  switch (static_cast<IoErrc>(value)) {
    case IoErrc::other: return "Other";
    case IoErrc::write_zero: return "WriteZero";
    case IoErrc::unexpected_eof: return "UnexpectedEof";
  }
  return "Uncategorized";
}

using vx::utf8::quoted;

}  // namespace

// A function-local static gives one category object, so the address-based category comparisons in
// debug() match on every call.
const std::error_category& io_category() noexcept {
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoErrc e) noexcept {
  return {static_cast<int>(e), io_category()};
}

// The text is taken from code.message() once, here; custom_ stays false, so debug() prints
// Kind(...), Os {...} or Error {...}, never Custom.
IoError::IoError(std::error_code code) : code_(code), text_(code.message()) {}

IoError::IoError(std::error_code code, std::string text)
    : code_(code), text_(std::move(text)), custom_(true) {}

// The text is Boost's message for the code, taken before it is converted to std::error_code.
IoError::IoError(const boost::system::error_code& code)
    : code_(static_cast<std::error_code>(code)), text_(code.message()) {}

// The form is picked first by custom_, then by category. E.g. a custom error in io_category with
// kind other gives Custom { kind: Other, error: "..." }; a custom text on any other category is
// also shown with kind Other.
std::string IoError::debug() const {
  if (custom_) {
    const char* kind = code_.category() == io_category() ? io_kind_name(code_.value()) : "Other";
    return std::string("Custom { kind: ") + kind + ", error: " + quoted(text_) + " }";
  }
  if (code_.category() == io_category()) {
    return std::string("Kind(") + io_kind_name(code_.value()) + ")";
  }
  // System and generic codes print their number and text as Os {...}; any other category falls to
  // the Error {...} form with its name.
  if (code_.category() == std::system_category() || code_.category() == std::generic_category()) {
    return "Os { code: " + std::to_string(code_.value()) + ", message: " + quoted(text_) + " }";
  }
  return std::string("Error { category: ") + quoted(code_.category().name()) +
         ", code: " + std::to_string(code_.value()) + ", message: " + quoted(text_) + " }";
}

std::string JsonError::debug() const { return "Error(" + quoted(message) + ")"; }

// Names follow the enum one to one; a value outside the 13 gives "Unknown".
std::string_view kind_name(ProtocolErrorKind kind) noexcept {
  switch (kind) {
    case ProtocolErrorKind::InvalidVersion: return "InvalidVersion";
    case ProtocolErrorKind::InvalidFrameType: return "InvalidFrameType";
    case ProtocolErrorKind::PayloadTooLarge: return "PayloadTooLarge";
    case ProtocolErrorKind::StreamNotFound: return "StreamNotFound";
    case ProtocolErrorKind::StreamAlreadyExists: return "StreamAlreadyExists";
    case ProtocolErrorKind::StreamClosed: return "StreamClosed";
    case ProtocolErrorKind::FlowControlViolation: return "FlowControlViolation";
    case ProtocolErrorKind::SessionShutdown: return "SessionShutdown";
    case ProtocolErrorKind::KeepaliveTimeout: return "KeepaliveTimeout";
    case ProtocolErrorKind::InvalidControlMessage: return "InvalidControlMessage";
    case ProtocolErrorKind::Io: return "Io";
    case ProtocolErrorKind::Codec: return "Codec";
    case ProtocolErrorKind::Json: return "Json";
  }
  return "Unknown";
}

namespace {
// The vx::Error cause list has one entry when a cause text is given and none otherwise.
std::vector<std::string> cause_chain(const std::optional<std::string>& cause) {
  if (cause) return {*cause};
  return {};
}
}  // namespace

ProtocolError::ProtocolError(ProtocolErrorKind kind, std::string message,
                             std::optional<std::string> cause)
    : vx::Error(std::move(message), cause_chain(cause)), kind_(kind) {}

// Every numbered variant is built here, so number_ is the only carried value set; max_, text_, io_
// and json_ stay empty unless the caller adds them.
ProtocolError ProtocolError::numbered(ProtocolErrorKind kind, std::string message, std::uint64_t number) {
  ProtocolError e(kind, std::move(message), std::nullopt);
  e.number_ = number;
  return e;
}

// The byte is widened into number_; e.g. version 2 gives "invalid frame version: 2" and debug
// InvalidVersion(2).
ProtocolError ProtocolError::invalid_version(std::uint8_t version) {
  return numbered(ProtocolErrorKind::InvalidVersion,
                  "invalid frame version: " + std::to_string(version),
                  version);
}

ProtocolError ProtocolError::invalid_frame_type(std::uint8_t frame_type) {
  return numbered(ProtocolErrorKind::InvalidFrameType,
                  "invalid frame type: " + std::to_string(frame_type),
                  frame_type);
}

// The size goes into number_ and the limit into max_; e.g. (1048577, 1048576) gives "frame payload
// too large: 1048577 bytes (max 1048576)".
ProtocolError ProtocolError::payload_too_large(std::uint64_t size, std::uint32_t max) {
  ProtocolError e = numbered(ProtocolErrorKind::PayloadTooLarge,
                             "frame payload too large: " + std::to_string(size) + " bytes (max " +
                                 std::to_string(max) + ")",
                             size);
  e.max_ = max;
  return e;
}

ProtocolError ProtocolError::stream_not_found(std::uint32_t stream_id) {
  return numbered(ProtocolErrorKind::StreamNotFound,
                  "stream " + std::to_string(stream_id) + " not found",
                  stream_id);
}

ProtocolError ProtocolError::stream_already_exists(std::uint32_t stream_id) {
  return numbered(ProtocolErrorKind::StreamAlreadyExists,
                  "stream " + std::to_string(stream_id) + " already exists",
                  stream_id);
}

ProtocolError ProtocolError::stream_closed(std::uint32_t stream_id) {
  return numbered(ProtocolErrorKind::StreamClosed,
                  "stream " + std::to_string(stream_id) + " is closed",
                  stream_id);
}

ProtocolError ProtocolError::flow_control_violation(std::uint32_t stream_id) {
  return numbered(ProtocolErrorKind::FlowControlViolation,
                  "flow control window exceeded on stream " + std::to_string(stream_id),
                  stream_id);
}

ProtocolError ProtocolError::session_shutdown() {
  return ProtocolError(ProtocolErrorKind::SessionShutdown, "session is shutting down",
                       std::nullopt);
}

ProtocolError ProtocolError::keepalive_timeout() {
  return ProtocolError(ProtocolErrorKind::KeepaliveTimeout, "keepalive timeout", std::nullopt);
}

// The bare text is kept apart from the prefixed message, so text() and debug() show it without
// "invalid control message: ".
ProtocolError ProtocolError::invalid_control_message(std::string text) {
  ProtocolError e(ProtocolErrorKind::InvalidControlMessage, "invalid control message: " + text,
                  std::nullopt);
  e.text_ = std::move(text);
  return e;
}

// The I/O error's message is used twice: after "io error: " in this error's message and as the
// vx::Error cause.
ProtocolError ProtocolError::io(IoError error) {
  ProtocolError e(ProtocolErrorKind::Io, "io error: " + error.message(), error.message());
  e.io_ = std::move(error);
  return e;
}

// Both code overloads wrap the code in a non-custom IoError, so the text is the code's own
// message.
ProtocolError ProtocolError::io(const std::error_code& code) { return io(IoError(code)); }

ProtocolError ProtocolError::io(const boost::system::error_code& code) {
  return io(IoError(code));
}

ProtocolError ProtocolError::codec(std::string text) {
  ProtocolError e(ProtocolErrorKind::Codec, "codec error: " + text, std::nullopt);
  e.text_ = std::move(text);
  return e;
}

ProtocolError ProtocolError::json(JsonError error) {
  ProtocolError e(ProtocolErrorKind::Json, "json error: " + error.message, error.message);
  e.json_ = std::move(error);
  return e;
}

// Both framing-layer errors are custom IoErrors in io_category, so debug() prints them as
// Io(Custom { kind: ..., error: "..." }).
ProtocolError ProtocolError::io_bytes_remaining() {
  return io(IoError(make_error_code(IoErrc::other), "bytes remaining on stream"));
}

ProtocolError ProtocolError::io_write_zero() {
  return io(IoError(make_error_code(IoErrc::write_zero), "failed to write frame to transport"));
}

// The constructors set at most one of io_ and json_, so only one branch can apply.
std::optional<std::string> ProtocolError::cause_message() const {
  if (io_) return io_->message();
  if (json_) return json_->message;
  return std::nullopt;
}

// Each case prints only the field that its variant's constructor filled, so the grouping here
// mirrors the constructors above.
std::string ProtocolError::debug() const {
  const std::string name(kind_name(kind_));
  switch (kind_) {
    case ProtocolErrorKind::InvalidVersion:
    case ProtocolErrorKind::InvalidFrameType:
    case ProtocolErrorKind::StreamNotFound:
    case ProtocolErrorKind::StreamAlreadyExists:
    case ProtocolErrorKind::StreamClosed:
    case ProtocolErrorKind::FlowControlViolation:
      return name + "(" + std::to_string(number_) + ")";
    case ProtocolErrorKind::PayloadTooLarge:
      return name + " { size: " + std::to_string(number_) + ", max: " + std::to_string(max_) + " }";
    case ProtocolErrorKind::SessionShutdown:
    case ProtocolErrorKind::KeepaliveTimeout:
      return name;
    case ProtocolErrorKind::InvalidControlMessage:
    case ProtocolErrorKind::Codec:
      return name + "(" + quoted(text_) + ")";
    case ProtocolErrorKind::Io:
      // An Io or Json kind without its cause prints empty parentheses.
      return name + "(" + (io_ ? io_->debug() : std::string()) + ")";
    case ProtocolErrorKind::Json:
      return name + "(" + (json_ ? json_->debug() : std::string()) + ")";
  }
  return name;
}

}  // namespace orvelline
