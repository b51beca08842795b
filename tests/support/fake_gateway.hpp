#pragma once
// A scripted gateway for the connection tests: the test drives the gateway's
// side of one connection frame by frame. Frames are written and read here by
// hand (12-byte big-endian header), independent of the library under test.
#include "tests/support/loopback.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vx::test {

inline constexpr std::uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3, kControl = 4;
inline constexpr std::uint16_t kSyn = 0x01, kAck = 0x02, kFin = 0x04, kRst = 0x08, kPong = 0x10;

struct RawFrame {
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::string payload;
};

inline void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::uint32_t get_be(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

inline std::string encode_frame(const RawFrame& f) {
  std::string out;
  out.push_back(1);
  out.push_back(static_cast<char>(f.type));
  put_be(out, f.flags, 2);
  put_be(out, f.stream_id, 4);
  put_be(out, f.payload.size(), 4);
  out += f.payload;
  return out;
}

inline std::string control_frame(std::string_view json) { return encode_frame({kControl, 0, 0, std::string(json)}); }
inline std::string data_frame(std::uint32_t id, std::string_view bytes, std::uint16_t flags = 0) {
  return encode_frame({kData, flags, id, std::string(bytes)});
}
inline std::string window_update_frame(std::uint32_t id, std::uint32_t increment) {
  std::string p;
  put_be(p, increment, 4);
  return encode_frame({kWindowUpdate, 0, id, p});
}

// Reads one frame; nothing at the end of input (or on an error).
inline asio::awaitable<std::optional<RawFrame>> read_frame(tcp::socket& s) {
  unsigned char h[12];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), kNoThrow);
  if (ec) co_return std::nullopt;
  RawFrame f;
  f.type = h[1];
  f.flags = static_cast<std::uint16_t>(get_be(h + 2, 2));
  f.stream_id = get_be(h + 4, 4);
  f.payload.resize(get_be(h + 8, 4));
  if (!f.payload.empty()) {
    auto [pec, pn] = co_await asio::async_read(s, asio::buffer(f.payload), kNoThrow);
    if (pec) co_return std::nullopt;
  }
  co_return f;
}

// Reads frames until a Control frame arrives; returns its JSON text.
inline asio::awaitable<std::optional<std::string>> read_control(tcp::socket& s) {
  for (;;) {
    auto f = co_await read_frame(s);
    if (!f) co_return std::nullopt;
    if (f->type == kControl) co_return f->payload;
  }
}

inline asio::awaitable<void> send_raw(tcp::socket& s, const std::string& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

inline constexpr std::string_view kAuthOk =
    R"({"type":"auth_response","success":true,"user_id":"u1","tier":"free","error":null,"observed_ip":"198.51.100.7"})";
inline constexpr std::string_view kTunnelOk =
    R"({"type":"tunnel_response","success":true,"tunnel_id":"t-1","url":"http://quiet-fox.velmorix.example","subdomain":"quiet-fox","error":null})";

}  // namespace vx::test
