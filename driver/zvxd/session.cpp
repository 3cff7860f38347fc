// A client's session: accepted and greeted with the hello and the shared memories, then one
// request at a time: a call goes to the core and waits there as long as its service waits, an
// OUT goes to the board; an error closes the session once it is sent, and a client that goes
// away has its pending call cancelled.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver/zvxd/log.h"
#include "driver/zvxd/loop.h"
#include "driver/zvxd/server.h"
#include "driver/zvxd/session.h"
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
      log::warning("refused %s[%d]: %s", c->program.c_str(), static_cast<int>(c->pid),
                   why.c_str());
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

void Server::fail(Connection& c, const std::string& message) {
  log::warning("%s[%d]: %s; connection closed", c.program.c_str(), static_cast<int>(c.pid),
               message.c_str());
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

}  // namespace zvx::zvxd
