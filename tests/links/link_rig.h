// Pseudo-terminals for the link tests (tests/support/pty_bytes.h), and the event loop's part done
// by hand: what comes on a link's descriptor is handed to it at the rig's virtual time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "driver/zvxd/links/device_link.h"
#include "tests/driver/rig.h"
#include "tests/support/pty_bytes.h"

namespace zvx::zvxd::test {

using namespace std::chrono_literals;
using driver::test::Rig;

using e2e::every_byte;
using e2e::open_pty;
using e2e::Pty;
using e2e::read_bytes;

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

inline driver::DriverConfig config_with(driver::LinkKind kind, int number) {
  driver::DriverConfig c;
  c.ports.push_back(driver::PortConfig{0, driver::LinkKind::loop});
  c.ports.push_back(driver::PortConfig{number, kind});
  return c;
}

// One character at 9600 baud, 8N1.
inline constexpr std::uint64_t char_ns_9600 = 1'041'667;

}  // namespace zvx::zvxd::test
