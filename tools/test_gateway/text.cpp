/*
 * Text helpers for the test gateway: formatting and parsing "IP:PORT" endpoints, checking
 * subdomains, filling url placeholders, building raw frame headers, naming frame flags, and
 * reading the hex bytes, numbers and words of admin command lines. Each function stands alone and
 * keeps no state.
 */
#include "tools/test_gateway/text.hpp"

#include "common/ascii.hpp"
#include "common/error.hpp"

namespace vx::test_gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// IPv6 goes in brackets so that the last colon still separates the port, which is how
// parse_endpoint splits it again.
std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

Endpoint to_endpoint(const tcp::endpoint& ep) { return Endpoint{ep.address().to_string(), ep.port()}; }

std::string Endpoint::str() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

tcp::endpoint parse_endpoint(const std::string& text, const char* what) {
  const auto colon = text.rfind(':');
  const auto fail = [&]() -> vx::Error {
    return vx::Error(std::string("invalid ") + what + " address \"" + text + "\": expected IP:PORT");
  };
  if (colon == std::string::npos || colon + 1 >= text.size()) throw fail();
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') throw fail();
    port = port * 10 + static_cast<unsigned long>(ch - '0');
    if (port > 65535) throw fail();
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) throw fail();
  return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

// Accepts 1 to 63 ASCII letters, digits and hyphens, with no hyphen at either end; upper case
// passes as is.
bool valid_subdomain(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  // pos moves past the inserted text, so a replacement that contains `what` is not scanned again.
  for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) {
    s.replace(pos, what.size(), with);
  }
  return s;
}

// The replace handler turns invalid UTF-8 into a replacement character instead of throwing, so
// payloads of any bytes can still be shown.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::array<std::uint8_t, orvelline::FRAME_HEADER_LEN> raw_header(std::uint8_t version, std::uint8_t type,
                                                                 std::uint16_t flags, std::uint32_t stream_id,
                                                                 std::size_t len) {
  // Big-endian layout: byte 0 version, byte 1 type, bytes 2-3 flags, 4-7 stream id, 8-11 length
  // (truncated to 32 bits). For example, flags 0x0102 give h[2]=0x01 and h[3]=0x02.
  std::array<std::uint8_t, orvelline::FRAME_HEADER_LEN> h{};
  h[0] = version;
  h[1] = type;
  h[2] = static_cast<std::uint8_t>(flags >> 8);
  h[3] = static_cast<std::uint8_t>(flags);
  const auto len32 = static_cast<std::uint32_t>(len);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<std::uint8_t>(stream_id >> (24 - 8 * i));
    h[8 + i] = static_cast<std::uint8_t>(len32 >> (24 - 8 * i));
  }
  return h;
}

std::string flags_text(orvelline::FrameFlags flags) {
  static constexpr std::pair<std::uint16_t, const char*> kNames[] = {
      {0x01, "SYN"}, {0x02, "ACK"}, {0x04, "FIN"}, {0x08, "RST"}, {0x10, "PONG"}};
  std::string out;
  std::uint16_t rest = flags.bits();
  // Known bits are named in this order and removed from rest; what is left is appended in hex
  // without leading zeros. For example, 0x25 gives "SYN|FIN|0x20". No flags at all give the empty
  // string.
  for (const auto& [bit, name] : kNames) {
    if ((rest & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
    rest = static_cast<std::uint16_t>(rest & ~bit);
  }
  if (rest != 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (!out.empty()) out += '|';
    out += "0x";
    for (int shift = 12; shift >= 0; shift -= 4) {
      if ((rest >> shift) != 0 || shift == 0) out += kHex[(rest >> shift) & 0xf];
    }
  }
  return out;
}

std::optional<std::string> parse_hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char ch : text) {
    // Spaces, tabs and colons are skipped anywhere, even between the two digits of a byte ("a b"
    // gives 0xab). An odd count of digits fails, and empty input gives an empty string.
    if (ch == ' ' || ch == '\t' || ch == ':') continue;
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else return std::nullopt;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> parse_number(std::string_view t, std::uint64_t max) {
  int base = 10;
  // Only a "0x" prefix with digits after it switches to hex. "0x" alone falls to base 10 and fails
  // at 'x'. For example, "0x1F" gives 31.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > max) return std::nullopt;
  }
  return v;
}

// Consumes the word from rest, leaving rest at the delimiter that follows it. When only blanks are
// left, it returns an empty word.
std::string_view next_word(std::string_view& rest) {
  rest = ascii::trim_front(rest, ascii::kSpaceTab);
  const auto end = rest.find_first_of(ascii::kSpaceTab);
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return word;
}

}  // namespace vx::test_gateway
