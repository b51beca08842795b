// Arbitrary datagrams through the NAT-PMP reply reader: a reply is read from
// 16 bytes or more only, and its fields are the bytes at their offsets.
#include "orvelline-client/src/nat/messages.hpp"

#include "fuzz/check.hpp"

#include <cstdlib>

using namespace vx::nat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = read_natpmp_reply(std::span<const std::uint8_t>(data, size));
  CHECK(r.has_value() == (size >= 16));
  if (r) {
    CHECK(r->result_code == ((data[2] << 8) | data[3]));
    CHECK(r->mapped_port == ((data[10] << 8) | data[11]));
    CHECK(r->lifetime == ((std::uint32_t{data[12]} << 24) | (std::uint32_t{data[13]} << 16) |
                          (std::uint32_t{data[14]} << 8) | data[15]));
  }
  return 0;
}
