#include "driver/zvxd/daemon/channel_owner.h"

#include "driver/zvxd/daemon/connection.h"
#include "sys/sys.h"
#include "wire/channels.h"

namespace zvx::zvxd {

void ChannelOwner::join(Connection& c) {
  if (c.channels()) members_[c.fd()] = &c;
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
  const auto it = members_.find(c.fd());
  if (it != members_.end() && it->second == &c) members_.erase(it);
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
  for (auto& [fd, other] : members_) {
    if (other->stopped() || !other->channels()) continue;
    ClientChannels& channels = *other->channels();
    const int ch = channels.find(port);
    if (ch < 0) continue;
    const bool ok = withdraw ? channels.withdraw(ch, core_, now) : channels.settle(ch, core_, now);
    if (!ok) other->fail(channels.fault());
  }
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
  const int ch = channels->channel_for(port);
  if (ch < 0) return;
  if (use == wire::channels::ChannelUse::sends) {
    channels->note_sends(ch);
  } else {
    channels->note_receives(ch);
  }
  if (code == service::receive_char) rx_owner_[static_cast<std::size_t>(port)] = &c;
  if (!channels->refresh(ch, core_, now, holds_copies(c, port))) c.fail(channels->fault());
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
    if (!channels->refresh(static_cast<int>(i), core_, now, true)) {
      c.fail(channels->fault());
      return;
    }
  }
}

void ChannelOwner::look(std::uint64_t now) {
  for (auto& [fd, c] : members_) {
    if (c->stopped() || !c->channels()) continue;
    ClientChannels& channels = *c->channels();
    for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
      const bool copies = holds_copies(*c, channels.port(static_cast<int>(i)));
      if (!channels.look(static_cast<int>(i), core_, now, copies)) {
        c->fail(channels.fault());
        break;
      }
    }
  }
}

}  // namespace zvx::zvxd
