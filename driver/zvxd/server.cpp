#include "driver/zvxd/server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "driver/zvxd/pty_link.h"
#include "driver/zvxd/tty_link.h"
#include "services/driver_memory.h"
#include "wire/exchange.h"
#include "wire/wire.h"

namespace zvx::zvxd {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;
// Epoll tags for the three descriptors that are not clients (clients are tagged by fd >= 0).
constexpr std::uint64_t tag_listener = ~std::uint64_t{0};
constexpr std::uint64_t tag_signals = ~std::uint64_t{1};
constexpr std::uint64_t tag_timer = ~std::uint64_t{2};
constexpr std::uint64_t timer_grain_ns = 500'000;
// Links to a pseudo-terminal or a device are tagged from here up, by their index.
constexpr std::uint64_t tag_first_link = std::uint64_t{1} << 62;

std::string errno_text() { return std::strerror(errno); }

// A memfd of `size` bytes, mapped shared and writable here. With `read_only_for_others`, the
// seal F_SEAL_FUTURE_WRITE is added after the mapping, so this mapping stays writable and
// every later one (each client's) can only be read-only. Both are sealed against resizing, so
// no client can cut the memory from under the driver.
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
  int seals = F_SEAL_SHRINK | F_SEAL_GROW;
  if (read_only_for_others) seals |= F_SEAL_FUTURE_WRITE;
  if (::fcntl(fd.get(), F_ADD_SEALS, seals | F_SEAL_SEAL) != 0) {
    error = std::string("cannot seal the ") + name + ": " + errno_text();
    return false;
  }
  return true;
}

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

bool add_to_epoll(int epoll, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

const char* line_control_text(std::uint8_t lcr, char* text, std::size_t size) {
  std::snprintf(text, size, "%d%c%d", zvx::lcr::data_bits(lcr), zvx::lcr::parity_of(lcr).letter,
                zvx::lcr::stop_bits(lcr));
  return text;
}

}  // namespace

std::uint64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

struct Server::Connection {
  UniqueFd fd;
  pid_t pid = 0;
  std::string program;
  std::vector<std::uint8_t> in;   // bytes received and not yet taken
  std::size_t in_start = 0;       // where the next frame begins in `in`
  std::vector<std::uint8_t> out;  // bytes of answers not yet sent
  std::size_t out_start = 0;
  std::unique_ptr<driver::ServiceCall> pending;
  std::uint64_t seen_activity = 0;
  bool closing = false;  // close once `out` is sent
  bool gone = false;     // removed at the end of this turn of the loop
  std::uint32_t interest = 0;
};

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

  if (!options.trace.empty() && !s->trace_.open(options.trace)) {
    error = "cannot open the trace file " + options.trace + ": " + errno_text();
    return nullptr;
  }

  s->epoll_ = UniqueFd{::epoll_create1(EPOLL_CLOEXEC)};
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  s->signals_ = UniqueFd{::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)};
  s->timer_ = UniqueFd{::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)};
  if (!s->epoll_ || !s->signals_ || !s->timer_) {
    error = "cannot set up the event loop: " + errno_text();
    return nullptr;
  }

  s->listener_ = Listener::open(s->options_.socket, group_id, with_group, error);
  if (!s->listener_) return nullptr;
  // After the socket is ours: a driver already serving it keeps its pseudo-terminals' links.
  // Before it accepts connections: a client that can connect finds every link in place.
  if (!s->open_links(error) || !s->listener_->listen(error)) return nullptr;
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

int Server::run() {
  epoll_event events[64];
  while (!stopping_) {
    const std::uint64_t now = monotonic_ns();
    core_->advance(now);
    serve_pending(now);
    sweep();
    update_link_interest();
    arm_timer(now);
    const int n = sys::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0) {
      std::fprintf(stderr, "zvxd: the event loop failed: %s\n", errno_text().c_str());
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == tag_signals) {
        signalfd_siginfo info{};
        while (sys::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          stopping_ = true;
        }
      } else if (tag == tag_timer) {
        std::uint64_t expirations = 0;
        if (sys::read(timer_.get(), &expirations, sizeof expirations) < 0) {
          // Nothing waited (the timer was re-armed meanwhile); the next turn looks anyway.
        }
        timer_armed_ns_ = 0;
      } else if (tag == tag_listener) {
        accept_clients();
      } else if (tag >= tag_first_link && tag - tag_first_link < links_.size()) {
        const std::uint64_t at = monotonic_ns();
        core_->advance(at);
        links_[tag - tag_first_link].link->on_ready(events[i].events, at);
      } else {
        const auto it = clients_.find(static_cast<int>(tag));
        if (it != clients_.end() && !it->second->gone) on_client_event(*it->second, events[i].events);
      }
    }
  }
  return 0;
}

