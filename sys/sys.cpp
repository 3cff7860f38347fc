/*
 * Wraps the system calls so that callers need not deal with interruption by signals, and builds
 * whole transfers, socket setup and checked file opening on top. The thin wrappers hand a lambda
 * to retried, which repeats it until it gives something other than EINTR; write_all, send_all and
 * read_exact then loop over those wrappers to cope with partial transfers. Closing is the
 * exception and is done once. Descriptors travel as UniqueFd and mappings as Mapping, so each has
 * one owner, and failures are reported by an empty object or false, in most cases with the reason
 * in errno.
 */
#include "sys/sys.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zvx {

void UniqueFd::reset(int fd) {
  // A negative value means that no descriptor is held, so there is nothing to close.
  if (fd_ >= 0) sys::close(fd_);
  fd_ = fd;
}

namespace sys {

Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

// The source is left with null and 0, so its destructor unmaps nothing and the region has a single
// owner.
Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  // Without this test, assigning an object to itself would unmap the region it goes on holding.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::optional<Mapping> Mapping::map(int fd, std::size_t size, bool writable) {
  // A mapping past the end of its file would fault on first touch; refuse it here instead.
  struct stat st{};
  // The sign is checked before the cast, as a negative size would turn into a huge unsigned one
  // and pass. A file of 4096 bytes can be mapped with size 4096 but not 4097. A failed fstat is
  // reported as EINVAL too.
  if (size == 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) < size) {
    errno = EINVAL;
    return std::nullopt;
  }
  const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  // mmap signals failure with MAP_FAILED, which is not null; stored in data_, it would look like a
  // live mapping to the destructor.
  if (p == MAP_FAILED) return std::nullopt;
  Mapping m;
  m.data_ = static_cast<std::uint8_t*>(p);
  m.size_ = size;
  return m;
}

namespace {

// Calls `call` again while a signal interrupts it.
template <class Call>
auto retried(Call call) {
  for (;;) {
    const auto r = call();
    // errno is read only after a -1, because a successful call may leave an old EINTR there. Other
    // errors go back to the caller with errno unchanged.
    if (r != -1 || errno != EINTR) return r;
  }
}

// Moves all `size` bytes with `step` (a write or a send), retried on EINTR by `step` itself.
template <class Step>
bool all(const std::uint8_t* bytes, std::size_t size, Step step) {
  while (size > 0) {
    // One step may take only part of the data: if 1000 of 4096 bytes go out, the next step starts
    // at byte 1000 with 3096 left. On an error the caller does not learn how much had already
    // gone.
    const ssize_t n = step(bytes, size);
    if (n < 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ssize_t read(int fd, void* buffer, std::size_t size) {
  return retried([&] { return ::read(fd, buffer, size); });
}

ssize_t write(int fd, const void* bytes, std::size_t size) {
  return retried([&] { return ::write(fd, bytes, size); });
}

ssize_t send(int fd, const void* bytes, std::size_t size) {
  return retried([&] { return ::send(fd, bytes, size, MSG_NOSIGNAL); });
}

ssize_t recv(int fd, void* buffer, std::size_t size) {
  return retried([&] { return ::recv(fd, buffer, size, 0); });
}

ssize_t sendmsg(int fd, const msghdr& message) {
  return retried([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
}

ssize_t recvmsg(int fd, msghdr& message, int flags) {
  return retried([&] { return ::recvmsg(fd, &message, flags); });
}

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  return retried([&] { return ::poll(fds, count, timeout_ms); });
}

int poll_ns(pollfd* fds, nfds_t count, std::int64_t timeout_ns) {
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
  limit.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
  // A negative timeout becomes a null limit, which ppoll takes as waiting without bound. Otherwise
  // the value is split, so 1,500,000,000 ns gives 1 s and 500,000,000 ns.
  return retried([&] { return ::ppoll(fds, count, timeout_ns < 0 ? nullptr : &limit, nullptr); });
}

int epoll_wait(int epoll, epoll_event* events, int count, int timeout_ms) {
  return retried([&] { return ::epoll_wait(epoll, events, count, timeout_ms); });
}

int accept(int listener, int flags) {
  return retried([&] { return ::accept4(listener, nullptr, nullptr, flags); });
}

pid_t waitpid(pid_t pid, int* status, int options) {
  return retried([&] { return ::waitpid(pid, status, options); });
}

int ioctl(int fd, unsigned long request, void* argument) {
  return retried([&] { return ::ioctl(fd, request, argument); });
}

int ioctl(int fd, unsigned long request, int argument) {
  return retried([&] { return ::ioctl(fd, request, argument); });
}

bool close(int fd) { return ::close(fd) == 0 || errno == EINTR; }

bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  return all(bytes, size, [&](const std::uint8_t* b, std::size_t n) { return write(fd, b, n); });
}

bool send_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  return all(bytes, size, [&](const std::uint8_t* b, std::size_t n) { return send(fd, b, n); });
}

bool read_exact(int fd, std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    // Zero is the end of the stream and must stop the loop here, or it would spin. Bytes read
    // before that stay in the buffer although the result is false.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

UniqueFd connect_unix(const std::string& path, int send_timeout_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, so one that is exactly as long as sun_path is
  // refused. An empty path is refused with the same errno.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return UniqueFd{};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return fd;
  if (send_timeout_ms > 0) {
    // Milliseconds are split into seconds and microseconds: 1500 gives 1 and 500,000. The option
    // is set before connect so that it bounds the connect as well.
    const timeval limit{send_timeout_ms / 1000, (send_timeout_ms % 1000) * 1000};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return UniqueFd{};
  }
  const auto* to = reinterpret_cast<const sockaddr*>(&addr);
  if (retried([&] { return ::connect(fd.get(), to, sizeof addr); }) != 0) return UniqueFd{};
  return fd;
}

std::optional<PeerCred> peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these values, recorded when the connection was made, so they do not depend
  // on anything the peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

std::uint64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // The seconds are widened before the multiplication, so the product is formed in 64 bits
  // whatever the width of time_t.
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

UniqueFd open_own_file_for_appending(const std::string& path, std::string& why) {
  // The mode 0600 applies only when this call creates the file; an existing one keeps its
  // permissions. O_NOCTTY keeps a terminal at this path from becoming the controlling one.
  UniqueFd fd{::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                     0600)};
  struct stat st{};
  if (!fd) {
    // ENXIO: a FIFO with no reader (or a device with none behind it).
    why = errno == ELOOP   ? "it is a symbolic link"
          : errno == ENXIO ? "it is not a regular file"
                           : std::strerror(errno);
  } else if (::fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "it belongs to another user";
  } else {
    return fd;
  }
  return UniqueFd{};
}

UniqueFd open_spare_fd() { return UniqueFd{::open("/dev/null", O_RDONLY | O_CLOEXEC)}; }

}  // namespace sys
}  // namespace zvx
