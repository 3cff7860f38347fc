// What moving a file costs the machine, beside peers moving the same bytes at the same pace.
//
// - The suite: portfeed on port 0 of a null-modem pair at 115200 or 1,500,000 baud with
//   CTS/RTS on both ends, portdump on port 1 into a file, in register and in poll mode, against
//   a zvxd of the bench's own. The CPU time of all three (portfeed, portdump, zvxd) per
//   megabyte moved.
// - The peers, in the same run: socat joins two pseudo-terminals, one pyserial script writes
//   the same bytes into one at the line rate (11520 characters a second at 115200, 150,000 at
//   1,500,000; a millisecond's worth at a time) and another reads them from the other into a
//   file. The CPU time of the three per megabyte.
// - The suite again in register mode with `zvxd monitor 0 1` beside it (its text thrown away):
//   monitor_cpu_s_per_MB, and zvxd_over_unmonitored, zvxd's CPU per megabyte over its own in
//   the same row without a monitor in this run.
// Reported: cpu_s_per_MB for each, peer_cpu_s_per_MB, over_peer (the suite over the peers;
// the aim is at most 2) and, at 1,500,000, over_115200 (its CPU per megabyte over the same
// mode's at 115200 in this run). ZVX_BENCH_TRANSFER_KB sets the size (default 128 KB at
// 115200, a transfer of 11 s, and 1024 KB at 1,500,000, 7 s; 1024 at 115200 gives steadier
// figures, over a transfer of about a minute and a half).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <utility>

extern char** environ;

#include "bench/bench_support.h"
#include "services/port_services.h"
#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"

namespace zvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double megabyte = 1024.0 * 1024.0;

std::size_t transfer_bytes(long baud) {
  const long fallback = baud > 115200 ? 1024 : 128;
  const char* kb = std::getenv("ZVX_BENCH_TRANSFER_KB");
  const long n = kb != nullptr ? std::atol(kb) : fallback;
  return static_cast<std::size_t>(n > 0 ? n : fallback) * 1024;
}

// The peers' CPU seconds per megabyte at `rate` characters a second, measured once per run.
double peer_cpu_s_per_mb(std::size_t size, long rate) {
  static std::map<long, double> measured;
  if (const auto it = measured.find(rate); it != measured.end()) return it->second;
  const double value = [size, rate] {
    e2e::TempDir dir;
    e2e::write_file(dir.file("sent.bin"), e2e::plain_bytes(size));
    e2e::write_file(dir.file("send.py"), bench::peer_writer_py);
    e2e::write_file(dir.file("recv.py"), bench::peer_reader_py);
    const std::string script =
        "cd " + dir.path() +
        "; socat pty,raw,echo=0,link=a pty,raw,echo=0,link=b & s=$!;"
        // Five seconds for socat's links at most, so a socat that fails leaves nothing behind.
        " n=0; while [ ! -e " + dir.file("a") + " ] || [ ! -e " + dir.file("b") + " ]; do"
        " n=$((n+1)); [ $n -gt 500 ] && exit 1; sleep 0.01; done;"
        " /usr/bin/python3 recv.py b " + std::to_string(size) + " got.bin & r=$!; sleep 0.5;"
        " /usr/bin/python3 send.py a sent.bin " + std::to_string(rate) + " " +
        std::to_string(std::max(1L, rate / 1000)) + ";"
        " wait $r; kill $s; wait $s 2>/dev/null; exit 0";
    const double before = e2e::children_cpu_seconds();
    const e2e::Result r = e2e::run("/bin/sh", {"-c", script}, {}, {}, 600s);
    const double cpu = e2e::children_cpu_seconds() - before;
    const std::size_t got = e2e::read_file(dir.file("got.bin")).size();
    if (r.status != 0 || got != size) {
      std::fprintf(stderr, "the peers moved %zu of %zu bytes (status %d): %s\n", got, size,
                   r.status, r.error.c_str());
      return 0.0;
    }
    return cpu / (static_cast<double>(size) / megabyte);
  }();
  measured[rate] = value;
  return value;
}

