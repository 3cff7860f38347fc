#include "platform/idle_watch.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "machine/bus.h"
#include "sys/sys.h"

namespace zvx {

namespace {

constexpr std::uint64_t fnv_prime = 0x100000001b3u;

// A sleep of a job in the background wakes at least this often (in milliseconds) to see
// whether the keyboard has become its own (the job was brought to the foreground).
constexpr int background_look_ms = 500;

}  // namespace

void IdleWatch::see(const wire::Condition& c) {
  std::vector<wire::Condition>& seen = round_.seen;
  if (std::find(seen.begin(), seen.end(), c) != seen.end()) return;
  if (seen.size() == wire::max_conditions) {
    round_.acted = true;  // more than a watch can carry: not an idle poll of ours
    return;
  }
  seen.push_back(c);
}

void IdleWatch::tick(std::uint64_t ticks) {
  round_.tick_seen = true;
  round_.tick = ticks;
}

void IdleWatch::paint(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    round_.painted = (round_.painted ^ static_cast<std::uint8_t>(text[i])) * fnv_prime;
  }
}

void IdleWatch::paint(int value) {
  const char bytes[] = {static_cast<char>(value), static_cast<char>(value >> 8)};
  paint(bytes, sizeof bytes);
}

bool IdleWatch::round_was_idle(std::uint64_t bytes_written) {
  if (bytes_written != round_written_) round_.acted = true;
  round_written_ = bytes_written;
  const bool idle = !round_.acted && round_ == last_;
  // The round becomes the last one; the next starts empty in the other's storage (a round
  // costs no allocation).
  std::swap(last_, round_);
  round_.seen.clear();
  round_.tick_seen = false;
  round_.tick = 0;
  round_.painted = Round::fnv_basis;
  round_.acted = false;
  if (!idle) brought_ = true;
  return idle;
}

IdleWatch::Plan IdleWatch::decide(std::uint64_t now_ns, bool can_watch, bool look_at_keyboard,
                                  const DriverLink::Due& due) {
  // What the last nap brought.
  if (napped_) {
    napped_ = false;
    if (brought_) {
      streaming_ = true;
      empty_naps_ = 0;
    } else if (++empty_naps_ >= empty_naps_before_watch) {
      streaming_ = false;
    }
  }
  Plan p;
  // Nothing on its way: a nap would find nothing, the watch wakes at the next character.
  const bool streaming = streaming_ && !(due.known && !due.coming);
  if (streaming) {
    p.nap = true;
    // A ring more than a quarter full at once: the characters come fast (from about 640,000
    // baud on), and a nap as long would leave the ring full and the rest to the socket.
    std::uint64_t nap = due.fullest > full_ring_mark ? fast_stream_nap_ns : stream_nap_ns;
    if (due.known && due.at_ns > now_ns) {
      nap = std::clamp<std::uint64_t>(due.at_ns - now_ns, nap, longest_nap_ns);
    }
    p.timeout_ns = static_cast<std::int64_t>(nap);
  } else {
    // A round that saw nothing of the driver (only the tick, say) has nothing to watch there.
    p.watch = can_watch && !last_.seen.empty();
  }
  if (last_.tick_seen) {
    const std::uint64_t next_tick = ns_at_tick(last_.tick + 1);
    const std::int64_t to_tick =
        next_tick > now_ns ? static_cast<std::int64_t>(next_tick - now_ns) : 0;
    if (p.timeout_ns < 0 || to_tick < p.timeout_ns) p.timeout_ns = to_tick;
  }
  if (look_at_keyboard) {
    const std::int64_t look = std::int64_t{background_look_ms} * 1'000'000;
    if (p.timeout_ns < 0 || p.timeout_ns > look) p.timeout_ns = look;
  }
  return p;
}

IdleWatch::Plan IdleWatch::plan(std::uint64_t now_ns, DriverLink* link, const Wake& wake) {
  // A driver that went away watches nothing: the program then sleeps on the key and the tick.
  const bool can_watch = link != nullptr && link->connected();
  const DriverLink::Due due = can_watch ? link->next_character(last_.seen) : DriverLink::Due{};
  return decide(now_ns, can_watch, wake.look_at_keyboard, due);
}

bool IdleWatch::may_keep_output(const Plan& plan, std::uint64_t now_ns) const {
  return plan.nap && !plan.watch && now_ns - last_flush_ns_ < stream_flush_ns;
}

void IdleWatch::slept(const Plan& plan, bool changed) {
  brought_ = false;
  if (plan.nap) {
    napped_ = true;
    return;
  }
  empty_naps_ = 0;
  streaming_ = plan.watch && changed;
}

bool IdleWatch::sleep(const Plan& plan, DriverLink* link, const Wake& wake,
                      std::uint64_t bytes_written) {
  round_written_ = bytes_written;
  pollfd fds[3];
  nfds_t n = 0;
  if (wake.key_fd >= 0) fds[n++] = pollfd{wake.key_fd, POLLIN, 0};
  if (wake.stop_fd >= 0) fds[n++] = pollfd{wake.stop_fd, POLLIN, 0};
  const int watch_fd = plan.watch && link != nullptr ? link->begin_watch(last_.seen) : -1;
  // The driver went away as the watch was asked for: the program's next call hears of it
  // (what it saw may have come from the driver's channels, which a dead driver leaves as
  // they were).
  if (plan.watch && watch_fd < 0) {
    slept(plan, false);
    return false;
  }
  const nfds_t watch_at = n;
  if (watch_fd >= 0) fds[n++] = pollfd{watch_fd, POLLIN, 0};
  // To the nanosecond: a nap ends as the driver's look it waits for has copied the
  // characters, a sleep to the tick once the tick has come (never before).
  // One sleep, whatever ends it; what woke it is looked at by the caller.
  const bool key = sys::poll_ns(fds, n, plan.timeout_ns) > 0 && wake.key_fd >= 0 &&
                   (fds[0].revents & POLLIN) != 0;
  bool changed = false;
  if (watch_fd >= 0) {
    changed = (fds[watch_at].revents & POLLIN) != 0;
    link->end_watch();
  }
  slept(plan, changed);
  return key;
}

}  // namespace zvx
