#include "orvelline-client/src/nat/messages.hpp"

#include "common/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace vx::nat {

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
// The magic cookie's four bytes in network order, XORed byte by byte over the address of an
// XOR-MAPPED-ADDRESS.
constexpr std::array<std::uint8_t, 4> kCookieBytes{0x21, 0x12, 0xA4, 0x42};
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

// Big-endian reads that do no bounds checking, so callers must first make sure at+1 (or at+3) lies
// inside b.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
// Big-endian writes: p needs room for 2 bytes (put16) or 4 bytes (put32), and put32 writes the
// high half first.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

std::string dotted(const std::array<std::uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

using ascii::iequals;

// Blanks around a line of an answer and its parts: space and tab, and at the
// end also the CR of a CRLF line end.
std::string_view trim(std::string_view s) {
  return ascii::trim_back(ascii::trim_front(s, ascii::kSpaceTab), " \t\r");
}

}  // namespace

std::array<std::uint8_t, kStunHeaderSize> stun_binding_request(const StunTransactionId& id) {
  // Layout: type at 0, attribute length at 2 (zero, since there are no attributes), cookie at 4,
  // and the 12-byte id at 8 to 19.
  std::array<std::uint8_t, kStunHeaderSize> r{};
  put16(r.data(), kBindingRequest);
  put16(r.data() + 2, 0);
  put32(r.data() + 4, kMagicCookie);
  std::copy(id.begin(), id.end(), r.begin() + 8);
  return r;
}

bool stun_answers_request(std::span<const std::uint8_t> d, const StunTransactionId& id) {
  if (d.size() < kStunHeaderSize) return true;  // too short to tell: parsed (and refused) as such
  // A datagram of 20 bytes or more must carry the cookie at bytes 4-7 and echo the id at 8-19. The
  // message type is checked later, by parse_stun_response.
  return be32(d, 4) == kMagicCookie && std::equal(id.begin(), id.end(), d.begin() + 8);
}

std::variant<StunAddress, std::string> parse_stun_response(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n < kStunHeaderSize) return std::string("STUN response too short");
  const std::uint16_t type = be16(d, 0);
  if (type != kBindingSuccess) return fmt::format("unexpected STUN message type: 0x{:04x}", type);
  // The attribute area's length from the header, which the datagram must hold whole: a header
  // claiming 40 bytes on a 50-byte datagram gives 20 + 40 = 60 > 50, so it is truncated.
  const std::size_t length = be16(d, 2);
  if (n < kStunHeaderSize + length) return std::string("STUN response truncated");
  const std::string none = "no MAPPED-ADDRESS found in STUN response";
  // Fewer than 4 bytes cannot hold even one attribute header (type and length), so there is
  // nothing to search.
  if (length < 4) return none;
  const std::size_t end = kStunHeaderSize + length;
  std::size_t o = kStunHeaderSize;
  while (true) {
    // Each attribute has its type at o, its value length at o+2 and its value from o+4, and a
    // value running past the datagram ends the search. The first pass stays in bounds because
    // length >= 4 and n >= 20 + length.
    const std::size_t value_len = be16(d, o + 2);
    if (o + 4 + value_len > n) return none;
    const std::uint16_t attr = be16(d, o);
    // Only the IPv4 family (value byte 1 equal to 0x01) with at least 8 value bytes is taken.
    // Other families or shorter values are skipped, not refused.
    if ((attr == kMappedAddress || attr == kXorMappedAddress) && value_len >= 8 && d[o + 5] == 0x01) {
      std::uint16_t port = be16(d, o + 6);
      std::array<std::uint8_t, 4> ip{d[o + 8], d[o + 9], d[o + 10], d[o + 11]};
      if (attr == kXorMappedAddress) {
        // XOR-MAPPED-ADDRESS hides the port under the cookie's top 16 bits and the address under
        // its four bytes, so both are XORed back.
        port ^= 0x2112;
        for (std::size_t i = 0; i < 4; ++i) ip[i] ^= kCookieBytes[i];
      }
      return StunAddress{dotted(ip), port};
    }
    // Values are padded to a multiple of 4, so a 5-byte value advances o by 4 + 8 = 12. The next
    // attribute's 4 header bytes must also fit inside the declared length.
    const std::size_t next = o + 4 + ((value_len + 3) / 4) * 4;
    if (next + 4 > end) return none;
    o = next;
  }
}

