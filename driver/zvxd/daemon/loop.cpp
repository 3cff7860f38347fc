// The daemon's event loop: it waits in epoll for a client's bytes, a new connection, a link's
// descriptor or a stop signal, until the next thing that happens at the latest, and between
// turns serves the pending calls.
#include <algorithm>
#include <bitset>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>

#include "driver/zvxd/log.h"
#include "driver/zvxd/daemon/loop.h"
#include "driver/zvxd/daemon/server.h"
#include "driver/zvxd/daemon/connection.h"
#include "services/driver_memory.h"
#include "wire/channels.h"
#include "sys/sys.h"

namespace zvx::zvxd {

namespace {
// The first boundary of the channels' look grain at or after `t`.
std::uint64_t grain_after(std::uint64_t t) {
  return wire::channels::boundary_at_or_after(t, wire::channels::look_grain_ns);
}
// With no descriptor to spare even for a refusal, the listener rests this long (or until a
// client leaves) instead of being reported ready again at once.
constexpr std::uint64_t listener_rest_ns = 1'000'000'000;
}  // namespace

bool add_to_epoll(int epoll, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

int Server::run() {
  while (!stopping_) {
    if (!turn(-1)) return 1;
  }
  return 0;
}

bool Server::turn(int timeout_ms) {
  epoll_event events[64];
  {
    if (reload_asked_) reload();
    const std::uint64_t now = monotonic_ns();
    core_->advance(now);
    if (network_) network_->turn(now);
    serve_pending(now);
    channel_owner_->look(now);
    // (A connection may join the list meanwhile, when another's doing stops it: by index.)
    for (std::size_t i = 0; i < busy_.size(); ++i) {
      busy_[i]->expire_unfinished_frame(now, options_.frame_timeout_ms);
    }
    for (std::size_t i = 0; i < busy_.size(); ++i) busy_[i]->wake_if_changed();
    monitors_->send(now);
    sweep();
    rest_listener_until(now);
    update_link_interest();
    const int n = wait_for_events(events, 64, timeout_ms, next_wake_ns(now));
    if (n < 0) {
      log::warning("the event loop failed: %s", errno_text().c_str());
      return false;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == tag_signals) {
        signalfd_siginfo info{};
        while (sys::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          (info.ssi_signo == SIGUSR1 ? reload_asked_ : stopping_) = true;
        }
      } else if (tag == tag_listener) {
        accept_clients();
      } else if (network_ && NetworkPorts::is_tag(tag)) {
        const std::uint64_t at = monotonic_ns();
        core_->advance(at);
        network_->on_ready(tag, events[i].events, at);
      } else if (tag >= tag_first_link && tag - tag_first_link < links_.size()) {
        const std::uint64_t at = monotonic_ns();
        core_->advance(at);
        links_[tag - tag_first_link].link->on_ready(events[i].events, at);
      } else {
        const auto it = clients_.find(static_cast<int>(tag));
        if (it != clients_.end() && !it->second->done()) it->second->on_event(events[i].events);
      }
    }
  }
  return true;
}

std::size_t Server::client_count() const {
  return static_cast<std::size_t>(std::count_if(
      clients_.begin(), clients_.end(), [](const auto& entry) { return !entry.second->done(); }));
}

void Server::rest_listener(int accept_errno) {
  const std::uint64_t now = monotonic_ns();
  log_.line(now, std::string("cannot accept a connection (") + std::strerror(accept_errno) +
                     "); the listener rests until a client leaves");
  epoll_event ev{};
  ev.data.u64 = tag_listener;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_->fd(), &ev);
  listener_rests_until_ns_ = now + listener_rest_ns;
}

void Server::rest_listener_until(std::uint64_t now) {
  if (listener_rests_until_ns_ == 0) return;
  if (now < listener_rests_until_ns_ && !client_left_) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag_listener;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_->fd(), &ev) == 0) {
    listener_rests_until_ns_ = 0;
    if (!spare_fd_) spare_fd_ = sys::open_spare_fd();
  }
}

void Server::serve_pending(std::uint64_t now) {
  // An answer may change what another pending call waits for (a 0Eh that fills a loop
  // feeds a 0Fh), so go round until a pass answers nothing; each pass answers at least one
  // call or stops, so this ends.
  for (bool answered = true; answered;) {
    answered = false;
    for (std::size_t i = 0; i < busy_.size(); ++i) {
      if (busy_[i]->serve_again(now)) answered = true;
    }
  }
}

