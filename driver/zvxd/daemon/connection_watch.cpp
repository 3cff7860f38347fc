// A connection's watch: what a client with nothing to do saw, checked on every turn of the
// loop and answered with `woke` once any of it has changed.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/zvxd/daemon/channel_owner.h"
#include "driver/zvxd/daemon/connection.h"
#include "sys/sys.h"
#include "wire/wire.h"

namespace zvx::zvxd {

void Connection::take_watch(std::span<const std::uint8_t> body) {
  if (body.size() % wire::condition_size != 0) {
    fail("a watch of " + std::to_string(body.size()) + " bytes is no whole number of conditions");
    return;
  }
  std::vector<wire::Condition> conditions;
  for (std::size_t at = 0; at < body.size(); at += wire::condition_size) {
    const wire::Condition k = wire::get_condition(body.data() + at);
    const bool known = k.what == wire::Condition::driver_memory
                           ? k.where < daemon_.driver_memory().size()
                           : wire::watchable_query(k.what);
    if (!known) {
      char text[96];
      std::snprintf(text, sizeof text, "a watch on %02Xh at %04Xh is nothing the driver watches",
                    k.what, k.where);
      fail(text);
      return;
    }
    conditions.push_back(k);
  }
  watch_ = std::move(conditions);
  watching_ = true;
  // Answered on this turn of the loop if something has changed already (wake_if_changed).
}

bool Connection::still_holds(const wire::Condition& k) const {
  if (k.what == wire::Condition::driver_memory) return daemon_.driver_memory()[k.where] == k.value;
  return daemon_.core().query_now(k.what, static_cast<std::int16_t>(k.where)) == k.value;
}

void Connection::wake_if_changed() {
  // A client let go while it watched gets nothing more, its rings least of all.
  if (!watching_ || stopped()) return;
  if (std::all_of(watch_.begin(), watch_.end(),
                  [this](const wire::Condition& k) { return still_holds(k); })) {
    return;
  }
  watching_ = false;
  // The characters that woke a reader are in its channel when it looks: its Receive
  // Character then needs no round trip.
  daemon_.channel_owner().hand_over_arrivals(*this, sys::monotonic_ns());
  queue_frame(wire::Kind::woke, {});
}

}  // namespace zvx::zvxd
