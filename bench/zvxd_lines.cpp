// What zvxd costs while its lines are busy and nobody asks anything.
//
// A zvxd of the bench's own serves 1, 8, 64 or 128 looped-back ports at 115200 baud. Each
// port's output queue is made as large as the record allows (255 units) and filled with one
// String Output, so every line sends for more than five seconds with no call. Over a window
// of wall time the bench reads zvxd's CPU time and its wake-ups (context switches), then asks
// each port's record once, which brings the simulation to the present, and counts the
// characters that left the output queues meanwhile. Reported: ns_per_character (zvxd's CPU
// over the characters simulated; aim 30 ns), cpu_s_per_s (aim at 128 ports: 0.05),
// wakeups_per_s (aim: none that nothing observes), and over_aim for both aims.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_link.h"
#include "platform/test_pc.h"
#include "services/port_record.h"
#include "services/port_services.h"
#include "tests/support/e2e.h"

namespace zvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto window = 3000ms;
constexpr double aim_ns_per_character = 30;
constexpr double aim_cpu_s_per_s_at_128 = 0.05;
constexpr std::uint8_t largest_queue_units = 255;

// One client of the bench's own: calls with caller memory on a test PC.
class Client {
 public:
  Client() : link_(connect_port_driver()) {
    buffer_ = std::make_unique<std::uint8_t[]>(0xFF00);
    buffer_at_ = pc_.place(buffer_.get(), 0xFF00);
    record_at_ = pc_.place(record_, sizeof record_);
  }
  [[nodiscard]] bool connected() const { return link_ != nullptr; }

  Regs call(std::uint8_t service, int port, std::uint16_t cx = 0, std::uint16_t bx = 0,
            FarPtr at = {}, std::uint16_t si = 0) {
    Regs in;
    Regs out;
    SegRegs seg;
    in.set_ah(service);
    in.dx = static_cast<std::uint16_t>(port);
    in.cx = cx;
    in.bx = bx;
    in.si = si;
    seg.es = at.segment;
    link_->call(pc_, in, out, seg);
    return out;
  }
  std::uint8_t* read_record(int port) {
    call(service::port_record_access, port, port_record::read_cx, port_record::access_bx,
         record_at_, record_at_.offset);
    return record_;
  }
  void write_record(int port) {
    call(service::port_record_access, port, port_record::write_cx, port_record::access_bx,
         record_at_, record_at_.offset);
  }
  std::uint16_t output_queued(int port) {
    const std::uint8_t* r = read_record(port);
    return static_cast<std::uint16_t>(r[port_record::offset::out] |
                                      (r[port_record::offset::out + 1] << 8));
  }
  // Fills the port's output queue, made as large as the record allows.
  std::uint16_t fill(int port) {
    read_record(port)[port_record::offset::num_out] = largest_queue_units;
    write_record(port);
    const std::uint16_t size = largest_queue_units * 256;
    for (std::uint16_t i = 0; i < size; ++i) buffer_[i] = static_cast<std::uint8_t>('a' + i % 26);
    return call(service::string_output, port, size, buffer_at_.offset, buffer_at_).ax;
  }

 private:
  TestPc pc_;
  std::unique_ptr<DriverLink> link_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  FarPtr buffer_at_;
  std::uint8_t record_[port_record::size] = {};
  FarPtr record_at_;
};

void BM_BusyLinesNobodyAsks(benchmark::State& state) {
  const int ports = static_cast<int>(state.range(0));
  double ns_per_character = 0;
  double cpu_s_per_s = 0;
  double wakeups_per_s = 0;
  for (auto _ : state) {
    e2e::Daemon zvxd({"--port", "0-" + std::to_string(ports - 1) + "=loop,baud=115200"});
    ::setenv("ZVX_DRIVER", zvxd.socket().c_str(), 1);
    Client client;
    if (!client.connected()) {
      state.SkipWithError("no connection to zvxd");
      return;
    }
    std::vector<std::uint16_t> before(static_cast<std::size_t>(ports));
    for (int p = 0; p < ports; ++p) {
      if (client.fill(p) == 0) {
        state.SkipWithError("the output queue took nothing");
        return;
      }
    }
    for (int p = 0; p < ports; ++p) before[static_cast<std::size_t>(p)] = client.output_queued(p);
    const std::uint64_t cpu0 = e2e::cpu_ns(zvxd.pid());
    const std::uint64_t wake0 = e2e::context_switches(zvxd.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const std::uint64_t wake1 = e2e::context_switches(zvxd.pid());
    double characters = 0;
    for (int p = 0; p < ports; ++p) {
      characters += before[static_cast<std::size_t>(p)] - client.output_queued(p);
    }
    const std::uint64_t cpu1 = e2e::cpu_ns(zvxd.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ns_per_character = characters > 0 ? static_cast<double>(cpu1 - cpu0) / characters : 0;
    cpu_s_per_s = static_cast<double>(cpu1 - cpu0) / 1e9 / seconds;
    wakeups_per_s = static_cast<double>(wake1 - wake0) / seconds;
  }
  state.counters["ns_per_character"] = ns_per_character;
  state.counters["ns_per_character_over_aim"] = ns_per_character / aim_ns_per_character;
  state.counters["cpu_s_per_s"] = cpu_s_per_s;
  state.counters["cpu_s_per_s_over_aim"] =
      cpu_s_per_s / (aim_cpu_s_per_s_at_128 * ports / 128.0);
  state.counters["wakeups_per_s"] = wakeups_per_s;
  state.SetLabel(std::to_string(ports) + " ports at 115200");
}
BENCHMARK(BM_BusyLinesNobodyAsks)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(128)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
