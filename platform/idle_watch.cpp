#include "platform/idle_watch.h"

#include <poll.h>

#include <algorithm>

#include "machine/bus.h"
#include "sys/sys.h"

namespace zvx {

namespace {

constexpr std::uint64_t fnv_prime = 0x100000001b3u;

// A sleep of a job in the background wakes at least this often (in milliseconds) to see
// whether the keyboard has become its own (the job was brought to the foreground).
constexpr int background_look_ms = 500;
// Characters stream in while a watch ended with a change less than this ago; the program then
// naps this long between looks (about eleven characters at 115200 baud).
constexpr std::uint64_t stream_window_ns = 2'000'000;
constexpr std::uint64_t stream_nap_ns = 1'000'000;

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
  Round done = std::move(round_);
  round_ = Round{};
  if (bytes_written != round_written_) done.acted = true;
  round_written_ = bytes_written;
  const bool idle = !done.acted && done == last_;
  last_ = std::move(done);
  return idle;
}

void IdleWatch::sleep_until_change(DriverLink* link, const Wake& wake,
                                   std::uint64_t bytes_written) {
  round_written_ = bytes_written;
  pollfd fds[3];
  nfds_t n = 0;
  if (wake.key_fd >= 0) fds[n++] = pollfd{wake.key_fd, POLLIN, 0};
  if (wake.stop_fd >= 0) fds[n++] = pollfd{wake.stop_fd, POLLIN, 0};
  const std::uint64_t start = sys::monotonic_ns();
  // While characters stream in (the last watch ended with a change a moment ago), a watch for
  // every character would cost more than the character: the program naps a millisecond and
  // takes what came meanwhile in one go. A round that saw nothing of the driver (only the
  // tick, say) has nothing to watch there.
  const bool streaming = start - last_change_ns_ < stream_window_ns;
  // A driver that went away watches nothing: the program then sleeps on the key and the tick.
  const bool watches = link != nullptr && link->connected() && !streaming && !last_.seen.empty();
  const int watch_fd = watches ? link->begin_watch(last_.seen) : -1;
  // The driver went away as the watch was asked for: the program's next call hears of it
  // (what it saw may have come from the driver's channels, which a dead driver leaves as
  // they were).
  if (watches && watch_fd < 0) return;
  const nfds_t watch_at = n;
  if (watch_fd >= 0) fds[n++] = pollfd{watch_fd, POLLIN, 0};
  std::int64_t timeout_ns = streaming ? static_cast<std::int64_t>(stream_nap_ns) : -1;
  if (last_.tick_seen) {
    const std::uint64_t next_tick = ns_at_tick(last_.tick + 1);
    const std::int64_t to_tick = next_tick > start ? static_cast<std::int64_t>(next_tick - start) : 0;
    if (timeout_ns < 0 || to_tick < timeout_ns) timeout_ns = to_tick;
  }
  if (wake.look_at_keyboard) {
    const std::int64_t look = std::int64_t{background_look_ms} * 1'000'000;
    if (timeout_ns < 0 || timeout_ns > look) timeout_ns = look;
  }
  // Whole milliseconds, rounded up: the sleep ends once the next tick has come.
  const int timeout_ms =
      timeout_ns < 0 ? -1 : static_cast<int>((timeout_ns + 999'999) / 1'000'000);
  // One sleep, whatever ends it; what woke it is looked at by the caller.
  sys::poll(fds, n, timeout_ms);
  if (watch_fd >= 0) {
    if ((fds[watch_at].revents & POLLIN) != 0) last_change_ns_ = sys::monotonic_ns();
    link->end_watch();
  }
}

}  // namespace zvx
