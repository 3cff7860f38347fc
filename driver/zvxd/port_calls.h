// How a part of zvxd that is no client of it (the RFC 2217 server) calls a service on a
// board port: through the clients' channels' owner, which settles the port's channels first
// as it does for a client's call, so a port served on the network needs no second path and
// every character of its input goes to one reader.
#pragma once

#include <cstdint>

#include "driver/core/port_driver.h"

namespace zvx::zvxd {

class PortCalls {
 public:
  // The channels of the call's port settled, then the core serves it: true when it is done.
  virtual bool serve(driver::ServiceCall& call, std::uint64_t now) = 0;

 protected:
  ~PortCalls() = default;
};

}  // namespace zvx::zvxd
