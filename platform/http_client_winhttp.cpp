// The HTTPS client on WinHTTP (Windows): the system's certificate store and
// TLS stack, the user's proxy settings, no TLS library of our own.
//
// The TLS cipher suites and key-exchange groups, and their order, are the
// system's (Schannel's configured policy): WinHTTP offers no setting for
// them per connection. Only the protocol versions are chosen here (TLS 1.2
// and 1.3, or 1.2 alone where the system has no 1.3).
#include "platform/http_client.hpp"

#include "platform/os.hpp"
#include "platform/proxy.hpp"

#include "platform/windows_api.hpp"
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace vx::http {
namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view s) { return os::to_wide(s); }
std::string narrow(const std::wstring& w) { return os::from_wide(w); }

// The text shown for a WinHTTP error; the first words match what the
// libcurl build says for the same failure.
std::string winhttp_error_text(DWORD code) {
  const char* text = nullptr;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: text = "Timeout was reached"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "Couldn't resolve host name"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: text = "Couldn't connect to server"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: text = "Connection reset or closed by the server"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: text = "The transfer was stopped"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "Invalid response from the server"; break;
    case ERROR_WINHTTP_INVALID_URL: text = "URL rejected: malformed address"; break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "Unsupported protocol"; break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      text = "SSL connect error: the TLS handshake or the server's certificate check failed";
      break;
    default: break;
  }
  if (text) return std::string(text) + " (WinHTTP error " + std::to_string(code) + ")";
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                 nullptr);
  std::string msg;
  if (n > 0 && buf) {
    std::wstring w(buf, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
    msg = narrow(w);
  }
  if (buf) LocalFree(buf);
  if (msg.empty()) msg = "WinHTTP error";
  return msg + " (WinHTTP error " + std::to_string(code) + ")";
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// Ends the request in progress when the time limit passes or the caller
// asks to stop: closing a request handle from another thread makes its
// blocked call fail. The transfer hands each request handle over and takes
// it back before closing it itself.
class Watchdog {
 public:
  Watchdog(Clock::time_point deadline, const std::atomic<bool>* cancelled)
      : deadline_(deadline), cancelled_(cancelled), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Gives the request to the watchdog; false when the transfer is already over.
  bool watch(HINTERNET request) {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    request_ = request;
    return true;
  }
  // Takes the request back; false when the watchdog has closed it.
  bool release() {
    std::lock_guard lock(mu_);
    const bool mine = request_ != nullptr;
    request_ = nullptr;
    return mine;
  }
  bool timed_out() const {
    std::lock_guard lock(mu_);
    return fired_ && timed_out_;
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!done_) {
      const bool late = Clock::now() >= deadline_;
      if (late || (cancelled_ && cancelled_->load())) {
        fired_ = true;
        timed_out_ = late;
        if (request_) WinHttpCloseHandle(std::exchange(request_, nullptr));
        return;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  const Clock::time_point deadline_;
  const std::atomic<bool>* cancelled_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  HINTERNET request_ = nullptr;
  bool done_ = false, fired_ = false, timed_out_ = false;
  std::thread thread_;
};

// The time left until `deadline`, as WinHTTP's time-out in milliseconds
// (at least 1: 0 would mean none).
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
}

struct Cracked {
  std::wstring host, path;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
};

std::optional<Cracked> crack(const std::string& url) {
  const std::wstring w = widen(url);
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwSchemeLength = c.dwHostNameLength = c.dwUrlPathLength = c.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &c)) return std::nullopt;
  if (c.nScheme != INTERNET_SCHEME_HTTPS || c.dwHostNameLength == 0) return std::nullopt;
  Cracked out;
  out.host.assign(c.lpszHostName, c.dwHostNameLength);
  out.path.assign(c.lpszUrlPath, c.dwUrlPathLength);
  if (c.lpszExtraInfo) {
    std::wstring extra(c.lpszExtraInfo, c.dwExtraInfoLength);
    extra = extra.substr(0, extra.find(L'#'));
    out.path += extra;
  }
  if (out.path.empty()) out.path = L"/";
  out.port = c.nPort;
  return out;
}

struct Failure {
  std::string message;
};

