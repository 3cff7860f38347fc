// What the end-to-end tests of the links share: the bytes they send, a serial device of the
// test's own, the far programs written with pyserial, zvxd status as text and the waits on it,
// and (tests/support/driver_probe.h) a connection of the test's own to the driver.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"
#include "tests/support/pty_bytes.h"

namespace zvx::e2e {

inline std::string status_of(const Daemon& d) {
  return run(bin("zvxd"), {"status", "--socket", d.socket()}, {}, {}, std::chrono::seconds(10))
      .output;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The system's Python, with Debian's python3-serial, runs the far programs.
inline const std::string python = "/usr/bin/python3";

// Writes the far program `text` into `dir` as `name`; its path, for python.
inline std::string far_program(const TempDir& dir, const std::string& name, const char* text) {
  write_file(dir.file(name), text);
  return dir.file(name);
}

// Looks at zvxd status until `ok` holds; false on the deadline.
inline bool wait_status(const Daemon& d, const std::function<bool(const std::string&)>& ok,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return eventually([&] { return ok(status_of(d)); }, timeout);
}

// Looks at zvxd status until `quiet` has held at every look for longer than `settle`, the
// time the links take between two looks at their far ends; false on the deadline.
inline bool wait_settled(const Daemon& d, const std::function<bool(const std::string&)>& quiet,
                         std::chrono::milliseconds settle, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto quiet_since = Clock::time_point::max();
  return eventually(
      [&] {
        if (!quiet(status_of(d))) {
          quiet_since = Clock::time_point::max();
          return false;
        }
        if (quiet_since == Clock::time_point::max()) quiet_since = Clock::now();
        return Clock::now() - quiet_since > settle;
      },
      timeout);
}

// A serial device of the test's own: a pseudo-terminal whose slave a far program (ser2net, a
// tty link) takes as its device. With `echo` a thread sends back whatever arrives, as a
// loopback plug on the device would.
class FarPty {
 public:
  explicit FarPty(bool echo) : pty_(open_pty()) {
    if (echo && pty_.master) echo_ = std::thread([this] { run_echo(); });
  }
  ~FarPty() { pull_out(); }
  FarPty(const FarPty&) = delete;
  FarPty& operator=(const FarPty&) = delete;
  // The device pulled out: its master closes, and whoever holds the slave sees a hang-up.
  void pull_out() {
    stop_ = true;
    if (echo_.joinable()) echo_.join();
    pty_.master = UniqueFd{};
  }
  [[nodiscard]] const std::string& slave() const { return pty_.slave_path; }
  [[nodiscard]] int master() const { return pty_.master.get(); }
  // Up to `count` bytes that come within `timeout`. While no one holds the slave (ser2net
  // restarting) the master reads as hung up; that is waited through until the deadline.
  std::string read_some(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string got;
    eventually(
        [&] {
          got += read_bytes(master(), count - got.size(), std::chrono::milliseconds(50));
          return got.size() >= count;
        },
        timeout);
    return got;
  }

 private:
  void run_echo() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{master(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if ((p.revents & POLLIN) == 0) {
        // No one holds the slave: the master reads as hung up at once, so a moment before
        // the next look instead of spinning.
        if ((p.revents & POLLHUP) != 0) ::poll(nullptr, 0, 50);
        continue;
      }
      const ssize_t n = ::read(master(), buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n && !stop_;) {
        const ssize_t w = ::write(master(), buffer + at, static_cast<std::size_t>(n - at));
        if (w > 0) at += w;
        if (w < 0) ::poll(nullptr, 0, 1);  // the slave's side is full: a moment, then again
      }
    }
  }
  Pty pty_;
  std::thread echo_;
  std::atomic<bool> stop_{false};
};

}  // namespace zvx::e2e
