#pragma once
// The program's general error value: a chain of messages, outermost first.
// Operations that fail throw it (coroutines propagate it through co_await);
// the user is shown only the outermost message.
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace vx {

class Error : public std::exception {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string message, std::vector<std::string> causes) : chain_(std::move(causes)) {
    chain_.insert(chain_.begin(), std::move(message));
  }

  // The same error under one more context message.
  Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }

  const std::string& message() const noexcept { return chain_.front(); }
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  const char* what() const noexcept override { return chain_.front().c_str(); }

  // The chain joined as "outer: inner: cause", for logs.
  std::string full() const {
    std::string s;
    for (const auto& m : chain_) {
      if (!s.empty()) s += ": ";
      s += m;
    }
    return s;
  }

  // Any exception as an Error: an Error unchanged, another exception as its
  // what() text.
  static Error from(const std::exception_ptr& p) {
    try {
      std::rethrow_exception(p);
    } catch (const Error& e) {
      return e;
    } catch (const std::exception& e) {
      return Error(e.what());
    } catch (...) {
      return Error("unknown error");
    }
  }

 private:
  std::vector<std::string> chain_;  // outermost first, never empty
};

// Runs f; an exception it throws comes out as an Error with `outer` as its
// context message over the original chain.
template <typename F>
auto with_context(std::string outer, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    throw Error::from(std::current_exception()).context(std::move(outer));
  }
}

}  // namespace vx
