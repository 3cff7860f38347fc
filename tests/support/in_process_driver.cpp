#include "tests/support/in_process_driver.h"

#include <algorithm>

namespace zvx::driver {

// The driver memory (read-only to programs) and the board, as devices on the TestPc's bus.
class InProcessDriver::Bus final : public BusDevice {
 public:
  explicit Bus(InProcessDriver& owner) : owner_(owner) {}

  bool read(std::uint32_t linear, std::uint8_t& value) override {
    if (in_driver_memory(linear)) {
      // A program that watches a flag sees the characters that came while the clock moved.
      owner_.sync();
      value = owner_.memory_[linear - driver_memory::linear_start];
      return true;
    }
    return owner_.core_->board().read(linear, value);
  }

  bool write(std::uint32_t linear, std::uint8_t value) override {
    if (in_driver_memory(linear)) return true;  // read-only: the write is dropped
    return owner_.core_->board().write(linear, value);
  }

  void out(std::uint16_t port, std::uint8_t value) override { owner_.core_->out(port, value); }

 private:
  static bool in_driver_memory(std::uint32_t linear) {
    return linear >= driver_memory::linear_start &&
           linear - driver_memory::linear_start < driver_memory::size;
  }

  InProcessDriver& owner_;
};

InProcessDriver::InProcessDriver(TestPc& pc, const DriverConfig& config)
    : pc_(pc),
      memory_(driver_memory::size),
      ram_(config.board.ram_size()),
      core_(std::make_unique<PortDriver>(config, memory_, ram_, pc.clock_ns())),
      bus_(std::make_unique<Bus>(*this)) {
  pc_.attach(bus_.get());
  pc_.set_handler([this](const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
    serve(in, out, seg, bytes);
  });
}

InProcessDriver::~InProcessDriver() {
  pc_.set_handler(nullptr);
  pc_.detach(bus_.get());
}

void InProcessDriver::sync() {
  core_->advance(pc_.clock_ns());
}

void InProcessDriver::inject(int port, const Fault& fault) {
  core_->inject(port, fault, pc_.clock_ns());
}

PortView InProcessDriver::view(int port) {
  sync();
  return core_->view(port);
}

void InProcessDriver::serve(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
  ServiceCall call(CallIn{in, seg.es, {bytes.reads.begin(), bytes.reads.end()}});
  // A waiting call moves the virtual clock to its wake-up or to the next event on the
  // ports, whichever is first, until it is answered.
  while (!core_->serve(call, pc_.clock_ns())) {
    const std::uint64_t at = std::min(call.wake_ns(), core_->next_event_ns());
    if (at == never) {
      // Every waiting service has a deadline, so this cannot happen; never hang a test.
      core_->cancel(call);
      out = in;
      return;
    }
    if (at > pc_.clock_ns()) pc_.set_clock_ns(at);
  }
  out = call.out().regs;
  seg.es = call.out().es;
  bytes.writes.assign(call.out().bytes.begin(), call.out().bytes.end());
}

}  // namespace zvx::driver
