// Arbitrary bytes as a control message. A failure must be the reader's error;
// a success must write back to JSON that reads as the same message and is
// written the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/check.hpp"
#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/message.hpp"

using namespace orvelline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kPrefix = "invalid control message: failed to parse control message: ";
  ControlMessage message;
  try {
    message = decode_control(std::span<const std::uint8_t>(data, size));
  } catch (const ProtocolError& e) {
    CHECK(e.kind() == ProtocolErrorKind::InvalidControlMessage);
    CHECK(e.message().compare(0, kPrefix.size(), kPrefix) == 0);
    return 0;
  }
  // Texts read are valid UTF-8, so writing cannot fail.
  const std::string json = encode_control(message);
  const Frame frame = Frame::control(message);
  CHECK(frame.payload.view() == json);
  const ControlMessage again = ControlMessage::from_frame(frame);
  CHECK(again == message);
  CHECK(encode_control(again) == json);
  CHECK(!message.diagnostic().empty());
  return 0;
}
