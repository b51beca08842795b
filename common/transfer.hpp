#pragma once
// The completion condition of our gathered writes: all of it, each system
// call offered as much as the buffers hold.
//
// Asio's own transfer_all hands the socket at most 64 KiB per call, so a
// 4 MiB batch of frames became 64 sendmsg calls, and on loopback every call
// also woke the reader on the far side. With this one a write is as few
// calls as the socket's room allows (each still at most 64 buffers).
#include <cstddef>
#include <limits>

namespace vx {

struct TransferAllAtOnce {
  using result_type = std::size_t;
  template <typename Error>
  std::size_t operator()(const Error& err, std::size_t) const {
    return !!err ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

inline constexpr TransferAllAtOnce transfer_all_at_once{};

}  // namespace vx
