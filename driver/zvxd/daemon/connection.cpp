// A connection's calls: a call, a wait for room or a drain goes to the core and waits there
// as long as its service waits; an OUT goes to the board; a cancel cuts a waiting call short;
// an error closes the connection once it is sent.
#include "driver/zvxd/daemon/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>

#include "driver/zvxd/daemon/channel_owner.h"
#include "driver/zvxd/daemon/monitors.h"
#include "services/port_services.h"
#include "sys/sys.h"

namespace zvx::zvxd {

using sys::monotonic_ns;

Connection::Connection(Daemon& daemon, UniqueFd fd, pid_t pid, std::string program,
                       std::optional<ClientChannels> channels)
    : daemon_(daemon),
      fd_(std::move(fd)),
      pid_(pid),
      program_(std::move(program)),
      channels_(std::move(channels)) {}

void Connection::on_event(std::uint32_t events) {
  if ((events & EPOLLOUT) != 0) {
    flush();
    // Requests held back while the client did not take its answers are taken now.
    take_frames();
  }
  // A client that shut only its sending side still gets the answers to what it sent: what
  // is left of its bytes is read when reading comes round, and the connection ends once
  // they are answered. Only a hang-up of both sides (a client that closed or was killed,
  // mid-call say) is a client gone.
  if ((events & EPOLLRDHUP) != 0) peer_shut_ = true;
  // While an error is being sent or answers wait to go out, nothing is read, nor while a call
  // is pending behind a largest frame's worth already read (a cancel is what a pending call may
  // still get).
  if (takes_bytes() && (events & (EPOLLIN | EPOLLRDHUP)) != 0) read_from();
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    drop();
    return;
  }
  update_interest();
}

void Connection::read_from() {
  std::vector<std::uint8_t>& scratch = daemon_.scratch();
  const std::size_t held = in_.size() - in_start_;
  const std::size_t room = std::min(scratch.size(), max_input_bytes - std::min(held, max_input_bytes));
  if (room == 0) {
    // take_frames takes a whole frame before reading comes round again; this keeps the bound
    // should that ever change.
    fail("a request is larger than any frame");
    return;
  }
  const ssize_t n = sys::recv(fd_.get(), scratch.data(), room);
  if (n < 0) {
    if (errno != EAGAIN) drop();
    return;
  }
  if (n == 0) {
    read_closed_ = true;
    take_frames();
    return;
  }
  const std::size_t needed = in_.size() + static_cast<std::size_t>(n);
  if (needed > in_.capacity()) {
    in_.reserve(std::min(max_input_bytes, std::max(needed, 2 * in_.capacity())));
  }
  in_.insert(in_.end(), scratch.begin(), scratch.begin() + n);
  take_frames();
}

bool Connection::takes_bytes() const {
  if (stopped() || read_closed_ || out_start_ != out_.size()) return false;
  return !pending_ || in_.size() - in_start_ < wire::max_frame;
}

void Connection::take_call(std::span<const std::uint8_t> body) {
  if (body.size() < wire::regs_size) {
    fail("a call of " + std::to_string(body.size()) + " bytes is shorter than its registers");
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
    fail(text);
    return;
  }
  driver::CallIn in;
  in.regs = regs.regs;
  in.es = regs.es;
  in.bytes.assign(body.begin() + wire::regs_size, body.end());
  if (in.regs.dx < port_numbers) used_ports_.set(in.regs.dx);
  pending_ = std::make_unique<driver::ServiceCall>(std::move(in));
  serve(monotonic_ns());
}

void Connection::take_room(std::span<const std::uint8_t> body) {
  if (body.size() != wire::room_size) {
    fail("a room request of " + std::to_string(body.size()) + " bytes, not 2");
    return;
  }
  const auto port = static_cast<std::int16_t>(wire::get_room(body.data()));
  // Room for half the queue, or a whole ring when that is less: one wait for many characters.
  const std::size_t want = std::min(daemon_.core().output_size(port) / 2, wire::channels::ring_size);
  pending_ = std::make_unique<driver::ServiceCall>(driver::ServiceCall::room(port, want));
  serve(monotonic_ns());
}

void Connection::take_cancel() {
  // The answer may have crossed the cancel: then nothing waits, and it is ignored.
  if (!pending_) return;
  const std::uint64_t now = monotonic_ns();
  daemon_.channel_owner().settle_for(*pending_, now);
  // Settling may find this client's own channel broken: then its call ended with it.
  if (!pending_) return;
  const bool finished = daemon_.core().cut_short(*pending_, now);
  seen_activity_ = daemon_.core().activity(pending_port());
  if (finished) answer();
}

void Connection::take_drain(std::span<const std::uint8_t> body) {
  if (body.size() != wire::drain_size) {
    fail("a drain request of " + std::to_string(body.size()) + " bytes, not 2");
    return;
  }
  const std::uint16_t port = wire::get_drain(body.data());
  pending_ = std::make_unique<driver::ServiceCall>(
      driver::ServiceCall::drain(static_cast<std::int16_t>(port)));
  serve(monotonic_ns());
}

void Connection::take_outp(std::span<const std::uint8_t> body) {
  if (body.size() != wire::outp_size) {
    fail("an OUT request of " + std::to_string(body.size()) + " bytes, not 3");
    return;
  }
  const auto port = static_cast<std::uint16_t>(body[0] | (body[1] << 8));
  daemon_.core().advance(monotonic_ns());
  daemon_.core().out(port, body[2]);
  queue_frame(wire::Kind::done, {});
}

bool Connection::serve_again(std::uint64_t now) {
  if (!pending_) return false;
  // Only what moves its own port can end a waiting call before its time.
  if (seen_activity_ == daemon_.core().activity(pending_port()) && now < pending_->wake_ns()) {
    return false;
  }
  if (!serve(now)) return false;
  // A request that came while this one waited is taken now, one at a time as before.
  take_frames();
  return true;
}

