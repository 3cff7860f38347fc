#include "driver/zvxd/daemon/channel_owner.h"

#include <algorithm>

#include "driver/zvxd/daemon/connection.h"
#include "sys/sys.h"
#include "wire/channels.h"

namespace zvx::zvxd {

void ChannelOwner::join(Connection&) {
  // A connection's channels are known to the owner as each is given a port (after_call).
}

void ChannelOwner::release(Connection& c) {
  // A ring the client broke is left as it is; its other channels are withdrawn all the same.
  if (std::optional<ClientChannels>& channels = c.channels()) {
    const std::uint64_t now = sys::monotonic_ns();
    for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
      (void)channels->withdraw(static_cast<int>(i), core_, now);
    }
  }
  for (const Connection*& owner : rx_owner_) {
    if (owner == &c) owner = nullptr;
  }
}

void ChannelOwner::leave(Connection& c) {
  for (const Connection*& owner : rx_owner_) {
    if (owner == &c) owner = nullptr;
  }
  if (std::optional<ClientChannels>& channels = c.channels()) {
    for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
      const int port = channels->port(static_cast<int>(i));
      if (port < 0 || port >= port_numbers) continue;
      std::erase_if(holders_[static_cast<std::size_t>(port)],
                    [&c](const Held& h) { return h.connection == &c; });
    }
  }
  std::erase_if(live_, [&c](const Held& h) { return h.connection == &c; });
}

bool ChannelOwner::settle(Connection& c, std::uint64_t now) {
  std::optional<ClientChannels>& channels = c.channels();
  if (!channels) return true;
  for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
    if (!channels->settle(static_cast<int>(i), core_, now)) {
      c.fail(channels->fault());
      return false;
    }
  }
  return true;
}

void ChannelOwner::settle_port(int port, bool withdraw, std::uint64_t now) {
  if (!core_.configured(port)) return;
  // (A client failed here gives its channels back; it stays among the holders until the loop
  // sweeps it, so the list does not change under the walk.)
  for (const Held& h : holders_[static_cast<std::size_t>(port)]) {
    Connection* other = h.connection;
    if (other->stopped() || !other->channels()) continue;
    ClientChannels& channels = *other->channels();
    const bool ok = withdraw ? channels.withdraw(h.channel, core_, now)
                             : channels.settle(h.channel, core_, now);
    if (!ok) other->fail(channels.fault());
  }
}

void ChannelOwner::note_refreshed(Connection& c, int ch, bool was_live) {
  const ClientChannels& channels = *c.channels();
  if (!channels.live(ch)) return;
  if (!was_live) live_.push_back(Held{&c, ch});
  next_look_ns_ = std::min(next_look_ns_, due_ns(channels, ch));
}

std::uint64_t ChannelOwner::due_ns(const ClientChannels& channels, int ch) const {
  return channels.stirred(ch, core_) ? channels.next_look_ns(ch) : channels.idle_at_ns(ch);
}

void ChannelOwner::settle_for(const driver::ServiceCall& call, std::uint64_t now) {
  if (call.is_drain()) return;
  const bool adds_only = call.is_room() || call.in().regs.ah() == service::output_char;
  settle_port(static_cast<std::int16_t>(call.in().regs.dx), !adds_only, now);
}

bool ChannelOwner::serve(driver::ServiceCall& call, std::uint64_t now) {
  settle_for(call, now);
  return core_.serve(call, now);
}

void ChannelOwner::after_call(Connection& c, std::uint8_t code, int port, std::uint64_t now) {
  std::optional<ClientChannels>& channels = c.channels();
  if (!channels || c.stopped() || !core_.configured(port)) return;
  const wire::channels::ChannelUse use = wire::channels::channel_use(code);
  if (use == wire::channels::ChannelUse::none) return;
  const bool had = channels->find(port) >= 0;
  const int ch = channels->channel_for(port);
  if (ch < 0) return;
  if (!had) holders_[static_cast<std::size_t>(port)].push_back(Held{&c, ch});
  if (use == wire::channels::ChannelUse::sends) {
    channels->note_sends(ch);
  } else {
    channels->note_receives(ch);
  }
  if (code == service::receive_char) rx_owner_[static_cast<std::size_t>(port)] = &c;
  const bool was_live = channels->live(ch);
  if (!channels->refresh(ch, core_, now, holds_copies(c, port))) {
    c.fail(channels->fault());
    return;
  }
  note_refreshed(c, ch, was_live);
}

void ChannelOwner::hand_over_arrivals(Connection& c, std::uint64_t now) {
  std::optional<ClientChannels>& channels = c.channels();
  if (!channels) return;
  for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
    const int port = channels->port(static_cast<int>(i));
    if (port < 0 || !channels->receives(static_cast<int>(i)) || core_.input_queued(port) == 0) {
      continue;
    }
    const Connection*& owner = rx_owner_[static_cast<std::size_t>(port)];
    if (owner != nullptr && owner != &c) continue;
    owner = &c;
    const bool was_live = channels->live(static_cast<int>(i));
    if (!channels->refresh(static_cast<int>(i), core_, now, true)) {
      c.fail(channels->fault());
      return;
    }
    note_refreshed(c, static_cast<int>(i), was_live);
  }
}

void ChannelOwner::look(std::uint64_t now) {
  // What stirs a channel moves the core's activity, or comes with a refresh (which notes when
  // its channel is due): with neither, nothing is due before next_look_ns_.
  if (now < next_look_ns_ && core_.activity() == walked_activity_) return;
  walked_activity_ = core_.activity();
  next_look_ns_ = driver::never;
  // A channel that something stirred is looked at on the grain's next boundary; one through
  // which nothing moves only once it has been idle long enough to be withdrawn. A client
  // failed here stops: its other channels are skipped, and it leaves the looks.
  std::erase_if(live_, [this, now](const Held& h) {
    Connection& c = *h.connection;
    if (c.stopped() || !c.channels()) return true;
    ClientChannels& channels = *c.channels();
    std::uint64_t at = due_ns(channels, h.channel);
    if (at <= now) {
      if (!channels.look(h.channel, core_, now, holds_copies(c, channels.port(h.channel)))) {
        c.fail(channels.fault());
        return true;
      }
      if (!channels.live(h.channel)) return true;
      at = due_ns(channels, h.channel);
    }
    next_look_ns_ = std::min(next_look_ns_, at);
    return false;
  });
}

}  // namespace zvx::zvxd
