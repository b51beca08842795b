#pragma once
// The frames of one request stream, looked at before the HTTP/3 layer gets
// them. The layer takes no single field larger than about 64 KiB and ends
// the whole connection over one, so a HEADERS frame longer than the header
// limit never reaches it:
// - the request's own header section is replaced by a small request of
//   static-table fields only, marked oversized (answered 431), and nothing
//   more of the stream is passed on;
// - a trailer section is replaced by an empty one (trailers are not used).
// Everything else passes unchanged. Sans I/O.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vx::direct {

class RequestStreamGate {
 public:
  struct Piece {
    const std::uint8_t* data;
    std::size_t len;
    bool real;  // bytes the visitor sent (false: written here in their place)
  };

  explicit RequestStreamGate(std::uint64_t limit) : limit_(limit) {}

  // The pieces for the layer, in order; they stay valid until the next
  // feed. replaced(): the visitor's bytes of this call not passed on.
  const std::vector<Piece>& feed(std::span<const std::uint8_t> in);
  std::size_t replaced() const { return replaced_; }
  // The request's header section was over the limit.
  bool oversized() const { return oversized_; }

 private:
  bool frame_header_done();

  std::uint64_t limit_;
  std::string header_;  // a frame header so far
  std::uint64_t payload_left_ = 0;
  bool drop_payload_ = false;
  bool drop_all_ = false;
  bool oversized_ = false;
  unsigned headers_frames_ = 0;
  std::string owned_;  // bytes of this call's pieces that are not in the input
  std::vector<Piece> pieces_;
  std::size_t replaced_ = 0;
};

}  // namespace vx::direct
