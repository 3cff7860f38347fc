/*
 * Starts executables as child processes and collects their output and exit status, with helpers
 * for temporary files and for counters read from /proc. Each child goes through exec_child after a
 * fork, and its wait status through decode_status, so exits and signals look alike to callers.
 * Waits with a time limit share one pattern: compute a steady-clock deadline once, then poll in
 * short steps or for the time left. A pid is reaped only once, so Daemon and PtyProcess record
 * that the child is gone before they could signal or wait for it again.
 */
#include "tests/support/e2e.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef ZVX_BIN_DIR
#define ZVX_BIN_DIR "."
#endif

namespace zvx::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The result points into the strings of v, so v must outlive it and stay unchanged. The closing
// null pointer is how execv finds the end of the arguments.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child: the environment entries given are added to (or replace) the inherited ones.
[[noreturn]] void exec_child(const std::string& exe, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  for (const auto& e : env) {
    // The split is at the first '=', so "A=b=c" sets A to "b=c". An entry without '=' is skipped.
    const auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  std::vector<std::string> argv_strings{exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto argv = c_strings(argv_strings);
  ::execv(exe.c_str(), argv.data());
  // Reached only when execv failed, since on success it does not return. The _exit that follows
  // skips the exit handlers and stdio buffers copied from the parent, which would otherwise run or
  // be flushed twice.
  std::fprintf(stderr, "exec %s: %s\n", exe.c_str(), std::strerror(errno));
  ::_exit(127);
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Waits for a child until the deadline; its decoded status, or nullopt.
std::optional<int> wait_child(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) return decode_status(raw);
    // An error such as no such child counts as a final -1, not as nullopt, so callers do not go on
    // to kill the pid.
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    // A child's end is not a descriptor event here; poll with a short timeout in between.
    ::poll(nullptr, 0, 5);
  }
}

void kill_and_reap(pid_t pid) {
  // kill with pid 0 or -1 would reach a whole process group or every process it may signal, so
  // only a real pid passes.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

bool socket_accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, and addr was zeroed, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string bin(const std::string& name) { return std::string(ZVX_BIN_DIR) + "/" + name; }

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold blanks; the fields after it are counted from its ")".
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the pid and the command name are fields 1 and 2. With 100 ticks a
  // second, 150 user and 50 system ticks give 2.0 seconds.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a link whose target is missing still exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

void pause_a_moment() { ::poll(nullptr, 0, 10); }

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters in place, which is why tmpl is a mutable
  // string and is kept as the path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zvx-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::uint64_t cpu_ns(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t ns = 0;
  f >> ns;
  return ns;
}

std::uint64_t context_switches(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::uint64_t n = 0;
  while (std::getline(f, line)) {
    // rfind with position 0 matches only at the start of the line, so the "nonvoluntary" line is
    // not taken for the first prefix.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      n += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string plain_bytes(std::size_t size) {
  std::string s;
  std::uint32_t x = 2024;
  while (s.size() < size) {
    // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on every run. A rejected
    // byte is followed by another draw, which keeps the length exact.
    x = x * 1103515245u + 12345u;
    const auto b = static_cast<char>(x >> 24);
    if (b != 0x1A && b != '\r' && b != '\n') s += b;
  }
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// When a constructor throws, its destructor does not run, so a child that is too slow is killed
// and reaped here before the throw. The members already built, dir_ among them, are still
// destroyed.
Daemon::Daemon(std::vector<std::string> args, const std::string& stderr_path)
    : socket_(dir_.file("driver.sock")) {
  std::vector<std::string> full{"--socket", socket_, "--foreground"};
  full.insert(full.end(), args.begin(), args.end());
  const std::string exe = bin("zvxd");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    if (!stderr_path.empty()) {
      const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
    }
    ::setsid();
    exec_child(exe, full, {});
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Each probe is a real connection closed at once, so zvxd may see a few empty ones before the
  // test's first.
  while (!socket_accepts(socket_)) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("zvxd ended before its socket accepted connections");
    }
    if (Clock::now() >= deadline) {
      kill_and_reap(pid_);
      pid_ = -1;
      throw std::runtime_error("zvxd did not accept connections in time");
    }
    ::poll(nullptr, 0, 5);
  }
}

Daemon::~Daemon() { stop(); }

int Daemon::stop() {
  // A second stop(), or the destructor after an explicit one, ends here with -1.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto status = wait_child(pid_, Clock::now() + std::chrono::seconds(10));
  if (!status) {
    kill_and_reap(pid_);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return *status;
}

Result run(const std::string& exe, const std::vector<std::string>& args,
           const std::vector<std::string>& env, const std::string& input,
           std::chrono::milliseconds timeout) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec matters for the pipe ends the child inherits: if it kept the write end of its
  // own standard input, it would not see end of file. The dup2 copies on 0, 1 and 2 do not carry
  // the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();  // no controlling terminal: the key test sees no keyboard
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    exec_child(exe, args, env);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input the pipe is closed at once, so the child reads end of file instead of waiting.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  const auto deadline = Clock::now() + timeout;
  // Ends when both outputs reach end of file, even with input left over. A descendant that still
  // holds an output open keeps the loop going until the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) { fds[n] = {out_fd, POLLIN, 0}; out_i = n++; }
    if (err_fd >= 0) { fds[n] = {err_fd, POLLIN, 0}; err_i = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buf[65536];
    auto drain = [&](int idx, int& fd, std::string& to) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read as well; only a
      // read of 0 or a real error closes the descriptor.
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        to.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(out_i, out_fd, result.output);
    drain(err_i, err_fd, result.error);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // The descriptor is non-blocking because a blocking write could deadlock: the child stuck on
      // a full output pipe, this side on a full input pipe.
      const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // On a lasting error the rest of the input is given up by counting it as written, so the
      // pipe is closed below while the outputs are still read.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  // The deadline is the one used for reading, so a child that closed its outputs early gets only
  // the time that remains.
  auto status = wait_child(pid, deadline);
  if (!status) {
    kill_and_reap(pid);
    result.status = -1;
  } else {
    result.status = *status;
  }
  return result;
}

PtyProcess::PtyProcess(const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) exec_child(exe, args, env);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
  // Once status_ is set the pid has been reaped and the system may reuse it, so it must not be
  // signalled.
  if (!status_ && pid_ > 0) kill_and_reap(pid_);
  if (master_ >= 0) ::close(master_);
}

void PtyProcess::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(w);
  }
}

