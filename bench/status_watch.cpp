// What `zvxd status --watch` costs while a person looks at it: the watch redraws once a second
// and otherwise waits, and so does the driver that answers it.
//
// One iteration watches an idle default board for a few seconds under a pseudo-terminal, as a
// person sees it. Reported:
// - watch_cpu_s_per_s: the watch's CPU time per second, which should be about 0;
// - zvxd_cpu_s_per_s: the driver's over the same seconds, the reference: what a waiting driver
//   costs with one client asking once a second;
// - watch_over_zvxd: the first over the second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "tests/support/e2e.h"

namespace zvx {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto watched_for = std::chrono::seconds(3);

void BM_StatusWatchIdle(benchmark::State& state) {
  e2e::Daemon daemon;
  double watch_cpu = 0;
  double zvxd_cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    e2e::PtyProcess watch(e2e::bin("zvxd"), {"status", "--watch", "--socket", daemon.socket()});
    if (!watch.wait_for("any key ends it")) {
      state.SkipWithError("the watch showed nothing");
      return;
    }
    const double watch_before = e2e::process_cpu_seconds(watch.pid());
    const double zvxd_before = e2e::process_cpu_seconds(daemon.pid());
    const auto start = Clock::now();
    // The bench measures a span of real time: this is the span, not a wait for an event.
    std::this_thread::sleep_for(watched_for);
    watch_cpu += e2e::process_cpu_seconds(watch.pid()) - watch_before;
    zvxd_cpu += e2e::process_cpu_seconds(daemon.pid()) - zvxd_before;
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    watch.send("q");
    watch.wait_exit();
  }
  state.counters["watch_cpu_s_per_s"] = wall > 0 ? watch_cpu / wall : 0;
  state.counters["zvxd_cpu_s_per_s"] = wall > 0 ? zvxd_cpu / wall : 0;
  state.counters["watch_over_zvxd"] = zvxd_cpu > 0 ? watch_cpu / zvxd_cpu : 0;
}
BENCHMARK(BM_StatusWatchIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
