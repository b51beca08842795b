#include "orvelline-client/src/direct/quic/h3_request_gate.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace vx::direct {
namespace {

constexpr std::uint64_t kHeadersFrame = 0x01;

// GET https://x/ from the static table alone (no dynamic table entry needed):
// HEADERS, length 8, field section prefix 0 0, :method GET (17), :path /
// (1), :scheme https (23), :authority (0) with the literal value "x".
constexpr std::string_view kStandInRequest{"\x01\x08\x00\x00\xd1\xc1\xd7\x50\x01x", 10};
// An empty field section.
constexpr std::string_view kEmptyTrailers{"\x01\x02\x00\x00", 4};

// A variable-length integer at the front of `b`: value and size, or nullopt
// when `b` does not hold all of it yet.
std::optional<std::pair<std::uint64_t, std::size_t>> varint(std::string_view b) {
  if (b.empty()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (static_cast<std::uint8_t>(b[0]) >> 6);
  if (b.size() < n) return std::nullopt;
  std::uint64_t v = static_cast<std::uint8_t>(b[0]) & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return std::make_pair(v, n);
}

}  // namespace

const std::vector<RequestStreamGate::Piece>& RequestStreamGate::feed(std::span<const std::uint8_t> in) {
  // Pieces point into the input or into owned_; owned_ may grow while this
  // runs, so its pieces get their addresses at the end.
  struct Span {
    bool owned;
    std::size_t off, len;
    bool real;
  };
  std::vector<Span> spans;
  owned_.clear();
  replaced_ = 0;
  auto own = [&](std::string_view bytes, bool real) {
    spans.push_back({true, owned_.size(), bytes.size(), real});
    owned_.append(bytes);
  };
  std::size_t i = 0;
  while (i < in.size()) {
    if (drop_all_) {
      replaced_ += in.size() - i;
      break;
    }
    if (payload_left_ > 0) {
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, in.size() - i));
      if (drop_payload_) {
        replaced_ += k;
      } else {
        spans.push_back({false, i, k, true});
      }
      payload_left_ -= k;
      i += k;
      continue;
    }
    header_.push_back(static_cast<char>(in[i++]));
    if (!frame_header_done()) continue;
    const auto type = varint(header_)->first;
    const auto len = varint(std::string_view(header_).substr(varint(header_)->second))->first;
    if (type == kHeadersFrame && len > limit_) {
      replaced_ += header_.size();
      if (headers_frames_ == 0) {
        own(kStandInRequest, false);
        oversized_ = true;
        drop_all_ = true;
      } else {
        own(kEmptyTrailers, false);
        payload_left_ = len;
        drop_payload_ = true;
      }
    } else {
      own(header_, true);
      payload_left_ = len;
      drop_payload_ = false;
    }
    if (type == kHeadersFrame) ++headers_frames_;
    header_.clear();
  }
  pieces_.clear();
  for (const auto& s : spans) {
    const std::uint8_t* base = s.owned ? reinterpret_cast<const std::uint8_t*>(owned_.data()) : in.data();
    pieces_.push_back({base + s.off, s.len, s.real});
  }
  return pieces_;
}

bool RequestStreamGate::frame_header_done() {
  const auto type = varint(header_);
  return type && varint(std::string_view(header_).substr(type->second)).has_value();
}

}  // namespace vx::direct
