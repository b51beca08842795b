// What the local relay's cases share (relay_test.cpp, relay_data_test.cpp):
// the relay run over a visitor's stream of a client session whose gateway end
// the test holds (visitor_stream.hpp), the fixture that runs each case on one and on three threads, and
// one visitor exchange with a service. The two coroutines are defined in
// relay_test.cpp.
#pragma once

#include "orvelline-client/src/relay/relay.hpp"
#include "orvelline-protocol/src/stream.hpp"
#include "tests/support/loopback.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace vx::relay_test {

using namespace vx::test;

struct Captured {
  std::optional<RelayOutcome> outcome;
  std::optional<std::string> error;
};

asio::awaitable<Captured> capture_relay(orvelline::MuxStream far, std::string local_addr);

// Every relay case runs on the program's runtime (a context built for one
// thread, where the relay uses no strand) and on a context run by three
// threads (where it does; ThreadSanitizer runs this suite).
class RelayTest : public IoFixture, public ::testing::WithParamInterface<int> {
 protected:
  RelayTest() : IoFixture(GetParam()) {}
};

// One visitor exchange through the relay with a service that reads the
// request up to `until`, waits `delay`, answers and closes; the visitor
// sends the request and reads to the end.
struct Exchange {
  Captured relay;
  std::string served;  // what the service read
  std::string seen;    // what the visitor read
};

asio::awaitable<Exchange> one_exchange(std::string request, std::string until, std::string response,
                                       std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                                       std::string head = {});

}  // namespace vx::relay_test
