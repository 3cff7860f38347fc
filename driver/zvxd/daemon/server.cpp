// The daemon's setup and what it tells of itself: the shared memories, the core, the socket,
// the loop's descriptors and the links, accepting a client (or refusing it with a reason), and
// the description `zvxd status` prints. The event loop is in loop.cpp, a client in
// connection.h.
#include "driver/zvxd/daemon/server.h"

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
#include <sys/socket.h>
#include <ctime>
#include <unistd.h>

#include "driver/zvxd/daemon/loop.h"
#include "driver/zvxd/links/pty_link.h"
#include "driver/zvxd/daemon/connection.h"
#include "driver/zvxd/links/tty_link.h"
#include "driver/zvxd/net/tls_files.h"
#include "services/driver_memory.h"
#include "wire/exchange.h"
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
  sigset_t set = stop_signals();
  // SIGUSR1 asks for a reload, in the loop's turn; unblocked it would end the process.
  sigaddset(&set, SIGUSR1);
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
  s->channel_owner_ = std::make_unique<ChannelOwner>(*s->core_);
  s->monitors_ = std::make_unique<Monitors>(*s->core_);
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
  sigaddset(&set, SIGUSR1);
  s->signals_ = UniqueFd{::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)};
  // The loop's wait ends for what a program waits to see (a flag turning on, a call's end);
  // the kernel's default slack of 50 us would be half a character at 115200 baud.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  if (!s->epoll_ || !s->signals_) {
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
      NetworkPorts::create(s->options_, *s->core_, *s->channel_owner_, s->epoll_.get(), monotonic_ns(), error);
  if (!s->network_ && !error.empty()) return nullptr;
  if (!s->listener_->listen(error)) return nullptr;
  if (!add_to_epoll(s->epoll_.get(), s->listener_->fd(), EPOLLIN, tag_listener) ||
      !add_to_epoll(s->epoll_.get(), s->signals_.get(), EPOLLIN, tag_signals)) {
    error = "cannot set up the event loop: " + errno_text();
    return nullptr;
  }
  s->scratch_.resize(read_chunk);
  s->config_file_ = options.config_file;
  if (!options.config_file.empty()) {
    s->config_read_at_ = static_cast<std::uint64_t>(::time(nullptr));
    s->config_reads_ = 1;
    s->config_note_ = "read at the start";
  }
  return s;
}

Server::~Server() {
  for (auto& [fd, c] : clients_) c->abandon();
  clients_.clear();
}

