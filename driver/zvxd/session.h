// A client's session with the daemon: what the server keeps of one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "driver/core/port_driver.h"
#include "driver/zvxd/server.h"
#include "sys/unique_fd.h"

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
  bool closing = false;  // close once `out` is sent
  bool gone = false;     // removed at the end of this turn of the loop
  std::uint32_t interest = 0;
};

}  // namespace zvx::zvxd
