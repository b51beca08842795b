/*
 * Shared helpers for the subcommands: reading a PEM file with a size cap, writing one reply line,
 * splitting a command line into words, and splitting a route spec.
 */
#include "tools/direct_serve/command_io.hpp"

#include <cstddef>
#include <optional>
#include <sstream>

#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/terminal.hpp"

namespace vx::direct_serve {

namespace {
// 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kPemFileLimit = 1 << 20;
}  // namespace

std::string read_pem_file(const std::string& path) {
  std::optional<std::string> text = files::read_bounded(path, kPemFileLimit);
  // Whatever makes read_bounded return nothing is reported as a missing file.
  if (!text) throw Error(path + ": no such file");
  return *text;
}

void reply(const std::string& text) { term::write_stdout(text + "\n"); }

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  // operator>> skips runs of white space, so a blank line gives no words.
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

std::pair<std::string, std::string> route_spec(const std::string& spec) {
  // Splits at the first '=', so "a=b=c" gives {"a", "b=c"}.
  const auto eq = spec.find('=');
  if (eq == std::string::npos) throw Error("--route wants SUB=HOST:PORT");
  return {spec.substr(0, eq), spec.substr(eq + 1)};
}

}  // namespace vx::direct_serve
