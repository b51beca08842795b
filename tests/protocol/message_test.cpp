// Control messages: every kind written and read, the strict reader's error
// texts, the array form, the integer rules and the diagnostic text.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/message.hpp"

namespace {

using namespace orvelline;
using namespace std::string_literals;

const std::string kPrefix = "invalid control message: failed to parse control message: ";

std::string read_error(std::string_view json) {
  try {
    const ControlMessage m = decode_control(json);
    return "no error, got " + m.diagnostic();
  } catch (const ProtocolError& e) {
    EXPECT_EQ(e.kind(), ProtocolErrorKind::InvalidControlMessage);
    EXPECT_EQ(e.message(), "invalid control message: " + e.text());
    return e.message();
  }
}

// --- both ways --------------------------------------------------------------

struct WireCase {
  ControlMessage message;
  std::string json;
};

std::vector<WireCase> every_kind() {
  return {
      {AuthRequest{"vrex_k", "0.1.14", std::vector<std::string>{"gzip"}},
       R"({"type":"auth_request","api_key":"vrex_k","client_version":"0.1.14","compression":["gzip"]})"},
      {AuthRequest{"vrex_k", "0.1.14", std::nullopt},
       R"({"type":"auth_request","api_key":"vrex_k","client_version":"0.1.14"})"},
      {AuthRequest{"k", "v", std::vector<std::string>{}},
       R"({"type":"auth_request","api_key":"k","client_version":"v","compression":[]})"},
      {AuthRequest{"k", "v", std::vector<std::string>{"gzip", "zstd"}},
       R"({"type":"auth_request","api_key":"k","client_version":"v","compression":["gzip","zstd"]})"},
      {AuthResponse{true, "u1", "free", std::nullopt, "gzip", "203.0.113.9"},
       R"({"type":"auth_response","success":true,"user_id":"u1","tier":"free","error":null,"compression":"gzip","observed_ip":"203.0.113.9"})"},
      {AuthResponse{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"auth_response","success":false,"user_id":null,"tier":null,"error":null})"},
      {AuthResponse{false, std::nullopt, std::nullopt, "bad key", std::nullopt, "198.51.100.1"},
       R"({"type":"auth_response","success":false,"user_id":null,"tier":null,"error":"bad key","observed_ip":"198.51.100.1"})"},
      {TunnelRequest{std::nullopt, "http", 80},
       R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":80})"},
      {TunnelRequest{"myapp", "tcp", 65535},
       R"({"type":"tunnel_request","subdomain":"myapp","protocol":"tcp","local_port":65535})"},
      {TunnelResponse{true, "t1", "https://a.example", "a", std::nullopt},
       R"({"type":"tunnel_response","success":true,"tunnel_id":"t1","url":"https://a.example","subdomain":"a","error":null})"},
      {TunnelResponse{false, std::nullopt, std::nullopt, std::nullopt, "taken"},
       R"({"type":"tunnel_response","success":false,"tunnel_id":null,"url":null,"subdomain":null,"error":"taken"})"},
      {Heartbeat{1700000000}, R"({"type":"heartbeat","timestamp":1700000000})"},
      {Heartbeat{-9223372036854775807 - 1}, R"({"type":"heartbeat","timestamp":-9223372036854775808})"},
      {HeartbeatAck{9223372036854775807}, R"({"type":"heartbeat_ack","timestamp":9223372036854775807})"},
      {IncomingConnection{"t1", 4294967295u, "192.0.2.7:5123"},
       R"({"type":"incoming_connection","tunnel_id":"t1","stream_id":4294967295,"remote_addr":"192.0.2.7:5123"})"},
      {TunnelClosed{"t1", "expired"}, R"({"type":"tunnel_closed","tunnel_id":"t1","reason":"expired"})"},
      {TunnelClose{"abc"}, R"({"type":"tunnel_close","tunnel_id":"abc"})"},
      {UsageUpdate{0, 18446744073709551615u, 42},
       R"({"type":"usage_update","requests_count":0,"bytes_in":18446744073709551615,"bytes_out":42})"},
      {Error{"E1", "went wrong"}, R"({"type":"error","code":"E1","message":"went wrong"})"},
      {P2pRequest{"t1", 443}, R"({"type":"p2p_request","tunnel_id":"t1","listen_port":443})"},
      {P2pStatus{"t1", "203.0.113.5", true, std::nullopt},
       R"({"type":"p2p_status","tunnel_id":"t1","detected_ip":"203.0.113.5","reachable":true})"},
      {P2pStatus{"t1", "203.0.113.5", false, "timeout"},
       R"({"type":"p2p_status","tunnel_id":"t1","detected_ip":"203.0.113.5","reachable":false,"error":"timeout"})"},
      {P2pCertRequest{"t1", "TUlJQw=="}, R"({"type":"p2p_cert_request","tunnel_id":"t1","csr_b64":"TUlJQw=="})"},
      {P2pCertResponse{"t1", true, "-----BEGIN CERTIFICATE-----\n", "KEY", 1767225600, std::nullopt},
       R"({"type":"p2p_cert_response","tunnel_id":"t1","success":true,"cert_chain_pem":"-----BEGIN CERTIFICATE-----\n","private_key_pem":"KEY","expires_at":1767225600})"},
      {P2pCertResponse{"t1", false, std::nullopt, std::nullopt, std::nullopt, "denied"},
       R"({"type":"p2p_cert_response","tunnel_id":"t1","success":false,"error":"denied"})"},
      {P2pCertResponse{"t1", true, std::nullopt, std::nullopt, -5, std::nullopt},
       R"({"type":"p2p_cert_response","tunnel_id":"t1","success":true,"expires_at":-5})"},
      {P2pReady{"t1", 8443, "quic"}, R"({"type":"p2p_ready","tunnel_id":"t1","listen_port":8443,"protocol":"quic"})"},
      {P2pReady{"t1", 443, std::nullopt}, R"({"type":"p2p_ready","tunnel_id":"t1","listen_port":443})"},
      {P2pActivated{"t1", "203.0.113.5", 4294967295u},
       R"({"type":"p2p_activated","tunnel_id":"t1","public_ip":"203.0.113.5","dns_ttl":4294967295})"},
      {P2pDeactivated{"t1", "probe failed"}, R"({"type":"p2p_deactivated","tunnel_id":"t1","reason":"probe failed"})"},
  };
}

TEST(ControlWire, EveryKindIsWrittenExactly) {
  std::vector<bool> seen(kControlKindCount);
  for (const auto& c : every_kind()) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode_control(c.message), c.json);
    seen[c.message.index()] = true;
  }
  for (std::size_t i = 0; i < kControlKindCount; ++i) EXPECT_TRUE(seen[i]) << kControlTags[i];
}

