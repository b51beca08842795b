#pragma once
// The first line of each relay direction, observed while it passes: the
// visitor's request line (method and path) and the service's status line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// Longest first line (line feed included) that is held for parsing; a longer
// one is forwarded all the same but yields no request line or status.
inline constexpr std::size_t kFirstLineLimit = 8192;

struct RequestLine {
  std::string method;
  std::string path;
  bool operator==(const RequestLine&) const = default;
};

// Method and path of a request line: the line is trimmed of white space at
// both ends and split at every space; fewer than two pieces give nothing.
std::optional<RequestLine> parse_request_line(std::string_view line);

// The status code of a status line: the second space-separated piece as a
// decimal number 0..65535 (an optional leading '+', digits only).
std::optional<std::uint16_t> parse_status_code(std::string_view line);


// Watches the bytes of one direction for its first line while they pass.
class FirstLine {
 public:
  // Takes the next chunk of the direction.
  void feed(const char* p, std::size_t n);
  // End of input ends a line that has begun.
  void end_of_input() {
    if (length_ > 0) done_ = true;
  }
  // The whole line, when it ended and fit the limit.
  std::optional<std::string_view> line() const {
    if (!done_ || overflow_) return std::nullopt;
    return std::string_view(line_);
  }
  // Bytes of the direction that belong to the first line.
  std::uint64_t length() const { return length_; }

 private:
  std::string line_;
  std::uint64_t length_ = 0;
  bool done_ = false;
  bool overflow_ = false;
};

}  // namespace vx
