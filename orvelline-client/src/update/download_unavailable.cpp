// The update's HTTPS in a build without an HTTPS client of its own (the
// Windows build until its system client serves it): every transfer fails
// with one clear message, so checks find no release and `update` says why.
#include "orvelline-client/src/update/update.hpp"

#include "platform/error.hpp"

namespace vx::update_detail {

namespace {
constexpr const char* kUnavailable = "HTTPS client not available in this build";
}  // namespace

boost::asio::awaitable<HttpResponse> https_get(std::string, std::chrono::milliseconds, std::uint64_t) {
  throw Error(kUnavailable);
  co_return HttpResponse{};
}

boost::asio::awaitable<HttpResponse> https_download(std::string, std::chrono::milliseconds, std::uint64_t,
                                                    const files::File&,
                                                    std::function<void(std::uint64_t, std::uint64_t)>) {
  throw Error(kUnavailable).context("failed to download binary");
  co_return HttpResponse{};
}

}  // namespace vx::update_detail
