// Control messages: the writer, the strict reader and the diagnostic text.
//
// The reader is a small JSON reader of its own rather than a general JSON
// library, so that its rules are exactly the protocol's: one document, no
// byte-order mark, duplicate fields refused, integers only without fraction
// or exponent, a nesting limit, and errors with the reading position.
#include "orvelline-protocol/src/message.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <ostream>
#include <tuple>
#include <utility>

namespace orvelline {

namespace {

// ---------------------------------------------------------------------------
// Field descriptions of the 18 kinds.

enum class Presence : std::uint8_t {
  Required,  // not optional
  Null,      // optional; written as null when absent
  Omitted,   // optional; left out when absent
};

template <typename S, typename T>
struct FieldDesc {
  std::string_view name;
  T S::*member;
  Presence presence;
  bool secret;  // masked in the diagnostic text
};

template <typename S, typename T>
constexpr FieldDesc<S, T> field(std::string_view name, T S::*member,
                                Presence presence = Presence::Required, bool secret = false) {
  return {name, member, presence, secret};
}

template <typename S>
struct KindInfo;

#define VX_KIND(S, ...)                                                \
  template <>                                                          \
  struct KindInfo<S> {                                                 \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
  };

constexpr Presence kNull = Presence::Null;
constexpr Presence kOmitted = Presence::Omitted;
constexpr Presence kRequired = Presence::Required;

VX_KIND(AuthRequest, field("api_key", &AuthRequest::api_key, kRequired, true),
        field("client_version", &AuthRequest::client_version),
        field("compression", &AuthRequest::compression, kOmitted))
VX_KIND(AuthResponse, field("success", &AuthResponse::success),
        field("user_id", &AuthResponse::user_id, kNull), field("tier", &AuthResponse::tier, kNull),
        field("error", &AuthResponse::error, kNull),
        field("compression", &AuthResponse::compression, kOmitted),
        field("observed_ip", &AuthResponse::observed_ip, kOmitted))
VX_KIND(TunnelRequest, field("subdomain", &TunnelRequest::subdomain, kNull),
        field("protocol", &TunnelRequest::protocol), field("local_port", &TunnelRequest::local_port))
VX_KIND(TunnelResponse, field("success", &TunnelResponse::success),
        field("tunnel_id", &TunnelResponse::tunnel_id, kNull),
        field("url", &TunnelResponse::url, kNull),
        field("subdomain", &TunnelResponse::subdomain, kNull),
        field("error", &TunnelResponse::error, kNull))
VX_KIND(Heartbeat, field("timestamp", &Heartbeat::timestamp))
VX_KIND(HeartbeatAck, field("timestamp", &HeartbeatAck::timestamp))
VX_KIND(IncomingConnection, field("tunnel_id", &IncomingConnection::tunnel_id),
        field("stream_id", &IncomingConnection::stream_id),
        field("remote_addr", &IncomingConnection::remote_addr))
VX_KIND(TunnelClosed, field("tunnel_id", &TunnelClosed::tunnel_id),
        field("reason", &TunnelClosed::reason))
VX_KIND(TunnelClose, field("tunnel_id", &TunnelClose::tunnel_id))
VX_KIND(UsageUpdate, field("requests_count", &UsageUpdate::requests_count),
        field("bytes_in", &UsageUpdate::bytes_in), field("bytes_out", &UsageUpdate::bytes_out))
VX_KIND(Error, field("code", &Error::code), field("message", &Error::message))
VX_KIND(P2pRequest, field("tunnel_id", &P2pRequest::tunnel_id),
        field("listen_port", &P2pRequest::listen_port))
VX_KIND(P2pStatus, field("tunnel_id", &P2pStatus::tunnel_id),
        field("detected_ip", &P2pStatus::detected_ip), field("reachable", &P2pStatus::reachable),
        field("error", &P2pStatus::error, kOmitted))
VX_KIND(P2pCertRequest, field("tunnel_id", &P2pCertRequest::tunnel_id),
        field("csr_b64", &P2pCertRequest::csr_b64))
VX_KIND(P2pCertResponse, field("tunnel_id", &P2pCertResponse::tunnel_id),
        field("success", &P2pCertResponse::success),
        field("cert_chain_pem", &P2pCertResponse::cert_chain_pem, kOmitted),
        field("private_key_pem", &P2pCertResponse::private_key_pem, kOmitted, true),
        field("expires_at", &P2pCertResponse::expires_at, kOmitted),
        field("error", &P2pCertResponse::error, kOmitted))
VX_KIND(P2pReady, field("tunnel_id", &P2pReady::tunnel_id),
        field("listen_port", &P2pReady::listen_port),
        field("protocol", &P2pReady::protocol, kOmitted))
VX_KIND(P2pActivated, field("tunnel_id", &P2pActivated::tunnel_id),
        field("public_ip", &P2pActivated::public_ip), field("dns_ttl", &P2pActivated::dns_ttl))
VX_KIND(P2pDeactivated, field("tunnel_id", &P2pDeactivated::tunnel_id),
        field("reason", &P2pDeactivated::reason))

#undef VX_KIND

template <typename S>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(KindInfo<S>::fields())>;
}

template <typename S, typename V>
struct IndexOf;
template <typename S, typename... Ts>
struct IndexOf<S, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<S, Ts>...};
    std::size_t i = 0;
    while (!same[i]) ++i;
    return i;
  }();
};

