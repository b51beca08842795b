/*
 * Maps each direct-path state to its lowercase text form.
 */
#include "orvelline-client/src/manager/tunnel_info.hpp"

namespace vx::manager {

std::string_view to_text(P2pState state) noexcept {
  switch (state) {
    case P2pState::Pending:
      return "pending";
    case P2pState::Active:
      return "active";
    case P2pState::Off:
      // Off, like any value outside the enum, falls through to the final "off".
      break;
  }
  return "off";
}

}  // namespace vx::manager
