// What a client's Connection sees of the daemon: the core, the channels' owner, the monitors,
// the log, the
// trace, the driver memory its watches may name, and the figures `zvxd status` asks for.
// Server is the one daemon; a connection never sees the loop, the listener or other clients.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/core/port_driver.h"
#include "driver/zvxd/daemon/trace.h"
#include "driver/zvxd/rate_log.h"
#include "wire/status.h"

namespace zvx::zvxd {

class ChannelOwner;
class Monitors;
class Connection;

class Daemon {
 public:
  virtual driver::PortDriver& core() = 0;
  virtual ChannelOwner& channel_owner() = 0;
  virtual Monitors& monitors() = 0;
  virtual RateLog& log() = 0;
  virtual Trace& trace() = 0;
  // The driver memory, as the clients see it (a watch may name any byte of it).
  [[nodiscard]] virtual std::span<const std::uint8_t> driver_memory() const = 0;
  // The epoll set the connections' sockets are in.
  [[nodiscard]] virtual int epoll_fd() const = 0;
  // What `zvxd status` shows.
  [[nodiscard]] virtual wire::Status status() const = 0;
  // A buffer of the loop's for one read or one answer at a time.
  virtual std::vector<std::uint8_t>& scratch() = 0;
  // `c` has something the loop's turns look at (Connection::wants_turns): a waiting call, a
  // watch, an unfinished frame, or it is done. The loop looks at such connections alone.
  virtual void wants_turns(Connection& c) = 0;

 protected:
  ~Daemon() = default;
};

}  // namespace zvx::zvxd
