/*
 * Keeps two views of the same monitors: one list of them all, which paces the sending, and one
 * list per port, which the tap callbacks use to find who gets an entry. The callbacks only fill
 * feeds; send() empties them later, and due_ns() tells when that is next worth doing.
 */
#include "driver/zvxd/daemon/monitors.h"

#include <algorithm>

#include "driver/zvxd/daemon/connection.h"

namespace zvx::zvxd {

using wire::MonitorEntry;

void Monitors::join(Connection& c, std::span<const std::uint16_t> ports) {
  // A second join is ignored whole, its ports included: to watch other ports a connection has to
  // leave first.
  if (std::find(all_.begin(), all_.end(), &c) != all_.end()) return;
  all_.push_back(&c);
  for (const std::uint16_t p : ports) {
    by_port_[p].push_back(&c);
    watched_.set(p);
    core_.tap_port(p, true);
  }
}

void Monitors::leave(Connection& c) {
  const auto it = std::find(all_.begin(), all_.end(), &c);
  if (it == all_.end()) return;
  all_.erase(it);
  for (std::size_t p = 0; p < by_port_.size(); ++p) {
    std::vector<Connection*>& list = by_port_[p];
    // The erase count matters: most lists may be empty already, and only a port this connection
    // was itself watching may be untapped here.
    if (std::erase(list, &c) > 0 && list.empty()) {
      watched_.reset(p);
      core_.tap_port(static_cast<int>(p), false);
    }
  }
}

void Monitors::send(std::uint64_t now_ns) {
  if (all_.empty()) return;
  bool full = false;
  for (const Connection* c : all_) {
    if (c->held_by_feed() >= wire::max_monitored_body) full = true;
  }
  // With feeds last sent at 50 ms, a call at 57 ms returns and one at 60 ms sends; a full feed
  // goes at either time.
  if (!full && now_ns < sent_ns_ + grain_ns) return;
  sent_ns_ = now_ns;
  // A monitor whose socket fails as it is sent to leaves the list: go through a copy.
  const std::vector<Connection*> monitors = all_;
  for (Connection* c : monitors) c->send_monitored();
}

std::uint64_t Monitors::due_ns() const {
  for (const Connection* c : all_) {
    // This may already lie in the past, which means send() would go ahead at once.
    if (c->held_by_feed() > 0) return sent_ns_ + grain_ns;
  }
  return driver::never;
}

void Monitors::sent(int port, std::uint8_t character, std::uint64_t at_ns) {
  // Checked before the cast, since a negative port would become a huge index.
  if (port < 0 || port >= port_numbers) return;
  for (Connection* c : by_port_[static_cast<std::size_t>(port)]) {
    c->monitor_feed()->character(static_cast<std::uint16_t>(port), MonitorEntry::sent, character,
                                 at_ns, c->unsent());
  }
}

void Monitors::received(int port, std::uint8_t character, std::uint64_t at_ns) {
  if (port < 0 || port >= port_numbers) return;
  for (Connection* c : by_port_[static_cast<std::size_t>(port)]) {
    c->monitor_feed()->character(static_cast<std::uint16_t>(port), MonitorEntry::received,
                                 character, at_ns, c->unsent());
  }
}

void Monitors::line_event(int port, Event event, std::uint8_t value, std::uint64_t at_ns) {
  if (port < 0 || port >= port_numbers) return;
  MonitorEntry::What what = MonitorEntry::lines_out;
  switch (event) {
    case Event::lines_out:
      what = MonitorEntry::lines_out;
      break;
    case Event::lines_in:
      what = MonitorEntry::lines_in;
      break;
    case Event::break_sent:
      what = MonitorEntry::break_sent;
      break;
    case Event::break_ended:
      what = MonitorEntry::break_ended;
      break;
    case Event::errors:
      what = MonitorEntry::errors;
      break;
  }
  for (Connection* c : by_port_[static_cast<std::size_t>(port)]) {
    c->monitor_feed()->event(static_cast<std::uint16_t>(port), what, value, at_ns, c->unsent());
  }
}

}  // namespace zvx::zvxd