// The proxy for one request: none (empty server) for a bypassed host, the
// fixed one, or what automatic detection / the configuration script name.
struct ProxyChoice {
  std::wstring server;  // "host:port", or empty for none
  std::wstring user, password;
};

HINTERNET open_session(const std::wstring& agent, const std::wstring& proxy_server) {
  HINTERNET session = proxy_server.empty()
                          ? WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0)
                          : WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy_server.c_str(),
                                        WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return nullptr;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return session;
}

ProxyChoice choose_proxy(const std::wstring& agent, const proxy::Settings& proxies, const std::string& url,
                         const std::wstring& host, Clock::time_point deadline) {
  ProxyChoice choice;
  if (proxy::bypassed(proxies.bypass, narrow(host))) return choice;
  if (proxies.proxy) {
    const auto ep = proxy::parse_endpoint(*proxies.proxy);
    if (!ep) throw Failure{"Couldn't use the proxy: malformed proxy address " + *proxies.proxy};
    if (ep->scheme != "http") {
      throw Failure{"Couldn't use the proxy: WinHTTP reaches proxies over plain HTTP only, not " + ep->scheme};
    }
    // A port left out is libcurl's default for the environment's proxies,
    // the system's default for its own settings.
    const unsigned port = ep->port ? ep->port : (proxies.source == "environment" ? 1080 : 80);
    const bool v6 = ep->host.find(':') != std::string::npos;
    choice.server = widen((v6 ? "[" + ep->host + "]" : ep->host) + ":" + std::to_string(port));
    choice.user = widen(ep->user);
    choice.password = widen(ep->password);
    return choice;
  }
  if (!proxies.auto_detect && proxies.auto_config_url.empty()) return choice;
  WINHTTP_AUTOPROXY_OPTIONS opts{};
  const std::wstring script = widen(proxies.auto_config_url);
  if (proxies.auto_detect) {
    opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    opts.lpszAutoConfigUrl = script.c_str();
  }
  opts.fAutoLogonIfChallenged = TRUE;
  Handle finder(open_session(agent, {}));
  if (!finder) return choice;
  const int left = remaining_ms(deadline);
  WinHttpSetTimeouts(finder.h, left, left, left, left);
  WINHTTP_PROXY_INFO info{};
  const std::wstring wurl = widen(url);
  if (WinHttpGetProxyForUrl(finder.h, wurl.c_str(), &opts, &info)) {
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
      // A list names the first server first; WinHTTP takes one.
      std::wstring list = info.lpszProxy;
      choice.server = list.substr(0, list.find_first_of(L"; "));
    }
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  }
  // Nothing found (no script, detection failed): straight to the server.
  return choice;
}

std::optional<std::wstring> header_text(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  buf.resize(size / sizeof(wchar_t));
  return buf;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads the body of an answered request into `out` (memory or the target).
void read_body(HINTERNET request, const Get& get, Outcome& out, std::uint64_t total, Clock::time_point deadline) {
  const bool to_file = get.target && get.target->is_open();
  std::string buf(64 * 1024, '\0');
  for (;;) {
    if (get.cancelled && get.cancelled->load()) throw Failure{winhttp_error_text(ERROR_WINHTTP_OPERATION_CANCELLED)};
    DWORD left = static_cast<DWORD>(remaining_ms(deadline));
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
    DWORD n = 0;
    if (!WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &n)) {
      throw Failure{winhttp_error_text(GetLastError())};
    }
    if (n == 0) return;
    if (n > get.max_body - out.bytes) {
      out.too_large = true;
      throw Failure{"Maximum file size exceeded"};
    }
    const std::string_view piece(buf.data(), n);
    if (!to_file) {
      out.body.append(piece);
      out.bytes += n;
      continue;
    }
    if (const int err = get.target->write_all(piece)) {
      out.write_error = err;
      throw Failure{"Failed writing received data to disk"};
    }
    out.bytes += n;
    if (get.progress) get.progress(out.bytes, total);
  }
}

