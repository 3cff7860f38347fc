// The system calls of both ends of the wire, each wrapped once (EINTR is retried here and
// nowhere else), and the blocking frame exchange a client uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/unique_fd.h"
#include "wire/wire.h"

namespace zvx::sys {

// A shared mapping of a descriptor, unmapped when the object goes.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // nullopt when the mapping fails.
  static std::optional<Mapping> map(int fd, std::size_t size, bool writable);

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// All `size` bytes, blocking; false on an error or a closed peer.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t size);
// Exactly `size` bytes, blocking; false on an error or the end of the stream.
bool read_exact(int fd, std::uint8_t* bytes, std::size_t size);

// A stream socket connected to the Unix socket at `path`; invalid with errno set on failure.
UniqueFd connect_unix(const std::string& path);

// Sends one frame, blocking, with `fds` attached to its first byte.
bool send_frame(int fd, wire::Kind kind, std::span<const std::uint8_t> body,
                std::span<const int> fds = {});
// Receives one frame, blocking: its header, the body in `body`, and the descriptors attached
// (at most `fds.size()`; the count in `fd_count`). nullopt on a closed peer, an error, or a
// header that parse_header refuses.
std::optional<wire::Header> recv_frame(int fd, std::vector<std::uint8_t>& body,
                                       std::span<UniqueFd> fds = {}, int* fd_count = nullptr);

// The peer of a connected Unix socket.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PeerCred> peer_cred(int fd);

}  // namespace zvx::sys
