// Pseudo-terminals for the link tests, and the event loop's part done by hand: what comes on
// a link's descriptor is handed to it at the rig's virtual time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "driver/zvxd/device_link.h"
#include "tests/driver/rig.h"

namespace zvx::zvxd::test {

using namespace std::chrono_literals;
using driver::test::Rig;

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

// Hands the link what came on its descriptor, as zvxd's loop does; waits for something up to
// the timeout. False when nothing came.
inline bool pump(Rig& rig, DeviceLink& link, std::chrono::milliseconds timeout = 2s) {
  if (!link.watched()) return false;
  pollfd p{link.fd(), static_cast<short>(link.events()), 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return false;
  rig.core().advance(rig.now());
  // poll's bits are epoll's.
  link.on_ready(static_cast<std::uint32_t>(p.revents), rig.now());
  return true;
}

// Pumps until the link holds `count` bytes on their way in, or the deadline passes.
inline bool pump_until_staged(Rig& rig, DeviceLink& link, std::size_t count,
                              std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (link.staged() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(rig, link, 50ms);
  }
  return true;
}

// Reads `count` bytes from `fd`, waiting for each up to the deadline.
inline std::string read_bytes(int fd, std::size_t count, std::chrono::milliseconds timeout = 5s) {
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

inline void write_bytes(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      ADD_FAILURE() << "write failed";
      return;
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
}

inline std::string text_of(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// Every byte value, `n` bytes.
inline std::string every_byte(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 256);
  return s;
}

inline driver::DriverConfig config_with(driver::LinkKind kind, int number) {
  driver::DriverConfig c;
  c.ports.push_back(driver::PortConfig{0, driver::LinkKind::loop});
  c.ports.push_back(driver::PortConfig{number, kind});
  return c;
}

// One character at 9600 baud, 8N1.
inline constexpr std::uint64_t char_ns_9600 = 1'041'667;

}  // namespace zvx::zvxd::test