void Server::accept_clients() {
  for (;;) {
    const int fd = sys::accept(listener_->fd(), SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == ECONNABORTED) continue;
      return;  // EAGAIN: all taken; anything else: tried again on the next readiness
    }
    auto c = std::make_unique<Connection>();
    c->fd = UniqueFd{fd};
    if (const std::optional<sys::PeerCred> cred = sys::peer_cred(fd)) c->pid = cred->pid;
    c->program = program_name(c->pid);
    std::string why;
    if (!listener_->admits(fd, why)) {
      std::fprintf(stderr, "zvxd: refused %s[%d]: %s\n", c->program.c_str(),
                   static_cast<int>(c->pid), why.c_str());
      const std::string text = "zvxd refuses the connection: " + why;
      wire::send_frame(fd, wire::Kind::error,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      continue;  // closed as `c` goes
    }
    wire::Hello hello;
    hello.pid = static_cast<std::uint32_t>(::getpid());
    hello.driver_memory_bytes = static_cast<std::uint32_t>(driver_memory_.size());
    hello.board_memory_bytes = static_cast<std::uint32_t>(board_memory_.size());
    std::uint8_t body[wire::hello_size];
    wire::put_hello(body, hello);
    const int fds[wire::hello_fds] = {driver_memory_fd_.get(), board_memory_fd_.get()};
    // A new socket's buffer is empty, so this small frame goes out at once.
    if (!wire::send_frame(fd, wire::Kind::hello, body, fds)) continue;
    if (!add_to_epoll(epoll_.get(), fd, 0, static_cast<std::uint64_t>(fd))) continue;
    Connection& ref = *c;
    clients_[fd] = std::move(c);
    update_interest(ref);
  }
}

void Server::on_client_event(Connection& c, std::uint32_t events) {
  if ((events & EPOLLOUT) != 0) {
    flush(c);
    if (c.gone) return;
    // Requests held back while the client did not take its answers are taken now.
    take_frames(c);
  }
  if (c.gone) return;
  // While a call is pending, an error is being sent or answers wait to go out, nothing is
  // read; a hang-up then means the client went away (killed mid-call, say).
  const bool reading = !c.pending && !c.closing && c.out_start == c.out.size();
  if (reading && (events & (EPOLLIN | EPOLLRDHUP)) != 0) {
    read_from(c);
    if (c.gone) return;
  }
  if ((events & (EPOLLHUP | EPOLLERR)) != 0 || ((events & EPOLLRDHUP) != 0 && !reading)) {
    drop(c);
  }
}

void Server::read_from(Connection& c) {
  const ssize_t n = sys::recv(c.fd.get(), scratch_.data(), scratch_.size());
  if (n < 0) {
    if (errno == EAGAIN) return;
    drop(c);
    return;
  }
  if (n == 0) {
    drop(c);
    return;
  }
  c.in.insert(c.in.end(), scratch_.begin(), scratch_.begin() + n);
  take_frames(c);
}

void Server::take_frames(Connection& c) {
  // A client that does not read its answers gets no more of them: nothing more is taken
  // from it until what it was sent has gone out.
  while (!c.pending && !c.closing && !c.gone && c.out_start == c.out.size()) {
    const std::size_t have = c.in.size() - c.in_start;
    if (have < wire::header_size) break;
    const std::uint8_t* frame = c.in.data() + c.in_start;
    const std::optional<wire::Header> h = wire::parse_header(frame);
    if (!h) {
      char text[96];
      std::snprintf(text, sizeof text,
                    "a frame of kind %u and %u bytes is no request the driver takes", frame[4],
                    static_cast<unsigned>(frame[0] | (frame[1] << 8) | (frame[2] << 16) |
                                          (static_cast<unsigned>(frame[3]) << 24)));
      fail(c, text);
      return;
    }
    if (have < wire::header_size + h->length) break;
    const std::span<const std::uint8_t> body(frame + wire::header_size, h->length);
    // Taken before the request is handled; its bytes stay where they are until the next read.
    c.in_start += wire::header_size + h->length;
    switch (h->kind) {
      case wire::Kind::call:
        take_call(c, body);
        break;
      case wire::Kind::outp:
        take_outp(c, body);
        break;
      case wire::Kind::info:
        if (!body.empty()) {
          fail(c, "an info request carries no bytes");
        } else {
          const std::string text = describe();
          queue_frame(c, wire::Kind::info_text,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                std::min(text.size(), wire::max_text)));
        }
        break;
      default:
        fail(c, "a frame of this kind is sent by the driver, not to it");
        break;
    }
  }
  if (c.in_start == c.in.size()) {
    c.in.clear();
    c.in_start = 0;
  }
  if (!c.gone) update_interest(c);
}

