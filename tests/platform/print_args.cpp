// A child for the command runner's tests: writes its arguments (after the
// program name) in UTF-8, each followed by '|', and exits with the number of
// arguments.
#include "platform/os.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  const auto args = vx::os::utf8_arguments(argc, argv);
  std::string out;
  for (std::size_t i = 1; i < args.size(); ++i) out += args[i] + "|";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return static_cast<int>(args.size()) - 1;
}
