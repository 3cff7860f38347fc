// A client's session: accepted and greeted with the hello and the shared memories, then one
// request at a time: a call goes to the core and waits there as long as its service waits, an
// OUT goes to the board, a drain waits for a port's output to leave; a cancel cuts a waiting
// call or drain short; an error closes the session once it is sent, and a client that goes
// away has its pending call cancelled.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver/zvxd/log.h"
#include "driver/zvxd/loop.h"
#include "driver/zvxd/server.h"
#include "driver/zvxd/session.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "wire/exchange.h"
#include "wire/wire.h"

namespace zvx::zvxd {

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
    auto c = std::make_unique<Connection>();
    c->fd = UniqueFd{fd};
    if (const std::optional<sys::PeerCred> cred = sys::peer_cred(fd)) c->pid = cred->pid;
    c->program = program_name(c->pid);
    std::string why;
    if (!listener_->admits(fd, why)) {
      refuse(fd, c->pid, c->program, why);
      continue;  // closed as `c` goes
    }
    if (client_count() >= options_.max_clients) {
      refuse(fd, c->pid, c->program,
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
    if (!trace_.enabled()) {
      std::string no_channels;
      c->channels = ClientChannels::create(no_channels);
      if (!c->channels) {
        log_.line(monotonic_ns(), no_channels + "; the client's calls all go on the socket");
      }
    }
    const int fds[wire::hello_fds] = {driver_memory_fd_.get(), board_memory_fd_.get(),
                                      c->channels ? c->channels->fd() : -1};
    // A new socket's buffer is empty, so this small frame goes out at once.
    if (!wire::send_frame(fd, wire::Kind::hello, body,
                          std::span(fds, c->channels ? wire::hello_fds : wire::hello_min_fds))) {
      continue;
    }
    if (c->channels) c->channels->close_fd();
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
  // A client that shut only its sending side still gets the answers to what it sent: what
  // is left of its bytes is read when reading comes round, and the connection ends once
  // they are answered. Only a hang-up of both sides (a client that closed or was killed,
  // mid-call say) is a client gone.
  if ((events & EPOLLRDHUP) != 0) c.peer_shut = true;
  // While an error is being sent or answers wait to go out, nothing is read, nor while a call
  // is pending behind a largest frame's worth already read (a cancel is what a pending call may still
  // get).
  const bool reading = takes_bytes(c);
  if (reading && (events & (EPOLLIN | EPOLLRDHUP)) != 0) {
    read_from(c);
    if (c.gone) return;
  }
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    drop(c);
    return;
  }
  update_interest(c);
}

void Server::read_from(Connection& c) {
  const std::size_t held = c.in.size() - c.in_start;
  const std::size_t room = std::min(scratch_.size(), max_input_bytes - std::min(held, max_input_bytes));
  if (room == 0) {
    // take_frames takes a whole frame before reading comes round again; this keeps the bound
    // should that ever change.
    fail(c, "a request is larger than any frame");
    return;
  }
  const ssize_t n = sys::recv(c.fd.get(), scratch_.data(), room);
  if (n < 0) {
    if (errno == EAGAIN) return;
    drop(c);
    return;
  }
  if (n == 0) {
    c.read_closed = true;
    take_frames(c);
    return;
  }
  const std::size_t needed = c.in.size() + static_cast<std::size_t>(n);
  if (needed > c.in.capacity()) {
    c.in.reserve(std::min(max_input_bytes, std::max(needed, 2 * c.in.capacity())));
  }
  c.in.insert(c.in.end(), scratch_.begin(), scratch_.begin() + n);
  take_frames(c);
}

void Server::take_call(Connection& c, std::span<const std::uint8_t> body) {
  if (body.size() < wire::regs_size) {
    fail(c, "a call of " + std::to_string(body.size()) + " bytes is shorter than its registers");
    return;
  }
  const wire::CallRegs regs = wire::get_regs(body.data());
  const BufferBytes plan = buffer_bytes(regs.regs, regs.es);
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

void Server::take_room(Connection& c, std::span<const std::uint8_t> body) {
  if (body.size() != wire::room_size) {
    fail(c, "a room request of " + std::to_string(body.size()) + " bytes, not 2");
    return;
  }
  const auto port = static_cast<std::int16_t>(wire::get_room(body.data()));
  // Room for half the queue, or a whole ring when that is less: one wait for many characters.
  const std::size_t want = std::min(core_->output_size(port) / 2, wire::channels::ring_size);
  c.pending = std::make_unique<driver::ServiceCall>(driver::ServiceCall::room(port, want));
  serve(c, monotonic_ns());
}

bool Server::settle_channels(Connection& c) {
  if (!c.channels) return true;
  const std::uint64_t now = monotonic_ns();
  for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
    if (!c.channels->settle(static_cast<int>(i), *core_, now)) {
      fail(c, c.channels->fault());
      return false;
    }
  }
  return true;
}

void Server::settle_port(int port, bool withdraw, std::uint64_t now) {
  if (!core_->configured(port)) return;
  for (auto& [fd, other] : clients_) {
    if (other->gone || !other->channels || other->closing) continue;
    const int ch = other->channels->find(port);
    if (ch < 0) continue;
    const bool ok = withdraw ? other->channels->withdraw(ch, *core_, now)
                             : other->channels->settle(ch, *core_, now);
    if (!ok) fail(*other, other->channels->fault());
  }
}

void Server::channel_after_call(Connection& c, std::uint8_t code, int port, std::uint64_t now) {
  if (!c.channels || c.closing || !core_->configured(port)) return;
  const wire::channels::ChannelUse use = wire::channels::channel_use(code);
  if (use == wire::channels::ChannelUse::none) return;
  const int ch = c.channels->channel_for(port);
  if (ch < 0) return;
  if (use == wire::channels::ChannelUse::sends) {
    c.channels->note_sends(ch);
  } else {
    c.channels->note_receives(ch);
  }
  if (code == service::receive_char) rx_owner_[static_cast<std::size_t>(port)] = &c;
  if (!c.channels->refresh(ch, *core_, now, holds_copies(c, port))) fail(c, c.channels->fault());
}

void Server::look_at_channels(std::uint64_t now) {
  for (auto& [fd, c] : clients_) {
    if (c->gone || c->closing || !c->channels) continue;
    for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
      const bool copies = holds_copies(*c, c->channels->port(static_cast<int>(i)));
      if (!c->channels->look(static_cast<int>(i), *core_, now, copies)) {
        fail(*c, c->channels->fault());
        break;
      }
    }
  }
}

