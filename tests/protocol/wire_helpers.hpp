/*
 * Test helpers that build byte vectors from hex text, raw strings, concatenation or spans, and
 * wrap them in an orvelline::BytesMut or take a Frame's encoding, so tests can compare bytes
 * directly.
 */
#pragma once
// Small helpers shared by the wire tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvelline-protocol/src/frame.hpp"

namespace wire_test {

// "01 02 0a" -> {0x01, 0x02, 0x0a}; spaces are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of the byte being built, or -1 when no digit is waiting.
  int pending = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Any character that is not a hex digit is skipped, not only spaces.
      continue;
    }
    if (pending < 0) {
      pending = v;
    } else {
      // For example "0a" gives 0 * 16 + 10 = 10.
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  // A trailing lone digit is dropped from the result and marks the test failed without stopping
  // it.
  EXPECT_EQ(pending, -1) << "odd number of hex digits in " << text;
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a,
                                        const std::vector<std::uint8_t>& b) {
  // a is taken by value, so the caller's vector is left unchanged.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline orvelline::BytesMut buffer_of(const std::vector<std::uint8_t>& bytes,
                                     std::size_t capacity = 64) {
  orvelline::BytesMut buf(capacity);
  buf.append(bytes);
  return buf;
}

inline std::vector<std::uint8_t> encoded(const orvelline::Frame& f) {
  std::vector<std::uint8_t> out;
  f.encode(out);
  return out;
}

}  // namespace wire_test
