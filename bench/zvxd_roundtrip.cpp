// What one service call costs: in-process through the core, and through zvxd, each beside a
// bare Unix-socket round trip measured in the same iterations.
//
// Every iteration times one bare round trip (a frame of a call's size to an echoing process
// and back, blocking reads and writes, nothing else) and one Return Port Status (03h) call
// the way a program makes it: through the client library on a Pc. In-process the Pc is a
// TestPc with the core plugged in; through zvxd it is a HostPc against a zvxd of the bench's
// own. Reported: the median and the 99th percentile of each, in microseconds, and
// ratio_median / ratio_p99, the call over the bare round trip. The aim is zvxd within 1.3x.
// Through zvxd, a port the program keeps asking is served from its channel (no round trip):
// BM_CallThroughZvxd shows that; BM_SocketCallThroughZvxd times Input Count (0Ah), which
// always goes on the socket, for the round trip itself.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/host_pc.h"
#include "platform/test_pc.h"
#include "client/port_client.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "tests/support/e2e.h"
#include "tests/support/in_process_driver.h"
#include "wire/wire.h"

namespace zvx {
namespace {

using Clock = std::chrono::steady_clock;

// A process that sends back every frame of a call's size it gets, until its socket closes.
class EchoPeer {
 public:
  EchoPeer() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      std::uint8_t frame[frame_size];
      while (sys::read_exact(pair[1], frame, sizeof frame) &&
             sys::send_all(pair[1], frame, sizeof frame)) {
      }
      ::_exit(0);
    }
    ::close(pair[1]);
    fd_ = UniqueFd{pair[0]};
  }
  ~EchoPeer() {
    fd_.reset();
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  void round_trip() {
    std::uint8_t frame[frame_size]{};
    if (!sys::send_all(fd_.get(), frame, sizeof frame) ||
        !sys::read_exact(fd_.get(), frame, sizeof frame)) {
      std::abort();
    }
  }

 private:
  static constexpr std::size_t frame_size = wire::header_size + wire::regs_size;
  UniqueFd fd_;
  pid_t pid_ = -1;
};

struct Samples {
  std::vector<double> call_us;
  std::vector<double> bare_us;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

template <class Call>
void measure(benchmark::State& state, Call&& call) {
  EchoPeer echo;
  Samples s;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    echo.round_trip();
    const auto t1 = Clock::now();
    call();
    const auto t2 = Clock::now();
    s.bare_us.push_back(micros(t1 - t0));
    s.call_us.push_back(micros(t2 - t1));
  }
  const double call_median = percentile(s.call_us, 0.5);
  const double call_p99 = percentile(s.call_us, 0.99);
  const double bare_median = percentile(s.bare_us, 0.5);
  const double bare_p99 = percentile(s.bare_us, 0.99);
  state.counters["call_median_us"] = call_median;
  state.counters["call_p99_us"] = call_p99;
  state.counters["bare_median_us"] = bare_median;
  state.counters["bare_p99_us"] = bare_p99;
  state.counters["ratio_median"] = bare_median > 0 ? call_median / bare_median : 0;
  state.counters["ratio_p99"] = bare_p99 > 0 ? call_p99 / bare_p99 : 0;
}

void BM_CallInProcess(benchmark::State& state) {
  TestPc pc;
  driver::InProcessDriver driver(pc);
  PortClient client(pc);
  measure(state, [&] { benchmark::DoNotOptimize(client.port_status(0)); });
}
BENCHMARK(BM_CallInProcess)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// `call(client, at)` measured through a zvxd of the bench's own, by a HostPc's client whose
// port 0 answers; `at` is a 16-byte buffer of the program's for the calls that take one.
template <class Call>
void through_zvxd(benchmark::State& state, Call&& call) {
  e2e::Daemon daemon;
  ::setenv("ZVX_DRIVER", daemon.socket().c_str(), 1);
  // A HostPc closes standard output when it goes, as a program's end does; the bench's report
  // still needs it.
  const UniqueFd saved_stdout{::dup(1)};
  {
    HostPc pc;
    PortClient client(pc);
    static std::uint8_t buffer[16];
    const FarPtr at = pc.place(buffer, sizeof buffer);
    if ((client.port_status(0) & 0x00F0) == 0) {
      state.SkipWithError("the driver did not answer");
    } else {
      measure(state, [&] { call(client, at); });
    }
  }
  ::dup2(saved_stdout.get(), 1);
}
void BM_CallThroughZvxd(benchmark::State& state) {
  through_zvxd(state, [](PortClient& client, FarPtr) {
    benchmark::DoNotOptimize(client.port_status(0));
  });
}
void BM_SocketCallThroughZvxd(benchmark::State& state) {
  through_zvxd(state, [](PortClient& client, FarPtr) {
    benchmark::DoNotOptimize(client.input_count(0));
  });
}
BENCHMARK(BM_CallThroughZvxd)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketCallThroughZvxd)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// A call that waits by design (0Fh, here with nothing to wait for) after one answered at once
// (03h): the gate changes the answer deadline between them, so this pair shows what that costs
// against two calls that need no change (03h, 0Ah).
void BM_TwoCallsOfOneDeadline(benchmark::State& state) {
  through_zvxd(state, [](PortClient& client, FarPtr) {
    benchmark::DoNotOptimize(client.port_status(0));
    benchmark::DoNotOptimize(client.input_count(0));
  });
}
void BM_TwoCallsOfTwoDeadlines(benchmark::State& state) {
  through_zvxd(state, [](PortClient& client, FarPtr at) {
    benchmark::DoNotOptimize(client.port_status(0));
    benchmark::DoNotOptimize(client.string_input(0, at, 0));
  });
}
BENCHMARK(BM_TwoCallsOfOneDeadline)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoCallsOfTwoDeadlines)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
