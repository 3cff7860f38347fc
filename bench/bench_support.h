// What more than one bench needs beside tests/support: the line rate of 115200 baud, and the
// wait for a transfer's last characters.
#pragma once

#include <chrono>
#include <thread>

#include "services/port_services.h"
#include "tests/support/driver_probe.h"

namespace zvx::bench {

constexpr int line_rate = 11520;  // characters a second at 115200 baud, 10 bits each

// Waits until the transmitter of `sender` is empty and nothing waits at `receiver`, looking
// every `interval`; whether that came before the timeout.
inline bool wait_quiet(e2e::DriverProbe& probe, int sender, int receiver,
                       std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((probe.call(service::port_status, sender).ax & status::ts_empty) != 0 &&
        probe.call(service::input_count, receiver).ax == 0) {
      return true;
    }
    std::this_thread::sleep_for(interval);
  }
  return false;
}

}  // namespace zvx::bench
