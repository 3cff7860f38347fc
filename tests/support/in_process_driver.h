// The driver core plugged into a TestPc, for program tests and benchmarks. It is the one piece
// that knows both the core and the test PC, so it lives in test support, not in the core.
//
// An InProcessDriver owns a core, its driver memory and the board's RAM, and while it lives:
// - the TestPc's INT 14H handler serves every call through the core. A call that waits is
//   served by moving the TestPc's clock forward to the call's wake-up or the core's next
//   event, whichever comes first, until it is answered: deterministic and instant;
// - a bus device answers for the driver memory (9F000h..9FFFFh, read-only: writes are
//   dropped) and for the adapter area (the board's window, FFh elsewhere), and takes the
//   OUTs to the board's registers.
// Between calls the simulation stands still; any call, a read of the driver memory, or sync()
// brings it to the TestPc's clock, so a test (or a program watching a data-waiting flag) that
// advances the clock by hand sees the characters that moved meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/core/port_driver.h"
#include "platform/test_pc.h"
#include "services/driver_memory.h"

namespace zvx::driver {

class InProcessDriver {
 public:
  explicit InProcessDriver(TestPc& pc, const DriverConfig& config = DriverConfig::default_board());
  ~InProcessDriver();
  InProcessDriver(const InProcessDriver&) = delete;
  InProcessDriver& operator=(const InProcessDriver&) = delete;

  PortDriver& core() { return *core_; }
  // Brings the simulation to the TestPc's clock.
  void sync();
  // A fault at the TestPc's present time.
  void inject(int port, const Fault& fault);
  [[nodiscard]] PortView view(int port);
  // The driver memory and the board's RAM as the core wrote them.
  [[nodiscard]] std::span<const std::uint8_t> driver_memory() const { return memory_; }
  [[nodiscard]] std::span<std::uint8_t> board_ram() { return ram_; }
  // Serves one call as the handler does (the caller memory as bytes, CallBytes), for tests
  // that call the core without a program.
  void serve(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes);

 private:
  class Bus;

  TestPc& pc_;
  std::vector<std::uint8_t> memory_;
  std::vector<std::uint8_t> ram_;
  std::unique_ptr<PortDriver> core_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace zvx::driver
