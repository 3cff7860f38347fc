// What more than one bench needs beside tests/support: the line rate of 115200 baud, the
// wait for a transfer's last characters, and the pyserial peer's writer and reader.
#pragma once

#include <chrono>
#include <thread>

#include "services/port_services.h"
#include "tests/support/driver_probe.h"

namespace zvx::bench {

constexpr int line_rate = 11520;  // characters a second at 115200 baud, 10 bits each

// The peer's writer: python3 - PTY FILE RATE PIECE sends FILE's bytes to PTY through pyserial
// in pieces of PIECE bytes, paced at RATE characters a second.
constexpr const char* peer_writer_py = R"(import serial, sys, time
port = serial.Serial(sys.argv[1], 115200)
data = open(sys.argv[2], 'rb').read()
rate = float(sys.argv[3])
piece = max(1, int(sys.argv[4]))
start = time.monotonic()
sent = 0
while sent < len(data):
    wait = start + sent / rate - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    port.write(data[sent:sent + piece])
    sent += piece
port.flush()
)";

// The peer's reader: python3 - PTY COUNT FILE takes COUNT bytes from PTY (or what comes before
// 10 s of silence) into FILE.
constexpr const char* peer_reader_py = R"(import serial, sys
port = serial.Serial(sys.argv[1], 115200, timeout=10)
want = int(sys.argv[2])
got = bytearray()
while len(got) < want:
    b = port.read(port.in_waiting or 1)
    if not b:
        break
    got += b
open(sys.argv[3], 'wb').write(got)
)";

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
