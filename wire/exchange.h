// The blocking frame exchange of the wire, as a client (and a test of the driver) uses it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sys/unique_fd.h"
#include "wire/wire.h"

namespace zvx::wire {

// Sends one frame, blocking, with `fds` attached to its first byte.
bool send_frame(int fd, Kind kind, std::span<const std::uint8_t> body,
                std::span<const int> fds = {});
// Receives one frame, blocking: its header, the body in `body`, and the descriptors attached
// (at most `fds.size()`; the count in `fd_count`). nullopt on a closed peer, an error, or a
// header that parse_header refuses.
std::optional<Header> recv_frame(int fd, std::vector<std::uint8_t>& body,
                                 std::span<UniqueFd> fds = {}, int* fd_count = nullptr);

}  // namespace zvx::wire