bool Connection::serve(std::uint64_t now) {
  daemon_.channel_owner().settle_for(*pending_, now);
  // Settling may find this client's own channel broken: then its call ended with it.
  if (!pending_) return false;
  const bool finished = daemon_.core().serve(*pending_, now);
  seen_activity_ = daemon_.core().activity(pending_port());
  if (finished) answer();
  return finished;
}

void Connection::answer() {
  // Answered before it is sent: a connection that stops while it is sent has no call left.
  const std::unique_ptr<driver::ServiceCall> finished = std::move(pending_);
  const driver::ServiceCall& call = *finished;
  if (call.is_drain()) {
    std::uint8_t body[wire::drained_size];
    wire::put_drained(body, call.out().regs.ax);
    queue_frame(wire::Kind::drained, body);
    return;
  }
  const auto port = static_cast<std::int16_t>(call.in().regs.dx);
  // What the call leaves in the client's channel (the credit a room gives, say) is there
  // before the client hears of it. A channel found broken stops the connection, and then
  // nothing is queued.
  daemon_.channel_owner().after_call(
      *this, call.is_room() ? service::output_char : call.in().regs.ah(), port, monotonic_ns());
  if (call.is_room()) {
    std::uint8_t body[wire::room_given_size];
    wire::put_room_given(body, call.out().regs.ax);
    queue_frame(wire::Kind::room_given, body);
    return;
  }
  if (stopped()) return;
  const driver::CallOut& out = call.out();
  const wire::CallRegs in_regs{call.in().regs, call.in().es};
  const wire::CallRegs out_regs{out.regs, out.es};
  const BufferBytes plan = buffer_bytes(in_regs.regs, in_regs.es);
  // The core never writes more than the service may; the check keeps the wire's promise
  // even so.
  const std::size_t bytes = std::min(out.bytes.size(), plan.from_driver);
  std::vector<std::uint8_t>& scratch = daemon_.scratch();
  scratch.resize(std::max(scratch.size(), wire::regs_size + bytes));
  wire::put_regs(scratch.data(), out_regs);
  if (bytes > 0) std::memcpy(scratch.data() + wire::regs_size, out.bytes.data(), bytes);
  // What the call carried either way: the bytes it brought, else those it takes back.
  const std::span<const std::uint8_t> carried =
      !call.in().bytes.empty() ? std::span<const std::uint8_t>(call.in().bytes)
                               : std::span<const std::uint8_t>(out.bytes.data(), bytes);
  daemon_.trace().write(pid_, program_, in_regs, &out_regs, carried);
  queue_frame(wire::Kind::answer, std::span(scratch.data(), wire::regs_size + bytes));
}

void Connection::fail(const std::string& message) {
  if (stopped()) return;
  char who[96];
  std::snprintf(who, sizeof who, "%s[%d]: ", program_.c_str(), static_cast<int>(pid_));
  daemon_.log().line(monotonic_ns(), who + message + "; connection closed");
  closing_ = true;
  partial_since_ns_ = 0;
  daemon_.monitors().leave(*this);
  // Its waiting call ends here: a client let go is served no more, even while its error waits
  // for room to go out.
  cancel_pending();
  // Others read on while the error goes out: what its rings hold goes back to the ports now.
  release_channels();
  const std::string text = "zvxd: " + message;
  put_frame(wire::Kind::error,
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Connection::cancel_pending() {
  if (!pending_) return;
  const wire::CallRegs in_regs{pending_->in().regs, pending_->in().es};
  daemon_.core().cancel(*pending_);
  if (!pending_->is_drain() && !pending_->is_room()) {
    daemon_.trace().write(pid_, program_, in_regs, nullptr, pending_->in().bytes);
  }
  pending_.reset();
}

void Connection::abandon() {
  daemon_.monitors().leave(*this);
  if (pending_) daemon_.core().cancel(*pending_);
}

void Connection::expire_unfinished_frame(std::uint64_t now, std::uint64_t timeout_ms) {
  // The frame may have begun after `now` was read (a waiting call answered on this turn had
  // its next requests taken): time does not run backward, so that one is not late.
  if (done_ || partial_since_ns_ == 0 || now < partial_since_ns_ + timeout_ms * 1'000'000) return;
  fail("a request stayed unfinished for " + std::to_string(timeout_ms) + " ms (" +
       std::to_string(in_.size()) + " bytes of it came)");
}

void Connection::drop() {
  if (done_) return;
  done_ = true;
  daemon_.monitors().leave(*this);
  daemon_.wants_turns(*this);
  cancel_pending();
  // What it put in its send rings goes out and what it did not take stays in the ports'
  // queues before anyone else is served; the loop's sweep takes the rest.
  release_channels();
}

void Connection::release_channels() {
  if (channels_released_) return;
  channels_released_ = true;
  daemon_.channel_owner().release(*this);
}

void Connection::update_interest() {
  if (done_) return;
  // Once the client's half-close is known it is not asked for again: level-triggered, it
  // would be reported on every turn while a call waits.
  std::uint32_t want = peer_shut_ ? 0u : static_cast<std::uint32_t>(EPOLLRDHUP);
  if (out_start_ < out_.size()) {
    want |= EPOLLOUT;
  } else if (takes_bytes()) {
    want |= EPOLLIN;
  }
  if (want == interest_) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = static_cast<std::uint64_t>(fd_.get());
  if (::epoll_ctl(daemon_.epoll_fd(), EPOLL_CTL_MOD, fd_.get(), &ev) == 0) {
    interest_ = want;
  } else {
    drop();
  }
}

}  // namespace zvx::zvxd
