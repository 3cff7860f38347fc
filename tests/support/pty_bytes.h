// A pseudo-terminal of a test's own and the bytes tests send through one: the test holds the
// master and names the slave to whoever plays the device (a link of the driver's, ser2net, a
// far program), then reads what comes out of the master with a bounded wait.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "sys/unique_fd.h"

namespace zvx::e2e {

// A pseudo-terminal of the test's own: it holds the master; the slave is only named.
struct Pty {
  UniqueFd master;
  std::string slave_path;
};

inline Pty open_pty() {
  Pty p;
  p.master = UniqueFd{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  char name[128] = {};
  if (!p.master || ::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0 ||
      ::ptsname_r(p.master.get(), name, sizeof name) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return p;
  }
  p.slave_path = name;
  return p;
}

// Reads `count` bytes from `fd`, waiting for each up to the deadline; what came.
inline std::string read_bytes(int fd, std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (n <= 0 && errno != EAGAIN && errno != EINTR) break;
  }
  return got;
}

// Every byte value, `n` bytes; with `text_safe` no Ctrl-Z (portfeed's file would end there).
inline std::string every_byte(std::size_t n, bool text_safe = false) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) {
    const auto b = static_cast<char>(i * 7 % 256);
    if (text_safe && b == 0x1A) continue;
    s += b;
  }
  return s;
}

}  // namespace zvx::e2e
