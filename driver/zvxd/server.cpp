// The daemon's setup and what it tells of itself: the shared memories, the core, the socket,
// the loop's descriptors and the links, and the description `zvxd status` prints. The event
// loop is in loop.cpp, a client's session in session.cpp, its frames in framing.cpp.
#include "driver/zvxd/server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "driver/zvxd/loop.h"
#include "driver/zvxd/pty_link.h"
#include "driver/zvxd/session.h"
#include "driver/zvxd/tty_link.h"
#include "services/driver_memory.h"
#include "wire/wire.h"
#include "wire/trust.h"

namespace zvx::zvxd {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;

// A memfd of `size` bytes, mapped shared and writable here. With `read_only_for_others`, the
// seal F_SEAL_FUTURE_WRITE is added after the mapping, so this mapping stays writable and
// every later one (each client's) can only be read-only. Both are sealed against resizing, so
// no client can cut the memory from under the driver. Clients refuse memory without these
// seals (wire/trust.h).
bool make_memory(const char* name, std::size_t size, bool read_only_for_others, UniqueFd& fd,
                 sys::Mapping& mapping, std::string& error) {
  fd = UniqueFd{::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (!fd) {
    error = std::string("cannot create the ") + name + ": " + errno_text();
    return false;
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    error = std::string("cannot size the ") + name + ": " + errno_text();
    return false;
  }
  std::optional<sys::Mapping> m = sys::Mapping::map(fd.get(), size, true);
  if (!m) {
    error = std::string("cannot map the ") + name + ": " + errno_text();
    return false;
  }
  mapping = std::move(*m);
  const int seals = read_only_for_others ? wire::driver_memory_seals() : wire::board_memory_seals();
  if (::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) {
    error = std::string("cannot seal the ") + name + ": " + errno_text();
    return false;
  }
  return true;
}

const char* line_control_text(std::uint8_t lcr, char* text, std::size_t size) {
  std::snprintf(text, size, "%d%c%d", zvx::lcr::data_bits(lcr), zvx::lcr::parity_of(lcr).letter,
                zvx::lcr::stop_bits(lcr));
  return text;
}

// A port's modem lines that are up, out (DTR RTS) and in (CTS DSR RI CD), and its counts of
// characters, for `zvxd status` and the rates of `zvxd status --watch`.
std::string lines_text(const driver::PortView& v) {
  std::string text = "       lines:";
  if ((v.output_lines & modem_control::dtr) != 0) text += " DTR";
  if ((v.output_lines & modem_control::rts) != 0) text += " RTS";
  text += " out,";
  constexpr std::uint16_t modem_lines = status::cts | status::dsr | status::ri | status::cd;
  for (const StatusBit& bit : status_bits) {
    if ((bit.mask & modem_lines) == 0 || (v.input_lines & bit.mask) == 0) continue;
    text += " ";
    text += bit.text.substr(0, bit.text.size() - 1);
  }
  text += " in; " + std::to_string(v.sent) + " sent, " + std::to_string(v.received) + " received\n";
  return text;
}

}  // namespace

std::string errno_text() { return std::strerror(errno); }


sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // A trace that reaches the file size limit is a write error to report, not the end.
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

std::unique_ptr<Server> Server::create(const Options& options, std::string& error) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = options;
  for (const ServeRfc2217& serve : options.serve_rfc2217) {
    if (serve.port >= 0 && serve.port < port_numbers) {
      s->served_over_network_.set(static_cast<std::size_t>(serve.port));
    }
  }
  if (s->options_.socket.empty()) s->options_.socket = driver_socket_path();

  gid_t group_id = 0;
  const bool with_group = !options.group.empty();
  if (with_group) {
    std::vector<char> buffer(16384);
    struct group g{};
    struct group* found = nullptr;
    if (::getgrnam_r(options.group.c_str(), &g, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
      error = "there is no group named " + options.group;
      return nullptr;
    }
    group_id = found->gr_gid;
  }

  if (!make_memory("zvx-driver-memory", driver_memory::size, true, s->driver_memory_fd_,
                   s->driver_memory_, error) ||
      !make_memory("zvx-board-memory", options.config.board.ram_size(), false,
                   s->board_memory_fd_, s->board_memory_, error)) {
    return nullptr;
  }
  try {
    s->core_ = std::make_unique<driver::PortDriver>(
        s->options_.config, std::span<std::uint8_t>(s->driver_memory_.data(), s->driver_memory_.size()),
        std::span<std::uint8_t>(s->board_memory_.data(), s->board_memory_.size()), monotonic_ns());
  } catch (const std::exception& e) {
    error = std::string("the driver cannot serve this configuration: ") + e.what();
    return nullptr;
  }
  // A rate a port does not take is one line, as a peer's doing (a program's 04h, a served
  // port's client) kept to the log's rate.
  s->core_->on_rate_refused([srv = s.get()](int port, std::uint32_t asked, std::uint32_t kept) {
    std::string why = "the driver runs " + std::to_string(driver::slowest_baud) + " to " +
                      std::to_string(driver::fastest_baud) + " baud";
    if (asked >= driver::slowest_baud && asked <= driver::fastest_baud) {
      const driver::PortConfig* p = srv->options_.config.port(port);
      why = p != nullptr && p->link == driver::LinkKind::rfc2217
                ? "the RFC 2217 server is not connected"
                : "the device cannot run it within 2%";
    }
    srv->log_.line(monotonic_ns(), "port " + std::to_string(port) + ": " +
                                       std::to_string(asked) + " baud refused (" + why +
                                       "); the port keeps " + std::to_string(kept) + " baud");
  });

  if (std::string why; !options.trace.empty() && !s->trace_.open(options.trace, why)) {
    error = "cannot use " + options.trace + " as the trace file: " + why;
    return nullptr;
  }
  // Kept for the moment the descriptors run out: closed, it lets one more connection be
  // accepted and told so, instead of the listener staying ready for ever.
  s->spare_fd_ = sys::open_spare_fd();

  s->epoll_ = UniqueFd{::epoll_create1(EPOLL_CLOEXEC)};
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  s->signals_ = UniqueFd{::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)};
  s->timer_ = UniqueFd{::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)};
  // The timer fires for what a program waits to see (a flag turning on, a call's end); the
  // kernel's default slack of 50 us would be half a character at 115200 baud.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  if (!s->epoll_ || !s->signals_ || !s->timer_) {
    error = "cannot set up the event loop: " + errno_text();
    return nullptr;
  }

  s->listener_ = options.passed_socket >= 0
                     ? Listener::adopt(options.passed_socket, s->options_.socket, group_id,
                                       with_group, error)
                     : Listener::open(s->options_.socket, group_id, with_group, error);
  if (!s->listener_) return nullptr;
  // After the socket is ours: a driver already serving it keeps its pseudo-terminals' links.
  // Before it accepts connections: a client that can connect finds every link in place.
  if (!s->open_links(error)) return nullptr;
  s->network_ =
      NetworkPorts::create(s->options_, *s->core_, s->epoll_.get(), monotonic_ns(), error);
  if (!s->network_ && !error.empty()) return nullptr;
  if (!s->listener_->listen(error)) return nullptr;
  if (!add_to_epoll(s->epoll_.get(), s->listener_->fd(), EPOLLIN, tag_listener) ||
      !add_to_epoll(s->epoll_.get(), s->signals_.get(), EPOLLIN, tag_signals) ||
      !add_to_epoll(s->epoll_.get(), s->timer_.get(), EPOLLIN, tag_timer)) {
    error = "cannot set up the event loop: " + errno_text();
    return nullptr;
  }
  s->scratch_.resize(read_chunk);
  return s;
}

