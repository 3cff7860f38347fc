#include "driver/zvxd/cli/zvxd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/zvxd/daemon/listener.h"
#include "driver/zvxd/log.h"
#include "driver/zvxd/cli/option_parser.h"
#include "driver/zvxd/cli/port_monitor.h"
#include "driver/zvxd/cli/status_printer.h"
#include "driver/zvxd/daemon/server.h"
#include "driver/zvxd/cli/status_watch.h"
#include "sys/sys.h"
#include "wire/exchange.h"
#include "wire/trust.h"
#include "wire/wire.h"

namespace zvx::zvxd {

namespace {

constexpr int exit_no_driver = 1;
constexpr int exit_usage = 2;
constexpr int stop_wait_ms = 10000;

// What a connection to the socket found.
struct Probe {
  bool connected = false;
  bool refused = false;        // the driver runs but does not serve this user
  std::string refusal;         // its reason
  bool silent = false;         // it did not greet within the answer deadline
  pid_t pid = 0;               // the driver's process
  UniqueFd socket;
};

bool timed_out() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void say_silent(const std::string& path, pid_t pid) {
  std::printf("a port driver is running at %s (pid %d) but does not answer\n", path.c_str(),
              static_cast<int>(pid));
}

Probe probe(const std::string& path) {
  Probe p;
  // A driver stopped with its queue of connections full takes no more: it does not answer.
  p.socket = sys::connect_unix(path, wire::answer_timeout_ms());
  if (!p.socket) {
    if (timed_out()) {
      p.connected = true;
      p.silent = true;
      p.pid = live_driver_pid(path);
    }
    return p;
  }
  p.connected = true;
  if (const std::optional<sys::PeerCred> cred = sys::peer_cred(p.socket.get())) p.pid = cred->pid;
  // A driver stopped by SIGSTOP or wedged accepts connections (the kernel does) and answers
  // nothing: every wait for it is bounded.
  wire::set_answer_deadline(p.socket.get(), true);
  std::vector<std::uint8_t> body;
  UniqueFd fds[wire::hello_fds];
  int count = 0;
  const std::optional<wire::Header> h = wire::recv_frame(p.socket.get(), body, fds, &count);
  if (!h && timed_out()) {
    p.silent = true;
  } else if (h && h->kind == wire::Kind::error) {
    p.refused = true;
    p.refusal.assign(body.begin(), body.end());
  } else if (!h || h->kind != wire::Kind::hello) {
    p.refused = true;
    p.refusal = "it did not greet as a port driver does";
  }
  return p;
}

void say_no_driver(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    std::printf("no port driver is running at %s (a stale socket is left there; the next "
                "zvxd takes it over)\n", path.c_str());
  } else {
    std::printf("no port driver is running at %s\n", path.c_str());
  }
}

int status(const std::string& path) {
  Probe p = probe(path);
  if (!p.connected) {
    say_no_driver(path);
    return exit_no_driver;
  }
  if (p.silent) {
    say_silent(path, p.pid);
    return exit_no_driver;
  }
  if (p.refused) {
    std::printf("a port driver is running at %s (pid %d) but refuses this user: %s\n",
                path.c_str(), static_cast<int>(p.pid), p.refusal.c_str());
    return 0;
  }
  std::vector<std::uint8_t> body;
  if (!wire::send_frame(p.socket.get(), wire::Kind::info, {})) {
    say_silent(path, p.pid);
    return exit_no_driver;
  }
  const std::optional<wire::Header> h = wire::recv_frame(p.socket.get(), body);
  if (!h && timed_out()) {
    say_silent(path, p.pid);
    return exit_no_driver;
  }
  const std::optional<wire::Status> figures =
      h && h->kind == wire::Kind::status ? wire::get_status(body) : std::nullopt;
  if (!figures) {
    std::printf("a port driver is running at %s (pid %d) but does not describe itself\n",
                path.c_str(), static_cast<int>(p.pid));
    return 0;
  }
  std::printf("zvxd is running: %s", status_text(*figures).c_str());
  return 0;
}

// Waits until process `pid` has ended; false on the deadline.
bool wait_gone(pid_t pid, int timeout_ms) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  UniqueFd owned{pidfd};
  pollfd p{pidfd, POLLIN, 0};
  return sys::poll(&p, 1, timeout_ms) > 0;
}

