// Arbitrary bytes as credentials.json and as tunnels.json. A failure must be
// an error value with a message (a reader's error naming where it stands);
// a success must write back to the exact file text, which reads back as
// the same key or list. The same bytes as the local API's request bodies
// (the record rules over the same reader): taken, or refused with 400 or
// 422 and the reader's message naming where it stands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "orvelline-client/src/storage/storage.hpp"
#include "orvelline-client/src/webui/api_json.hpp"
#include "orvelline-client/src/webui/configs.hpp"
#include "common/error.hpp"

#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    const std::string key = vx::parse_credentials(text);
    const std::string written = vx::credentials_text(key);
    CHECK(vx::parse_credentials(written) == key);
  } catch (const vx::Error& e) {
    CHECK(!e.message().empty());
  }

  try {
    const auto configs = vx::parse_saved_configs(text);
    const std::string written = vx::saved_configs_text(configs);
    const auto again = vx::parse_saved_configs(written);
    CHECK(again == configs);
    CHECK(vx::saved_configs_text(again) == written);
  } catch (const vx::Error& e) {
    CHECK(!e.message().empty());
    // Every error of the reader names its place; only the UTF-8 check does not.
    CHECK(e.message().find(" at line ") != std::string::npos ||
          e.message() == "stream did not contain valid UTF-8");
  }

  auto check_refusal = [](const vx::webui::Reply& r) {
    CHECK(r.status == 400 || r.status == 422);
    CHECK(r.body.find(" at line ") != std::string::npos);
  };
  const auto add = vx::webui::read_add_tunnel(text);
  if (const auto* r = std::get_if<vx::webui::Reply>(&add)) check_refusal(*r);
  const auto save = vx::webui::read_save_config(text);
  if (const auto* r = std::get_if<vx::webui::Reply>(&save)) check_refusal(*r);
  const auto start = vx::webui::read_start_configs(text);
  if (const auto* r = std::get_if<vx::webui::Reply>(&start)) check_refusal(*r);
  return 0;
}