void Server::take_call(Connection& c, std::span<const std::uint8_t> body) {
  if (body.size() < wire::regs_size) {
    fail(c, "a call of " + std::to_string(body.size()) + " bytes is shorter than its registers");
    return;
  }
  const wire::CallRegs regs = wire::get_regs(body.data());
  const wire::BufferPlan plan = wire::buffer_plan(regs);
  const std::size_t carried = body.size() - wire::regs_size;
  if (carried != plan.to_driver) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "a call of service %02Xh with CX=%04X carries %zu bytes where the service "
                  "reads %zu",
                  regs.regs.ah(), regs.regs.cx, carried, plan.to_driver);
    fail(c, text);
    return;
  }
  driver::CallIn in;
  in.regs = regs.regs;
  in.es = regs.es;
  in.bytes.assign(body.begin() + wire::regs_size, body.end());
  c.pending = std::make_unique<driver::ServiceCall>(std::move(in));
  serve(c, monotonic_ns());
}

void Server::take_outp(Connection& c, std::span<const std::uint8_t> body) {
  if (body.size() != wire::outp_size) {
    fail(c, "an OUT request of " + std::to_string(body.size()) + " bytes, not 3");
    return;
  }
  const auto port = static_cast<std::uint16_t>(body[0] | (body[1] << 8));
  core_->advance(monotonic_ns());
  core_->out(port, body[2]);
  queue_frame(c, wire::Kind::done, {});
}

bool Server::serve(Connection& c, std::uint64_t now) {
  const bool done = core_->serve(*c.pending, now);
  c.seen_activity = core_->activity();
  if (done) answer(c);
  return done;
}

void Server::serve_pending(std::uint64_t now) {
  // An answer may change what another pending call waits for (a 0Eh that fills a loop
  // feeds a 0Fh), so go round until a pass answers nothing; each pass answers at least one
  // call or stops, so this ends.
  for (bool answered = true; answered;) {
    answered = false;
    for (auto& [fd, c] : clients_) {
      if (!c->pending || c->gone) continue;
      if (c->seen_activity == core_->activity() && now < c->pending->wake_ns()) continue;
      if (serve(*c, now)) {
        answered = true;
        // A request that came while this one waited is taken now, one at a time as before.
        take_frames(*c);
      }
    }
  }
}

void Server::answer(Connection& c) {
  const driver::ServiceCall& call = *c.pending;
  const driver::CallOut& out = call.out();
  const wire::CallRegs in_regs{call.in().regs, call.in().es};
  const wire::CallRegs out_regs{out.regs, out.es};
  const wire::BufferPlan plan = wire::buffer_plan(in_regs);
  // The core never writes more than the service may; the check keeps the wire's promise
  // even so.
  const std::size_t bytes = std::min(out.bytes.size(), plan.from_driver);
  scratch_.resize(std::max(scratch_.size(), wire::regs_size + bytes));
  wire::put_regs(scratch_.data(), out_regs);
  if (bytes > 0) std::memcpy(scratch_.data() + wire::regs_size, out.bytes.data(), bytes);
  trace_.write(c.pid, c.program, in_regs, &out_regs);
  // Answered before it is sent: a client found gone while sending is dropped with no call of
  // its own left to cancel.
  c.pending.reset();
  queue_frame(c, wire::Kind::answer, std::span(scratch_.data(), wire::regs_size + bytes));
}

