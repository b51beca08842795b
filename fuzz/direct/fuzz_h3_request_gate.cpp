// libFuzzer target of the request stream gate: whatever a visitor sends on a
// request stream. The first byte picks the size of the pieces the rest is
// fed in; every byte must come out as passed on or as replaced, and nothing
// but the stand-ins may be added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orvelline-client/src/direct/quic/h3_request_gate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  ++data;
  --size;
  vx::direct::RequestStreamGate gate(256);
  std::size_t real = 0, replaced = 0, written = 0;
  for (std::size_t i = 0; i < size; i += step) {
    const std::size_t n = size - i < step ? size - i : step;
    for (const auto& p : gate.feed({data + i, n})) {
      if (p.real) {
        real += p.len;
      } else {
        written += p.len;
      }
    }
    replaced += gate.replaced();
  }
  // Bytes still held are at most one unfinished frame header.
  if (real + replaced > size || size - (real + replaced) > 16) std::abort();
  // The stand-in request (10 bytes) once, or empty trailer sections (4 each).
  if (gate.oversized() ? written < 10 || (written - 10) % 4 != 0 : written % 4 != 0) std::abort();
  return 0;
}