TEST(ControlWire, EveryKindIsReadBack) {
  for (const auto& c : every_kind()) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decode_control(c.json), c.message);
    // Through a frame, as the session reads it.
    const Frame f = Frame::control(c.message);
    EXPECT_EQ(f.frame_type, FrameType::Control);
    EXPECT_EQ(f.payload.view(), c.json);
    EXPECT_EQ(ControlMessage::from_frame(f), c.message);
  }
}

TEST(ControlWire, StringsAreEscapedAsJson) {
  const TunnelClose m{"q\" b\\ \b\t\n\f\r \x01\x1f\x7f é \xe2\x80\xa8 /"};
  const std::string json = encode_control(m);
  EXPECT_EQ(json,
            "{\"type\":\"tunnel_close\",\"tunnel_id\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f é "
            "\xe2\x80\xa8 /\"}");
  EXPECT_EQ(decode_control(json), ControlMessage(m));
}

TEST(ControlWire, TextThatIsNotUtf8CannotBeWritten) {
  for (const std::string& bad : {"\xff"s, "a\xc3"s, "\xed\xa0\x80"s, "\xc0\xaf"s}) {
    try {
      (void)Frame::control(TunnelClose{bad});
      ADD_FAILURE() << "wrote invalid UTF-8";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.kind(), ProtocolErrorKind::Json);
      EXPECT_TRUE(e.has_cause());
    }
  }
}

