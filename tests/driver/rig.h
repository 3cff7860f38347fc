// A driver core on a virtual clock, for the core's tests.
//
// `call` serves one service call to its end: while the call waits, the clock jumps to the
// call's wake-up or the core's next event, whichever is first. `run_for` lets the line work
// with no call in progress.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/core/port_driver.h"
#include "services/driver_memory.h"
#include "services/port_record.h"

namespace zvx::driver::test {

inline Regs regs(std::uint8_t ah, std::uint8_t al, std::uint16_t dx, std::uint16_t bx = 0,
                 std::uint16_t cx = 0, std::uint16_t si = 0) {
  Regs r;
  r.set_ah(ah);
  r.set_al(al);
  r.dx = dx;
  r.bx = bx;
  r.cx = cx;
  r.si = si;
  return r;
}

// When the n-th character of a run sent back to back from time 0 has left the line: the whole
// nanosecond at or after n * bits / baud (the core carries the parts of a nanosecond over).
constexpr std::uint64_t run_ns(std::uint64_t n, std::uint32_t baud = 9600, int bits = 10) {
  return (n * static_cast<std::uint64_t>(bits) * 1'000'000'000u + baud - 1) / baud;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Printable, and never the default flow characters.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(0x20 + i % 0x5F);
  return v;
}

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t s = 1'000'000'000;

class Rig {
 public:
  explicit Rig(const DriverConfig& config = DriverConfig::default_board())
      : memory_(driver_memory::size), ram_(config.board.ram_size()), core_(config, memory_, ram_) {}

  PortDriver& core() { return core_; }
  [[nodiscard]] std::uint64_t now() const { return now_; }
  [[nodiscard]] std::uint8_t flag(int port) const {
    return memory_[static_cast<std::size_t>(port)];
  }
  [[nodiscard]] const std::vector<std::uint8_t>& memory() const { return memory_; }

  CallOut call(const Regs& in, std::vector<std::uint8_t> bytes = {}, std::uint16_t es = 0) {
    ServiceCall c(CallIn{in, es, std::move(bytes)});
    if (!finish(c)) return {};
    return c.out();
  }

  // Serves `c` until it is answered, the time moving on to its wake or the next event between
  // turns; `meanwhile` runs at each turn that leaves it unanswered. A call that would never
  // end is cancelled, a failure, and false.
  bool finish(ServiceCall& c, const std::function<void()>& meanwhile = {}) {
    int turns = 0;
    while (!core_.serve(c, now_)) {
      if (meanwhile) meanwhile();
      const std::uint64_t at = std::min(c.wake_ns(), core_.next_event_ns());
      if (at == never || ++turns > 10'000'000) {
        core_.cancel(c);
        ADD_FAILURE() << "a call never ended";
        return false;
      }
      now_ = std::max(now_, at);
    }
    return true;
  }

  // Starts a call and serves it once, leaving it to the test.
  bool start(ServiceCall& c) { return core_.serve(c, now_); }

  void run_for(std::uint64_t ns) {
    now_ += ns;
    core_.advance(now_);
  }
  // Runs until nothing more happens on any port.
  void settle() {
    for (std::uint64_t at = core_.next_event_ns(); at != never; at = core_.next_event_ns()) {
      now_ = std::max(now_, at);
      core_.advance(now_);
    }
  }

  // Shortcuts for the services the tests use most.
  std::uint16_t status(int port) {
    return call(regs(service::port_status, 0, static_cast<std::uint16_t>(port))).regs.ax;
  }
  std::uint16_t send(int port, const std::vector<std::uint8_t>& data) {
    return call(regs(service::string_output, 0, static_cast<std::uint16_t>(port), 0,
                     static_cast<std::uint16_t>(data.size())),
                data)
        .regs.ax;
  }
  std::vector<std::uint8_t> receive(int port, std::uint16_t most) {
    return call(regs(service::string_input, 0, static_cast<std::uint16_t>(port), 0, most)).bytes;
  }
  void init(int port, std::uint8_t line_control, std::uint32_t baud) {
    call(regs(service::ext_port_init, line_control, static_cast<std::uint16_t>(port),
              static_cast<std::uint16_t>(baud & 0xFFFF), static_cast<std::uint16_t>(baud >> 16)));
  }
  void set_protocol(int port, std::uint8_t code, std::uint8_t on = protocol::default_xon,
                    std::uint8_t off = protocol::default_xoff) {
    call(regs(service::set_protocol, code, static_cast<std::uint16_t>(port),
              static_cast<std::uint16_t>(on | (off << 8))));
  }
  void set_lines(int port, std::uint8_t al) {
    call(regs(service::set_dtr_rts, al, static_cast<std::uint16_t>(port)));
  }
  std::vector<std::uint8_t> read_record(int port) {
    return call(regs(service::port_record_access, 0, static_cast<std::uint16_t>(port),
                     port_record::access_bx, port_record::read_cx))
        .bytes;
  }
  void write_record(int port, std::vector<std::uint8_t> record) {
    call(regs(service::port_record_access, 0, static_cast<std::uint16_t>(port),
              port_record::access_bx, port_record::write_cx),
         std::move(record));
  }

 private:
  std::vector<std::uint8_t> memory_;
  std::vector<std::uint8_t> ram_;
  PortDriver core_;
  std::uint64_t now_ = 0;
};

}  // namespace zvx::driver::test
