// The NAT traversal driver with scripted methods: which mapping it takes,
// when it waits and when it gives up, and the blocking calls it abandons.
// Runs inside a private network namespace, as methods_test.cpp does (see
// CMakeLists.txt); the set-up both share is methods_fixture.hpp.

#include "orvelline-client/src/nat/nat.hpp"
#include "tests/nat/methods_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vx::nat {
namespace {

using namespace method_cases;
using namespace std::chrono_literals;

// ---- the driver --------------------------------------------------------------------

const Limits kShortLimits{800ms, 500ms, 1000ms};
constexpr auto kNever = std::chrono::hours(1);

TEST_F(NatMethods, DriverPrefersUpnpAndWaitsForNatPmp) {
  Methods m{method<NatMapping>(50ms, tcp_mapping(443, true)), method<NatMapping>(300ms, tcp_mapping(443, false)),
            method<StunMapping>(0ms, StunMapping{})};
  const auto ran = run(traverse(443, m, kShortLimits));
  ASSERT_TRUE(ran.value) << ran.error;
  EXPECT_TRUE(ran.value->upnp);
  EXPECT_GE(ran.elapsed, 280ms);
  EXPECT_TRUE(logged("NAT traversal succeeded via UPnP (TCP) port=443")) << logs_;
  EXPECT_FALSE(logged("via NAT-PMP")) << logs_;
  EXPECT_FALSE(logged("NAT-PMP failed")) << logs_;
  EXPECT_FALSE(logged("trying STUN")) << logs_;
}

TEST_F(NatMethods, DriverTakesNatPmpWhenUpnpFails) {
  Methods m{method<NatMapping>(100ms, std::nullopt, "no UPnP-IGD gateway found"),
            method<NatMapping>(200ms, tcp_mapping(8443, false)), method<StunMapping>(0ms, StunMapping{})};
  const auto ran = run(traverse(443, m, kShortLimits));
  ASSERT_TRUE(ran.value) << ran.error;
  EXPECT_FALSE(ran.value->upnp);
  EXPECT_EQ(ran.value->external_port, 8443);
  EXPECT_LT(ran.elapsed, 700ms);  // both had ended: nobody waits for UPnP's limit
  EXPECT_TRUE(logged("NAT traversal succeeded via NAT-PMP (TCP) port=8443")) << logs_;
  EXPECT_FALSE(logged("UPnP failed")) << logs_;
}

TEST_F(NatMethods, DriverFallsBackToStun) {
  Methods m{method<NatMapping>(10ms, std::nullopt, "no UPnP-IGD gateway found"),
            method<NatMapping>(10ms, std::nullopt, "NAT-PMP port mapping failed"),
            method<StunMapping>(10ms, StunMapping{"203.0.113.7", 50123, 40000})};
  const auto ran = run(traverse(443, m, kShortLimits));
  ASSERT_TRUE(ran.value) << ran.error;
  EXPECT_EQ(ran.value->transport, "quic");
  EXPECT_EQ(ran.value->external_port, 40000);
  EXPECT_EQ(ran.value->internal_port, 50123);
  EXPECT_FALSE(ran.value->upnp);
  EXPECT_FALSE(ran.value->gateway);
  ASSERT_TRUE(ran.value->stun);
  EXPECT_EQ(ran.value->stun->external_ip, "203.0.113.7");
  // Outermost messages only.
  EXPECT_TRUE(logged("UPnP failed: no UPnP-IGD gateway found\n")) << logs_;
  EXPECT_TRUE(logged("NAT-PMP failed: NAT-PMP port mapping failed\n")) << logs_;
  EXPECT_TRUE(logged("NAT traversal succeeded via STUN (QUIC/UDP) external_ip=203.0.113.7 external_port=40000 "
                     "local_port=50123"))
      << logs_;
}

TEST_F(NatMethods, DriverAllFailInOrderWithinTheLimits) {
  Methods m{method<NatMapping>(kNever, std::nullopt), method<NatMapping>(100ms, std::nullopt, "NAT-PMP port mapping failed"),
            method<StunMapping>(kNever, std::nullopt)};
  const auto ran = run(traverse(443, m, kShortLimits));
  EXPECT_EQ(ran.error, "all NAT traversal methods failed (UPnP + NAT-PMP + STUN)");
  EXPECT_GE(ran.elapsed, 1700ms);
  EXPECT_LE(ran.elapsed, 3000ms);
  const auto a = at("UPnP timed out"), b = at("NAT-PMP failed: NAT-PMP port mapping failed"),
             c = at("TCP NAT traversal failed, trying STUN discovery for QUIC/UDP fallback"), d = at("STUN timed out");
  ASSERT_NE(d, std::string::npos) << logs_;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_TRUE(logged("trying all NAT traversal methods (UPnP + NAT-PMP + STUN) internal_port=443")) << logs_;
}

// ---- abandoned blocking calls ------------------------------------------------------

// A blocking job that outlives the wait for it: the wait ends at its limit,
// the job finishes later on its thread and its result is dropped.
struct SlowJob {
  std::shared_ptr<std::atomic<int>> finished;
  std::string payload;
  std::string operator()() const {
    std::this_thread::sleep_for(1000ms);
    ++*finished;
    return payload;
  }
};

asio::awaitable<bool> wait_both_abandoned(asio::any_io_executor pool, std::shared_ptr<std::atomic<int>> finished) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  SlowJob on_thread{finished, std::string(100, 't')};
  SlowJob on_pool_job{finished, std::string(100, 'p')};
  asio::steady_timer t1(ex, 50ms), t2(ex, 50ms);
  auto a = co_await (on_own_thread(std::move(on_thread)) || t1.async_wait(asio::use_awaitable));
  auto b = co_await (on_pool(pool, std::move(on_pool_job)) || t2.async_wait(asio::use_awaitable));
  co_return a.index() == 1 && b.index() == 1;
}

TEST_F(NatMethods, AbandonedBlockingCallsFinishOnTheirOwn) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  const auto ran = run(wait_both_abandoned(pool_.get_executor(), finished));
  ASSERT_TRUE(ran.value) << ran.error;
  EXPECT_TRUE(*ran.value);  // both waits ended by their limits
  EXPECT_LT(ran.elapsed, 900ms);  // neither wait lasted as long as its job
  const auto deadline = Clock::now() + 5s;
  while (*finished < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*finished, 2);
}

TEST_F(NatMethods, DriverAbandonsAUpnpDescriptionThatNeverComes) {
  // The router's description server takes the connection and never answers:
  // the UPnP limit ends the attempt while miniupnpc still waits on its thread.
  asio::ip::tcp::acceptor mute(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = mute.local_endpoint().port();
  const auto ran = traverse_with_upnp_at("http://127.0.0.1:" + std::to_string(port) + "/rootDesc.xml");
  EXPECT_EQ(ran.error, "all NAT traversal methods failed (UPnP + NAT-PMP + STUN)");
  EXPECT_LT(ran.elapsed, 1500ms);
  EXPECT_TRUE(logged("UPnP timed out")) << logs_;
  EXPECT_FALSE(logged("UPnP gateway discovered")) << logs_;
}

}  // namespace
}  // namespace vx::nat