bool Server::takes_bytes(const Connection& c) {
  if (c.closing || c.read_closed || c.out_start != c.out.size()) return false;
  return !c.pending || c.in.size() - c.in_start < wire::max_frame;
}

void Server::take_cancel(Connection& c) {
  // The answer may have crossed the cancel: then nothing waits, and it is ignored.
  if (!c.pending) return;
  const std::uint64_t now = monotonic_ns();
  settle_for(*c.pending, now);
  // Settling may find this client's own channel broken: then it was let go with its call.
  if (!c.pending) return;
  const bool done = core_->cut_short(*c.pending, now);
  c.seen_activity = core_->activity();
  if (done) answer(c);
}

void Server::take_drain(Connection& c, std::span<const std::uint8_t> body) {
  if (body.size() != wire::drain_size) {
    fail(c, "a drain request of " + std::to_string(body.size()) + " bytes, not 2");
    return;
  }
  const std::uint16_t port = wire::get_drain(body.data());
  c.pending = std::make_unique<driver::ServiceCall>(
      driver::ServiceCall::drain(static_cast<std::int16_t>(port)));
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

void Server::settle_for(const driver::ServiceCall& call, std::uint64_t now) {
  if (call.is_drain()) return;
  const bool adds_only = call.is_room() || call.in().regs.ah() == service::output_char;
  settle_port(static_cast<std::int16_t>(call.in().regs.dx), !adds_only, now);
}

bool Server::serve(Connection& c, std::uint64_t now) {
  settle_for(*c.pending, now);
  // Settling may find this client's own channel broken: then it was let go with its call.
  if (!c.pending) return false;
  const bool done = core_->serve(*c.pending, now);
  c.seen_activity = core_->activity();
  if (done) answer(c);
  return done;
}

void Server::answer(Connection& c) {
  // Answered before it is sent: a client found gone while sending (or failed for what it did
  // to its channels) is dropped with no call of its own left to cancel.
  const std::unique_ptr<driver::ServiceCall> done = std::move(c.pending);
  const driver::ServiceCall& call = *done;
  if (call.is_drain()) {
    std::uint8_t body[wire::drained_size];
    wire::put_drained(body, call.out().regs.ax);
    queue_frame(c, wire::Kind::drained, body);
    return;
  }
  const auto port = static_cast<std::int16_t>(call.in().regs.dx);
  // What the call leaves in the client's channel (the credit a room gives, say) is there
  // before the client hears of it.
  channel_after_call(c, call.is_room() ? service::output_char : call.in().regs.ah(), port,
                     monotonic_ns());
  if (c.closing || c.gone) return;
  if (call.is_room()) {
    std::uint8_t body[wire::room_given_size];
    wire::put_room_given(body, call.out().regs.ax);
    queue_frame(c, wire::Kind::room_given, body);
    return;
  }
  const driver::CallOut& out = call.out();
  const wire::CallRegs in_regs{call.in().regs, call.in().es};
  const wire::CallRegs out_regs{out.regs, out.es};
  const BufferBytes plan = buffer_bytes(in_regs.regs, in_regs.es);
  // The core never writes more than the service may; the check keeps the wire's promise
  // even so.
  const std::size_t bytes = std::min(out.bytes.size(), plan.from_driver);
  scratch_.resize(std::max(scratch_.size(), wire::regs_size + bytes));
  wire::put_regs(scratch_.data(), out_regs);
  if (bytes > 0) std::memcpy(scratch_.data() + wire::regs_size, out.bytes.data(), bytes);
  trace_.write(c.pid, c.program, in_regs, &out_regs);
  queue_frame(c, wire::Kind::answer, std::span(scratch_.data(), wire::regs_size + bytes));
}

void Server::release_channels(Connection& c) {
  // What the client put in its send rings was accepted and goes out; what it had not taken
  // from its receive rings stays in the ports' queues. A ring the client broke is left as it
  // is; its other channels are withdrawn all the same.
  if (c.channels) {
    const std::uint64_t now = monotonic_ns();
    for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
      (void)c.channels->withdraw(static_cast<int>(i), *core_, now);
    }
  }
  for (const Connection*& owner : rx_owner_) {
    if (owner == &c) owner = nullptr;
  }
}