Server::~Server() {
  for (auto& [fd, c] : clients_) {
    if (c->pending) core_->cancel(*c->pending);
  }
  clients_.clear();
}

bool Server::open_links(std::string& error) {
  const std::uint64_t now = monotonic_ns();
  for (const driver::PortConfig& p : options_.config.ports) {
    if (p.link != driver::LinkKind::pty && p.link != driver::LinkKind::tty) continue;
    driver::LinkPort* side = core_->link_port(p.number);
    if (side == nullptr) continue;
    std::shared_ptr<DeviceLink> link;
    if (p.link == driver::LinkKind::pty) {
      link = PtyLink::create(*side, p.path, error);
    } else {
      link = TtyLink::open(*side, p, now, error);
    }
    if (!link) return false;
    core_->set_link(p.number, link);
    links_.push_back(WatchedLink{std::move(link)});
  }
  return true;
}

std::string Server::describe() const {
  const driver::DriverConfig& config = core_->config();
  std::string text;
  char line[160];
  std::snprintf(line, sizeof line, "pid %d, socket %s\nversion level %d\n",
                static_cast<int>(::getpid()), listener_->path().c_str(), config.version_level);
  text += line;
  const driver::Board& board = core_->board();
  std::snprintf(line, sizeof line,
                "board: registers at %03Xh, %d KB RAM window at %04Xh, window %s\n",
                board.config().base_port, board.config().kb, board.config().segment,
                board.window_on() ? "on" : "off");
  text += line;
  text += "ports:\n";
  for (const driver::PortConfig& p : config.ports) {
    const driver::PortView v = core_->view(p.number);
    char format[8];
    char wiring[32];
    if (v.link == driver::LinkKind::pair) {
      std::snprintf(wiring, sizeof wiring, "pair with %d", v.partner);
    } else {
      std::snprintf(wiring, sizeof wiring, "%s", std::string(driver::link_name(v.link)).c_str());
    }
    std::snprintf(line, sizeof line,
                  "  %3d  %-12s %6u baud  %s (line control %02Xh)  %zu waiting in, %zu out\n",
                  v.number, wiring, v.baud, line_control_text(v.line_control, format, sizeof format),
                  v.line_control, v.input_count, v.output_count);
    text += line;
    for (const WatchedLink& w : links_) {
      if (w.link->port_number() != p.number) continue;
      text += "       far end: " + w.link->describe();
      if (w.link->staged() != 0) text += ", " + std::to_string(w.link->staged()) + " on the way in";
      if (v.dropped != 0) text += ", " + std::to_string(v.dropped) + " dropped on a full queue";
      text += "\n";
    }
    if (network_) text += network_->describe(p.number, v);
    text += lines_text(v);
  }
  std::size_t clients = 0;
  std::string waiting;
  for (const auto& [fd, c] : clients_) {
    if (c->gone) continue;
    ++clients;
    if (!c->pending) continue;
    const Regs& r = c->pending->in().regs;
    // A wait for room is the wait of the client's Output Character.
    const std::uint8_t code = c->pending->is_room() ? service::output_char : r.ah();
    const std::string what = c->pending->is_drain()
                                 ? std::string("the output to leave")
                                 : "in " + std::string(service_name(code));
    std::snprintf(line, sizeof line, "  %s[%d] waits %s on port %d\n", c->program.c_str(),
                  static_cast<int>(c->pid), what.c_str(), static_cast<std::int16_t>(r.dx));
    waiting += line;
  }
  std::snprintf(line, sizeof line, "clients connected: %zu (this one included)\n", clients);
  text += line;
  text += waiting;
  if (!options_.trace.empty()) {
    text += "trace: " + options_.trace;
    if (!trace_.failure().empty()) text += " (failing: " + trace_.failure() + "; lines are missing)";
    text += "\n";
  }
  return text;
}

}  // namespace zvx::zvxd
