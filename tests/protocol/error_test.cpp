// ProtocolError: the 13 variants with their messages, debug forms and causes,
// and how they travel as exceptions and as the program's general error.
#include <gtest/gtest.h>

#include <boost/system/errc.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "orvelline-protocol/src/error.hpp"
#include "common/error.hpp"

namespace {

using orvelline::IoErrc;
using orvelline::IoError;
using orvelline::JsonError;
using orvelline::ProtocolError;
using orvelline::ProtocolErrorKind;

// One row per built error: the kind it must report, the text that both message() and what() must
// give, its debug form, and the cause text, where nullopt means has_cause() must be false.
struct VariantCase {
  ProtocolError error;
  ProtocolErrorKind kind;
  std::string message;
  std::string debug;
  std::optional<std::string> cause;
};

TEST(ProtocolErrorVariants, MessagesDebugFormsAndCauses) {
  // The 14 rows cover all 13 kinds, with Io twice (bytes remaining and write zero). Only the Io
  // and Json rows carry a cause. The control-message row shows the difference between the two
  // texts: message() keeps the raw quote and newline, while debug() escapes them inside its
  // quotes.
  const std::vector<VariantCase> cases = {
      {ProtocolError::invalid_version(2), ProtocolErrorKind::InvalidVersion,
       "invalid frame version: 2", "InvalidVersion(2)", std::nullopt},
      {ProtocolError::invalid_frame_type(5), ProtocolErrorKind::InvalidFrameType,
       "invalid frame type: 5", "InvalidFrameType(5)", std::nullopt},
      {ProtocolError::payload_too_large(1048577, 1048576), ProtocolErrorKind::PayloadTooLarge,
       "frame payload too large: 1048577 bytes (max 1048576)",
       "PayloadTooLarge { size: 1048577, max: 1048576 }", std::nullopt},
      {ProtocolError::stream_not_found(3), ProtocolErrorKind::StreamNotFound, "stream 3 not found",
       "StreamNotFound(3)", std::nullopt},
      {ProtocolError::stream_already_exists(4294967295u), ProtocolErrorKind::StreamAlreadyExists,
       "stream 4294967295 already exists", "StreamAlreadyExists(4294967295)", std::nullopt},
      {ProtocolError::stream_closed(9), ProtocolErrorKind::StreamClosed, "stream 9 is closed",
       "StreamClosed(9)", std::nullopt},
      {ProtocolError::flow_control_violation(11), ProtocolErrorKind::FlowControlViolation,
       "flow control window exceeded on stream 11", "FlowControlViolation(11)", std::nullopt},
      {ProtocolError::session_shutdown(), ProtocolErrorKind::SessionShutdown,
       "session is shutting down", "SessionShutdown", std::nullopt},
      {ProtocolError::keepalive_timeout(), ProtocolErrorKind::KeepaliveTimeout, "keepalive timeout",
       "KeepaliveTimeout", std::nullopt},
      {ProtocolError::invalid_control_message("bad \"x\"\n"),
       ProtocolErrorKind::InvalidControlMessage, "invalid control message: bad \"x\"\n",
       R"(InvalidControlMessage("bad \"x\"\n"))", std::nullopt},
      {ProtocolError::io_bytes_remaining(), ProtocolErrorKind::Io,
       "io error: bytes remaining on stream",
       R"(Io(Custom { kind: Other, error: "bytes remaining on stream" }))",
       "bytes remaining on stream"},
      {ProtocolError::io_write_zero(), ProtocolErrorKind::Io,
       "io error: failed to write frame to transport",
       R"(Io(Custom { kind: WriteZero, error: "failed to write frame to transport" }))",
       "failed to write frame to transport"},
      {ProtocolError::codec("odd"), ProtocolErrorKind::Codec, "codec error: odd", R"(Codec("odd"))",
       std::nullopt},
      {ProtocolError::json(JsonError{"broken", 0}), ProtocolErrorKind::Json, "json error: broken",
       R"(Json(Error("broken")))", "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    // what() must return the same text as message(), so code catching a plain std::exception sees
    // the same words.
    EXPECT_STREQ(c.error.what(), c.message.c_str());
    EXPECT_EQ(c.error.debug(), c.debug);
    // For io and json errors the cause is the inner text without the "io error: " or "json error:
    // " prefix.
    EXPECT_EQ(c.error.cause_message(), c.cause);
    EXPECT_EQ(c.error.has_cause(), c.cause.has_value());
  }
}

// kind_name is looked up by casting 0..12 to the enum, so the enumerators must keep this order and
// start at zero.
TEST(ProtocolErrorVariants, KindNamesInOrder) {
  const char* names[] = {"InvalidVersion", "InvalidFrameType", "PayloadTooLarge",
                         "StreamNotFound", "StreamAlreadyExists", "StreamClosed",
                         "FlowControlViolation", "SessionShutdown", "KeepaliveTimeout",
                         "InvalidControlMessage", "Io", "Codec", "Json"};
  // 13 is the number of names above; a new kind needs both the array and this bound extended.
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(orvelline::kind_name(static_cast<ProtocolErrorKind>(i)), names[i]);
  }
}