// `zvxd monitor 0 1` beside the transfer, its text thrown away; stopped at the end.
class Monitor {
 public:
  explicit Monitor(const e2e::Daemon& zvxd) {
    std::string exe = e2e::bin("zvxd");
    std::string word = "monitor", socket_word = "--socket", socket = zvxd.socket();
    std::string p0 = "0", p1 = "1";
    char* argv[] = {exe.data(), word.data(), socket_word.data(), socket.data(), p0.data(), p1.data(),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Monitor() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Args: poll mode (0 or 1), the rate, and a monitor of both ports (0 or 1).
void BM_FileAcrossAPair(benchmark::State& state) {
  const bool poll_mode = state.range(0) != 0;
  const long baud = static_cast<long>(state.range(1));
  const bool monitored = state.range(2) != 0;
  const std::size_t size = transfer_bytes(baud);
  const std::string sent = e2e::plain_bytes(size);
  double cpu_per_mb = 0;
  double zvxd_per_mb = 0;
  double portdump_per_mb = 0;
  double portfeed_per_mb = 0;
  double monitor_per_mb = 0;
  for (auto _ : state) {
    e2e::TempDir dir;
    e2e::write_file(dir.file("sent.bin"), sent);
    e2e::Daemon zvxd({"--port", "0+1=pair,baud=" + std::to_string(baud)});
    e2e::DriverProbe probe(zvxd.socket());
    if (!probe.connected()) {
      state.SkipWithError("no connection to zvxd");
      return;
    }
    for (int port : {0, 1}) probe.call(service::set_protocol, port, protocol::cts_rts);
    std::vector<std::string> dump_args{"p=1", "f=" + dir.file("got.bin")};
    if (poll_mode) dump_args.emplace_back("+p");
    std::optional<Monitor> monitor;
    if (monitored) monitor.emplace(zvxd);
    e2e::PtyProcess dump(e2e::bin("portdump"), dump_args, {zvxd.env()});
    dump.drain(200ms);
    const std::uint64_t monitor0 = monitor ? e2e::cpu_ns(monitor->pid()) : 0;

    const std::uint64_t zvxd0 = e2e::cpu_ns(zvxd.pid());
    const std::uint64_t dump0 = e2e::cpu_ns(dump.pid());
    const double feed0 = e2e::children_cpu_seconds();
    const auto start = Clock::now();
    const e2e::Result feed =
        e2e::run(e2e::bin("portfeed"), {"p=0", "f=" + dir.file("sent.bin")}, {zvxd.env()}, {}, 600s);
    const double feed_cpu = e2e::children_cpu_seconds() - feed0;
    // The last characters are on their way: done once nothing is queued or waiting (a
    // transfer that never gets there is caught by the count of bytes below).
    bench::wait_quiet(probe, 0, 1, 60s, 5ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double zvxd_cpu = static_cast<double>(e2e::cpu_ns(zvxd.pid()) - zvxd0) / 1e9;
    const double dump_cpu = static_cast<double>(e2e::cpu_ns(dump.pid()) - dump0) / 1e9;
    const double monitor_cpu =
        monitor ? static_cast<double>(e2e::cpu_ns(monitor->pid()) - monitor0) / 1e9 : 0;
    state.SetIterationTime(seconds);
    dump.signal(SIGTERM);
    const int dump_status = dump.wait_exit(30s);
    const std::size_t got = e2e::read_file(dir.file("got.bin")).size();
    if (feed.status != 0 || dump_status != 0 || got != size) {
      state.SkipWithError("the transfer did not move every byte");
      return;
    }
    const double mb = static_cast<double>(size) / megabyte;
    zvxd_per_mb = zvxd_cpu / mb;
    portdump_per_mb = dump_cpu / mb;
    portfeed_per_mb = feed_cpu / mb;
    cpu_per_mb = zvxd_per_mb + portdump_per_mb + portfeed_per_mb;
    monitor_per_mb = monitor_cpu / mb;
  }
  const double peer = peer_cpu_s_per_mb(size, baud / 10);
  // The same mode at 115200, from this run (its row comes first).
  static std::map<bool, double> at_115200;
  if (baud == 115200 && !monitored) at_115200[poll_mode] = cpu_per_mb;
  // zvxd's cost without a monitor at this rate and mode, from this run (its row comes first).
  static std::map<std::pair<bool, long>, double> unmonitored;
  if (!monitored) unmonitored[{poll_mode, baud}] = zvxd_per_mb;
  if (monitored) {
    state.counters["monitor_cpu_s_per_MB"] = monitor_per_mb;
    const double before = unmonitored[{poll_mode, baud}];
    if (before > 0) state.counters["zvxd_over_unmonitored"] = zvxd_per_mb / before;
  }
  state.counters["cpu_s_per_MB"] = cpu_per_mb;
  state.counters["zvxd_cpu_s_per_MB"] = zvxd_per_mb;
  state.counters["portdump_cpu_s_per_MB"] = portdump_per_mb;
  state.counters["portfeed_cpu_s_per_MB"] = portfeed_per_mb;
  state.counters["peer_cpu_s_per_MB"] = peer;
  state.counters["over_peer"] = peer > 0 ? cpu_per_mb / peer : 0;
  if (baud != 115200 && !monitored && at_115200[poll_mode] > 0) {
    state.counters["over_115200"] = cpu_per_mb / at_115200[poll_mode];
  }
  state.SetLabel(std::string(poll_mode ? "poll mode" : "register mode") + ", CTS/RTS, " +
                 std::to_string(baud) + " baud, " + std::to_string(size / 1024) + " KB" +
                 (monitored ? ", zvxd monitor on both ports" : ""));
}
BENCHMARK(BM_FileAcrossAPair)
    ->ArgsProduct({{0, 1}, {115200, 1'500'000}, {0}})
    // A monitor beside the register-mode transfers, after the rows it is compared with.
    ->Args({0, 115200, 1})
    ->Args({0, 1'500'000, 1})
    ->ArgNames({"poll", "baud", "monitored"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