template <typename S>
constexpr std::size_t kind_index() {
  return IndexOf<S, ControlMessageVariant>::value;
}

template <typename Tuple, typename Fn>
void for_each_field(const Tuple& t, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, t);
}

// Every field name of every kind: members with other keys are never needed.
bool is_any_field_name(std::string_view key) {
  static constexpr std::string_view kNames[] = {
      "api_key",     "client_version", "compression",  "success",     "user_id",
      "tier",        "error",          "observed_ip",  "subdomain",   "protocol",
      "local_port",  "tunnel_id",      "url",          "timestamp",   "stream_id",
      "remote_addr", "reason",         "requests_count", "bytes_in",  "bytes_out",
      "code",        "message",        "listen_port",  "detected_ip", "reachable",
      "csr_b64",     "cert_chain_pem", "private_key_pem", "expires_at", "public_ip",
      "dns_ttl"};
  for (auto n : kNames) {
    if (n == key) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// UTF-8

// Length of the valid UTF-8 sequence at p[0..n), or 0 when invalid; -1 when
// the sequence is cut off by the end of the input.
int utf8_sequence(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t c = p[0];
  if (c < 0x80) return 1;
  int len;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // at most U+10FFFF
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<std::size_t>(i) >= n) return -1;
    const std::uint8_t b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return 0;
  }
  return len;
}

// Index of the first byte that does not belong to valid UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const int len = utf8_sequence(p + i, s.size() - i);
    if (len <= 0) return i;
    i += static_cast<std::size_t>(len);
  }
  return std::string_view::npos;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A text in double quotes with backslash escapes for quotation marks,
