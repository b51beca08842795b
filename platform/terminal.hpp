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

// Turns terminal echo of standard input off for its lifetime (no-op when
// standard input is not a terminal).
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

// Text from outside made safe for a terminal: control characters (C0, DEL,
// and the C1 range when it appears as UTF-8) are written as \n, \r, \t, \e or
// \xHH; everything else is kept as it is.
std::string escape_controls(std::string_view text);

}  // namespace vx::term