TEST(ProtocolErrorConversions, IoErrorsKeepTheirCodeAndText) {
  // A boost errc code is converted on the way in, and the std code read back must still match
  // connection_reset.
  const auto boost_ec = boost::system::errc::make_error_code(boost::system::errc::connection_reset);
  const ProtocolError from_boost = ProtocolError::io(boost_ec);
  EXPECT_EQ(from_boost.kind(), ProtocolErrorKind::Io);
  // The message is the fixed prefix followed by the system's own text for the code, so it differs
  // by platform and is built at run time.
  EXPECT_EQ(from_boost.message(), "io error: " + boost_ec.message());
  ASSERT_NE(from_boost.io_error(), nullptr);
  EXPECT_EQ(from_boost.io_error()->code(), std::errc::connection_reset);
  // is_custom() is false for a system code and so tells it apart from the two fixed io errors
  // checked below.
  EXPECT_FALSE(from_boost.io_error()->is_custom());

  const std::error_code std_ec = std::make_error_code(std::errc::broken_pipe);
  const ProtocolError from_std = ProtocolError::io(std_ec);
  EXPECT_EQ(from_std.message(), "io error: " + std_ec.message());
  // For a system code the cause is that code's message alone.
  EXPECT_EQ(from_std.cause_message(), std_ec.message());
  // The debug form embeds the numeric value and message of the code; both depend on the platform,
  // hence the expected string is assembled from std_ec.
  EXPECT_EQ(from_std.debug(),
            "Io(Os { code: " + std::to_string(std_ec.value()) + ", message: \"" + std_ec.message() +
                "\" })");

  const ProtocolError eof = ProtocolError::io_bytes_remaining();
  // The two fixed io errors carry codes from IoErrc: other for bytes left on a stream, write_zero
  // for a frame that could not be written, which matches the kinds named in their debug forms.
  EXPECT_EQ(eof.io_error()->code(), make_error_code(IoErrc::other));
  EXPECT_EQ(ProtocolError::io_write_zero().io_error()->code(), make_error_code(IoErrc::write_zero));
}

TEST(ProtocolErrorConversions, JsonLibraryErrorsBecomeJson) {
  try {
    // An unfinished object makes nlohmann throw, which is how a real library exception is obtained
    // for json_from.
    const auto parsed = nlohmann::json::parse("{");
    (void)parsed;
    FAIL() << "parse succeeded";
  } catch (const nlohmann::json::exception& ex) {
    // json_from keeps the library's numeric id and uses its what() text both as the cause and
    // after the "json error: " prefix.
    const ProtocolError e = ProtocolError::json_from(ex);
    EXPECT_EQ(e.kind(), ProtocolErrorKind::Json);
    EXPECT_EQ(e.message(), std::string("json error: ") + ex.what());
    ASSERT_NE(e.json_error(), nullptr);
    EXPECT_EQ(e.json_error()->id, ex.id);
    EXPECT_EQ(e.cause_message(), std::string(ex.what()));
  }
}

TEST(ProtocolErrorAsException, CaughtAsStdExceptionAndAsGeneralError) {
  try {
    // A catch clause matches only the thrown type or its bases, so this block and the next one
    // together show that a ProtocolError is caught both as std::exception and as vx::Error.
    throw ProtocolError::session_shutdown();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "session is shutting down");
  }
  // The general error keeps the message first and the cause after it.
  try {
    throw ProtocolError::io_bytes_remaining();
  } catch (const vx::Error& e) {
    // The chain lists the outer message first and then the cause; a cause-less error gives one
    // entry, as below.
    EXPECT_EQ(e.chain(),
              (std::vector<std::string>{"io error: bytes remaining on stream",
                                        "bytes remaining on stream"}));
  }
  // Error::from accepts an exception_ptr and recognises the ProtocolError inside it.
  const vx::Error general = vx::Error::from(std::make_exception_ptr(ProtocolError::invalid_version(7)));
  EXPECT_EQ(general.chain(), (std::vector<std::string>{"invalid frame version: 7"}));
  // context() puts "sending failed" in front, so the chain is that text, the io message and its
  // cause: three entries.
  const vx::Error wrapped = ProtocolError::io_write_zero().to_error().context("sending failed");
  EXPECT_EQ(wrapped.message(), "sending failed");
  EXPECT_EQ(wrapped.chain().size(), 3u);
}

// ProtocolError is a copyable value whose equality compares the carried numbers, and size() and
// max() read the two numbers of PayloadTooLarge.
TEST(ProtocolErrorAsValue, CopiesCompareEqual) {
  const ProtocolError a = ProtocolError::payload_too_large(5, 4);
  ProtocolError b = a;
  EXPECT_EQ(a, b);
  b = ProtocolError::payload_too_large(6, 4);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(a.max(), 4u);
}

}  // namespace
