// Control messages: the writer, the reader and the diagnostic text.
//
// The reader maps the document onto the 18 kinds with the program's one
// strict JSON reader (common/json): one document, no byte-order mark,
// integers only without fraction or exponent, a nesting limit, and errors of
// the document and the tag with the reading position. Field errors (missing,
// duplicate, wrong type or range) carry no position.
#include "orvelline-protocol/src/message.hpp"

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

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

// Pairs a field's JSON key with a pointer to its member, so one table per kind drives the writer,
// the diagnostic text and both reading forms.
template <typename S, typename T>
struct FieldDesc {
  std::string_view name;
  T S::*member;
  Presence presence;
  bool secret;  // masked in the diagnostic text
};

// Defaults to a required, unmasked field, so field("success", &AuthResponse::success) is required
// and shown in clear.
template <typename S, typename T>
constexpr FieldDesc<S, T> field(std::string_view name, T S::*member,
                                Presence presence = Presence::Required, bool secret = false) {
  return {name, member, presence, secret};
}

template <typename S>
struct KindInfo;

// Specializes KindInfo with a fields() tuple. The argument order is the order to_json writes the
// members in, and the position each field takes in the array form read by build_from_elements.
#define VX_KIND(S, ...)                                                \
  template <>                                                          \
  struct KindInfo<S> {                                                 \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
  };

// Short names so the kind tables below fit on few lines.
constexpr Presence kNull = Presence::Null;
constexpr Presence kOmitted = Presence::Omitted;
constexpr Presence kRequired = Presence::Required;

// api_key is marked secret, so diagnostic() masks its value; compression is left out of the JSON
// when absent.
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
  // The number of descriptors of a kind, e.g. 3 for AuthRequest and 1 for Heartbeat.
  return std::tuple_size_v<decltype(KindInfo<S>::fields())>;
}

template <typename S, typename V>
struct IndexOf;
template <typename S, typename... Ts>
struct IndexOf<S, std::variant<Ts...>> {
  // Computed at compile time: the position of S among the variant's alternatives, used to look up
  // the kind's name for length errors.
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
  // A comma fold calls fn once per descriptor in declaration order. The builders count an index
  // alongside it, which relies on that order.
  std::apply([&](const auto&... f) { (fn(f), ...); }, t);
}