int Server::wait_for_events(epoll_event* events, int count, int timeout_ms,
                            std::uint64_t wake_ns) {
  // The wait ends at the wake-up to the nanosecond (the timer slack is 1 us), with no timer
  // descriptor to arm and read on every turn.
  std::int64_t wait_ns = -1;
  if (wake_ns != driver::never) {
    const std::uint64_t t = monotonic_ns();
    wait_ns = wake_ns > t ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                wake_ns - t, std::uint64_t{1} << 62))
                          : 0;
  }
  if (timeout_ms >= 0) {
    const std::int64_t cap = std::int64_t{timeout_ms} * 1'000'000;
    if (wait_ns < 0 || cap < wait_ns) wait_ns = cap;
  }
  if (!no_pwait2_) {
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(wait_ns / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(wait_ns % 1'000'000'000);
    const int n = ::epoll_pwait2(epoll_.get(), events, count, wait_ns < 0 ? nullptr : &limit,
                                 nullptr);
    if (n >= 0 || errno != ENOSYS) return n < 0 && errno == EINTR ? 0 : n;
    // A kernel before 5.11: whole milliseconds, rounded up (a wake-up comes up to a
    // millisecond late).
    no_pwait2_ = true;
  }
  const int ms = wait_ns < 0 ? -1 : static_cast<int>((wait_ns + 999'999) / 1'000'000);
  return sys::epoll_wait(epoll_.get(), events, count, ms);
}

std::uint64_t Server::next_wake_ns(std::uint64_t now) const {
  // The ports that a pending Output Character waits on for room (or a drain for its output to
  // leave), or whose status or count a client watches: everything that happens there can end
  // the wait. A wait for room of the channels' is not among them: the core wakes it when the
  // room it wants is there, not at each character's end.
  std::bitset<port_numbers> interest;
  auto mark = [&interest](std::uint16_t dx) {
    const auto port = static_cast<std::int16_t>(dx);
    if (port >= 0 && port < port_numbers) interest.set(static_cast<std::size_t>(port));
  };
  // What must come on time: the waiting calls, and what a program sees without a call.
  std::uint64_t next = driver::never;
  // What may come up to a grain late: a link's bytes to and from the world, the network's
  // deadlines, unfinished frames, the listener's rest.
  std::uint64_t later = driver::never;
  for (const Connection* c : busy_) {
    if (c->done()) continue;
    if (const driver::ServiceCall* pending = c->pending()) {
      next = std::min(next, pending->is_room() ? room_answer_ns(*c, *pending) : pending->wake_ns());
      // A Receive Character that waits ends with the first character that comes.
      const std::uint8_t ah = pending->in().regs.ah();
      if (pending->is_drain() ||
          (!pending->is_room() && (ah == service::output_char || ah == service::receive_char))) {
        mark(pending->in().regs.dx);
      }
    }
    for (const wire::Condition& k : c->watched()) {
      if (k.what != wire::Condition::driver_memory) {
        mark(k.where);
      } else if (k.where >= driver_memory::flags_offset &&
                 k.where < driver_memory::flags_offset + driver_memory::flag_count) {
        mark(static_cast<std::uint16_t>(k.where - driver_memory::flags_offset));
      }
    }
    if (c->partial_since_ns() != 0) {
      later = std::min(later, c->partial_since_ns() + options_.frame_timeout_ms * 1'000'000);
    }
  }
  next = std::min(next, channel_owner_->next_look_ns());
  const driver::PortDriver::SeenDue due = core_->next_seen_ns(interest);
  next = std::min(next, due.exact);
  later = std::min({later, due.flag, due.outside});
  if (network_) later = std::min(later, network_->next_deadline_ns());
  // While characters cross a monitored port, the loop looks once a grain: the monitor's
  // times are the line's own, only its view comes that much late.
  if (monitors_->any()) {
    const std::uint64_t crossing = core_->next_seen_ns(monitors_->watched() | interest).exact;
    const std::uint64_t look = std::min(crossing, monitors_->due_ns());
    if (look != driver::never) next = std::min(next, std::max(look, now + Monitors::grain_ns));
  }
  if (listener_rests_until_ns_ != 0) later = std::min(later, listener_rests_until_ns_);
  // Characters that nobody can see until the next call are not woken for: that call
  // advances the simulation first. The rest wakes the loop at most once per grain, on the
  // grain's boundary (where the channels' looks fall too), so what comes on many ports
  // meanwhile is all taken in one turn.
  if (later != driver::never) next = std::min(next, grain_after(std::max(later, now + 1)));
  return next;
}

std::uint64_t Server::room_answer_ns(const Connection& c, const driver::ServiceCall& room) {
  // The room a client's send ring waits for is given at the first look at its channel after
  // it is there: the queue still holds far more than a look's worth of the line, and the
  // answer then costs no wake-up of its own.
  const std::uint64_t at = room.wake_ns();
  if (const std::optional<ClientChannels>& channels = c.channels()) {
    if (const int ch = channels->find(static_cast<std::int16_t>(room.in().regs.dx)); ch >= 0) {
      return channels->look_at_or_after_ns(ch, at);
    }
  }
  return grain_after(at);
}

void Server::update_link_interest() {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    WatchedLink& w = links_[i];
    const std::uint32_t want = w.link->events();
    // A closed descriptor left the set by itself; its successor is added anew.
    if (w.registered && w.generation != w.link->fd_generation()) w.registered = false;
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
      w.generation = w.link->fd_generation();
    }
  }
}

void Server::wants_turns(Connection& c) {
  if (c.listed) return;
  c.listed = true;
  busy_.push_back(&c);
}

void Server::sweep() {
  client_left_ = false;
  // The connections that are done go; those with nothing left for the turns leave the list.
  std::erase_if(busy_, [this](Connection* c) {
    if (c->done()) {
      client_left_ = true;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd(), nullptr);
      channel_owner_->leave(*c);
      clients_.erase(c->fd());
      return true;
    }
    if (c->wants_turns()) return false;
    c->listed = false;
    return true;
  });
}

}  // namespace zvx::zvxd
