// A client's session with the daemon: what the server keeps of one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "driver/core/port_driver.h"
#include "driver/zvxd/daemon/client_channels.h"
#include "driver/zvxd/daemon/server.h"
#include "sys/unique_fd.h"
#include "wire/wire.h"

namespace zvx::zvxd {

struct Server::Connection {
  UniqueFd fd;
  pid_t pid = 0;
  std::string program;
  std::vector<std::uint8_t> in;   // bytes received and not yet taken
  std::size_t in_start = 0;       // where the next frame begins in `in`
  std::vector<std::uint8_t> out;  // bytes of answers not yet sent
  std::size_t out_start = 0;
  std::unique_ptr<driver::ServiceCall> pending;
  std::uint64_t seen_activity = 0;
  // The conditions of a watch not yet answered.
  std::vector<wire::Condition> watch;
  bool watching = false;
  // When the unfinished frame in `in` began to wait for its other bytes; 0 when none waits.
  std::uint64_t partial_since_ns = 0;
  bool closing = false;      // close once `out` is sent
  bool gone = false;         // removed at the end of this turn of the loop
  bool peer_shut = false;    // the client shut its sending side (it may still read answers)
  bool read_closed = false;  // ... and everything it sent has been read
  std::uint32_t interest = 0;
  // The memory shared with this client for its busy ports (wire/channels.h); none when it
  // could not be had or calls are traced (every call then goes on the socket).
  std::optional<ClientChannels> channels;
};

// What one client can make the driver hold, whatever it sends: its input never holds more
// than one largest frame (a read takes at most what fits below this, and a whole frame is
// taken before more is read); its answers go out one at a time (nothing more is taken from
// it until what it was sent has gone out), so they hold at most one largest frame too; and
// its one pending call keeps at most one buffer of caller memory; its channels are one region
// of wire::channels::region_bytes (about 12 KB) and zvxd's note of the status each ring's
// characters were copied with (4 KB). About 220 KB in all, and
// --max-clients bounds the number of clients.
inline constexpr std::size_t max_input_bytes = wire::max_frame;
// An input buffer left empty and larger than this is given back, so an idle client holds
// next to nothing.
inline constexpr std::size_t idle_input_capacity = 4096;

}  // namespace zvx::zvxd
