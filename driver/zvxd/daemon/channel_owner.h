// The one owner of the clients' channels (client_channels.h): which client's channel may keep
// copies of each port's input, when a call on the socket opens or refreshes a channel
// (wire::channels::channel_use), and the settling that makes every port exact for the next
// call, for the clients' calls and for the ports served to RFC 2217 clients alike.
//
// Copies of a port's input are kept in one ring at most: the ring of the client that last
// read the port with Receive Character on the socket (any other reader's call withdraws the
// copies first). Copies in two rings would hand a character to two readers. The RFC 2217
// server calls the port's services through this owner too (PortCalls), so its calls find the
// port settled as a client's do.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "driver/core/port_driver.h"
#include "driver/zvxd/port_calls.h"
#include "services/port_services.h"

namespace zvx::zvxd {

class Connection;
class ClientChannels;

class ChannelOwner final : public PortCalls {
 public:
  explicit ChannelOwner(driver::PortDriver& core) : core_(core) {}
  ChannelOwner(const ChannelOwner&) = delete;
  ChannelOwner& operator=(const ChannelOwner&) = delete;

  // A connection with channels joins when it is accepted, and leaves when the loop sweeps it.
  void join(Connection& c);
  void leave(Connection& c);
  // A connection that stops gives its channels back: what the client put in its send rings
  // goes out, what it had not taken from its receive rings stays in the ports' queues, and no
  // port's copies are its any more. Nothing of its rings is taken after that.
  void release(Connection& c);

  // What `c` took and put is settled before any request of its is handled. False (and the
  // client failed) when it broke its rings.
  bool settle(Connection& c, std::uint64_t now);
  // Each time a call is served (a waiting one again, once it may end, or cut short) it finds
  // the port as the channels leave it: their send rings taken, and, unless it only adds to
  // the output (Output Character, the wait for room), their copies of the input withdrawn.
  void settle_for(const driver::ServiceCall& call, std::uint64_t now);
  // PortCalls: a call from outside the clients (the RFC 2217 server), settled the same way.
  bool serve(driver::ServiceCall& call, std::uint64_t now) override;
  // An answer of `service` on the socket for `port` opens or refreshes `c`'s channel of it.
  void after_call(Connection& c, std::uint8_t service, int port, std::uint64_t now);
  // The characters that woke a reader are in its channel when it looks.
  void hand_over_arrivals(Connection& c, std::uint64_t now);
  // The loop's look at the live channels, on every turn: a channel is looked at on the grain's
  // boundary while something stirs it (ClientChannels::stirred), else once it is idle. A turn
  // on which nothing is due and the core has not moved costs one comparison.
  void look(std::uint64_t now);
  // When look() next has a channel to look at; never when none is live.
  [[nodiscard]] std::uint64_t next_look_ns() const { return next_look_ns_; }

 private:
  // One client's channel of a port.
  struct Held {
    Connection* connection;
    int channel;
  };
  void settle_port(int port, bool withdraw, std::uint64_t now);
  // After a refresh of `c`'s channel `ch`: a channel that became live joins the looks.
  void note_refreshed(Connection& c, int ch, bool was_live);
  // When a live channel is to be looked at next (see look).
  [[nodiscard]] std::uint64_t due_ns(const ClientChannels& channels, int ch) const;
  [[nodiscard]] bool holds_copies(const Connection& c, int port) const {
    return port >= 0 && port < port_numbers && rx_owner_[static_cast<std::size_t>(port)] == &c;
  }

  driver::PortDriver& core_;
  // Each port's channels, in the order they were given: what settling a port goes through.
  std::array<std::vector<Held>, port_numbers> holders_;
  // The live channels of clients still served (a client that stopped leaves at the next look).
  std::vector<Held> live_;
  std::uint64_t next_look_ns_ = driver::never;
  std::uint64_t walked_activity_ = 0;  // the core's activity when look() last went through them
  std::array<const Connection*, port_numbers> rx_owner_{};
};

}  // namespace zvx::zvxd
