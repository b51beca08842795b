// Arbitrary datagrams through the STUN response reader. Checks that a
// success comes only from a Binding success response whose declared length
// fits the datagram, with a dotted-quad address, and that the transaction
// check reads nothing beyond the datagram (AddressSanitizer).
#include "orvelline-client/src/nat/messages.hpp"

#include "fuzz/check.hpp"

#include <cstdlib>
#include <string>
#include <variant>

using namespace vx::nat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> d(data, size);
  const StunTransactionId id{};
  (void)stun_answers_request(d, id);
  const auto r = parse_stun_response(d);
  if (const auto* a = std::get_if<StunAddress>(&r)) {
    CHECK(size >= 24);
    CHECK(data[0] == 0x01 && data[1] == 0x01);
    CHECK(20u + ((data[2] << 8) | data[3]) <= size);
    int dots = 0;
    for (char c : a->ip) {
      CHECK(c == '.' || (c >= '0' && c <= '9'));
      dots += c == '.';
    }
    CHECK(dots == 3 && a->ip.size() <= 15);
  } else {
    CHECK(!std::get<std::string>(r).empty());
  }
  return 0;
}
