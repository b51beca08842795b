// Self-update: one HTTPS GET or download at a time, on the system's HTTP
// client (platform/http_client) run on a thread of its own.
// g++ 12 reports a false -Wmismatched-new-delete for coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "orvelline-client/src/update/update.hpp"

#include "orvelline-client/src/update/settings.hpp"

#include "build_config.hpp"
#include "common/rendezvous.hpp"
#include "platform/error.hpp"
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

std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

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
