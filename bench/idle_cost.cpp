// What a waiting program costs the machine, and how fast a key still ends it.
//
// Each waiting program runs under a pseudo-terminal against a zvxd of the bench's own:
// portdump in register and in poll mode on an idle port, loopcheck once every port is marked
// E, svcmenu at its menu, svcmenu in a break of an hour (ended by Ctrl-C, which cuts the
// waiting call short) and zvxd monitor on both ports of an idle pair (ended by Ctrl-C). Once it waits, the CPU time of the program and of zvxd is read over
// a window of wall time (from /proc/<pid>/schedstat, in nanoseconds) together with zvxd's
// wake-ups (context switches); then a key is pressed and the time until the program has ended
// is taken. The reference, measured in the same run, is a terminal program waiting for its
// input (cat). Reported per program: program_cpu_share and zvxd_cpu_share (of one core),
// reference_cpu_share, over_aim (program + zvxd over the aim of 1% of a core; at most 1 meets
// it), zvxd_wakeups_per_s, terminal_bytes_per_s (what the program paints) and key_to_end_ms
// (the aim is 50 ms at most). For portdump also byte_to_output_us: from a character sent on
// the idle pair's other port to its coming out on portdump's terminal, next to the aim of one
// character time at 115200 baud (86.8 us) plus a call's round trip (byte_aim_us).
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "services/port_services.h"
#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"

namespace zvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto window = 3000ms;
constexpr double aim_share = 0.01;

struct Share {
  double program = 0;
  double zvxd = 0;
  double wakeups_per_s = 0;
  double terminal_bytes_per_s = 0;
};

// Reads the CPU of `p` (and of zvxd, when given) over the window while draining its terminal.
Share measure(e2e::PtyProcess& p, pid_t zvxd) {
  const std::uint64_t p0 = e2e::cpu_ns(p.pid());
  const std::uint64_t z0 = zvxd > 0 ? e2e::cpu_ns(zvxd) : 0;
  const std::uint64_t w0 = zvxd > 0 ? e2e::context_switches(zvxd) : 0;
  const std::uint64_t b0 = p.drained();
  const auto start = Clock::now();
  p.drain(window);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Share s;
  s.program = static_cast<double>(e2e::cpu_ns(p.pid()) - p0) / 1e9 / seconds;
  if (zvxd > 0) {
    s.zvxd = static_cast<double>(e2e::cpu_ns(zvxd) - z0) / 1e9 / seconds;
    s.wakeups_per_s = static_cast<double>(e2e::context_switches(zvxd) - w0) / seconds;
  }
  s.terminal_bytes_per_s = static_cast<double>(p.drained() - b0) / seconds;
  return s;
}

double reference_share() {
  static const double share = [] {
    e2e::PtyProcess cat("/bin/cat", {});
    cat.drain(300ms);
    return measure(cat, 0).program;
  }();
  return share;
}

struct Case {
  const char* label;
  std::vector<std::string> zvxd_args;
  const char* program;
  std::vector<std::string> args;
  const char* waiting_text;  // what the program shows once it waits ("" for nothing)
  const char* key;
  // What is typed once each text has come, before the program waits (svcmenu's dialogs).
  std::vector<std::pair<const char*, const char*>> typed = {};
  bool pair = false;  // a character can be sent to it on port 0
};

const Case cases[] = {
    {"portdump, register mode", {"--port", "0+1=pair,baud=115200"}, "portdump", {"p=1"}, "", "x",
     {}, true},
    {"portdump, poll mode", {"--port", "0+1=pair,baud=115200"}, "portdump", {"p=1", "+p"}, "",
     "x", {}, true},
    {"loopcheck, every port marked E",
     {"--receive-timeout", "100", "--port", "0-3=loop,baud=115200"},
     "loopcheck",
     {"l=5120"},
     " E",
     "x"},
    {"svcmenu at its menu", {"--port", "0-3=loop"}, "svcmenu", {}, "Quit", "q\n"},
    // A call that waits in the driver: Ctrl-C (SIGINT) cuts it short and ends svcmenu.
    {"svcmenu in an hour-long break, ended by Ctrl-C",
     {"--port", "0-3=loop"},
     "svcmenu",
     {},
     "",
     "\x03",
     {{"Quit", "f\r"}, {"between 0 and 3:", "0\r"}, {"default of 9: ", "-1\r"}}},
    // A monitor of both ports of an idle pair: it sleeps until characters cross, and so does
    // zvxd for it; Ctrl-C ends it.
    {"zvxd monitor on an idle pair", {"--port", "0+1=pair,baud=115200"}, "zvxd",
     {"monitor", "0", "1"}, "watching ports", "\x03"},
};

void BM_WaitingProgram(benchmark::State& state) {
  const Case& c = cases[state.range(0)];
  Share share;
  double key_ms = 0;
  double byte_us = 0;
  double round_trip_us = 0;
  for (auto _ : state) {
    e2e::Daemon zvxd(c.zvxd_args);
    e2e::PtyProcess p(e2e::bin(c.program), c.args, {zvxd.env()}, 25, 80);
    if (std::string(c.program) == "svcmenu") {
      if (!p.wait_for("Press any key")) {
        state.SkipWithError("svcmenu showed no port list");
        return;
      }
      p.send("k");
    }
    for (const auto& [text, keys] : c.typed) {
      if (!p.wait_for(text)) {
        state.SkipWithError("the program never asked what is typed");
        return;
      }
      p.send(keys);
    }
    if (*c.waiting_text != '\0' && !p.wait_for(c.waiting_text)) {
      state.SkipWithError("the program never came to wait");
      return;
    }
    p.drain(500ms);  // settled in its loop
    share = measure(p, zvxd.pid());
    if (c.pair) {
      e2e::DriverProbe probe(zvxd.socket());
      if (!probe.connected()) {
        state.SkipWithError("no connection to zvxd");
        return;
      }
      const auto rt_start = Clock::now();
      probe.call(service::port_status, 0);  // one round trip, for the aim
      round_trip_us = std::chrono::duration<double, std::micro>(Clock::now() - rt_start).count();
      const auto sent = Clock::now();
      probe.call(service::output_char, 0, 'Z');
      if (!p.wait_for("Z", 10s)) {
        state.SkipWithError("the character never came out");
        return;
      }
      byte_us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    }
    const auto pressed = Clock::now();
    p.send(c.key);
    if (p.wait_exit(10s) < 0) {
      state.SkipWithError("a key did not end the program");
      return;
    }
    key_ms = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
    state.SetIterationTime(std::chrono::duration<double>(window).count());
  }
  const double reference = reference_share();
  state.counters["program_cpu_share"] = share.program;
  state.counters["zvxd_cpu_share"] = share.zvxd;
  state.counters["reference_cpu_share"] = reference;
  state.counters["over_aim"] = (share.program + share.zvxd) / aim_share;
  state.counters["zvxd_wakeups_per_s"] = share.wakeups_per_s;
  state.counters["terminal_bytes_per_s"] = share.terminal_bytes_per_s;
  state.counters["key_to_end_ms"] = key_ms;
  if (c.pair) {
    state.counters["byte_to_output_us"] = byte_us;
    state.counters["byte_aim_us"] = 1e6 / bench::line_rate + round_trip_us;
  }
  state.SetLabel(c.label);
}
BENCHMARK(BM_WaitingProgram)
    ->DenseRange(0, static_cast<int>(std::size(cases)) - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