// False can mean a timeout, an error or a closed terminal, and the last may come back at once, so
// callers check the clock or the child's status themselves.
bool PtyProcess::pump(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return false;
  char buf[65536];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO once the child side is closed
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool PtyProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until(
      [&](const std::string& output) { return output.find(text) != std::string::npos; }, timeout);
}

bool PtyProcess::wait_until(const std::function<bool(const std::string& output)>& shows,
                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!shows(output_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!pump(left)) {
      if (Clock::now() >= deadline) return false;
      int raw = 0;
      // waitpid hands out a status only once, so it is stored for a later wait_exit.
      if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = decode_status(raw);
      if (status_) {
        // Output can still sit in the terminal after the process has ended, so it is read before
        // the final verdict.
        while (pump(std::chrono::milliseconds(0))) {
        }
        return shows(output_);
      }
    }
  }
  return true;
}

int PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    // Reading while waiting keeps the child from blocking on a full terminal before it can exit.
    pump(std::chrono::milliseconds(10));
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = decode_status(raw);
      break;
    }
    if (Clock::now() >= deadline) return -1;
  }
  while (pump(std::chrono::milliseconds(0))) {
  }
  return *status_;
}

void PtyProcess::drain(std::chrono::milliseconds duration) {
  constexpr std::size_t kept = 64 * 1024;
  const auto deadline = Clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    const std::size_t before = output_.size();
    if (!pump(left)) return;  // the deadline, or the terminal closed
    // Counted before the trim below, which shrinks output_ and would spoil the difference.
    drained_ += output_.size() - before;
    // Trimming waits until more than 128 KB has piled up and then cuts to 64 KB, so not every read
    // moves the kept text. At 135168 bytes, 69632 are erased and 65536 stay.
    if (output_.size() > 2 * kept) output_.erase(0, output_.size() - kept);
  }
}

void PtyProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string PtyProcess::termios_snapshot() const {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return "unavailable";
  std::ostringstream s;
  s << std::hex << t.c_iflag << ' ' << t.c_oflag << ' ' << t.c_cflag << ' ' << t.c_lflag;
  // std::hex is still in force, so a control character of 127 prints as 7f.
  for (int i = 0; i < NCCS; ++i) s << ' ' << static_cast<int>(t.c_cc[i]);
  return s.str();
}

}  // namespace zvx::e2e

namespace zvx::e2e {

std::string read_as_text(const std::string& file) {
  std::string s;
  for (std::size_t i = 0; i < file.size(); ++i) {
    // Only a CR directly before an LF is dropped: CR CR LF becomes CR LF, and a lone CR stays.
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
    s += file[i];
  }
  return s;
}

std::string written_as_text(const std::string& bytes) {
  std::string s;
  for (char c : bytes) {
    // An LF that already follows a CR gets another, so CR LF becomes CR CR LF, which read_as_text
    // turns back into CR LF.
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

}  // namespace zvx::e2e