TEST(ControlWire, KindNamesAndTags) {
  const ControlMessage m = P2pCertRequest{"t", "c"};
  EXPECT_EQ(type_name(m), "P2pCertRequest");
  EXPECT_EQ(type_tag(m), "p2p_cert_request");
  EXPECT_EQ(ControlMessage(Error{}).tag(), "error");
  EXPECT_TRUE(m.is<P2pCertRequest>());
  ASSERT_NE(m.get_if<P2pCertRequest>(), nullptr);
  EXPECT_EQ(m.get_if<P2pCertRequest>()->csr_b64, "c");
}

// --- reading what the writer never writes -----------------------------------

struct ReadCase {
  const char* json;
  ControlMessage expected;
};

TEST(ControlRead, AcceptedForms) {
  const std::vector<ReadCase> cases = {
      // "type" anywhere among the members
      {R"({"tunnel_id":"t","type":"tunnel_close"})", TunnelClose{"t"}},
      {R"({"protocol":"http","type":"tunnel_request","local_port":80})",
       TunnelRequest{std::nullopt, "http", 80}},
      // unknown members, whatever their values and however often, are skipped
      {R"({"type":"tunnel_close","tunnel_id":"t","note":{"a":[1,2]}})", TunnelClose{"t"}},
      {R"({"x":1,"type":"tunnel_close","x":[{}],"tunnel_id":"t","x":null,"url":5,"url":"u"})",
       TunnelClose{"t"}},
      // optional fields: absent and null read alike
      {R"({"type":"p2p_status","tunnel_id":"t","detected_ip":"1.2.3.4","reachable":false})",
       P2pStatus{"t", "1.2.3.4", false, std::nullopt}},
      {R"({"type":"p2p_status","tunnel_id":"t","detected_ip":"1.2.3.4","reachable":false,"error":null})",
       P2pStatus{"t", "1.2.3.4", false, std::nullopt}},
      {R"({"type":"auth_response","success":true})",
       AuthResponse{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"type":"auth_request","api_key":"k","client_version":"v","compression":null})",
       AuthRequest{"k", "v", std::nullopt}},
      // whitespace around and between tokens
      {" \t\r\n{ \"type\" : \"tunnel_close\" ,\n \"tunnel_id\" : \"t\" } \n", TunnelClose{"t"}},
      // escapes in keys and values are resolved before matching
      {R"({"typ\u0065":"tunnel_\u0063lose","tunnel\u005fid":"\ud83d\ude00\/\u00e9"})",
       TunnelClose{"\xf0\x9f\x98\x80/\xc3\xa9"}},
      {R"({"type":"tunnel_close","tunnel_id":"a\u0000b"})", TunnelClose{"a\0b"s}},
      // a number too small for a double is zero, not an error
      {R"({"type":"tunnel_close","tunnel_id":"t","x":1e-400,"y":-0.0})", TunnelClose{"t"}},
      // integer limits
      {R"({"type":"tunnel_request","subdomain":"s","protocol":"tcp","local_port":65535})",
       TunnelRequest{"s", "tcp", 65535}},
      {R"({"type":"p2p_activated","tunnel_id":"t","public_ip":"ip","dns_ttl":4294967295})",
       P2pActivated{"t", "ip", 4294967295u}},
      {R"({"type":"heartbeat","timestamp":-42})", Heartbeat{-42}},
      {R"({"type":"heartbeat","timestamp":0})", Heartbeat{0}},
      {R"({"type":"usage_update","requests_count":18446744073709551615,"bytes_in":0,"bytes_out":1})",
       UsageUpdate{18446744073709551615u, 0, 1}},
      // array form
      {R"(["auth_response",true,null,"pro",null])",
       AuthResponse{true, std::nullopt, "pro", std::nullopt, std::nullopt, std::nullopt}},
      {R"(["auth_response",false,"u",null,"e","gzip","1.1.1.1"])",
       AuthResponse{false, "u", std::nullopt, "e", "gzip", "1.1.1.1"}},
      {R"(["tunnel_close","t"])", TunnelClose{"t"}},
      {R"(["auth_request","k","v"])", AuthRequest{"k", "v", std::nullopt}},
      {R"(["auth_request","k","v",["gzip"]])", AuthRequest{"k", "v", std::vector<std::string>{"gzip"}}},
      {R"( [ "tunnel_request" , null , "http" , 80 ] )", TunnelRequest{std::nullopt, "http", 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      EXPECT_EQ(decode_control(c.json), c.expected);
    } catch (const ProtocolError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ControlRead, DeepNestingUpToTheLimit) {
  // The message's own object is level 1: 126 more levels are fine, 127 more are not.
  const auto nested = [](int levels) {
    return R"({"type":"tunnel_close","tunnel_id":"t","x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_EQ(decode_control(nested(126)), ControlMessage(TunnelClose{"t"}));
  EXPECT_EQ(read_error(nested(127)),
            kPrefix + "recursion limit exceeded at line 1 column " + std::to_string(43 + 127));
  EXPECT_EQ(read_error(std::string(100000, '[')),
            kPrefix + "invalid type: sequence, expected variant identifier at line 1 column 2");
}

// --- errors -----------------------------------------------------------------

struct ErrorCase {
  std::string json;
  std::string error;  // without the common prefix
};

TEST(ControlRead, ErrorTexts) {
  const std::string kTags =
      "one of `auth_request`, `auth_response`, `tunnel_request`, `tunnel_response`, `heartbeat`, "
      "`heartbeat_ack`, `incoming_connection`, `tunnel_closed`, `tunnel_close`, `usage_update`, "
      "`error`, `p2p_request`, `p2p_status`, `p2p_cert_request`, `p2p_cert_response`, `p2p_ready`, "
      "`p2p_activated`, `p2p_deactivated`";
  const std::string tr = R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":)";
  const std::vector<ErrorCase> cases = {
      // the document itself
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"type":"tunnel_close","tunnel_id":"t")", "EOF while parsing an object at line 1 column 38"},
      {R"({"type":"tunnel_close" "tunnel_id":"t"})", "expected `,` or `}` at line 1 column 24"},
      {R"({"type":"tunnel_close","tunnel_id":"t",})", "trailing comma at line 1 column 40"},
      {R"({"type" "tunnel_close"})", "expected `:` at line 1 column 9"},
      {R"({type:"x"})", "key must be a string at line 1 column 2"},
      {R"({"type":"tunnel_close","tunnel_id":"t"} {})", "trailing characters at line 1 column 41"},
      {R"({"type":"tunnel_close","tunnel_id":"t"}x)", "trailing characters at line 1 column 40"},
      {"\xef\xbb\xbf{\"type\":\"tunnel_close\",\"tunnel_id\":\"t\"}", "expected value at line 1 column 1"},
      {R"({"type":"tunnel_close","tunnel_id":tru})", "expected ident at line 1 column 39"},
      {R"({"type":"tunnel_close","tunnel_id":"t\q"})", "invalid escape at line 1 column 39"},
      {"{\"type\":\"tunnel_close\",\"tunnel_id\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"type\":\"tunnel_close\",\"tunnel_id\":\"\xff\"}",
       "invalid unicode code point at line 1 column 37"},
      {R"({"type":"tunnel_close","tunnel_id":"x)", "EOF while parsing a string at line 1 column 37"},
      {R"({"type":"tunnel_close","x":01})", "invalid number at line 1 column 29"},
      {R"({"type":"tunnel_close","x":1e400})", "number out of range at line 1 column 32"},
      {R"({"type":"tunnel_close","x":-1)" + std::string(400, '0') + "}",
       "number out of range at line 1 column 429"},
      {R"(["tunnel_close","t",])", "trailing comma at line 1 column 21"},
      {R"(["tunnel_close" "t"])", "expected `,` or `]` at line 1 column 17"},
      // the top-level value
      {R"("tunnel_close")",
       "invalid type: string \"tunnel_close\", expected internally tagged enum ControlMessage at line 1 "
       "column 14"},
      {"42", "invalid type: integer `42`, expected internally tagged enum ControlMessage at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum ControlMessage at line 1 column 4"},
      // the tag
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"tunnel_id":"t"})", "missing field `type` at line 1 column 17"},
      {R"({"type":"tunnel_close","type":"tunnel_close","tunnel_id":"t"})",
       "duplicate field `type` at line 1 column 29"},
      {R"({"type":"Tunnel_Close","tunnel_id":"t"})",
       "unknown variant `Tunnel_Close`, expected " + kTags + " at line 1 column 22"},
      {R"({"type":"tunnel_close ","tunnel_id":"t"})",
       "unknown variant `tunnel_close `, expected " + kTags + " at line 1 column 23"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"([7,"t"])", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {R"(["nope"])", "unknown variant `nope`, expected " + kTags + " at line 1 column 7"},
      // the fields: no position
      {R"({"type":"incoming_connection","remote_addr":"1.2.3.4:5"})", "missing field `tunnel_id`"},
      {R"({"type":"tunnel_close"})", "missing field `tunnel_id`"},
      {R"({"type":"tunnel_close","tunnel_id":"a","tunnel_id":"a"})", "duplicate field `tunnel_id`"},
      {R"({"type":"p2p_status","tunnel_id":"t","detected_ip":"i","reachable":true,"error":null,"error":null})",
       "duplicate field `error`"},
      {R"({"type":"tunnel_close","tunnel_id":null})", "invalid type: null, expected a string"},
      {R"({"type":"tunnel_close","tunnel_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"p2p_status","tunnel_id":"t","detected_ip":"i","reachable":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"p2p_status","tunnel_id":"t","detected_ip":"i","reachable":1})",
       "invalid type: integer `1`, expected a boolean"},
      {tr + "65536}", "invalid value: integer `65536`, expected u16"},
      {tr + "-1}", "invalid value: integer `-1`, expected u16"},
      {tr + "80.0}", "invalid type: floating point `80.0`, expected u16"},
      {tr + "8e1}", "invalid type: floating point `8e1`, expected u16"},
      {tr + "\"80\"}", "invalid type: string \"80\", expected u16"},
      {tr + "-0}", "invalid type: floating point `-0`, expected u16"},
      {tr + "18446744073709551616}", "invalid type: floating point `18446744073709551616`, expected u16"},
      {tr + "true}", "invalid type: boolean `true`, expected u16"},
      {tr + "[80]}", "invalid type: sequence, expected u16"},
      {tr + "{}}", "invalid type: map, expected u16"},
      {R"({"type":"incoming_connection","tunnel_id":"t","stream_id":-3,"remote_addr":"a"})",
       "invalid value: integer `-3`, expected u32"},
      {R"({"type":"p2p_activated","tunnel_id":"t","public_ip":"i","dns_ttl":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"heartbeat","timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"heartbeat","timestamp":-9223372036854775809})",
       "invalid type: floating point `-9223372036854775809`, expected i64"},
      {R"({"type":"usage_update","requests_count":-1,"bytes_in":0,"bytes_out":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"auth_request","api_key":"k","client_version":"v","compression":"gzip"})",
       "invalid type: string \"gzip\", expected a sequence"},
      {R"({"type":"auth_request","api_key":"k","client_version":"v","compression":["gzip",1]})",
       "invalid type: integer `1`, expected a string"},
      // the first error in document order wins
      {R"({"type":"tunnel_close","tunnel_id":1,"tunnel_id":"x"})", "invalid type: integer `1`, expected a string"},
      // array form lengths
      {R"(["tunnel_request",null,"http"])",
       "invalid length 2, expected struct variant ControlMessage::TunnelRequest with 3 elements"},
      {R"(["tunnel_close"])", "invalid length 0, expected struct variant ControlMessage::TunnelClose with 1 element"},
      {R"(["tunnel_close","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["tunnel_request",null,"http",80,1,2])", "invalid length 5, expected 3 elements in sequence"},
      {R"(["auth_response",true,null,null])",
       "invalid length 3, expected struct variant ControlMessage::AuthResponse with 6 elements"},
      {R"(["tunnel_close",null])", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error(c.json), kPrefix + c.error);
  }
}

