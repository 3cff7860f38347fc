#include "driver/zvxd/cli/status_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "driver/zvxd/cli/status_printer.h"
#include "driver/zvxd/daemon/server.h"
#include "sys/sys.h"
#include "sys/terminal_mode.h"
#include "wire/exchange.h"
#include "wire/trust.h"
#include "wire/wire.h"

namespace zvx::zvxd {

namespace {

constexpr int refresh_ms = 1000;

// The driver's figures, or false when it does not answer with them.
bool ask(int fd, wire::Status& info) {
  std::vector<std::uint8_t> body;
  if (!wire::send_frame(fd, wire::Kind::info, {})) return false;
  const std::optional<wire::Header> h = wire::recv_frame(fd, body);
  if (!h || h->kind != wire::Kind::status) return false;
  std::optional<wire::Status> got = wire::get_status(body);
  if (!got) return false;
  info = std::move(*got);
  return true;
}

}  // namespace

std::string WatchView::render(const wire::Status& info, std::uint64_t at_ns) {
  const double seconds = last_ns_ != 0 && at_ns > last_ns_ ? static_cast<double>(at_ns - last_ns_) / 1e9 : 0;
  std::map<int, Counts> counts;
  std::map<int, std::string> rates;
  for (const wire::PortFigures& p : info.ports) {
    counts[p.number] = Counts{p.sent, p.received};
    const auto before = last_.find(p.number);
    if (seconds > 0 && before != last_.end() && p.sent >= before->second.sent &&
        p.received >= before->second.received) {
      char text[96];
      std::snprintf(text, sizeof text, "; %.0f cps out, %.0f cps in",
                    static_cast<double>(p.sent - before->second.sent) / seconds,
                    static_cast<double>(p.received - before->second.received) / seconds);
      rates[p.number] = text;
    }
  }
  last_ = std::move(counts);
  last_ns_ = at_ns;
  return status_text(info, rates);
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
  // Standard input one key at a time without echo, so one key ends the watch; restored on
  // every way out.
  sys::TerminalMode terminal(0);
  const bool keys = terminal.keys(false);
  const bool on_terminal = ::isatty(1) != 0;
  WatchView view;
  for (;;) {
    wire::Status info;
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
                keys ? "any key ends it" : "a signal ends it", text.c_str(),
                on_terminal ? "" : "\n");
    std::fflush(stdout);
    pollfd waits[2] = {{signals.get(), POLLIN, 0}, {0, POLLIN, 0}};
    const int n = sys::poll(waits, keys ? 2 : 1, refresh_ms);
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
