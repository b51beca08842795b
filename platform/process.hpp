#pragma once
// Running a system command as a child process and collecting what it says.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx::process {

struct Outcome {
  int exit_code = -1;      // the child's exit code; -1 when it ended by a signal
  std::string stdout_text;  // everything it wrote on standard output (standard error is discarded)
};

// Runs argv[0] (looked up on PATH) with the given arguments, no shell
// involved, and waits for it to end. Blocking: call it from a blocking pool,
// never from an I/O thread. nullopt when the command could not be started.
std::optional<Outcome> run(const std::vector<std::string>& argv);

// The form callers take so tests can stand in for real commands.
using Runner = std::function<std::optional<Outcome>(const std::vector<std::string>& argv)>;

}  // namespace vx::process
