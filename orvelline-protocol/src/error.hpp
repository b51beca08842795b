#pragma once
// The error of the protocol library.
//
// ProtocolError is both a value and an exception: operations of the library
// throw it, and callers may keep it, copy it or hand it between threads.
// It derives from vx::Error, so code that catches the program's general error
// sees it with its message first and its cause (for Io and Json) next.
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace orvelline {

// Kinds of I/O failure that the framing layer reports itself (the transport's
// own errors keep their operating-system or library codes).
enum class IoErrc {
  other = 1,         // e.g. input ended inside a frame
  write_zero = 2,    // the transport accepted no bytes
  unexpected_eof = 3,
};

const std::error_category& io_category() noexcept;
std::error_code make_error_code(IoErrc e) noexcept;

}  // namespace orvelline

template <>
struct std::is_error_code_enum<orvelline::IoErrc> : std::true_type {};

namespace orvelline {

// An I/O error: a code and the text it is shown with.
class IoError {
 public:
  // An error with the code's own message.
  explicit IoError(std::error_code code);
  // An error with a text of its own ("custom" error).
  IoError(std::error_code code, std::string text);
  explicit IoError(const boost::system::error_code& code);

  const std::error_code& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return text_; }
  bool is_custom() const noexcept { return custom_; }
  // Debug form, e.g. Custom { kind: Other, error: "bytes remaining on stream" }
  // or Os { code: 104, message: "Connection reset by peer" }.
  std::string debug() const;

  friend bool operator==(const IoError& a, const IoError& b) noexcept {
    return a.code_ == b.code_ && a.text_ == b.text_;
  }

 private:
  std::error_code code_;
  std::string text_;
  bool custom_ = false;
};

// A JSON error: its message (and the JSON library's error id when known).
struct JsonError {
  std::string message;
  int id = 0;
  std::string debug() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// The 13 variants, in their fixed order.
enum class ProtocolErrorKind : std::uint8_t {
  InvalidVersion = 0,
  InvalidFrameType = 1,
  PayloadTooLarge = 2,
  StreamNotFound = 3,
  StreamAlreadyExists = 4,
  StreamClosed = 5,
  FlowControlViolation = 6,
  SessionShutdown = 7,
  KeepaliveTimeout = 8,
  InvalidControlMessage = 9,
  Io = 10,
  Codec = 11,
  Json = 12,
};

// The variant's name, e.g. "PayloadTooLarge".
std::string_view kind_name(ProtocolErrorKind kind) noexcept;

class ProtocolError : public vx::Error {
 public:
  // Constructors, one per variant.
  static ProtocolError invalid_version(std::uint8_t version);
  static ProtocolError invalid_frame_type(std::uint8_t frame_type);
  // `size` is the announced (or, when encoding, the actual) payload length.
  static ProtocolError payload_too_large(std::uint64_t size, std::uint32_t max);
  static ProtocolError stream_not_found(std::uint32_t stream_id);
  static ProtocolError stream_already_exists(std::uint32_t stream_id);
  static ProtocolError stream_closed(std::uint32_t stream_id);
  static ProtocolError flow_control_violation(std::uint32_t stream_id);
  static ProtocolError session_shutdown();
  static ProtocolError keepalive_timeout();
  static ProtocolError invalid_control_message(std::string text);
  static ProtocolError io(IoError error);
  static ProtocolError io(const std::error_code& code);
  static ProtocolError io(const boost::system::error_code& code);
  static ProtocolError codec(std::string text);
  static ProtocolError json(JsonError error);
  // Any JSON library exception with an `id` member (such as
  // nlohmann::json::exception) or any std::exception.
  template <typename E>
    requires std::is_base_of_v<std::exception, E>
  static ProtocolError json_from(const E& e) {
    if constexpr (requires { e.id; }) {
      return json(JsonError{e.what(), static_cast<int>(e.id)});
    } else {
      return json(JsonError{e.what(), 0});
    }
  }

  // The framing layer's own I/O errors.
  // Io, kind other, "bytes remaining on stream": input ended inside a frame.
  static ProtocolError io_bytes_remaining();
  // Io, kind write-zero, "failed to write frame to transport".
  static ProtocolError io_write_zero();

  ProtocolErrorKind kind() const noexcept { return kind_; }
  // message() and what() (from vx::Error): the variant's fixed message.

  // Carried values. number(): the version byte, the type byte, the stream id
  // or the announced size, depending on the variant (0 when none).
  std::uint64_t number() const noexcept { return number_; }
  std::uint8_t version() const noexcept { return static_cast<std::uint8_t>(number_); }
  std::uint8_t frame_type() const noexcept { return static_cast<std::uint8_t>(number_); }
  std::uint32_t stream_id() const noexcept { return static_cast<std::uint32_t>(number_); }
  std::uint64_t size() const noexcept { return number_; }
  std::uint32_t max() const noexcept { return max_; }
  // The carried text of InvalidControlMessage and Codec (empty otherwise).
  const std::string& text() const noexcept { return text_; }
  // The cause: the I/O error of Io, the JSON error of Json, none otherwise.
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  const JsonError* json_error() const noexcept { return json_ ? &*json_ : nullptr; }
  bool has_cause() const noexcept { return io_.has_value() || json_.has_value(); }
  std::optional<std::string> cause_message() const;

  // Debug form: InvalidVersion(2), PayloadTooLarge { size: 1048577, max: 1048576 },
  // SessionShutdown, InvalidControlMessage("..."), Io(Custom { ... }).
  std::string debug() const;

  // The program's general error value: this message, then the cause.
  vx::Error to_error() const { return vx::Error(*this); }

  friend bool operator==(const ProtocolError& a, const ProtocolError& b) noexcept {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.max_ == b.max_ && a.text_ == b.text_ &&
           a.io_ == b.io_ && a.json_ == b.json_;
  }

 private:
  ProtocolError(ProtocolErrorKind kind, std::string message, std::optional<std::string> cause);
  // An error whose subject is a number (a version, a type, a stream id).
  static ProtocolError numbered(ProtocolErrorKind kind, std::string message, std::uint64_t number);

  ProtocolErrorKind kind_;
  std::uint64_t number_ = 0;
  std::uint32_t max_ = 0;
  std::string text_;
  std::optional<IoError> io_;
  std::optional<JsonError> json_;
};

}  // namespace orvelline
