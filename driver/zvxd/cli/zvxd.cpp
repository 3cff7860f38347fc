#include "driver/zvxd/cli/zvxd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/zvxd/daemon/listener.h"
#include "driver/zvxd/log.h"
#include "driver/zvxd/cli/config_file.h"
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

// A reload reads the file again under the command line the driver started with.
bool read_settings_again(const Options& started, Options& fresh, std::string& error) {
  fresh.default_config = started.default_config;
  std::vector<const char*> argv{"zvxd"};
  for (const std::string& word : started.command_line) argv.push_back(word.c_str());
  return parse_options(static_cast<int>(argv.size()), argv.data(), fresh, error);
}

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

// What `zvxd check` finds wrong beyond the words themselves: devices that are not there,
// folders missing, files zvxd would refuse. Each line names the option.
std::vector<std::string> check_paths(const Options& options) {
  std::vector<std::string> faults;
  const auto folder_exists = [](const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    struct stat st{};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const driver::PortConfig& p : options.config.ports) {
    const std::string port = "port " + std::to_string(p.number) + ": ";
    struct stat st{};
    if (p.link == driver::LinkKind::tty) {
      if (::stat(p.path.c_str(), &st) != 0) {
        faults.push_back(port + p.path + ": " + std::strerror(errno));
      } else if (!S_ISCHR(st.st_mode)) {
        faults.push_back(port + p.path + " is not a serial device");
      } else if (::access(p.path.c_str(), R_OK | W_OK) != 0) {
        faults.push_back(port + p.path + ": " + std::strerror(errno));
      }
    } else if (p.link == driver::LinkKind::pty && !p.path.empty() && !folder_exists(p.path)) {
      faults.push_back(port + "the folder of " + p.path + " does not exist");
    }
  }
  // The key and certificate files of TLS ports, as the driver checks them at start.
  for (std::string& f : Server::tls_file_faults(options)) faults.push_back(std::move(f));
  // The trace and the log must be regular files of this user (or not there yet, in a folder
  // that is), as the driver checks when it opens them.
  const struct {
    const char* option;
    const std::string& path;
  } files[] = {{"--trace", options.trace}, {"--log", options.log}};
  for (const auto& f : files) {
    if (f.path.empty()) continue;
    struct stat st{};
    const std::string what = std::string(f.option) + " " + f.path + ": ";
    if (::lstat(f.path.c_str(), &st) != 0) {
      if (errno != ENOENT) faults.push_back(what + std::strerror(errno));
      else if (!folder_exists(f.path)) faults.push_back(what + "its folder does not exist");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      faults.push_back(what + "not a regular file");
    } else if (st.st_uid != ::geteuid()) {
      faults.push_back(what + "the file belongs to another user");
    }
  }
  if (!options.group.empty() && ::getgrnam(options.group.c_str()) == nullptr) {
    faults.push_back("--group: there is no group named " + options.group);
  }
  return faults;
}

// The figures `zvxd status` would show for the board `options` describe, before any
// character has moved.
wire::Status described(const Options& options) {
  wire::Status s;
  s.version_level = static_cast<std::uint8_t>(options.config.version_level);
  s.socket = options.socket;
  s.board_base = options.config.board.base_port;
  s.board_kb = static_cast<std::uint16_t>(options.config.board.kb);
  s.board_segment = options.config.board.segment;
  for (const driver::PortConfig& p : options.config.ports) {
    wire::PortFigures f;
    f.number = static_cast<std::int16_t>(p.number);
    f.link = std::string(driver::link_name(p.link));
    f.partner = static_cast<std::int16_t>(p.partner);
    f.baud = p.baud;
    f.line_control = p.line_control;
    if (!p.path.empty()) {
      f.far_end_shown = true;
      f.far_end = p.path;
    }
    for (const ServeRfc2217& serve : options.serve_rfc2217) {
      if (serve.port == p.number) {
        f.served = "served: RFC 2217 on " + serve.address + ":" + std::to_string(serve.tcp_port);
      }
    }
    s.ports.push_back(std::move(f));
  }
  return s;
}

