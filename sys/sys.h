// The system calls of the host, the gate, the daemon and the links, each wrapped once.
//
// A call that a signal can interrupt is retried on EINTR here and nowhere else; every wrapper
// returns what the call returns, with errno set on a failure (never EINTR). Above them: whole
// writes and reads, the Unix socket's connect and peer, and a shared mapping as an object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "sys/unique_fd.h"

namespace zvx::sys {

ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t write(int fd, const void* bytes, std::size_t size);
// On a socket; a closed peer is an error (EPIPE), never SIGPIPE.
ssize_t send(int fd, const void* bytes, std::size_t size);
ssize_t recv(int fd, void* buffer, std::size_t size);
ssize_t sendmsg(int fd, const msghdr& message);
ssize_t recvmsg(int fd, msghdr& message, int flags);
int poll(pollfd* fds, nfds_t count, int timeout_ms);
// poll() to the nanosecond (ppoll); timeout_ns -1: no bound.
int poll_ns(pollfd* fds, nfds_t count, std::int64_t timeout_ns);
int epoll_wait(int epoll, epoll_event* events, int count, int timeout_ms);
// A connection from the listening socket `listener`, with `flags` (accept4); -1 when none.
int accept(int listener, int flags);
pid_t waitpid(pid_t pid, int* status, int options);
int ioctl(int fd, unsigned long request, void* argument);
int ioctl(int fd, unsigned long request, int argument);
// Closes `fd`; true when it is closed. EINTR counts as closed: the descriptor is gone anyway,
// and closing it again could close a descriptor opened meanwhile.
bool close(int fd);

// All `size` bytes to any descriptor, blocking; false on an error.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t size);
// All `size` bytes to a socket, blocking; false on an error or a closed peer.
bool send_all(int fd, const std::uint8_t* bytes, std::size_t size);
// Exactly `size` bytes, blocking; false on an error or the end of the stream.
bool read_exact(int fd, std::uint8_t* bytes, std::size_t size);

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

// A stream socket connected to the Unix socket at `path`; invalid with errno set on failure.
// With `send_timeout_ms`, neither the connect (to a listener whose queue is full) nor a later
// send (to a peer that reads nothing) waits longer than that: they fail with EAGAIN.
UniqueFd connect_unix(const std::string& path, int send_timeout_ms = 0);

// The peer of a connected Unix socket.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PeerCred> peer_cred(int fd);

// A file of this user's that the driver appends its lines to (its trace, its log), opened as
// such a file must be: a symbolic link there is not followed (a planted one would have the
// driver append to its target), O_NONBLOCK makes a FIFO with no reader fail at once instead of
// holding the open for ever, it is created 0600, and what opened is refused unless it is a
// regular file of this user. Invalid, with the reason in `why`, when it cannot be had.
UniqueFd open_own_file_for_appending(const std::string& path, std::string& why);

// CLOCK_MONOTONIC in nanoseconds: the one clock of the daemon, its loop and the host.
std::uint64_t monotonic_ns();

// A descriptor on /dev/null held in reserve (read-only, close-on-exec), so that when
// descriptors run out one can be given back to accept a connection and refuse it with a
// reason; invalid when none could be had.
UniqueFd open_spare_fd();

}  // namespace zvx::sys
