// What zvxd costs while its lines are busy and nobody asks anything.
//
// A zvxd of the bench's own serves 1, 8, 64 or 128 looped-back ports at 115200 baud, or at
// 1,500,000 (the rate of embedded boards' consoles). Each port's output queue is made as large
// as the record allows (255 units) and filled by String Output in pieces of 1024 characters,
// so every line sends for more than five seconds with no call at 115200 (0.43 s at 1,500,000;
// filling them all takes a small part of that, even at 128 ports). Over a window of wall time
// (3 s; at 1,500,000 half the time a full queue lasts) the bench reads zvxd's CPU time and its wake-ups (context switches), then asks
// each port's record once, which brings the simulation to the present, and counts the
// characters that left the output queues meanwhile. Reported: ns_per_character (zvxd's CPU
// over the characters simulated; aim 30 ns), cpu_s_per_s (aim at 128 ports: 0.05),
// wakeups_per_s (aim: none that nothing observes), and over_aim for both aims.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "services/port_record.h"
#include "services/port_services.h"
#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"

namespace zvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto longest_window = 3000ms;
constexpr double aim_ns_per_character = 30;
constexpr double aim_cpu_s_per_s_at_128 = 0.05;
constexpr std::uint8_t largest_queue_units = 255;

constexpr std::size_t piece = 1024;  // what one String Output of the probe carries

// The characters in the port's output queue, from its record.
std::uint16_t output_queued(e2e::DriverProbe& probe, int port) {
  const auto r = probe.record(port);
  return static_cast<std::uint16_t>(r[port_record::offset::out] |
                                    (r[port_record::offset::out + 1] << 8));
}

// Makes the port's output queue as large as the record allows and fills it, a piece at a
// time until it is full: how many characters it took.
std::size_t fill(e2e::DriverProbe& probe, int port) {
  auto r = probe.record(port);
  r[port_record::offset::num_out] = largest_queue_units;
  probe.write_record(port, r);
  const std::size_t size = largest_queue_units * 256;
  std::size_t taken = 0;
  while (taken < size) {
    std::string bytes(std::min(piece, size - taken), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>('a' + (taken + i) % 26);
    }
    const std::size_t n = probe.send(port, bytes);
    taken += n;
    if (n < bytes.size()) break;  // full
  }
  return taken;
}

// Args: ports, the rate.
void BM_BusyLinesNobodyAsks(benchmark::State& state) {
  const int ports = static_cast<int>(state.range(0));
  const auto baud = static_cast<std::int64_t>(state.range(1));
  // Half the time a full queue of 8N1 characters takes to leave, at most longest_window.
  const auto window = std::min<std::chrono::milliseconds>(
      longest_window,
      std::chrono::milliseconds(largest_queue_units * 256 * 10 * 1000 / baud / 2));
  double ns_per_character = 0;
  double cpu_s_per_s = 0;
  double wakeups_per_s = 0;
  for (auto _ : state) {
    e2e::Daemon zvxd({"--port",
                      "0-" + std::to_string(ports - 1) + "=loop,baud=" + std::to_string(baud)});
    e2e::DriverProbe probe(zvxd.socket());
    if (!probe.connected()) {
      state.SkipWithError("no connection to zvxd");
      return;
    }
    std::vector<std::uint16_t> before(static_cast<std::size_t>(ports));
    for (int p = 0; p < ports; ++p) {
      if (fill(probe, p) == 0) {
        state.SkipWithError("the output queue took nothing");
        return;
      }
    }
    for (int p = 0; p < ports; ++p) before[static_cast<std::size_t>(p)] = output_queued(probe, p);
    const std::uint64_t cpu0 = e2e::cpu_ns(zvxd.pid());
    const std::uint64_t wake0 = e2e::context_switches(zvxd.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const std::uint64_t wake1 = e2e::context_switches(zvxd.pid());
    double characters = 0;
    for (int p = 0; p < ports; ++p) {
      characters += before[static_cast<std::size_t>(p)] - output_queued(probe, p);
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
  // The aim is for 128 lines of 115200; faster lines carry more characters a second each.
  state.counters["cpu_s_per_s_over_aim"] =
      cpu_s_per_s / (aim_cpu_s_per_s_at_128 * ports / 128.0 * static_cast<double>(baud) / 115200);
  state.counters["wakeups_per_s"] = wakeups_per_s;
  state.SetLabel(std::to_string(ports) + " ports at " + std::to_string(baud));
}
BENCHMARK(BM_BusyLinesNobodyAsks)
    ->ArgsProduct({{1, 8, 64, 128}, {115200, 1'500'000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
