// The core's clock: the ports' own events in one queue, earliest first, and the links that
// keep their own time; advance() handles them in the order they fall.
#include <algorithm>

#include "driver/core/port.h"

namespace zvx::driver {

void PortDriver::drop_stale_events() const {
  // An entry is stale once its port's next event has moved; the port pushed the new one.
  while (!events_.empty()) {
    const Event& e = events_.top();
    if (ports_[static_cast<std::size_t>(e.port)]->own_next_event_ns() == e.at) return;
    events_.pop();
  }
}

void PortDriver::advance(std::uint64_t now_ns) {
  // The outside links' next times, asked once and then again only of the port whose events
  // just ran: a link to the world moves only with its own port (many ports on the network
  // would otherwise ask every link at every character of every port).
  outside_next_.resize(outside_.size());
  for (std::size_t i = 0; i < outside_.size(); ++i) {
    outside_next_[i] = outside_[i]->link_next_event_ns();
  }
  // Events are handled in the order they fall, across all ports, so that a character that
  // leaves one port reaches its partner before anything later happens there.
  for (;;) {
    drop_stale_events();
    Port* next = nullptr;
    std::uint64_t at = never;
    bool from_queue = false;
    if (!events_.empty()) {
      at = events_.top().at;
      next = ports_[static_cast<std::size_t>(events_.top().port)].get();
      from_queue = true;
    }
    for (std::size_t i = 0; i < outside_.size(); ++i) {
      if (outside_next_[i] < at) {
        at = outside_next_[i];
        next = outside_[i];
        from_queue = false;
      }
    }
    if (next == nullptr || at > now_ns) break;
    if (from_queue) events_.pop();
    now_ns_ = std::max(now_ns_, at);
    next->run_events(at, now_ns);
    for (std::size_t i = 0; i < outside_.size(); ++i) {
      if (outside_[i] == next) outside_next_[i] = next->link_next_event_ns();
    }
  }
  now_ns_ = std::max(now_ns_, now_ns);
}

PortDriver::SeenDue PortDriver::next_seen_ns(const std::bitset<port_numbers>& interest) const {
  SeenDue due;
  for (const Port* p : active_) p->first_seen_events(interest, due);
  // What goes out through a link to the world is seen there; such links also bring the
  // world's bytes in at their own times.
  for (const Port* p : outside_) {
    due.outside = std::min({due.outside, p->own_next_event_ns(), p->link_next_event_ns()});
  }
  return due;
}

std::uint64_t PortDriver::next_event_ns() const {
  drop_stale_events();
  std::uint64_t at = events_.empty() ? never : events_.top().at;
  for (const Port* p : outside_) at = std::min(at, p->link_next_event_ns());
  return at;
}

}  // namespace zvx::driver
