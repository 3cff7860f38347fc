/*
 * Wraps socket and mapping calls and builds the blocking frame exchange on them. send_frame writes
 * a header, with any descriptors attached, then the body; recv_frame reads the header, lets
 * parse_header bound the length, then reads exactly that many body bytes. The stream has no marks
 * between frames, so after a failure part-way the two ends no longer agree where a frame starts.
 */
#include "wire/sys.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zvx {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace sys {

Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

// The source is left null and zero, so its destructor unmaps nothing and the memory keeps a single
// owner.
Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  // Without this test a self-move would unmap the memory and then keep the pointer to it.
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
  // The sign of st_size is tested before the cast, which would turn a negative size into a huge
  // one that passes. A file of 4096 bytes takes a size of 4096 but not 4097.
  if (size == 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) < size) {
    errno = EINVAL;
    return std::nullopt;
  }
  const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  Mapping m;
  m.data_ = static_cast<std::uint8_t*>(p);
  m.size_ = size;
  return m;
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

UniqueFd connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 do not.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return UniqueFd{};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return fd;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return fd;
    }
    if (errno != EINTR) return UniqueFd{};
  }
}

bool send_frame(int fd, wire::Kind kind, std::span<const std::uint8_t> body,
                std::span<const int> fds) {
  std::uint8_t header[wire::header_size];
  wire::put_header(header, kind, body.size());
  if (fds.empty()) {
    // One write for small frames keeps a round trip to one system call each way.
    if (body.size() <= 512) {
      std::uint8_t frame[wire::header_size + 512];
      std::memcpy(frame, header, sizeof header);
      if (!body.empty()) std::memcpy(frame + sizeof header, body.data(), body.size());
      return write_all(fd, frame, sizeof header + body.size());
    }
    return write_all(fd, header, sizeof header) && write_all(fd, body.data(), body.size());
  }
  iovec iov{header, sizeof header};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
  // The control buffer has room for four descriptors; a longer list is refused before the memcpy
  // below and before anything is sent.
  if (fds.size() > 4) return false;
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The descriptors left with the first byte, so the rest of a header cut short goes out as
    // plain bytes; attaching them again would deliver them twice.
    if (static_cast<std::size_t>(n) < sizeof header &&
        !write_all(fd, header + n, sizeof header - static_cast<std::size_t>(n))) {
      return false;
    }
    break;
  }
  return write_all(fd, body.data(), body.size());
}

std::optional<wire::Header> recv_frame(int fd, std::vector<std::uint8_t>& body,
                                       std::span<UniqueFd> fds, int* fd_count) {
  std::uint8_t header[wire::header_size];
  std::size_t got = 0;
  if (fd_count != nullptr) *fd_count = 0;
  // The header's first read takes any descriptors that came with it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
  while (got < sizeof header) {
    // Asks only for the header's missing bytes, so body bytes stay in the socket for read_exact.
    // msg is built anew each round because recvmsg overwrites its control length.
    iovec iov{header + got, sizeof header - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        // Owned from here on: a descriptor the caller has no slot for is closed at the end of this
        // round rather than leaked.
        UniqueFd owned{passed};
        const int index = fd_count != nullptr ? *fd_count : 0;
        if (fd_count != nullptr && static_cast<std::size_t>(index) < fds.size()) {
          fds[static_cast<std::size_t>(index)] = std::move(owned);
          ++*fd_count;
        }
      }
    }
    got += static_cast<std::size_t>(n);
  }
  const std::optional<wire::Header> h = wire::parse_header(header);
  if (!h) return std::nullopt;
  // parse_header has already held the length to the kind's limit, so a header alone cannot make
  // this allocate up to 4 GB.
  body.resize(h->length);
  if (h->length > 0 && !read_exact(fd, body.data(), body.size())) return std::nullopt;
  return h;
}

std::optional<PeerCred> peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

}  // namespace sys
}  // namespace zvx