void Server::queue_frame(Connection& c, wire::Kind kind, std::span<const std::uint8_t> body) {
  std::uint8_t header[wire::header_size];
  wire::put_header(header, kind, body.size());
  c.out.insert(c.out.end(), header, header + sizeof header);
  c.out.insert(c.out.end(), body.begin(), body.end());
  flush(c);
}

void Server::flush(Connection& c) {
  while (c.out_start < c.out.size()) {
    const ssize_t n = sys::send(c.fd.get(), c.out.data() + c.out_start, c.out.size() - c.out_start);
    if (n < 0) {
      if (errno == EAGAIN) break;
      drop(c);
      return;
    }
    c.out_start += static_cast<std::size_t>(n);
  }
  if (c.out_start == c.out.size()) {
    c.out.clear();
    c.out_start = 0;
    if (c.closing) {
      drop(c);
      return;
    }
  }
  update_interest(c);
}

void Server::fail(Connection& c, const std::string& message) {
  std::fprintf(stderr, "zvxd: %s[%d]: %s; connection closed\n", c.program.c_str(),
               static_cast<int>(c.pid), message.c_str());
  c.closing = true;
  const std::string text = "zvxd: " + message;
  queue_frame(c, wire::Kind::error,
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Server::drop(Connection& c) {
  if (c.gone) return;
  c.gone = true;
  if (c.pending) {
    const wire::CallRegs in_regs{c.pending->in().regs, c.pending->in().es};
    core_->cancel(*c.pending);
    trace_.write(c.pid, c.program, in_regs, nullptr);
    c.pending.reset();
  }
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
}

void Server::update_interest(Connection& c) {
  if (c.gone) return;
  std::uint32_t want = EPOLLRDHUP;
  if (c.out_start < c.out.size()) {
    want |= EPOLLOUT;
  } else if (!c.pending && !c.closing) {
    want |= EPOLLIN;
  }
  if (want == c.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = static_cast<std::uint64_t>(c.fd.get());
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) == 0) {
    c.interest = want;
  } else {
    drop(c);
  }
}

void Server::arm_timer(std::uint64_t now) {
  std::uint64_t next = core_->next_event_ns();
  for (const auto& [fd, c] : clients_) {
    if (c->pending) next = std::min(next, c->pending->wake_ns());
  }
  if (next == driver::never) next = 0;
  // The simulation catches up in order at every advance, and every request advances it first,
  // so the timer need not fire at each character: waking at most once per grain keeps the
  // flags and waiting calls within half a millisecond of their time at a fraction of the CPU.
  // (0 would disarm the timer, so "never" stays 0.)
  if (next != 0) next = std::max(next, now + timer_grain_ns);
  if (next == timer_armed_ns_) return;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(next / 1'000'000'000u);
  spec.it_value.tv_nsec = static_cast<long>(next % 1'000'000'000u);
  if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0) {
    timer_armed_ns_ = next;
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

void Server::update_link_interest() {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    WatchedLink& w = links_[i];
    const std::uint32_t want = w.link->events();
    // A link that is not watched (a hung-up pty, a device gone) leaves the set: epoll would
    // report its hang-up on every turn.
    if (!w.link->watched()) {
      if (w.registered) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w.link->fd(), nullptr);
      w.registered = false;
      continue;
    }
    if (w.registered && want == w.interest) continue;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = tag_first_link + i;
    if (::epoll_ctl(epoll_.get(), w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.link->fd(),
                    &ev) == 0) {
      w.registered = true;
      w.interest = want;
    }
  }
}

void Server::sweep() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->second->gone) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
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
  }
  std::size_t clients = 0;
  std::string waiting;
  for (const auto& [fd, c] : clients_) {
    if (c->gone) continue;
    ++clients;
    if (!c->pending) continue;
    const Regs& r = c->pending->in().regs;
    std::snprintf(line, sizeof line, "  %s[%d] waits in %s on port %d\n", c->program.c_str(),
                  static_cast<int>(c->pid), std::string(service_name(r.ah())).c_str(),
                  static_cast<std::int16_t>(r.dx));
    waiting += line;
  }
  std::snprintf(line, sizeof line, "clients connected: %zu (this one included)\n", clients);
  text += line;
  text += waiting;
  if (!options_.trace.empty()) text += "trace: " + options_.trace + "\n";
  return text;
}

}  // namespace zvx::zvxd
