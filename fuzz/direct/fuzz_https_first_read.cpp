// Arbitrary bytes as a visitor's first read and as the server_name
// extension of a client hello. Checks that the decision follows its order
// (probe, then Host line, then route), that a host is valid UTF-8 without a
// colon or leading white space, that the route is looked up once, by the
// host's first label, and that a server name lies inside the extension.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "common/utf8.hpp"
#include "orvelline-client/src/direct/https/https_certs.hpp"
#include "orvelline-client/src/direct/https/https_first_read.hpp"

using namespace vx::direct;

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> host = extract_host(bytes);
  if (host) {
    CHECK(vx::utf8::valid(*host));
    CHECK(host->find(':') == std::string::npos);
    CHECK(host->empty() || !ascii_space(host->front()));  // (the cut at the colon may leave a blank at its end)
    CHECK(host->size() <= 3 * size);
  }

  int lookups = 0;
  std::string looked_up;
  const bool route_exists = size > 0 && (data[0] & 1);
  const FirstReadVerdict v = judge_first_read(bytes, [&](const std::string& sub) -> std::optional<std::string> {
    ++lookups;
    looked_up = sub;
    if (route_exists) return std::string("127.0.0.1:1");
    return std::nullopt;
  });
  if (bytes.find(kProbeMarker) != std::string_view::npos) {
    CHECK(v.action == FirstReadAction::kProbe && lookups == 0);
  } else if (!host) {
    CHECK(v.action == FirstReadAction::kMissingHost && lookups == 0);
  } else {
    CHECK(lookups == 1);
    CHECK(looked_up == subdomain_of(*host) && v.subdomain == looked_up);
    CHECK(v.subdomain.find('.') == std::string::npos);
    CHECK(v.action == (route_exists ? FirstReadAction::kRelay : FirstReadAction::kNoRoute));
  }
  CHECK(fixed_reply(v.action).empty() == (v.action == FirstReadAction::kRelay));

  const std::span<const unsigned char> ext(data, size);
  if (auto name = server_name_from_extension(ext)) {
    CHECK(!name->empty() && name->size() <= 255);
    CHECK(name->find('\0') == std::string_view::npos);
    CHECK(reinterpret_cast<const std::uint8_t*>(name->data()) >= data &&
          reinterpret_cast<const std::uint8_t*>(name->data()) + name->size() <= data + size);
  }
  return 0;
}
