// The tunnel record's two JSON forms, byte for byte, and its copies.
#include "orvelline-client/src/webui/tunnel_json.hpp"
#include "tests/webui/sample_tunnel.hpp"

#include <gtest/gtest.h>

namespace {

using vx::manager::P2pState;
using vx::manager::TunnelInfo;

// Each call builds a new record, so one case's changes never reach another's.
TunnelInfo sample() { return vx::webui::test::sample_tunnel(); }

TEST(TunnelInfoJson, BothFormsByteForByte) {
  TunnelInfo fresh = sample();
  TunnelInfo pending = sample();
  pending.p2p_status = P2pState::Pending;
  pending.p2p_port = 443;
  TunnelInfo active = sample();
  active.p2p_status = P2pState::Active;
  active.p2p_port = 8443;
  active.p2p_ip = "198.51.100.4";
  // A default-built record; its expected forms show every text empty and the state "off", and
  // 65535 checks that the top of the port range is written as a plain number.
  TunnelInfo empty;  // a response without texts; the largest port
  empty.local_port = 65535;
  TunnelInfo outside = sample();  // texts that need escaping
  outside.subdomain = "a\"b\\c\n\x01";
  outside.url = "http://h/\xC3\xA9";

  // The typed form keeps the fields in declaration order, while the value form's keys come out
  // sorted by name; in both, p2p_port appears only once a port is set and p2p_ip only in the
  // active case.
  struct Case {
    const char* name;
    TunnelInfo info;
    std::string typed;
    std::string value;
  } cases[] = {
      {"fresh", fresh,
       R"({"tunnel_id":"a1","subdomain":"sample","url":"u","protocol":"http","local_port":3000,"local_host":"127.0.0.1","p2p_status":"off"})",
       R"({"local_host":"127.0.0.1","local_port":3000,"p2p_status":"off","protocol":"http","subdomain":"sample","tunnel_id":"a1","url":"u"})"},
      {"pending", pending,
       R"({"tunnel_id":"a1","subdomain":"sample","url":"u","protocol":"http","local_port":3000,"local_host":"127.0.0.1","p2p_status":"pending","p2p_port":443})",
       R"({"local_host":"127.0.0.1","local_port":3000,"p2p_port":443,"p2p_status":"pending","protocol":"http","subdomain":"sample","tunnel_id":"a1","url":"u"})"},
      {"active", active,
       R"({"tunnel_id":"a1","subdomain":"sample","url":"u","protocol":"http","local_port":3000,"local_host":"127.0.0.1","p2p_status":"active","p2p_port":8443,"p2p_ip":"198.51.100.4"})",
       R"({"local_host":"127.0.0.1","local_port":3000,"p2p_ip":"198.51.100.4","p2p_port":8443,"p2p_status":"active","protocol":"http","subdomain":"sample","tunnel_id":"a1","url":"u"})"},
      {"empty", empty,
       R"({"tunnel_id":"","subdomain":"","url":"","protocol":"","local_port":65535,"local_host":"","p2p_status":"off"})",
       R"({"local_host":"","local_port":65535,"p2p_status":"off","protocol":"","subdomain":"","tunnel_id":"","url":""})"},
      {"outside", outside,
       "{\"tunnel_id\":\"a1\",\"subdomain\":\"a\\\"b\\\\c\\n\\u0001\",\"url\":\"http://h/\xC3\xA9\",\"protocol\":\"http\","
       "\"local_port\":3000,\"local_host\":\"127.0.0.1\",\"p2p_status\":\"off\"}",
       "{\"local_host\":\"127.0.0.1\",\"local_port\":3000,\"p2p_status\":\"off\",\"protocol\":\"http\","
       "\"subdomain\":\"a\\\"b\\\\c\\n\\u0001\",\"tunnel_id\":\"a1\",\"url\":\"http://h/\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    // Names the failing case in gtest's output, since all five share the same two checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vx::webui::to_typed_json(c.info), c.typed);
    EXPECT_EQ(vx::webui::compact(vx::webui::to_json_value(c.info)), c.value);
  }
}

TEST(TunnelInfoJson, ListsAndStates) {
  // An empty list still gives a JSON array, not an empty string.
  EXPECT_EQ(vx::webui::typed_json_array({}), "[]");
  TunnelInfo b = sample();
  b.tunnel_id = "b2";
  const std::string one = vx::webui::to_typed_json(sample());
  const std::string two = vx::webui::to_typed_json(b);
  // The order given is kept (the manager hands them out in the order added).
  EXPECT_EQ(vx::webui::typed_json_array({b, sample()}), "[" + two + "," + one + "]");

  // ordered_json keeps insertion order, so "success" stays ahead of the "tunnels" key that
  // write_tunnel_list adds, and each entry there is the typed form.
  nlohmann::ordered_json reply;
  reply["success"] = true;
  vx::webui::write_tunnel_list(reply, {sample()});
  EXPECT_EQ(vx::webui::compact(reply), R"({"success":true,"tunnels":[)" + one + "]}");

  // Each state maps to its lowercase name, the same text the records carry in p2p_status.
  EXPECT_EQ(vx::webui::to_json_value(P2pState::Off), "off");
  EXPECT_EQ(vx::webui::to_json_value(P2pState::Pending), "pending");
  EXPECT_EQ(vx::webui::to_json_value(P2pState::Active), "active");
}

TEST(TunnelInfoJson, TextThatIsNotUtf8IsReplacedNotThrown) {
  TunnelInfo t = sample();
  t.subdomain = "bad\xFFtext";
  // The stray 0xFF byte becomes the three bytes of the Unicode replacement character, and the rest
  // of the text is kept around it.
  EXPECT_NE(vx::webui::to_typed_json(t).find("\"subdomain\":\"bad\xEF\xBF\xBDtext\""), std::string::npos);
}

TEST(TunnelInfoJson, CopiesAreIndependent) {
  TunnelInfo original = sample();
  // clone() must give a deep copy: later changes to the original's state, its p2p_ip and its texts
  // leave the copy as sample() made it.
  TunnelInfo copy = original.clone();
  original.p2p_status = P2pState::Active;
  original.p2p_ip = "198.51.100.4";
  original.subdomain += "-changed";
  EXPECT_EQ(copy.p2p_status, P2pState::Off);
  EXPECT_FALSE(copy.p2p_ip);
  EXPECT_EQ(copy.subdomain, "sample");
}

}  // namespace
