#pragma once
// Runs a program as a child process with a chosen environment and standard
// input, and collects its exit code and output. Every run has a hang guard:
// a child still running after the time limit is killed and the run reports
// timed_out.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vxtest {

struct RunResult {
  int exit_code = -1;   // -1 when the child was killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;      // standard output (the terminal's output for a pty run)
  std::string err;      // standard error (empty for a pty run: it goes to the terminal)
  bool echo_on = false; // pty run: whether the terminal echoes input after the child ended
};

struct RunOptions {
  std::vector<std::string> args;  // without argv[0]
  // Environment changes over the base environment: a value sets the
  // variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_data;        // standard input (a file); empty: at end at once
  std::chrono::seconds timeout{60};
};

// The base environment: this process's environment without the variables
// that steer the program under test (colours, log filter, config folders).
std::map<std::string, std::string> base_environment();

RunResult run_process(const std::string& exe, const RunOptions& options);

// Runs the child with standard input a pipe that stays open: `step` is called
// with the output seen so far whenever more arrives (and every 50 ms), and
// returns text to write to the child (or nothing); returning "\x04close"
// closes the pipe, "\x04sigint", "\x04sigterm" and "\x04sighup" send that
// signal to the child.
RunResult run_interactive(const std::string& exe, const RunOptions& options,
                          const std::function<std::optional<std::string>(const std::string& out)>& step);

// Runs the child on a pseudo-terminal (standard input, output and error are
// the terminal). `step` as for run_interactive, writing to the terminal.
RunResult run_in_pty(const std::string& exe, const RunOptions& options,
                     const std::function<std::optional<std::string>(const std::string& out)>& step);


// A child process that runs beside the test (a local server): its standard
// input is a pipe the test holds, its standard output a pipe the test reads
// lines from, its standard error the test's own. Going away closes standard
// input (which asks the child to end) and waits for it, killing it once
// `options.timeout` has passed.
class Background {
 public:
  Background(const std::string& exe, const RunOptions& options);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line of standard output without its line end; empty at the end.
  std::string read_line();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::chrono::seconds timeout_;
};

}  // namespace vxtest
