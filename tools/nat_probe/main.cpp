// nat_probe [all|upnp|natpmp|stun] [--port N]
//
// Runs try_nat_traversal (all, the default) or one method with internal port
// N (default 443; the STUN probe binds port N, default 0) and prints the log
// lines, then one line of JSON: {"ok":true,"transport":...} or
// {"ok":false,"error":...}, each with "elapsed_ms". Exit code 0 on success,
// 1 on failure, 2 for a bad command line. The STUN servers come from
// VELMORIX_STUN_SERVERS (or the built-in ones), the log filter from
// VELMORIX_LOG.
#include "orvelline-client/src/nat/nat.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

namespace asio = boost::asio;
using nlohmann::json;

namespace {

json mapping_json(const vx::nat::NatMapping& m) {
  json j{{"ok", true},
         {"transport", m.transport},
         {"external_port", m.external_port},
         {"internal_port", m.internal_port},
         {"upnp", m.upnp}};
  if (m.gateway) j["gateway_location"] = vx::nat::gateway_location(*m.gateway);
  if (m.stun) {
    j["stun"] = {{"external_ip", m.stun->external_ip},
                 {"external_port", m.stun->external_port},
                 {"local_port", m.stun->local_port}};
  }
  return j;
}

asio::awaitable<json> run(std::string method, std::uint16_t port, vx::nat::NatOptions options) {
  using namespace vx::nat;
  // "all" takes the form the program uses.
  if (method == "all") co_return mapping_json(co_await try_nat_traversal(port, options.blocking));
  if (method == "upnp") co_return mapping_json(co_await map_port_upnp(port, options));
  if (method == "natpmp") co_return mapping_json(co_await map_port_natpmp(port, options));
  const StunMapping s = co_await discover_stun_mapping(port, options);
  co_return json{{"ok", true},
                 {"stun", {{"external_ip", s.external_ip}, {"external_port", s.external_port}, {"local_port", s.local_port}}}};
}

int usage() {
  std::fprintf(stderr, "usage: nat_probe [all|upnp|natpmp|stun] [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string method = "all";
  std::optional<std::uint16_t> port;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const char* text = argv[++i];
      unsigned value = 0;
      const auto [p, ec] = std::from_chars(text, text + std::strlen(text), value);
      if (ec != std::errc{} || *p != '\0' || value > 65535) return usage();
      port = static_cast<std::uint16_t>(value);
    } else if (arg == "all" || arg == "upnp" || arg == "natpmp" || arg == "stun") {
      method = arg;
    } else {
      return usage();
    }
  }
  vx::log::init(vx::term::log_colours_shown());

  asio::io_context io(1);
  asio::thread_pool blocking(2);
  vx::nat::NatOptions options;
  options.blocking = blocking.get_executor();
  const std::uint16_t chosen = port.value_or(method == "stun" ? 0 : 443);

  const auto start = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(io, run(method, chosen, options), asio::use_future);
  io.run();
  json out;
  try {
    out = done.get();
  } catch (...) {
    out = {{"ok", false}, {"error", vx::Error::from(std::current_exception()).message()}};
  }
  out["elapsed_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  blocking.join();
  return out["ok"].get<bool>() ? 0 : 1;
}