int stop(const std::string& path) {
  Probe p = probe(path);
  pid_t pid = p.connected ? p.pid : 0;
  if (pid <= 0) pid = live_driver_pid(path);
  if (pid <= 0) {
    say_no_driver(path);
    return exit_no_driver;
  }
  if (p.silent) {
    // Its loop takes SIGTERM in its turn; a loop that does not turn would not take it.
    say_silent(path, pid);
    std::printf("it was not stopped; kill -KILL %d ends it\n", static_cast<int>(pid));
    return 1;
  }
  p.socket.reset();
  if (::kill(pid, SIGTERM) != 0) {
    std::fprintf(stderr, "zvxd stop: cannot signal the driver (pid %d): %s\n",
                 static_cast<int>(pid), std::strerror(errno));
    return 1;
  }
  if (!wait_gone(pid, stop_wait_ms)) {
    std::fprintf(stderr, "zvxd stop: the driver (pid %d) has not stopped after %d s\n",
                 static_cast<int>(pid), stop_wait_ms / 1000);
    return 1;
  }
  std::printf("stopped the port driver at %s (pid %d)\n", path.c_str(), static_cast<int>(pid));
  return 0;
}

// The first descriptor a service manager passes (SD_LISTEN_FDS_START).
constexpr int first_passed_fd = 3;

// A socket passed by a service manager: LISTEN_PID names the process it is meant for and
// LISTEN_FDS counts the descriptors from 3 on. The variables are taken out of the environment,
// so nothing started later takes them for its own. False with a message for a passing zvxd
// cannot use.
bool take_passed_socket(Options& options, std::string& error) {
  const char* fds_text = std::getenv("LISTEN_FDS");
  const char* pid_text = std::getenv("LISTEN_PID");
  const std::string fds = fds_text != nullptr ? fds_text : "";
  const std::string pid = pid_text != nullptr ? pid_text : "";
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDNAMES");
  if (fds_text == nullptr) return true;
  if (pid != std::to_string(::getpid())) return true;  // meant for another process
  if (fds != "1") {
    error = "the service manager passed " + fds + " sockets; zvxd serves on exactly one";
    return false;
  }
  options.passed_socket = first_passed_fd;
  return true;
}

int serve(Options& options) {
  block_stop_signals();
  std::string error;
  if (!take_passed_socket(options, error) ||
      (!options.log.empty() && !log::to_file(options.log, error))) {
    std::fprintf(stderr, "zvxd: %s\n", error.c_str());
    return 1;
  }
  if (options.foreground) {
    std::unique_ptr<Server> server = Server::create(options, error);
    if (!server) {
      std::fprintf(stderr, "zvxd: %s\n", error.c_str());
      return 1;
    }
    return server->run();
  }
  // Detached: the child sets up and says on a pipe when the socket accepts connections; the
  // parent returns only then, so the next command of a script finds the driver.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "zvxd: cannot create a pipe: %s\n", std::strerror(errno));
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "zvxd: cannot start the driver: %s\n", std::strerror(errno));
    return 1;
  }
  if (child > 0) {
    ::close(ready[1]);
    char byte = 0;
    const ssize_t n = sys::read(ready[0], &byte, 1);
    ::close(ready[0]);
    if (n == 1) return 0;
    int raw = 0;
    sys::waitpid(child, &raw, 0);
    return WIFEXITED(raw) && WEXITSTATUS(raw) != 0 ? WEXITSTATUS(raw) : 1;
  }
  ::close(ready[0]);
  ::setsid();
  std::unique_ptr<Server> server = Server::create(options, error);
  if (!server) {
    std::fprintf(stderr, "zvxd: %s\n", error.c_str());
    std::fflush(stderr);
    ::_exit(1);
  }
  // Standard error goes away with the terminal; the messages go on to syslog or the log file.
  if (!log::to_a_file()) log::to_syslog();
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close(devnull);
  }
  const char byte = 1;
  if (::write(ready[1], &byte, 1) != 1) {
    // The parent went away; serving goes on all the same.
  }
  ::close(ready[1]);
  const int status = server->run();
  server.reset();
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "zvxd: %s\n", error.c_str());
    return exit_usage;
  }
  const std::string path = options.socket.empty() ? driver_socket_path() : options.socket;
  // Asked of the default socket, status and stop trust what answers there only as the
  // programs do: in a folder of the user's own that nobody else may write to.
  if (options.socket.empty() &&
      (options.command == Command::status || options.command == Command::stop ||
       options.command == Command::monitor)) {
    if (const std::string refusal = wire::check_default_socket_folder(path); !refusal.empty()) {
      std::printf("%s\n", refusal.c_str());
      return exit_no_driver;
    }
  }
  switch (options.command) {
    case Command::help:
      std::fputs(help_text(), stdout);
      return 0;
    case Command::version:
      std::printf("zvxd (zvx) %s\n", ZVX_VERSION);
      return 0;
    case Command::status:
      return options.watch ? watch(path) : status(path);
    case Command::stop:
      return stop(path);
    case Command::monitor:
      return monitor(path, options.monitor_ports, options.raw, options.wall_time);
    case Command::serve:
      break;
  }
  options.socket = path;
  return serve(options);
}

}  // namespace zvx::zvxd
