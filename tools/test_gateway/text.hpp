#pragma once
// Text helpers of the test gateway: addresses, admin-line words and numbers,
// hex bytes, JSON output.
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelline-protocol/src/frame.hpp"
#include "tools/test_gateway/test_gateway.hpp"

namespace vx::test_gateway {

using ojson = nlohmann::ordered_json;

// "ip:port", IPv6 in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);
Endpoint to_endpoint(const boost::asio::ip::tcp::endpoint& ep);
// "IP:PORT" ("localhost" and bracketed IPv6 accepted); throws vx::Error
// naming `what` ("listen", "admin").
boost::asio::ip::tcp::endpoint parse_endpoint(const std::string& text, const char* what);

// 1 to 63 letters, digits and inner hyphens.
bool valid_subdomain(std::string_view s);
std::string replace_all(std::string s, std::string_view what, std::string_view with);

// JSON text of a value that may hold text from outside (invalid UTF-8 is
// replaced rather than thrown on).
std::string dump(const ojson& j);

// A frame header with any values; the length field is `len`.
std::array<std::uint8_t, orvelline::FRAME_HEADER_LEN> raw_header(std::uint8_t version, std::uint8_t type,
                                                                 std::uint16_t flags, std::uint32_t stream_id,
                                                                 std::size_t len);
// "SYN|ACK", "FIN", "RST", ...: the flag names joined by "|" (unnamed bits
// as hex).
std::string flags_text(orvelline::FrameFlags flags);

// Hex digits; spaces, tabs and colons between them are skipped.
std::optional<std::string> parse_hex(std::string_view text);
// Decimal or 0x-hex, at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);
// Splits off the first word of `rest` (spaces and tabs separate words).
std::string_view next_word(std::string_view& rest);

}  // namespace vx::test_gateway
