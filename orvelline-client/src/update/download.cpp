// Self-update: one HTTPS GET or download at a time, on the system's HTTP
// client (platform/http_client) run on a thread of its own.

#include "orvelline-client/src/update/update.hpp"

#include "orvelline-client/src/update/settings.hpp"

#include "build_config.hpp"
#include "common/rendezvous.hpp"
#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/os.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace asio = boost::asio;

namespace vx {
namespace {

// One blocking transfer and what it needs after the awaiting coroutine is
// gone: the request, its own file handle, the outcome.
struct Transfer {
  http::Get get;
  files::File target;
  std::atomic<bool> cancelled{false};
  http::Outcome out;
  Rendezvous<bool> done;
};

// Runs the transfer on its own thread and waits for it. When the awaiting
// coroutine goes away first, the transfer is told to stop and finishes on
// its own.
asio::awaitable<std::shared_ptr<Transfer>> run_transfer(std::shared_ptr<Transfer> t) {
  struct CancelOnExit {
    Transfer* t;
    ~CancelOnExit() { t->cancelled.store(true); }
  } cancel_on_exit{t.get()};
  t->get.cancelled = &t->cancelled;
  if (t->target.is_open()) t->get.target = &t->target;
  std::thread([t] {
    t->out = http::get(t->get);
    // The transfer's handle on the download goes before the caller hears of
    // the end: on Windows an open handle keeps the caller from removing the
    // file.
    t->get.target = nullptr;
    t->target = files::File();
    t->done.set(true);
  }).detach();
  co_await t->done.wait();
  co_return t;
}

Error transfer_error(const http::Outcome& out) {
  if (out.write_error != 0) return Error(os::error_text(out.write_error));
  return Error(out.error);
}

std::shared_ptr<Transfer> make_transfer(std::string url, std::chrono::milliseconds limit, std::uint64_t max_body) {
  auto t = std::make_shared<Transfer>();
  t->get.url = std::move(url);
  t->get.limit = limit;
  t->get.max_body = max_body;
  t->get.user_agent = std::string("velmorix/") + build::kClientVersion;
  return t;
}

}  // namespace

namespace update_detail {

asio::awaitable<HttpResponse> https_get(std::string url, std::chrono::milliseconds limit, std::uint64_t max_body) {
  auto t = co_await run_transfer(make_transfer(std::move(url), limit, max_body));
  const http::Outcome& out = t->out;
  if (out.too_large) co_return HttpResponse{out.status, {}, out.bytes, true};
  if (!out.completed) throw transfer_error(out);
  co_return HttpResponse{out.status, std::move(t->out.body), out.bytes};
}

asio::awaitable<HttpResponse> https_download(std::string url, std::chrono::milliseconds limit, std::uint64_t max_body,
                                             const files::File& target,
                                             std::function<void(std::uint64_t, std::uint64_t)> progress) {
  auto t = make_transfer(std::move(url), limit, max_body);
  // The transfer owns its own handle: it may outlive the caller's.
  t->target = target.duplicate();
  t->get.progress = std::move(progress);
  co_await run_transfer(t);
  const http::Outcome& out = t->out;
  if (out.refused_status) co_return HttpResponse{out.status, {}, 0};
  if (!out.completed) {
    if (out.too_large) throw Error(fmt::format("the download is larger than the limit of {} MiB", max_body >> 20));
    if (out.write_error != 0) throw transfer_error(out).context("failed to write new executable");
    // Once a successful response has begun, a failure is one of reading its body.
    const bool began = out.status >= 200 && out.status <= 299;
    throw transfer_error(out).context(began ? "failed to read binary data" : "failed to download binary");
  }
  co_return HttpResponse{out.status, {}, out.bytes};
}

}  // namespace update_detail

}  // namespace vx
