// What loopcheck's ticks are too coarse to show: its cycle on a precise clock.
//
// Against a zvxd of the bench's own with every port looped back, one iteration is one
// loopcheck cycle: a packet written to every port with String Output, then a packet read back
// from every port with String Input. Each port's characters per second run from the start of
// its write to the end of its read, as loopcheck measures them, but on the steady clock.
// Reported per baud rate and number of ports:
// - cps_over_line_rate: the ports' mean characters per second over the line-rate limit (10
//   bits a character: start, 8 data bits, stop); the reference is the line itself, so 1.0 is
//   the best a port can do;
// - zvxd_cpu_s_per_s: zvxd's CPU time per second of traffic, and zvxd_cpu_s_per_port_s the
//   same per port, which should stay flat as the ports grow.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/driver_link.h"
#include "platform/test_pc.h"
#include "services/port_services.h"
#include "tests/support/e2e.h"

namespace zvx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double bits_per_character = 10;
constexpr double seconds_per_packet = 0.3;  // long enough for the CPU clock's resolution
constexpr std::size_t output_queue = 4096;  // the default port record's output queue


double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_LoopcheckCycle(benchmark::State& state) {
  const auto baud = static_cast<int>(state.range(0));
  const auto ports = static_cast<int>(state.range(1));
  const double line_cps = baud / bits_per_character;
  const auto packet =
      static_cast<std::uint16_t>(std::min<double>(output_queue, line_cps * seconds_per_packet));

  e2e::Daemon daemon(
      {"--port", "0-" + std::to_string(ports - 1) + "=loop,baud=" + std::to_string(baud)});
  ::setenv("ZVX_DRIVER", daemon.socket().c_str(), 1);
  const std::unique_ptr<DriverLink> link = connect_port_driver();
  if (!link) {
    state.SkipWithError("zvxd does not answer");
    return;
  }
  TestPc memory;  // holds the buffers; its gate moves them to and from the link
  memory.set_handler([&](const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
    link->call(in, out, seg, bytes);
    memory.clear_calls();
  });
  std::vector<std::uint8_t> pattern(packet);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<std::uint8_t>('a' + i % 26);
  }
  std::vector<std::uint8_t> received(packet);
  const FarPtr pattern_at = memory.place(pattern.data(), pattern.size());
  const FarPtr received_at = memory.place(received.data(), received.size());
  auto call = [&](std::uint8_t code, int port, FarPtr buffer) {
    Regs in;
    Regs out;
    SegRegs seg;
    in.set_ah(code);
    in.cx = packet;
    in.dx = static_cast<std::uint16_t>(port);
    in.bx = buffer.offset;
    seg.es = buffer.segment;
    memory.int86x(port_interrupt, in, out, seg);
    return out.ax;
  };

  std::vector<Clock::time_point> write_start(static_cast<std::size_t>(ports));
  double rate_sum = 0;
  long rates = 0;
  bool whole = true;
  auto cycle = [&](bool count) {
    for (int p = 0; p < ports; ++p) {
      write_start[static_cast<std::size_t>(p)] = Clock::now();
      whole = call(service::string_output, p, pattern_at) == packet && whole;
    }
    for (int p = 0; p < ports; ++p) {
      whole = call(service::string_input, p, received_at) == packet && whole;
      const double elapsed = seconds(Clock::now() - write_start[static_cast<std::size_t>(p)]);
      if (count) {
        rate_sum += packet / elapsed;
        ++rates;
      }
    }
  };
  cycle(false);  // the first cycle sets up the connection and the queues
  const double cpu_before = e2e::process_cpu_seconds(daemon.pid());
  const Clock::time_point wall_before = Clock::now();
  for (auto _ : state) cycle(true);
  const double wall = seconds(Clock::now() - wall_before);
  const double cpu = e2e::process_cpu_seconds(daemon.pid()) - cpu_before;
  if (!whole) state.SkipWithError("a port accepted or returned other than a whole packet");

  state.counters["packet"] = packet;
  state.counters["cps_over_line_rate"] =
      rates > 0 ? rate_sum / static_cast<double>(rates) / line_cps : 0;
  state.counters["zvxd_cpu_s_per_s"] = wall > 0 ? cpu / wall : 0;
  state.counters["zvxd_cpu_s_per_port_s"] = wall > 0 ? cpu / wall / ports : 0;
  ::unsetenv("ZVX_DRIVER");
}

BENCHMARK(BM_LoopcheckCycle)
    ->ArgNames({"baud", "ports"})
    ->ArgsProduct({{9600, 38400, 115200}, {8, 64, 128}})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
