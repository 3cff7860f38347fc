#include "wire/exchange.h"

#include <cstring>
#include <sys/socket.h>

#include "sys/sys.h"

namespace zvx::wire {

bool send_frame(int fd, Kind kind, std::span<const std::uint8_t> body,
                std::span<const int> fds) {
  std::uint8_t header[header_size];
  put_header(header, kind, body.size());
  if (fds.empty()) {
    // One write for small frames keeps a round trip to one system call each way.
    if (body.size() <= 512) {
      std::uint8_t frame[header_size + 512];
      std::memcpy(frame, header, sizeof header);
      if (!body.empty()) std::memcpy(frame + sizeof header, body.data(), body.size());
      return sys::send_all(fd, frame, sizeof header + body.size());
    }
    return sys::send_all(fd, header, sizeof header) && sys::send_all(fd, body.data(), body.size());
  }
  iovec iov{header, sizeof header};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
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
  const ssize_t n = sys::sendmsg(fd, msg);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) < sizeof header &&
      !sys::send_all(fd, header + n, sizeof header - static_cast<std::size_t>(n))) {
    return false;
  }
  return sys::send_all(fd, body.data(), body.size());
}

std::optional<Header> recv_frame(int fd, std::vector<std::uint8_t>& body,
                                       std::span<UniqueFd> fds, int* fd_count) {
  std::uint8_t header[header_size];
  std::size_t got = 0;
  if (fd_count != nullptr) *fd_count = 0;
  // The header's first read takes any descriptors that came with it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
  while (got < sizeof header) {
    iovec iov{header + got, sizeof header - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = sys::recvmsg(fd, msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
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
  const std::optional<Header> h = parse_header(header);
  if (!h) return std::nullopt;
  body.resize(h->length);
  if (h->length > 0 && !sys::read_exact(fd, body.data(), body.size())) return std::nullopt;
  return h;
}

}  // namespace zvx::wire
