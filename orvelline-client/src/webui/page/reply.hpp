#pragma once
// A reply of the page handlers: status, content type, body and the extra
// header fields the pages need (their Content-Security-Policy).
#include <string>
#include <vector>

namespace vx::webui::page {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct PageReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<Header> headers;
  friend bool operator==(const PageReply&, const PageReply&) = default;
};

}  // namespace vx::webui::page