int check(const Options& options) {
  const std::vector<std::string> faults = check_paths(options);
  const std::string name = options.config_file.empty() ? "the command line" : options.config_file;
  for (const std::string& f : faults) std::printf("zvxd check: %s: %s\n", name.c_str(), f.c_str());
  std::printf("%s describes, on socket %s:\n%s", name.c_str(), options.socket.c_str(),
              board_text(described(options)).c_str());
  if (!faults.empty()) {
    std::printf("zvxd check: %zu fault%s; the driver would not start as it is\n", faults.size(),
                faults.size() == 1 ? "" : "s");
    return 1;
  }
  std::printf("zvxd check: %s is sound\n", name.c_str());
  return 0;
}

// Asks the driver's figures; nullopt when it does not give them.
std::optional<wire::Status> ask_status(const std::string& path) {
  Probe p = probe(path);
  if (!p.connected || p.silent || p.refused) return std::nullopt;
  std::vector<std::uint8_t> body;
  if (!wire::send_frame(p.socket.get(), wire::Kind::info, {})) return std::nullopt;
  const std::optional<wire::Header> h = wire::recv_frame(p.socket.get(), body);
  if (!h || h->kind != wire::Kind::status) return std::nullopt;
  return wire::get_status(body);
}

constexpr int reload_wait_ms = 10000;

// SIGUSR1 to the driver, then its figures until they count one more reading; what that
// reading did is printed.
int reload(const std::string& path) {
  const std::optional<wire::Status> before = ask_status(path);
  const pid_t pid = before ? static_cast<pid_t>(before->pid) : live_driver_pid(path);
  if (pid <= 0) {
    say_no_driver(path);
    return exit_no_driver;
  }
  if (!before) {
    std::printf("the port driver at %s (pid %d) does not describe itself; it was not asked to reload\n",
                path.c_str(), static_cast<int>(pid));
    return 1;
  }
  if (::kill(pid, SIGUSR1) != 0) {
    std::fprintf(stderr, "zvxd reload: cannot signal the driver (pid %d): %s\n",
                 static_cast<int>(pid), std::strerror(errno));
    return 1;
  }
  for (int waited = 0; waited < reload_wait_ms; waited += 20) {
    const std::optional<wire::Status> now = ask_status(path);
    if (now && now->config_reads != before->config_reads) {
      const std::string file = now->config_file.empty() ? "no configuration file" : now->config_file;
      if (now->config_taken) {
        std::printf("zvxd reload: %s: %s\n", file.c_str(), now->config_note.c_str());
        return 0;
      }
      std::printf("zvxd reload: %s\n", now->config_note.c_str());
      return 1;
    }
    pollfd none{-1, 0, 0};
    sys::poll(&none, 0, 20);
  }
  std::fprintf(stderr, "zvxd reload: the driver (pid %d) has not read its file after %d s\n",
               static_cast<int>(pid), reload_wait_ms / 1000);
  return 1;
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
    server->read_settings_with(read_settings_again);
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
  server->read_settings_with(read_settings_again);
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
  options.default_config = default_config_path();
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "zvxd: %s\n", error.c_str());
    // check says whether the file is sound: 1 when not, as for every fault it finds.
    return options.command == Command::check ? 1 : exit_usage;
  }

  const std::string path = options.socket.empty() ? driver_socket_path() : options.socket;
  // Asked of the default socket, status and stop trust what answers there only as the
  // programs do: in a folder of the user's own that nobody else may write to.
  if (options.socket.empty() &&
      (options.command == Command::status || options.command == Command::stop ||
       options.command == Command::monitor || options.command == Command::reload)) {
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
    case Command::reload:
      return reload(path);
    case Command::check:
      options.socket = path;
      return check(options);
    case Command::serve:
      break;
  }
  options.socket = path;
  return serve(options);
}

}  // namespace zvx::zvxd