// Every field name of every kind: members with other keys are never needed.
bool is_any_field_name(std::string_view key) {
  // The union of all descriptor names. read_object keeps only members listed here, so a field
  // added to a kind table must be added here too, or its member is skipped and reported as
  // missing.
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
// Writer

class Writer {
 public:
  // Appends to the caller's string, which must outlive the Writer.
  explicit Writer(std::string& out) : out_(out) {}

  void string(std::string_view s) {
    // Checks the text before escaping it. Bad UTF-8 throws ProtocolError::json naming the first
    // bad byte: a 0xFF at index 3 gives "invalid UTF-8 byte at index 3: 0xFF".
    if (const std::size_t bad = vx::utf8::first_invalid(s); bad != std::string_view::npos) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "invalid UTF-8 byte at index %zu: 0x%02X", bad,
                    static_cast<unsigned>(static_cast<std::uint8_t>(s[bad])));
      throw ProtocolError::json(JsonError{buf, 316});
    }
    vx::json::append_string(out_, s);
  }

  // The value overloads are picked by the field's (unwrapped) type; optionals are unwrapped in
  // member().
  void value(const std::string& s) { string(s); }
  void value(bool b) { out_ += b ? "true" : "false"; }
  // bool fields still go to value(bool): an exact-match non-template overload wins over this
  // template.
  template <typename T>
    requires std::is_integral_v<T>
  void value(T v) {
    // 24 bytes hold any 64-bit integer in decimal (at most 20 digits plus a sign), so to_chars
    // cannot run out of room here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  // A string list becomes a JSON array, and each element is UTF-8 checked like a single string.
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
    // Optional-like members are detected by has_value(). When absent, an Omitted field writes
    // nothing, while a Null or Required one writes the key with null.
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

  // Always writes a leading comma, because to_json has already written the "type" member before
  // any field.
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
  // Builds a Rust-like debug text, e.g. `Name { timestamp: 5 }`, appended to the caller's string.
  explicit Debugger(std::string& out) : out_(out) {}

  void value(const std::string& s) { vx::utf8::append_quoted(out_, s); }
  void value(bool b) { out_ += b ? "true" : "false"; }
  template <typename T>
    requires std::is_integral_v<T>
  void value(T v) {
    // Uses std::to_string rather than to_chars; the text is only for diagnostics.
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
    // first_ keeps the separator off the first field; the Debugger is made fresh for each message.
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += f.name;
    out_ += ": ";
    const T& v = msg.*(f.member);
    if constexpr (requires { v.has_value(); }) {
      // Absent optionals print as None even when secret, so only the presence of a secret value is
      // visible, never its bytes.
      if (!v.has_value()) {
        out_ += "None";
        return;
      }
      out_ += "Some(";
      // Secret values are replaced by kMaskedValue inside Some(...), so the text keeps its shape.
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
// Reader: the protocol's record rules over the strict JSON reader.

using vx::json::Value;
using vx::json::describe;

// A field error: its text, without position.
[[noreturn]] void field_error(std::string text) { throw vx::json::Error(std::move(text)); }

using vx::json::convert;

// Lists every tag in kControlTags order, e.g. "unknown variant `foo`, expected one of `a`, `b`".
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

// One member read from the message object, kept until the tag says which kind to build.
struct Member {
  std::string key;
  Value value;
};

// Matches each kept member to the descriptor with its key. Keys that are not fields of S match
// nothing and are ignored. A second member with the same key raises a duplicate error, and after
// all members, each unset Required field raises "missing field". Null and Omitted fields left
// unset keep the value from S msg{}.
template <typename S>
ControlMessage build_from_members(const std::vector<Member>& members) {
  S msg{};
  constexpr std::size_t N = field_count<S>();
  // One flag per descriptor, indexed in the same order for_each_field visits them.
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

// Fills fields by position from the array elements. Only Omitted fields may be missing at the end;
// a short array otherwise fails, e.g. "invalid length 0, expected struct variant
// ControlMessage::<name> with 1 element". Type errors in present elements are raised first, since
// conversion runs before the length test.
template <typename S>
ControlMessage build_from_elements(const std::vector<Value>& elements, std::size_t extra) {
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
  // extra counts elements past the field count, which read_array skipped. For a one-field kind,
  // [tag, "x", 5] gives 1 element plus 1 extra: "invalid length 2, expected 1 element in
  // sequence".
  if (extra > 0) {
    field_error("invalid length " + std::to_string(elements.size() + extra) + ", expected " +
                std::to_string(N) + (N == 1 ? " element in sequence" : " elements in sequence"));
  }
  return ControlMessage(std::move(msg));
}

using MembersBuilder = ControlMessage (*)(const std::vector<Member>&);
using ElementsBuilder = ControlMessage (*)(const std::vector<Value>&, std::size_t);

// Function-pointer tables indexed by variant alternative. read_tag returns a position in
// kControlTags that indexes these, so kControlTags must list the tags in the variant's alternative
// order.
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
  // Reads from the given text without copying it, so the text must outlive the Reader.
  explicit Reader(std::string_view text) : r_(text) {}

  // The first token decides the form: an object with a "type" member, or an array led by the tag.
  // Any other value is read whole and reported as a wrong type.
  ControlMessage read() {
    ControlMessage msg;
    const vx::json::Kind kind = r_.peek();
    if (kind == vx::json::Kind::Object) {
      msg = read_object();
    } else if (kind == vx::json::Kind::Array) {
      msg = read_array();
    } else {
      const Value v = r_.read_value(0);
      r_.fail("invalid type: " + describe(v) + ", expected internally tagged enum ControlMessage");
    }
    // Called only after a whole message is read, so content after the message is handled by the
    // JSON reader, not here.
    r_.finish();
    return msg;
  }

 private:
  // The message's own object: the tag may stand anywhere, so the members
  // that may be fields are kept until it is known.
  ControlMessage read_object() {
    r_.begin_object();
    std::optional<std::size_t> kind;
    std::vector<Member> members;
    std::string key;
    while (r_.next_member(key)) {
      // "type" is taken out of the member stream, so it may stand before, between or after the
      // fields.
      if (key == "type") {
        if (kind) r_.fail("duplicate field `type`");
        kind = read_tag();
        continue;
      }
      // Only the first two members of a field name can matter: the second
      // is a duplicate when the kind has that field.
      if (is_any_field_name(key) &&
          std::count_if(members.begin(), members.end(),
                        [&](const Member& m) { return m.key == key; }) < 2) {
        members.push_back(Member{key, r_.read_value(1)});
      } else {
        r_.skip_value();
      }
    }
    // Checked only after the whole object has been read, so errors inside skipped or kept values
    // are reported before a missing tag.
    if (!kind) r_.fail("missing field `type`");
    return kMemberBuilders[*kind](members);
  }

  // The array form: the tag, then the fields in order.
  ControlMessage read_array() {
    r_.begin_array();
    // An empty array has no tag and is reported as a missing `type`.
    if (!r_.next_element()) r_.fail("missing field `type`");
    const std::size_t kind = read_tag();
    const std::size_t wanted = kFieldCounts[kind];
    std::vector<Value> elements;
    std::size_t extra = 0;
    while (r_.next_element()) {
      // Keeps no more values than the kind has fields; the rest are skipped and only counted for
      // the length error.
      if (elements.size() < wanted) {
        elements.push_back(r_.read_value(1));
      } else {
        r_.skip_value();
        ++extra;
      }
    }
    return kElementBuilders[kind](elements, extra);
  }

  // The tag value: a string naming one of the kinds.
  std::size_t read_tag() {
    const vx::json::Kind k = r_.peek();
    // Tags match exactly and case-sensitively against kControlTags; the returned index selects the
    // builders and the field count.
    if (k == vx::json::Kind::String) {
      const std::string tag = r_.read_string();
      for (std::size_t i = 0; i < kControlKindCount; ++i) {
        if (kControlTags[i] == tag) return i;
      }
      r_.fail(unknown_variant_text(tag));
    }
    if (k == vx::json::Kind::Array || k == vx::json::Kind::Object) {
      // Reported at the bracket, before its contents are read.
      r_.fail_at(std::string("invalid type: ") + (k == vx::json::Kind::Array ? "sequence" : "map") +
                     ", expected variant identifier",
                 r_.offset() + 1);
    }
    // Numbers, booleans and null are read first so the error can describe the value found.
    const Value v = r_.read_value(0);
    r_.fail("invalid type: " + describe(v) + ", expected variant identifier");
  }

  vx::json::Reader r_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string_view ControlMessage::kind_name() const noexcept { return kControlKindNames[index()]; }

std::string_view ControlMessage::tag() const noexcept { return kControlTags[index()]; }

// Writes the "type" member first, then each field in descriptor order; e.g. a kind with one
// timestamp field gives {"type":"<tag>","timestamp":5}. The 128-byte reservation covers small
// messages without regrowth, and an invalid UTF-8 string throws ProtocolError::json from the
// Writer.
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

// Starts with the kind's name, then lets the Debugger list every field, with secrets masked.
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

// Decodes the payload alone; the frame's type, flags and stream id are not consulted.
ControlMessage ControlMessage::from_frame(const Frame& frame) {
  return decode_control(frame.payload.span());
}

std::string encode_control(const ControlMessage& message) { return message.to_json(); }

ControlMessage decode_control(std::span<const std::uint8_t> json) {
  // Only vx::json::Error is caught, and it covers both the JSON reader's errors and the field
  // errors raised through field_error. It becomes ProtocolError::invalid_control_message with a
  // "failed to parse control message: " prefix, and other exceptions pass through unchanged.
  try {
    return Reader(std::string_view(reinterpret_cast<const char*>(json.data()), json.size())).read();
  } catch (const vx::json::Error& e) {
    throw ProtocolError::invalid_control_message(std::string("failed to parse control message: ") + e.what());
  }
}

// Views the text's bytes as unsigned bytes without copying and uses the byte overload.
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
  // The JSON length is checked before framing, so a text of exactly MAX_FRAME_PAYLOAD bytes is
  // accepted and one byte more throws payload_too_large.
  if (json.size() > MAX_FRAME_PAYLOAD) {
    throw ProtocolError::payload_too_large(json.size(), MAX_FRAME_PAYLOAD);
  }
  // The JSON string is handed to Bytes::from_string by move, so the payload takes over its buffer
  // without copying.
  return Frame(FrameType::Control, FrameFlags{}, 0, Bytes::from_string(std::move(json)));
}

}  // namespace orvelline