void transfer(const Get& get, Outcome& out, Watchdog& watchdog, Clock::time_point deadline) {
  const std::wstring agent = widen(get.user_agent);
  const proxy::Settings proxies = proxy::user_settings();

  std::string url = get.url;
  for (int redirects = 0;; ++redirects) {
    if (!is_https(url)) {
      const auto colon = url.find(':');
      throw Failure{"Protocol \"" + url.substr(0, colon == std::string::npos ? 0 : colon) +
                    "\" not supported: only HTTPS addresses are fetched"};
    }
    const auto parts = crack(url);
    if (!parts) throw Failure{winhttp_error_text(ERROR_WINHTTP_INVALID_URL)};
    // A session per hop: the proxy is a session's setting (Wine honours it
    // only there), and each hop may go another way.
    const ProxyChoice via = choose_proxy(agent, proxies, url, parts->host, deadline);
    Handle session(open_session(agent, via.server));
    if (!session) throw Failure{winhttp_error_text(GetLastError())};
    Handle connection(WinHttpConnect(session.h, parts->host.c_str(), parts->port, 0));
    if (!connection) throw Failure{winhttp_error_text(GetLastError())};
    HINTERNET raw = WinHttpOpenRequest(connection.h, L"GET", parts->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!raw) throw Failure{winhttp_error_text(GetLastError())};
    // The watchdog may close the request; whoever takes it back closes it.
    struct Request {
      HINTERNET h;
      Watchdog& w;
      ~Request() {
        if (w.release() && h) WinHttpCloseHandle(h);
      }
    };
    if (!watchdog.watch(raw)) {
      WinHttpCloseHandle(raw);
      throw Failure{winhttp_error_text(ERROR_WINHTTP_OPERATION_CANCELLED)};
    }
    Request request{raw, watchdog};

    // Redirects are followed here, so that each hop is checked (HTTPS only,
    // at most kMaxRedirects) and gets its own proxy decision.
    DWORD features = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(raw, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    if (!via.user.empty()) {
      std::wstring user = via.user, password = via.password;
      WinHttpSetOption(raw, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
      WinHttpSetOption(raw, WINHTTP_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
    }
    const int left = remaining_ms(deadline);
    WinHttpSetTimeouts(raw, left, left, left, left);
    // The wait for the status line has a limit of its own.
    DWORD response_limit = static_cast<DWORD>(left);
    WinHttpSetOption(raw, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit, sizeof response_limit);

    if (!WinHttpSendRequest(raw, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(raw, nullptr)) {
      throw Failure{winhttp_error_text(GetLastError())};
    }
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    out.status = static_cast<long>(status);
    if (is_redirect(out.status)) {
      if (auto location = header_text(raw, WINHTTP_QUERY_LOCATION)) {
        if (redirects == kMaxRedirects) {
          throw Failure{"Number of redirects hit maximum amount: Maximum (" + std::to_string(kMaxRedirects) +
                        ") redirects followed"};
        }
        url = resolve_location(url, narrow(*location));
        out.status = 0;
        continue;
      }
    }
    std::uint64_t total = 0;
    if (auto length = header_text(raw, WINHTTP_QUERY_CONTENT_LENGTH)) {
      try {
        total = std::stoull(narrow(*length));
      } catch (const std::exception&) {
        total = 0;
      }
    }
    if (total > get.max_body) {
      out.too_large = true;
      throw Failure{"Maximum file size exceeded"};
    }
    if (get.target && get.target->is_open() && (out.status < 200 || out.status > 299)) {
      out.refused_status = true;
      throw Failure{"the download was refused with status " + std::to_string(out.status)};
    }
    read_body(raw, get, out, total, deadline);
    return;
  }
}

}  // namespace

Outcome get(const Get& get) {
  Outcome out;
  const auto deadline = Clock::now() + get.limit;
  Watchdog watchdog(deadline, get.cancelled);
  try {
    transfer(get, out, watchdog, deadline);
    out.completed = true;
  } catch (const Failure& f) {
    out.error = f.message;
  }
  // A call that failed because the watchdog closed its request reports why.
  if (!out.completed && watchdog.fired()) {
    out.error = watchdog.timed_out()
                    ? "Timeout was reached: no complete answer within " + std::to_string(get.limit.count()) +
                          " milliseconds"
                    : winhttp_error_text(ERROR_WINHTTP_OPERATION_CANCELLED);
  }
  return out;
}

}  // namespace vx::http
