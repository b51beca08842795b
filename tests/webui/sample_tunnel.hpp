#pragma once
// The tunnel record the JSON tests write out: an HTTP tunnel "a1" on
// 127.0.0.1:3000 without a direct path.
#include "orvelline-client/src/manager/tunnel_info.hpp"

namespace vx::webui::test {

inline manager::TunnelInfo sample_tunnel() {
  manager::TunnelInfo t;
  t.tunnel_id = "a1";
  t.subdomain = "sample";
  t.url = "u";
  t.protocol = "http";
  t.local_port = 3000;
  t.local_host = "127.0.0.1";
  return t;
}

}  // namespace vx::webui::test