namespace {

std::string program_name(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return "?";
  char name[64]{};
  if (std::fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
  std::fclose(f);
  std::string s = name;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s.empty() ? "?" : s;
}

}  // namespace

void Server::refuse(int fd, pid_t pid, const std::string& program, const std::string& why) {
  char who[96];
  std::snprintf(who, sizeof who, "%s[%d]", program.c_str(), static_cast<int>(pid));
  log_.line(monotonic_ns(), std::string("refused ") + who + ": " + why);
  const std::string text = "zvxd refuses the connection: " + why;
  wire::send_frame(fd, wire::Kind::error,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Server::Spare Server::refuse_with_spare(int accept_errno) {
  if (!spare_fd_) return Spare::none;
  spare_fd_.reset();
  UniqueFd excess{sys::accept(listener_->fd(), SOCK_NONBLOCK | SOCK_CLOEXEC)};
  // accept looks for a free descriptor before it looks at the backlog: out of descriptors it
  // fails even when nobody waits, so only the spare's accept tells which it is.
  const bool refused = excess.valid();
  if (refused) {
    pid_t pid = 0;
    if (const std::optional<sys::PeerCred> cred = sys::peer_cred(excess.get())) pid = cred->pid;
    refuse(excess.get(), pid, "?",
           std::string("the driver has no file descriptor left for it (") +
               std::strerror(accept_errno) + "); try again once other programs have ended");
    excess.reset();
  }
  spare_fd_ = sys::open_spare_fd();
  if (!spare_fd_) return Spare::none;
  return refused ? Spare::refused : Spare::nobody_waits;
}

void Server::accept_clients() {
  for (;;) {
    const int fd = sys::accept(listener_->fd(), SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int accept_errno = errno;
      if (accept_errno == ECONNABORTED) continue;
      if (accept_errno == EAGAIN || accept_errno == EWOULDBLOCK) return;  // all taken
      // Out of descriptors, the connection stays in the backlog and the listener ready: left
      // so, the loop would spin. The spare descriptor makes room to accept it and say why it
      // is refused; with none to spare (or for another failure) the listener rests.
      if (accept_errno == EMFILE || accept_errno == ENFILE) {
        const Spare spare = refuse_with_spare(accept_errno);
        if (spare == Spare::refused) continue;
        if (spare == Spare::nobody_waits) return;
      }
      rest_listener(accept_errno);
      return;
    }
    UniqueFd socket{fd};
    pid_t pid = 0;
    if (const std::optional<sys::PeerCred> cred = sys::peer_cred(fd)) pid = cred->pid;
    const std::string program = program_name(pid);
    std::string why;
    if (!listener_->admits(fd, why)) {
      refuse(fd, pid, program, why);
      continue;  // closed as `socket` goes
    }
    if (client_count() >= options_.max_clients) {
      refuse(fd, pid, program,
             "the driver serves " + std::to_string(options_.max_clients) +
                 " clients already, its most (--max-clients)");
      continue;
    }
    wire::Hello hello;
    hello.pid = static_cast<std::uint32_t>(::getpid());
    hello.driver_memory_bytes = static_cast<std::uint32_t>(driver_memory_.size());
    hello.board_memory_bytes = static_cast<std::uint32_t>(board_memory_.size());
    std::uint8_t body[wire::hello_size];
    wire::put_hello(body, hello);
    // A traced driver serves every call on the socket, so the trace holds them all.
    std::optional<ClientChannels> channels;
    if (!trace_.enabled()) {
      std::string no_channels;
      channels = ClientChannels::create(no_channels);
      if (!channels) {
        log_.line(monotonic_ns(), no_channels + "; the client's calls all go on the socket");
      }
    }
    const int fds[wire::hello_fds] = {driver_memory_fd_.get(), board_memory_fd_.get(),
                                      channels ? channels->fd() : -1};
    // A new socket's buffer is empty, so this small frame goes out at once.
    if (!wire::send_frame(fd, wire::Kind::hello, body,
                          std::span(fds, channels ? wire::hello_fds : wire::hello_min_fds))) {
      continue;
    }
    if (channels) channels->close_fd();
    if (!add_to_epoll(epoll_.get(), fd, 0, static_cast<std::uint64_t>(fd))) continue;
    auto c = std::make_unique<Connection>(*this, std::move(socket), pid, program, std::move(channels));
    Connection& ref = *c;
    clients_[fd] = std::move(c);
    channel_owner_->join(ref);
    ref.begin();
  }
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

wire::Status Server::status() const {
  const driver::DriverConfig& config = core_->config();
  wire::Status s;
  s.pid = static_cast<std::uint32_t>(::getpid());
  s.version_level = static_cast<std::uint8_t>(config.version_level);
  s.socket = listener_->path();
  const driver::Board& board = core_->board();
  s.board_base = static_cast<std::uint16_t>(board.config().base_port);
  s.board_kb = static_cast<std::uint16_t>(board.config().kb);
  s.board_segment = static_cast<std::uint16_t>(board.config().segment);
  s.window_on = board.window_on();
  for (const driver::PortConfig& p : config.ports) {
    const driver::PortView v = core_->view(p.number);
    wire::PortFigures f;
    f.number = static_cast<std::int16_t>(v.number);
    f.link = std::string(driver::link_name(v.link));
    f.partner = static_cast<std::int16_t>(v.link == driver::LinkKind::pair ? v.partner : -1);
    f.baud = v.baud;
    f.line_control = v.line_control;
    f.input_count = static_cast<std::uint32_t>(v.input_count);
    f.output_count = static_cast<std::uint32_t>(v.output_count);
    f.output_lines = v.output_lines;
    f.input_lines = v.input_lines;
    f.sent = v.sent;
    f.received = v.received;
    f.dropped = v.dropped;
    for (const WatchedLink& w : links_) {
      if (w.link->port_number() != p.number) continue;
      f.far_end_shown = true;
      f.far_end = w.link->describe();
      f.staged = static_cast<std::uint32_t>(w.link->staged());
    }
    if (network_) network_->describe(p.number, f);
    s.ports.push_back(std::move(f));
  }
  for (const auto& [fd, c] : clients_) {
    if (c->done()) continue;
    ++s.clients;
    const driver::ServiceCall* pending = c->pending();
    if (pending == nullptr) continue;
    wire::WaitingCall w;
    w.program = c->program();
    w.pid = static_cast<std::uint32_t>(c->pid());
    // A wait for room is the wait of the client's Output Character.
    w.service = pending->is_room() ? service::output_char : pending->in().regs.ah();
    w.drain = pending->is_drain();
    w.port = static_cast<std::int16_t>(pending->in().regs.dx);
    s.waiting.push_back(std::move(w));
  }
  s.traced = !options_.trace.empty();
  s.trace = options_.trace;
  s.trace_failure = trace_.failure();
  s.config_file = config_file_;
  s.config_read_at = config_read_at_;
  s.config_reads = config_reads_;
  s.config_taken = config_taken_;
  s.config_note = config_note_;
  return s;
}

std::vector<std::string> Server::tls_file_faults(const Options& options) {
  std::vector<std::string> faults;
  std::string why;
  for (const driver::PortConfig& p : options.config.ports) {
    if (p.link == driver::LinkKind::rfc2217 && p.tls.on && !check_tls_files(p.tls, why)) {
      faults.push_back("port " + std::to_string(p.number) + ": " + why);
    }
  }
  for (const ServeRfc2217& serve : options.serve_rfc2217) {
    if (serve.tls.on && !check_tls_files(serve.tls, why)) {
      faults.push_back("the served port " + std::to_string(serve.port) + ": " + why);
    }
  }
  return faults;
}

}  // namespace zvx::zvxd