TEST(ControlRead, PositionCountsLines) {
  EXPECT_EQ(read_error("{\n  \"type\": \"tunnel_close\",\n  \"tunnel_id\": \"t\"\n}\n{}"),
            kPrefix + "trailing characters at line 5 column 1");
  EXPECT_EQ(read_error("{\n\"type\":\n\"bogus\"}").substr(0, kPrefix.size() + 23),
            kPrefix + "unknown variant `bogus`");
}

// --- diagnostic text --------------------------------------------------------

TEST(ControlDiagnostic, Texts) {
  const std::vector<std::pair<ControlMessage, std::string>> cases = {
      {TunnelClose{"abc"}, R"(TunnelClose { tunnel_id: "abc" })"},
      {TunnelRequest{std::nullopt, "http", 80},
       R"(TunnelRequest { subdomain: None, protocol: "http", local_port: 80 })"},
      {AuthResponse{true, "u", std::nullopt, std::nullopt, std::nullopt, "1.2.3.4"},
       R"(AuthResponse { success: true, user_id: Some("u"), tier: None, error: None, compression: None, observed_ip: Some("1.2.3.4") })"},
      {AuthRequest{"vrex_supersecret", "0.1.14", std::vector<std::string>{"gzip", "br"}},
       R"(AuthRequest { api_key: <redacted>, client_version: "0.1.14", compression: Some(["gzip", "br"]) })"},
      {P2pCertResponse{"t", true, "CHAIN", "-----BEGIN PRIVATE KEY-----", 99, std::nullopt},
       R"(P2pCertResponse { tunnel_id: "t", success: true, cert_chain_pem: Some("CHAIN"), private_key_pem: Some(<redacted>), expires_at: Some(99), error: None })"},
      {P2pCertResponse{"t", false, std::nullopt, std::nullopt, std::nullopt, "no"},
       R"(P2pCertResponse { tunnel_id: "t", success: false, cert_chain_pem: None, private_key_pem: None, expires_at: None, error: Some("no") })"},
      {Heartbeat{-1}, "Heartbeat { timestamp: -1 }"},
      {UsageUpdate{1, 2, 3}, "UsageUpdate { requests_count: 1, bytes_in: 2, bytes_out: 3 }"},
      {TunnelClosed{"t", "a\"b\\c\nd\x1b[31m\x7f"},
       R"(TunnelClosed { tunnel_id: "t", reason: "a\"b\\c\nd\u{1b}[31m\u{7f}" })"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(diagnostic(message), text);
    std::ostringstream os;
    os << message;
    EXPECT_EQ(os.str(), text);
  }
}

TEST(ControlDiagnostic, SecretsNeverShow) {
  const ControlMessage auth = AuthRequest{"vrex_supersecret", "0.1.14", std::nullopt};
  EXPECT_EQ(auth.diagnostic().find("supersecret"), std::string::npos);
  EXPECT_NE(auth.diagnostic().find("api_key"), std::string::npos);
  const ControlMessage cert = P2pCertResponse{"t", true, std::nullopt, "PRIVATE", std::nullopt, std::nullopt};
  EXPECT_EQ(cert.diagnostic().find("PRIVATE"), std::string::npos);
}

}  // namespace
