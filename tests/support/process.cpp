/*
 * Starts a program under test as a child process in one of four ways and gathers what it did. Each
 * runner first calls prepare to build argv and envp from base_environment plus the caller's
 * overrides, then spawns the child: run_process with standard input, output and error as scratch
 * files, Background with two pipes the object keeps, run_interactive with an input pipe fed by the
 * step callback, and run_in_pty on a pseudo-terminal. run_process, the Background destructor and
 * the end of run_in_pty wait through reap, which polls until the deadline and then kills the
 * child. run_interactive does its own polling and calls reap only for a child still running when
 * its time is up. Scratch files get names unique per process and per call, and run_process and
 * run_interactive remove theirs before returning.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The POSIX process environment, read by base_environment as NAME=value strings.
extern char** environ;

namespace vxtest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Variables that base_environment drops so the host's settings cannot steer the child; a test can
// still set any of them through RunOptions::env, which prepare applies afterwards.
const char* const kSteering[] = {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "VELMORIX_LOG", "XDG_CONFIG_HOME",
                                 "XDG_DATA_HOME", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                 "HTTP_PROXY", "http_proxy"};

// argv and envp hold pointers into the strings of argv_store and env_store, so the stores must not
// grow once the pointers are taken. Moving a Prepared keeps them valid because a moved vector
// hands over its buffer.
struct Prepared {
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// argv[0] is exe itself, followed by o.args. Overrides go over the base environment: {"A", "1"}
// sets A=1, {"A", nullopt} removes A. Because env is a std::map, envp comes out sorted by name.
Prepared prepare(const std::string& exe, const RunOptions& o) {
  Prepared p;
  p.argv_store.push_back(exe);
  for (const auto& a : o.args) p.argv_store.push_back(a);
  auto env = base_environment();
  for (const auto& [k, v] : o.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  for (const auto& [k, v] : env) p.env_store.push_back(k + "=" + v);
  for (auto& s : p.argv_store) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_store) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return p;
}

// Waits for the child until the deadline; kills it after that.
void reap(pid_t pid, std::chrono::steady_clock::time_point deadline, RunResult& r) {
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // EINTR only retries. A return of 0 means the child is still running and goes on to the
    // deadline check.
    if (w < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() > deadline) {
      // After SIGKILL the blocking waitpid reaps the child, so the status read below is that of
      // the kill.
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

// The pid keeps names apart between test processes running side by side, and the atomic counter
// keeps them apart between calls and threads of one process, e.g. vx-cli-4242-0-in and then
// vx-cli-4242-1-out.
fs::path scratch_file(const char* tag) {
  static std::atomic<unsigned> n{0};
  return fs::temp_directory_path() /
         ("vx-cli-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1)) + "-" + tag);
}

// Loops because write may take only part of the data. Returns false on any error other than EINTR;
// with SIGPIPE ignored, a closed reader shows up here as an error.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// An entry without '=' is skipped. When a name appears twice, the later entry wins, because each
// one overwrites the map value.
std::map<std::string, std::string> base_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* k : kSteering) env.erase(k);
  return env;
}

// Standard input is a file holding stdin_data, so the child reads to end of file right after it.
// Output goes to files, so a chatty child can never block on a full pipe while the test waits.
RunResult run_process(const std::string& exe, const RunOptions& o) {
  Prepared p = prepare(exe, o);
  fs::path in = scratch_file("in"), out = scratch_file("out"), err = scratch_file("err");
  {
    std::ofstream f(in, std::ios::binary);
    f << o.stdin_data;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These opens happen in the child before exec. Output files are created with mode 0600 and
  // truncated.
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, p.argv.data(), p.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  RunResult r;
  // The child is reaped before its output files are read, so everything it wrote is in them.
  reap(pid, std::chrono::steady_clock::now() + o.timeout, r);
  r.out = read_file(out);
  r.err = read_file(err);
  std::error_code ec;
  // Removal errors are ignored through ec, so cleanup never throws.
  fs::remove(in, ec);
  fs::remove(out, ec);
  fs::remove(err, ec);
  return r;
}

// Both pipes are created O_CLOEXEC so the test's ends do not leak into the child. dup2 onto
// descriptors 0 and 1 gives the child copies without that flag. Standard error is inherited from
// the test.
Background::Background(const std::string& exe, const RunOptions& o) : timeout_(o.timeout) {
  Prepared p = prepare(exe, o);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, p.argv.data(), p.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
}

// Standard input is closed before the wait, giving the child its end of file. reap then allows it
// up to timeout_ before killing it, and the result is discarded.
Background::~Background() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    RunResult ignored;
    reap(pid_, std::chrono::steady_clock::now() + timeout_, ignored);
  }
}

// Reads one byte at a time so that nothing past the newline is taken from the pipe. It blocks
// without a time limit. End of file, a read error and an empty line all return an empty string.
std::string Background::read_line() {
  std::string line;
  char c;
  while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Output goes to a file that is read again in full on each round, so step always sees everything
// written so far, not only what is new.
RunResult run_interactive(const std::string& exe, const RunOptions& o,
                          const std::function<std::optional<std::string>(const std::string&)>& step) {
  Prepared p = prepare(exe, o);
  fs::path out = scratch_file("out"), err = scratch_file("err");
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, p.argv.data(), p.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
  if (rc != 0) {
    ::close(pipefd[1]);
    throw std::runtime_error("posix_spawn failed");
  }
  ::signal(SIGPIPE, SIG_IGN);
  int wfd = pipefd[1];
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  RunResult r;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
      // pid -1 marks the child as already reaped, so the reap after the loop is skipped.
      pid = -1;
      break;
    }
    // step is called only while the input pipe is open. After "\x04close" the loop just waits for
    // the child to exit, checking every 20 ms.
    if (wfd >= 0) {
      if (auto text = step(read_file(out))) {
        if (*text == "\x04close") {
          ::close(wfd);
          wfd = -1;
        } else if (*text == "\x04sigint") {
          ::kill(pid, SIGINT);
        } else if (*text == "\x04sigterm") {
          ::kill(pid, SIGTERM);
        } else if (*text == "\x04sighup") {
          ::kill(pid, SIGHUP);
        } else {
          // A failed write is ignored. The child's exit is picked up on a later round.
          write_all(wfd, *text);
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  if (wfd >= 0) ::close(wfd);
  // The deadline passed to reap is now, so a child still running at this point is killed at once
  // and timed_out is set.
  if (pid > 0) reap(pid, std::chrono::steady_clock::now(), r);
  r.out = read_file(out);
  r.err = read_file(err);
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  return r;
}

// forkpty makes the pty slave the child's controlling terminal and its standard input, output and
// error. The child exits with 127 if execve fails.
RunResult run_in_pty(const std::string& exe, const RunOptions& o,
                     const std::function<std::optional<std::string>(const std::string&)>& step) {
  Prepared p = prepare(exe, o);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execve(exe.c_str(), p.argv.data(), p.envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  RunResult r;
  std::string seen;
  bool eof = false;
  // poll waits at most 50 ms, so step is called at least that often while output is quiet.
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{master, POLLIN, 0};
    int n = ::poll(&pfd, 1, 50);
    if (n > 0) {
      char buf[4096];
      ssize_t got = ::read(master, buf, sizeof buf);
      if (got > 0) {
        seen.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        eof = true;  // EIO once the child's side is closed
      }
    }
    if (!eof) {
      // step gets everything the terminal has shown so far, including echoed input.
      if (auto text = step(seen)) {
        // "\x04close" sends a single 0x04 byte, which a terminal in canonical mode treats as end
        // of input. It does not close the master.
        if (*text == "\x04close") write_all(master, "\x04");
        else write_all(master, *text);
      }
    }
  }
  // Once the terminal reported its end, the child gets up to 30 s to exit. If the loop stopped on
  // the deadline, the child is killed at once.
  reap(pid, eof ? std::chrono::steady_clock::now() + 30s : std::chrono::steady_clock::now(), r);
  termios t{};
  // The terminal settings are read after the child has ended, so echo_on shows the echo state the
  // child left behind.
  if (::tcgetattr(master, &t) == 0) r.echo_on = (t.c_lflag & ECHO) != 0;
  ::close(master);
  r.out = seen;
  return r;
}

}  // namespace vxtest