// backslashes and control characters (C0, DEL, C1); bytes that are not UTF-8
// are shown as \xNN. Used by the diagnostic text and in error messages.
void append_debug_quoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out += '"';
  std::size_t i = 0;
  char buf[16];
  while (i < s.size()) {
    const std::uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7f) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // other C0 controls and DEL
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++i;
      continue;
    }
    const int len = utf8_sequence(p + i, s.size() - i);
    if (len <= 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (len == 2 && c == 0xc2 && p[i + 1] < 0xa0) {  // C1 controls U+0080..U+009F
      std::snprintf(buf, sizeof buf, "\\u{%x}", p[i + 1]);
      out += buf;
    } else {
      out.append(s.data() + i, static_cast<std::size_t>(len));
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// Writer

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void string(std::string_view s) {
    if (const std::size_t bad = first_invalid_utf8(s); bad != std::string_view::npos) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "invalid UTF-8 byte at index %zu: 0x%02X", bad,
                    static_cast<unsigned>(static_cast<std::uint8_t>(s[bad])));
      throw ProtocolError::json(JsonError{buf, 316});
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;  // start of the pending run of plain bytes
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<std::uint8_t>(s[i]);
      const char* esc = nullptr;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\t': esc = "\\t"; break;
        case '\n': esc = "\\n"; break;
        case '\f': esc = "\\f"; break;
        case '\r': esc = "\\r"; break;
        default:
          if (c >= 0x20) continue;
      }
      out_.append(s.data() + run, i - run);
      run = i + 1;
      if (esc) {
        out_ += esc;
      } else {
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xf];
      }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }

  void value(const std::string& s) { string(s); }
  void value(bool b) { out_ += b ? "true" : "false"; }
  template <typename T>
    requires std::is_integral_v<T>
  void value(T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void value(const std::vector<std::string>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      string(list[i]);
    }
    out_ += ']';
  }

  template <typename S, typename T>
  void member(const S& msg, const FieldDesc<S, T>& f) {
    const T& v = msg.*(f.member);
    if constexpr (requires { v.has_value(); }) {
      if (!v.has_value()) {
        if (f.presence == Presence::Omitted) return;
        key(f.name);
        out_ += "null";
        return;
      }
      key(f.name);
      value(*v);
    } else {
      key(f.name);
      value(v);
    }
  }

  void key(std::string_view name) {
    out_ += ",\"";
    out_ += name;  // field names need no escapes
    out_ += "\":";
  }

 private:
  std::string& out_;
};

// ---------------------------------------------------------------------------
// Diagnostic text

class Debugger {
 public:
  explicit Debugger(std::string& out) : out_(out) {}

  void value(const std::string& s) { append_debug_quoted(out_, s); }
  void value(bool b) { out_ += b ? "true" : "false"; }
  template <typename T>
    requires std::is_integral_v<T>
  void value(T v) {
    out_ += std::to_string(v);
  }
  void value(const std::vector<std::string>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ", ";
      value(list[i]);
    }
    out_ += ']';
  }

  template <typename S, typename T>
  void member(const S& msg, const FieldDesc<S, T>& f) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += f.name;
    out_ += ": ";
    const T& v = msg.*(f.member);
    if constexpr (requires { v.has_value(); }) {
      if (!v.has_value()) {
        out_ += "None";
        return;
      }
      out_ += "Some(";
      if (f.secret) {
        out_ += kMaskedValue;
      } else {
        value(*v);
      }
      out_ += ')';
    } else {
      if (f.secret) {
        out_ += kMaskedValue;
      } else {
        value(v);
      }
    }
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------
// Reader

// A JSON value as far as the conversion into fields needs it. Objects keep
// only their kind; arrays keep their leading strings and a description of
// their first element that is not a string.
struct JValue {
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  std::string text;  // String: the text; Float: the number as written
  std::vector<std::string> strings;
  std::optional<std::string> first_non_string;  // description
};

std::string describe(const JValue& v) {
  switch (v.type) {
    case JValue::Type::Null: return "null";
    case JValue::Type::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JValue::Type::UInt: return "integer `" + std::to_string(v.uint) + "`";
    case JValue::Type::Int: return "integer `" + std::to_string(v.sint) + "`";
    case JValue::Type::Float: return "floating point `" + v.text + "`";
    case JValue::Type::String: return "string " + debug_quoted(v.text);
    case JValue::Type::Array: return "sequence";
    case JValue::Type::Object: return "map";
  }
  return "value";
}

// A reading failure: its text, complete with the position where it has one.
struct ReadFailure {
  std::string text;
};

[[noreturn]] void field_error(std::string text) { throw ReadFailure{std::move(text)}; }

