// Arbitrary datagrams through the SSDP answer reader and the LOCATION's URL
// reader: a location is a non-empty piece of the datagram without line
// breaks, and a URL host read from it is non-empty with a port above 0.
#include "orvelline-client/src/nat/messages.hpp"

#include "fuzz/check.hpp"

#include <cstdlib>
#include <string_view>

using namespace vx::nat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto location = ssdp_answer_location(text);
  if (location) {
    CHECK(!location->empty());
    CHECK(text.find(*location) != std::string_view::npos);
    CHECK(location->find_first_of("\r\n") == std::string::npos);
  }
  // The URL reader on the whole input too: any text may arrive as LOCATION.
  for (const std::string_view url : {text, location ? std::string_view(*location) : std::string_view{}}) {
    if (const auto host = http_url_host(url)) {
      CHECK(!host->host.empty());
      CHECK(host->port != 0);
    }
  }
  return 0;
}
