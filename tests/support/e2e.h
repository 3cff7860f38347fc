// End-to-end test support: run the built executables as processes, under a pseudo-terminal
// when a key must be pressed, against a zvxd of the test's own.
//
// Everything here cleans up after itself: a TempDir removes its tree, a Daemon stops its zvxd
// by pid (SIGTERM, then SIGKILL after a grace period), a PtyProcess kills its child if it is
// still running. Waiting is bounded by a deadline and never a fixed sleep: reads poll the
// descriptor until the expected text arrives or the deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zvx::e2e {

// The pause between two looks of eventually(): the interval of a poll, not a wait for an event.
void pause_a_moment();

// Path of a built executable (zvxd, svcmenu, ...).
std::string bin(const std::string& name);

// User plus system CPU seconds of a live process, from /proc.
double process_cpu_seconds(pid_t pid);

// Whether something (a file, a socket, a link) is at `path`.
bool exists(const std::string& path);

// How many times `needle` stands in `haystack`, no two overlapping.
inline std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Retries `check` until it holds or the deadline passes; whether it held.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause_a_moment();
  }
}

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

// Nanoseconds a live process has run on a CPU so far (its main thread, from
// /proc/<pid>/schedstat); 0 when that cannot be read.
std::uint64_t cpu_ns(pid_t pid);
// Voluntary and involuntary context switches of a live process so far: how often it woke.
std::uint64_t context_switches(pid_t pid);
// CPU seconds (user and system) of the children this process has waited for.
double children_cpu_seconds();
// `size` bytes from a fixed seed with no Ctrl-Z, CR or LF, which DOS text rules leave alone.
std::string plain_bytes(std::size_t size);
void write_file(const std::string& path, const std::string& bytes);

// A zvxd in the foreground on a socket in its own temporary directory. The arguments are
// zvxd's own after --socket/--foreground (for example {"--port", "0-7=loop"}); none gives
// the default board. The constructor returns once the socket accepts connections. With a
// `stderr_path`, zvxd's standard error goes to that file (created or emptied) instead of the
// test's own, so a test can read what the driver and its sanitizers said.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args = {}, const std::string& stderr_path = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The environment entry that points a program at this daemon.
  [[nodiscard]] std::string env() const { return "ZVX_DRIVER=" + socket_; }
  // Stops it with SIGTERM and returns its exit status (-1 if it had to be killed).
  int stop();

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

struct Result {
  int status = -1;        // exit status, or 128 + signal
  std::string output;     // standard output (and, for a pty run, everything on the terminal)
  std::string error;      // standard error (pipe runs only)
};

// Runs an executable to its end with standard input from `input`, standard output and error
// captured through pipes (no controlling terminal). `env` entries are added to the
// environment. Killed and reported with status -1 after the timeout.
Result run(const std::string& exe, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}, const std::string& input = {},
           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// An executable under a pseudo-terminal of its own: the pty is its controlling terminal and
// its standard input, output and error. A key press is a byte written to the master.
class PtyProcess {
 public:
  PtyProcess(const std::string& exe, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}, int rows = 50, int cols = 80);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void send(const std::string& bytes);
  // Reads until `text` has appeared in the output since the start; false on the deadline.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads until `shows` holds of the output since the start; false on the deadline, or once
  // the process has ended without it.
  bool wait_until(const std::function<bool(const std::string& output)>& shows,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end (reading what it still prints); its exit status, or -1 on
  // the deadline.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int sig);
  // Reads what the process prints for `duration`, keeping only the last 64 KB of the output,
  // so a program that paints its screen over and over never blocks on a full terminal.
  // The bytes read are counted in drained().
  void drain(std::chrono::milliseconds duration);
  [[nodiscard]] std::uint64_t drained() const { return drained_; }
  [[nodiscard]] const std::string& output() const { return output_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The terminal settings of the pty as the child left them (read from the master side).
  [[nodiscard]] std::string termios_snapshot() const;

 private:
  bool pump(std::chrono::milliseconds timeout);
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
  std::uint64_t drained_ = 0;
};

}  // namespace zvx::e2e

namespace zvx::e2e {

// What a program reading a named file in DOS text mode makes of it: CR LF read as LF (a Ctrl-Z
// is not handled here; callers send files without one).
std::string read_as_text(const std::string& file);
// What a program writing a named file in DOS text mode stores: LF written as CR LF.
std::string written_as_text(const std::string& bytes);

}  // namespace zvx::e2e
