// A session's watch: what a client with nothing to do saw, checked on every turn of the loop
// and answered with `woke` once any of it has changed.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/zvxd/daemon/server.h"
#include "driver/zvxd/daemon/connection.h"
#include "wire/wire.h"

namespace zvx::zvxd {

void Server::take_watch(Connection& c, std::span<const std::uint8_t> body) {
  if (body.size() % wire::condition_size != 0) {
    fail(c, "a watch of " + std::to_string(body.size()) + " bytes is no whole number of conditions");
    return;
  }
  std::vector<wire::Condition> conditions;
  for (std::size_t at = 0; at < body.size(); at += wire::condition_size) {
    const wire::Condition k = wire::get_condition(body.data() + at);
    const bool known = k.what == wire::Condition::driver_memory ? k.where < driver_memory_.size()
                                                                 : wire::watchable_query(k.what);
    if (!known) {
      char text[96];
      std::snprintf(text, sizeof text, "a watch on %02Xh at %04Xh is nothing the driver watches",
                    k.what, k.where);
      fail(c, text);
      return;
    }
    conditions.push_back(k);
  }
  c.watch = std::move(conditions);
  c.watching = true;
  // Answered on this turn of the loop if something has changed already (wake_watchers).
}

bool Server::still_holds(const wire::Condition& k) const {
  if (k.what == wire::Condition::driver_memory) return driver_memory_.data()[k.where] == k.value;
  return core_->query_now(k.what, static_cast<std::int16_t>(k.where)) == k.value;
}

void Server::wake_watchers() {
  for (auto& [fd, c] : clients_) {
    // A client let go while it watched gets nothing more, its rings least of all.
    if (!c->watching || c->gone || c->closing) continue;
    if (std::all_of(c->watch.begin(), c->watch.end(),
                    [this](const wire::Condition& k) { return still_holds(k); })) {
      continue;
    }
    c->watching = false;
    hand_over_arrivals(*c);
    if (c->closing || c->gone) continue;
    queue_frame(*c, wire::Kind::woke, {});
  }
}

void Server::hand_over_arrivals(Connection& c) {
  // The characters that woke a reader are in its channel when it looks: its Receive
  // Character then needs no round trip.
  if (!c.channels) return;
  const std::uint64_t now = monotonic_ns();
  for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
    const int port = c.channels->port(static_cast<int>(i));
    if (port < 0 || !c.channels->receives(static_cast<int>(i)) || core_->input_queued(port) == 0) {
      continue;
    }
    const Connection*& owner = rx_owner_[static_cast<std::size_t>(port)];
    if ((owner != nullptr && owner != &c) || served_over_network_.test(static_cast<std::size_t>(port))) {
      continue;
    }
    owner = &c;
    if (!c.channels->refresh(static_cast<int>(i), *core_, now, true)) {
      fail(c, c.channels->fault());
      return;
    }
  }
}

}  // namespace zvx::zvxd