std::array<std::uint8_t, 12> natpmp_map_tcp_request(std::uint16_t internal_port, std::uint16_t suggested_port,
                                                    std::uint32_t lifetime_secs) {
  // Bytes 2-3 stay zero from the initialiser; the ports and the lifetime follow, big-endian.
  std::array<std::uint8_t, 12> r{};
  r[0] = 0;  // version
  r[1] = 2;  // map TCP
  put16(r.data() + 4, internal_port);
  put16(r.data() + 6, suggested_port);
  put32(r.data() + 8, lifetime_secs);
  return r;
}

std::optional<NatPmpReply> read_natpmp_reply(std::span<const std::uint8_t> d) {
  if (d.size() < kNatPmpReplySize) return std::nullopt;
  // Result code at 2, mapped external port at 10 and lifetime at 12; bytes 4 to 9 are not read.
  return NatPmpReply{be16(d, 2), be16(d, 10), be32(d, 12)};
}

std::array<std::uint8_t, 4> guess_gateway(std::array<std::uint8_t, 4> local) {
  // For example, a.b.c.57 gives a.b.c.1.
  local[3] = 1;
  return local;
}

std::string_view ssdp_search_request() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "Host:239.255.255.250:1900\r\n"
         "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "Man:\"ssdp:discover\"\r\n"
         "MX:3\r\n"
         "\r\n";
}

std::optional<std::string> ssdp_answer_location(std::string_view d) {
  // Takes the text up to the next LF and consumes it from d. A last line without an LF is taken
  // whole and empties d, and trim drops the CR of a CRLF.
  auto next_line = [&d]() {
    const auto eol = d.find('\n');
    std::string_view line = d.substr(0, eol);
    d = eol == std::string_view::npos ? std::string_view{} : d.substr(eol + 1);
    return trim(line);
  };
  // The status line needs at least 12 characters (as in "HTTP/1.0 200"), an HTTP/ prefix in any
  // case, and " 200" somewhere in it.
  const std::string_view status = next_line();
  // "HTTP/1.1 200 OK" (some devices answer HTTP/1.0)
  if (status.size() < 12 || !ascii::starts_with_nocase(status, "HTTP/") ||
      status.find(" 200") == std::string_view::npos)
    return std::nullopt;
  std::optional<std::string_view> location;
  bool other_device = false;
  // Headers end at the first blank line or at the datagram's end, and lines without a colon are
  // skipped. Only the first LOCATION is kept, but every ST line overwrites other_device, so the
  // last ST decides; an answer with no ST at all is accepted.
  while (!d.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "location") && !location) {
      location = value;
    } else if (iequals(name, "st")) {
      // We searched for gateways only; a device answering for another
      // search target is not one.
      other_device = value.find("InternetGatewayDevice") == std::string_view::npos;
    }
  }
  if (!location || location->empty() || other_device) return std::nullopt;
  // A URL with control bytes (a lone CR, NUL) is no location.
  const bool control = std::any_of(location->begin(), location->end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
  if (control) return std::nullopt;
  return std::string(*location);
}

std::optional<UrlHost> http_url_host(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!ascii::starts_with_nocase(url, scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  // Host and port end at the first '/', '?' or '#'. A '@' before that point (user info) makes the
  // URL refused.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  UrlHost out;
  std::string_view port_text;
  // A bracketed IPv6 literal: after ']' there must be nothing, or ':' and a port, so "[x]" yields
  // host "x" with port 80.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    out.ipv6 = true;
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    // Without brackets, the first colon splits the host from the port.
    const auto colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  // A colon with nothing after it, as in "host:" or "[x]:", still reaches from_chars, which fails
  // on empty text and so refuses the URL.
  if (!port_text.empty() || rest.find(':') != std::string_view::npos) {
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The whole text must be digits giving a value from 1 to 65535, so "0", "65536" and "80x" are
    // all refused.
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace vx::nat
