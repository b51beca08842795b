#pragma once
// One reply of the web UI's server, whoever made it (the API, the pages, the
// login endpoints): status, content type, body and the extra header fields
// (the pages' Content-Security-Policy). An empty content type means no
// Content-Type field (the empty 405 replies).
#include <string>
#include <vector>

namespace vx::webui {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<Header> headers{};
  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace vx::webui
