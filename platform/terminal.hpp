#pragma once
// Console streams shared by log lines and console lines: every write takes
// the one console lock, so lines never interleave.
#include <string>
#include <string_view>

namespace vx::term {

void write_stdout(std::string_view text);  // written and flushed under the console lock
void write_stderr(std::string_view text);

bool stdout_is_terminal();
bool stdin_is_terminal();

// Whether standard output shows ANSI colour sequences: a terminal on Linux;
// on Windows a console with virtual-terminal processing switched on (pipes,
// files and older consoles get plain text).
bool stdout_is_colour_terminal();

// Whether log lines on standard output carry colour sequences: on Linux
// always (pipes and files get them too, NO_COLOR aside); on Windows only on a
// console that shows them. The answer the log facade is installed with.
bool log_colours_shown();

// Sets the console up at start: on Windows UTF-8 as the console's output code
// page and virtual-terminal processing on standard output and standard error
// where the console has it (the console keeps both after the program ends, as
// a setting of the console window). No-op elsewhere.
void prepare_console();

// Turns terminal echo of standard input off for its lifetime (no-op when
// standard input is not a terminal). While it is off, SIGINT, SIGTERM, SIGHUP
// and SIGQUIT put the terminal back before they end the process.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  unsigned long saved_ = 0;
};

// Reads one line from standard input (without the line end). Returns false at
// end of input or on a read error.
bool read_line(std::string& out);

enum class ReadStatus { Line, End, Failed };

// Reads one line from standard input (without the line end; a last line
// without one counts too). End: end of input with nothing read. Failed: a
// read error, its errno in `error`.
ReadStatus read_line_checked(std::string& out, int& error);

}  // namespace vx::term