void Server::fail(Connection& c, const std::string& message) {
  char who[96];
  std::snprintf(who, sizeof who, "%s[%d]: ", c.program.c_str(), static_cast<int>(c.pid));
  log_.line(monotonic_ns(), who + message + "; connection closed");
  c.closing = true;
  c.partial_since_ns = 0;
  // Its waiting call ends here: a client let go is served no more, even while its error waits
  // for room to go out.
  cancel_pending(c);
  const std::string text = "zvxd: " + message;
  queue_frame(c, wire::Kind::error,
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Others read on while the error goes out: what its rings hold goes back to the ports now.
  release_channels(c);
}

void Server::cancel_pending(Connection& c) {
  if (!c.pending) return;
  const wire::CallRegs in_regs{c.pending->in().regs, c.pending->in().es};
  core_->cancel(*c.pending);
  if (!c.pending->is_drain() && !c.pending->is_room()) trace_.write(c.pid, c.program, in_regs, nullptr);
  c.pending.reset();
}

void Server::drop(Connection& c) {
  if (c.gone) return;
  c.gone = true;
  cancel_pending(c);
  release_channels(c);
  c.channels.reset();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
}

void Server::update_interest(Connection& c) {
  if (c.gone) return;
  // Once the client's half-close is known it is not asked for again: level-triggered, it
  // would be reported on every turn while a call waits.
  std::uint32_t want = c.peer_shut ? 0u : static_cast<std::uint32_t>(EPOLLRDHUP);
  if (c.out_start < c.out.size()) {
    want |= EPOLLOUT;
  } else if (takes_bytes(c)) {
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

}  // namespace zvx::zvxd