[[noreturn]] void invalid_type(const JValue& v, std::string_view expected) {
  field_error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

[[noreturn]] void invalid_value(const JValue& v, std::string_view expected) {
  field_error("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

void convert(const JValue& v, std::string& out) {
  if (v.type != JValue::Type::String) invalid_type(v, "a string");
  out = v.text;
}

void convert(const JValue& v, bool& out) {
  if (v.type != JValue::Type::Bool) invalid_type(v, "a boolean");
  out = v.boolean;
}

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void convert(const JValue& v, T& out) {
  constexpr auto name = integer_name<T>();
  if (v.type == JValue::Type::UInt) {
    if (v.uint > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) invalid_value(v, name);
    out = static_cast<T>(v.uint);
  } else if (v.type == JValue::Type::Int) {
    if constexpr (std::is_unsigned_v<T>) {
      invalid_value(v, name);
    } else {
      out = static_cast<T>(v.sint);
    }
  } else {
    invalid_type(v, name);
  }
}

void convert(const JValue& v, std::vector<std::string>& out) {
  if (v.type != JValue::Type::Array) invalid_type(v, "a sequence");
  if (v.first_non_string) {
    field_error("invalid type: " + *v.first_non_string + ", expected a string");
  }
  out = v.strings;
}

template <typename T>
void convert(const JValue& v, std::optional<T>& out) {
  if (v.type == JValue::Type::Null) {
    out.reset();
    return;
  }
  T inner{};
  convert(v, inner);
  out = std::move(inner);
}

constexpr int kMaxDepth = 127;

std::string unknown_variant_text(std::string_view tag) {
  std::string s = "unknown variant `";
  s += tag;
  s += "`, expected one of ";
  for (std::size_t i = 0; i < kControlKindCount; ++i) {
    if (i) s += ", ";
    s += '`';
    s += kControlTags[i];
    s += '`';
  }
  return s;
}

struct Member {
  std::string key;
  JValue value;
};

template <typename S>
ControlMessage build_from_members(const std::vector<Member>& members) {
  S msg{};
  constexpr std::size_t N = field_count<S>();
  bool set[N] = {};
  const auto fields = KindInfo<S>::fields();
  for (const Member& m : members) {
    std::size_t index = 0;
    for_each_field(fields, [&](const auto& f) {
      const std::size_t i = index++;
      if (f.name != m.key) return;
      if (set[i]) field_error("duplicate field `" + m.key + "`");
      convert(m.value, msg.*(f.member));
      set[i] = true;
    });
  }
  std::size_t index = 0;
  for_each_field(fields, [&](const auto& f) {
    const std::size_t i = index++;
    if (!set[i] && f.presence == Presence::Required) {
      field_error("missing field `" + std::string(f.name) + "`");
    }
  });
  return ControlMessage(std::move(msg));
}

template <typename S>
ControlMessage build_from_elements(const std::vector<JValue>& elements, std::size_t extra) {
  S msg{};
  constexpr std::size_t N = field_count<S>();
  const auto fields = KindInfo<S>::fields();
  std::size_t index = 0;
  for_each_field(fields, [&](const auto& f) {
    const std::size_t i = index++;
    if (i < elements.size()) {
      convert(elements[i], msg.*(f.member));
    } else if (f.presence != Presence::Omitted) {
      field_error("invalid length " + std::to_string(elements.size()) +
                  ", expected struct variant ControlMessage::" +
                  std::string(kControlKindNames[kind_index<S>()]) + " with " + std::to_string(N) +
                  (N == 1 ? " element" : " elements"));
    }
  });
  if (extra > 0) {
    field_error("invalid length " + std::to_string(elements.size() + extra) + ", expected " +
                std::to_string(N) + (N == 1 ? " element in sequence" : " elements in sequence"));
  }
  return ControlMessage(std::move(msg));
}

using MembersBuilder = ControlMessage (*)(const std::vector<Member>&);
using ElementsBuilder = ControlMessage (*)(const std::vector<JValue>&, std::size_t);

template <std::size_t... I>
constexpr auto make_member_builders(std::index_sequence<I...>) {
  return std::array<MembersBuilder, sizeof...(I)>{
      &build_from_members<std::variant_alternative_t<I, ControlMessageVariant>>...};
}
template <std::size_t... I>
constexpr auto make_element_builders(std::index_sequence<I...>) {
  return std::array<ElementsBuilder, sizeof...(I)>{
      &build_from_elements<std::variant_alternative_t<I, ControlMessageVariant>>...};
}
template <std::size_t... I>
constexpr auto make_field_counts(std::index_sequence<I...>) {
  return std::array<std::size_t, sizeof...(I)>{
      field_count<std::variant_alternative_t<I, ControlMessageVariant>>()...};
}

constexpr auto kMemberBuilders = make_member_builders(std::make_index_sequence<kControlKindCount>{});
constexpr auto kElementBuilders =
    make_element_builders(std::make_index_sequence<kControlKindCount>{});
constexpr auto kFieldCounts = make_field_counts(std::make_index_sequence<kControlKindCount>{});

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  ControlMessage read() {
    skip_ws();
    if (pos_ >= n_) eof_error("EOF while parsing a value");
    ControlMessage msg;
    const std::uint8_t c = p_[pos_];
    if (c == '{') {
      msg = read_object();
    } else if (c == '[') {
      msg = read_array();
    } else {
      JValue v = parse_value(true);
      error_here("invalid type: " + describe(v) + ", expected internally tagged enum ControlMessage");
    }
    skip_ws();
    if (pos_ < n_) peek_error("trailing characters");
    return msg;
  }

 private:
  // --- errors with position
  std::string position(std::size_t consumed) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed && i < n_; ++i) {
      if (p_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
  }
  [[noreturn]] void fail(std::string text, std::size_t consumed) const {
    throw ReadFailure{std::move(text) + position(consumed)};
  }
  // At the byte being looked at (it counts as read).
  [[noreturn]] void peek_error(std::string text) const {
    fail(std::move(text), std::min(pos_ + 1, n_));
  }
  // After the bytes read so far.
  [[noreturn]] void error_here(std::string text) const { fail(std::move(text), pos_); }
  [[noreturn]] void eof_error(std::string text) const { fail(std::move(text), n_); }

  void skip_ws() {
    while (pos_ < n_) {
      const std::uint8_t c = p_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void enter() {
    if (++depth_ > kMaxDepth) peek_error("recursion limit exceeded");
  }

  // --- the message's own object
  ControlMessage read_object() {
    enter();
    ++pos_;
    std::optional<std::size_t> kind;
    std::vector<Member> members;
    each_member(true, [&](std::string key) {
      if (key == "type") {
        if (kind) error_here("duplicate field `type`");
        parse_colon();
        kind = parse_tag();
        return;
      }
      parse_colon();
      // Only the first two members of a field name can matter: the second
      // is a duplicate when the kind has that field.
      if (is_any_field_name(key) &&
          std::count_if(members.begin(), members.end(),
                        [&](const Member& m) { return m.key == key; }) < 2) {
        members.push_back(Member{std::move(key), parse_value(true)});
      } else {
        parse_value(false);
      }
    });
    --depth_;
    if (!kind) error_here("missing field `type`");
    return kMemberBuilders[*kind](members);
  }

  // --- the array form
  ControlMessage read_array() {
    enter();
    ++pos_;
    skip_ws();
    if (pos_ >= n_) eof_error("EOF while parsing a list");
    if (p_[pos_] == ']') {
      ++pos_;
      error_here("missing field `type`");
    }
    const std::size_t kind = parse_tag();
    const std::size_t wanted = kFieldCounts[kind];
    std::vector<JValue> elements;
    std::size_t extra = 0;
    each_element(false, [&] {
      if (elements.size() < wanted) {
        elements.push_back(parse_value(true));
      } else {
        parse_value(false);
        ++extra;
      }
    });
    --depth_;
    return kElementBuilders[kind](elements, extra);
  }

  // The tag value: a string naming one of the kinds.
  std::size_t parse_tag() {
    skip_ws();
    if (pos_ >= n_) eof_error("EOF while parsing a value");
    const std::uint8_t c = p_[pos_];
    if (c == '"') {
      std::string tag;
      parse_string(&tag);
      for (std::size_t i = 0; i < kControlKindCount; ++i) {
        if (kControlTags[i] == tag) return i;
      }
      error_here(unknown_variant_text(tag));
    }
    if (c == '[' || c == '{') {
      peek_error(std::string("invalid type: ") + (c == '[' ? "sequence" : "map") +
                 ", expected variant identifier");
    }
    JValue v = parse_value(true);
    error_here("invalid type: " + describe(v) + ", expected variant identifier");
  }

  void parse_colon() {
    skip_ws();
    if (pos_ >= n_) eof_error("EOF while parsing an object");
    if (p_[pos_] != ':') peek_error("expected `:`");
    ++pos_;
  }

  // --- values; `keep` false only checks the syntax
  JValue parse_value(bool keep) {
    skip_ws();
    if (pos_ >= n_) eof_error("EOF while parsing a value");
    JValue v;
    switch (p_[pos_]) {
      case 'n':
        parse_ident("null");
        v.type = JValue::Type::Null;
        break;
      case 't':
        parse_ident("true");
        v.type = JValue::Type::Bool;
        v.boolean = true;
        break;
      case 'f':
        parse_ident("false");
        v.type = JValue::Type::Bool;
        break;
      case '"':
        v.type = JValue::Type::String;
        parse_string(keep ? &v.text : nullptr);
        break;
      case '[':
        v.type = JValue::Type::Array;
        parse_array(keep ? &v : nullptr);
        break;
      case '{':
        v.type = JValue::Type::Object;
        skip_object();
        break;
      default:
        if (p_[pos_] == '-' || (p_[pos_] >= '0' && p_[pos_] <= '9')) {
          parse_number(v, keep);
        } else {
          peek_error("expected value");
        }
    }
    return v;
  }

  void parse_ident(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (pos_ >= n_) eof_error("EOF while parsing a value");
      if (p_[pos_] != static_cast<std::uint8_t>(word[i])) {
        ++pos_;
        error_here("expected ident");
      }
      ++pos_;
    }
  }

  bool is_digit_at(std::size_t i) const { return i < n_ && p_[i] >= '0' && p_[i] <= '9'; }

  void parse_number(JValue& v, bool keep) {
    const std::size_t start = pos_;
    bool negative = false;
    if (p_[pos_] == '-') {
      negative = true;
      ++pos_;
      if (pos_ >= n_) error_here("invalid number");
      if (!is_digit_at(pos_)) {
        ++pos_;
        error_here("invalid number");
      }
    }
    bool overflow = false;
    std::uint64_t magnitude = 0;
    if (p_[pos_] == '0') {
      ++pos_;
      if (is_digit_at(pos_)) peek_error("invalid number");
    } else {
      while (is_digit_at(pos_)) {
        const std::uint64_t d = p_[pos_] - '0';
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++pos_;
      }
    }
    bool is_float = false;
    if (pos_ < n_ && p_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= n_) eof_error("EOF while parsing a value");
      if (!is_digit_at(pos_)) peek_error("invalid number");
      while (is_digit_at(pos_)) ++pos_;
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
      if (pos_ >= n_) eof_error("EOF while parsing a value");
      if (!is_digit_at(pos_)) peek_error("invalid number");
      while (is_digit_at(pos_)) ++pos_;
    }
    const std::string_view text(reinterpret_cast<const char*>(p_ + start), pos_ - start);
    if (!is_float && !overflow) {
      if (!negative) {
        v.type = JValue::Type::UInt;
        v.uint = magnitude;
        return;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        v.type = JValue::Type::Int;
        v.sint = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
        return;
      }
      // -0 and integers beyond 64 bits are numbers with a fraction.
    }
    v.type = JValue::Type::Float;
    if (float_overflows(text)) error_here("number out of range");
    if (keep) v.text = std::string(text);
  }

  // True when the number is too large for a double.
  static bool float_overflows(std::string_view text) {
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec != std::errc::result_out_of_range) return false;
    // Out of range: too large or too small. Estimate the decimal exponent.
    std::size_t i = text[0] == '-' ? 1 : 0;
    long long exp10 = 0;
    bool seen_nonzero = false;
    long long digits_before_point = 0;
    long long leading_zeros_after_point = 0;
    bool after_point = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      const char c = text[i];
      if (c == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero && c == '0') {
        if (after_point) ++leading_zeros_after_point;
        continue;
      }
      seen_nonzero = true;
      if (!after_point) ++digits_before_point;
    }
    if (!seen_nonzero) return false;
    if (i < text.size()) {
      long long e = 0;
      bool neg = false;
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
      for (; i < text.size(); ++i) {
        if (e < 1000000) e = e * 10 + (text[i] - '0');
      }
      exp10 = neg ? -e : e;
    }
    const long long magnitude =
        digits_before_point > 0 ? digits_before_point - 1 + exp10 : exp10 - leading_zeros_after_point - 1;
    return magnitude > 0;
  }

  void parse_array(JValue* out) {
    enter();
    ++pos_;
    each_element(true, [&] {
      const bool keep_element = out && !out->first_non_string;
      if (keep_element && p_[pos_] == '"') {
        std::string s;
        parse_string(&s);
        out->strings.push_back(std::move(s));
      } else if (keep_element) {
        JValue e = parse_value(true);
        out->first_non_string = describe(e);
      } else {
        parse_value(false);
      }
    });
    --depth_;
  }

  void skip_object() {
    enter();
    ++pos_;
    each_member(false, [&](const std::string&) {
      parse_colon();
      parse_value(false);
    });
    --depth_;
  }

  // Walks an object's members, from just after its `{` to just after its
  // `}`: checks the separators, reads each key (kept when `keep_keys`) and
  // hands it to `on_member`, which reads the colon and the value.
  template <typename OnMember>
  void each_member(bool keep_keys, OnMember&& on_member) {
    bool first = true;
    while (true) {
      skip_ws();
      if (pos_ >= n_) eof_error("EOF while parsing an object");
      std::uint8_t c = p_[pos_];
      if (c == '}') {
        ++pos_;
        break;
      }
      if (!first) {
        if (c != ',') peek_error("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ >= n_) eof_error("EOF while parsing a value");
        c = p_[pos_];
        if (c == '}') peek_error("trailing comma");
      }
      first = false;
      if (c != '"') peek_error("key must be a string");
      std::string key;
      parse_string(keep_keys ? &key : nullptr);
      on_member(std::move(key));
    }
  }

  // Walks an array's elements up to just after its `]`; `first` says
  // whether the next element is the first (no comma before it). Checks the
  // separators; `on_element` reads each element.
  template <typename OnElement>
  void each_element(bool first, OnElement&& on_element) {
    while (true) {
      skip_ws();
      if (pos_ >= n_) eof_error("EOF while parsing a list");
      const std::uint8_t c = p_[pos_];
      if (c == ']') {
        ++pos_;
        break;
      }
      if (!first) {
        if (c != ',') peek_error("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (pos_ >= n_) eof_error("EOF while parsing a value");
        if (p_[pos_] == ']') peek_error("trailing comma");
      }
      first = false;
      on_element();
    }
  }

  int hex_digit() {
    if (pos_ >= n_) eof_error("EOF while parsing a string");
    const std::uint8_t c = p_[pos_++];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    error_here("invalid escape");
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<std::uint32_t>(hex_digit());
    return v;
  }

  // A string starting at the opening quote; its text (escapes resolved)
  // goes to `out` unless that is null.
  void parse_string(std::string* out) {
    ++pos_;
    while (true) {
      // Plain run: printable ASCII without quote or backslash.
      const std::size_t run = pos_;
      while (pos_ < n_) {
        const std::uint8_t c = p_[pos_];
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++pos_;
      }
      if (out && pos_ > run) out->append(reinterpret_cast<const char*>(p_ + run), pos_ - run);
      if (pos_ >= n_) eof_error("EOF while parsing a string");
      const std::uint8_t c = p_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= n_) eof_error("EOF while parsing a string");
        const std::uint8_t e = p_[pos_++];
        char ch = 0;
        switch (e) {
          case '"': ch = '"'; break;
          case '\\': ch = '\\'; break;
          case '/': ch = '/'; break;
          case 'b': ch = '\b'; break;
          case 'f': ch = '\f'; break;
          case 'n': ch = '\n'; break;
          case 'r': ch = '\r'; break;
          case 't': ch = '\t'; break;
          case 'u': {
            std::uint32_t cp = hex4();
            if (cp >= 0xdc00 && cp <= 0xdfff) error_here("lone trailing surrogate in hex escape");
            if (cp >= 0xd800 && cp <= 0xdbff) {
              for (const char want : {'\\', 'u'}) {
                if (pos_ >= n_) eof_error("EOF while parsing a string");
                if (p_[pos_++] != static_cast<std::uint8_t>(want)) {
                  error_here("unexpected end of hex escape");
                }
              }
              const std::uint32_t lo = hex4();
              if (lo < 0xdc00 || lo > 0xdfff) error_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            }
            if (out) append_utf8(*out, cp);
            continue;
          }
          default:
            error_here("invalid escape");
        }
        if (out) *out += ch;
        continue;
      }
      if (c < 0x20) {
        ++pos_;
        error_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // Non-ASCII: one UTF-8 sequence.
      const int len = utf8_sequence(p_ + pos_, n_ - pos_);
      if (len < 0) eof_error("EOF while parsing a string");
      if (len == 0) {
        ++pos_;
        error_here("invalid unicode code point");
      }
      if (out) out->append(reinterpret_cast<const char*>(p_ + pos_), static_cast<std::size_t>(len));
      pos_ += static_cast<std::size_t>(len);
    }
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string_view ControlMessage::kind_name() const noexcept { return kControlKindNames[index()]; }

std::string_view ControlMessage::tag() const noexcept { return kControlTags[index()]; }

std::string ControlMessage::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"type\":\"";
  out += tag();
  out += '"';
  Writer w(out);
  std::visit(
      [&](const auto& msg) {
        using S = std::decay_t<decltype(msg)>;
        for_each_field(KindInfo<S>::fields(), [&](const auto& f) { w.member(msg, f); });
      },
      variant());
  out += '}';
  return out;
}

std::string ControlMessage::diagnostic() const {
  std::string out(kind_name());
  out += " { ";
  Debugger d(out);
  std::visit(
      [&](const auto& msg) {
        using S = std::decay_t<decltype(msg)>;
        for_each_field(KindInfo<S>::fields(), [&](const auto& f) { d.member(msg, f); });
      },
      variant());
  out += " }";
  return out;
}

ControlMessage ControlMessage::from_frame(const Frame& frame) {
  return decode_control(frame.payload.span());
}

std::string encode_control(const ControlMessage& message) { return message.to_json(); }

ControlMessage decode_control(std::span<const std::uint8_t> json) {
  try {
    return Reader(json.data(), json.size()).read();
  } catch (ReadFailure& f) {
    throw ProtocolError::invalid_control_message("failed to parse control message: " + f.text);
  }
}

ControlMessage decode_control(std::string_view json) {
  return decode_control(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

std::string diagnostic(const ControlMessage& message) { return message.diagnostic(); }

std::string_view type_name(const ControlMessage& message) noexcept { return message.kind_name(); }

std::string_view type_tag(const ControlMessage& message) noexcept { return message.tag(); }

std::ostream& operator<<(std::ostream& os, const ControlMessage& message) {
  return os << message.diagnostic();
}

Frame Frame::control(const ControlMessage& message) {
  std::string json = message.to_json();
  if (json.size() > MAX_FRAME_PAYLOAD) {
    throw ProtocolError::payload_too_large(json.size(), MAX_FRAME_PAYLOAD);
  }
  return Frame(FrameType::Control, FrameFlags{}, 0, Bytes::from_string(std::move(json)));
}

}  // namespace orvelline
