#include "driver/zvxd/cli/status_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sstream>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "driver/zvxd/daemon/server.h"
#include "sys/sys.h"
#include "wire/exchange.h"
#include "wire/trust.h"
#include "wire/wire.h"

namespace zvx::zvxd {

namespace {

constexpr int refresh_ms = 1000;
constexpr const char* lines_mark = "       lines:";

// "  12  loop ..." gives 12.
bool port_line(const std::string& line, int& port) {
  return line.size() > 6 && line.compare(0, 2, "  ") == 0 && std::sscanf(line.c_str(), "%d", &port) == 1;
}

// Standard input in non-canonical mode without echo, so one key ends the watch; restored on
// every way out.
class KeyMode {
 public:
  KeyMode() {
    if (::isatty(0) == 0 || ::tcgetattr(0, &original_) != 0) return;
    termios t = original_;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(0, TCSANOW, &t) == 0;
  }
  ~KeyMode() {
    if (active_) ::tcsetattr(0, TCSANOW, &original_);
  }
  KeyMode(const KeyMode&) = delete;
  KeyMode& operator=(const KeyMode&) = delete;
  [[nodiscard]] bool active() const { return active_; }

 private:
  termios original_{};
  bool active_ = false;
};

// The driver's description, or false when it does not answer.
bool ask(int fd, std::string& info) {
  std::vector<std::uint8_t> text;
  if (!wire::send_frame(fd, wire::Kind::info, {})) return false;
  const std::optional<wire::Header> h = wire::recv_frame(fd, text);
  if (!h || h->kind != wire::Kind::info_text) return false;
  info.assign(text.begin(), text.end());
  return true;
}

}  // namespace

std::string WatchView::render(const std::string& info, std::uint64_t at_ns) {
  const double seconds = last_ns_ != 0 && at_ns > last_ns_ ? static_cast<double>(at_ns - last_ns_) / 1e9 : 0;
  std::map<int, Counts> counts;
  std::string shown;
  std::istringstream in(info);
  int port = -1;
  for (std::string line; std::getline(in, line);) {
    int number = 0;
    if (port_line(line, number)) port = number;
    unsigned long long sent = 0;
    unsigned long long received = 0;
    const std::size_t semicolon = line.rfind("; ");
    if (port >= 0 && line.rfind(lines_mark, 0) == 0 && semicolon != std::string::npos &&
        std::sscanf(line.c_str() + semicolon, "; %llu sent, %llu received", &sent, &received) == 2) {
      counts[port] = Counts{sent, received};
      const auto before = last_.find(port);
      if (seconds > 0 && before != last_.end() && sent >= before->second.sent &&
          received >= before->second.received) {
        char rates[96];
        std::snprintf(rates, sizeof rates, "; %.0f cps out, %.0f cps in",
                      static_cast<double>(sent - before->second.sent) / seconds,
                      static_cast<double>(received - before->second.received) / seconds);
        line += rates;
      }
    }
    shown += line + "\n";
  }
  last_ = std::move(counts);
  last_ns_ = at_ns;
  return shown;
}

int watch(const std::string& path) {
  // A stopped or wedged driver is said to be so, not waited for.
  UniqueFd socket = sys::connect_unix(path, wire::answer_timeout_ms());
  if (!socket && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    std::printf("the port driver at %s does not answer\n", path.c_str());
    return 1;
  }
  if (socket) wire::set_answer_deadline(socket.get(), true);
  std::vector<std::uint8_t> body;
  UniqueFd fds[wire::hello_fds];
  int count = 0;
  const std::optional<wire::Header> hello =
      socket ? wire::recv_frame(socket.get(), body, fds, &count) : std::nullopt;
  if (!hello || hello->kind != wire::Kind::hello) {
    if (socket && !hello && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::printf("the port driver at %s does not answer\n", path.c_str());
      return 1;
    }
    std::printf("no port driver answers at %s\n", path.c_str());
    return 1;
  }
  // The stop signals end the watch through the loop, like a key, so the terminal is restored.
  const sigset_t stops = stop_signals();
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const UniqueFd signals{::signalfd(-1, &stops, SFD_CLOEXEC)};
  const KeyMode keys;
  const bool on_terminal = ::isatty(1) != 0;
  WatchView view;
  for (;;) {
    std::string info;
    if (!ask(socket.get(), info)) {
      const bool silent = errno == EAGAIN || errno == EWOULDBLOCK;
      std::printf("\nthe port driver at %s %s\n", path.c_str(), silent ? "does not answer" : "went away");
      return 1;
    }
    const std::string text = view.render(info, monotonic_ns());
    const std::time_t wall = std::time(nullptr);
    std::tm local{};
    char stamp[16] = "";
    if (::localtime_r(&wall, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    // On a terminal the view is redrawn from the top; elsewhere the views follow each other.
    std::printf("%s%s zvxd status --watch (%s): %s%s", on_terminal ? "\x1b[H\x1b[2J" : "", stamp,
                keys.active() ? "any key ends it" : "a signal ends it", text.c_str(),
                on_terminal ? "" : "\n");
    std::fflush(stdout);
    pollfd waits[2] = {{signals.get(), POLLIN, 0}, {0, POLLIN, 0}};
    const int n = sys::poll(waits, keys.active() ? 2 : 1, refresh_ms);
    if (n < 0) return 1;
    if (n > 0) {
      if ((waits[1].revents & POLLIN) != 0) {
        char key = 0;
        [[maybe_unused]] const ssize_t got = sys::read(0, &key, 1);
      }
      return 0;
    }
  }
}

}  // namespace zvx::zvxd
