// libFuzzer target of the HTTP/3 server's datagram entry point: whatever any
// host sends to the UDP port. The input is a run of datagrams, each behind a
// two-byte length and a one-byte sender choice, handed to one endpoint in turn
// (the endpoint outlives the inputs, as a running server's does). The senders
// are loopback sockets of this process, so whatever the endpoint answers
// reaches no one else.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvelline-client/src/direct/quic/quic_endpoint.hpp"

namespace {

// A self-signed test certificate (fuzz.test) and its key; nothing else uses them.
constexpr const char* kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfjCCASWgAwIBAgIUJ48Qcas70GuGUPxBUl6Yah5ZqcMwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJZnV6ei50ZXN0MCAXDTI2MTIxNjE1NDQxOVoYDzIxMjYxMTIy\n"
    "MTU0NDE5WjAUMRIwEAYDVQQDDAlmdXp6LnRlc3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAAQxBG0GpLJHWTu6NzjdksAlLTJv3XUjeqGxUD0wLWtZw/pRuL/rJM0x\n"
    "HNPMu1HLrdaIbIgGNIcUtFGWMG+DqhI3o1MwUTAdBgNVHQ4EFgQULNQ3DFZomBvs\n"
    "A3NztDSJtdE0puEwHwYDVR0jBBgwFoAULNQ3DFZomBvsA3NztDSJtdE0puEwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiB9wei03E8ZgBjC84fjt8i8\n"
    "PLWWMM1ACyBRyikzH8BABwIgNTNfYbdwAJb+M93xUllVOS6SiJVKOnWNnpGKEmX0\n"
    "zXE=\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgADcrd6+kgGXrW0f1\n"
    "FEiQrorcOrsDr7pedkR7Fnh3KwqhRANCAAQxBG0GpLJHWTu6NzjdksAlLTJv3XUj\n"
    "eqGxUD0wLWtZw/pRuL/rJM0xHNPMu1HLrdaIbIgGNIcUtFGWMG+DqhI3\n"
    "-----END PRIVATE KEY-----\n";

struct State {
  boost::asio::io_context io{1};
  std::unique_ptr<vx::direct::QuicEndpoint> endpoint;
  std::vector<boost::asio::ip::udp::socket> senders;
  State() {
    for (int i = 0; i < 8; ++i)
      senders.emplace_back(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto certs = std::make_shared<vx::direct::QuicCertTable>();
    certs->set_fallback(vx::direct::QuicIdentity::from_pem(kCert, kKey));
    endpoint = std::make_unique<vx::direct::QuicEndpoint>(
        io.get_executor(),
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), certs,
        [](vx::direct::H3Stream) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State* state = new State();
  while (size >= 3) {
    const std::size_t len = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 3);
    const auto from = state->senders[data[2] % state->senders.size()].local_endpoint();
    state->endpoint->handle_datagram(data + 3, len, from);
    data += 3 + len;
    size -= 3 + len;
  }
  state->io.restart();
  state->io.poll();
  return 0;
}
