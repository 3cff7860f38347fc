// What a user of portfeed and portdump feels.
//
// - A file through portfeed on one port of a null-modem pair and portdump on the other, as
//   two processes against a zvxd of the bench's own: characters per second over the line-rate
//   limit (10 bits a character at the set baud), and portdump's CPU time per megabyte, in
//   register and in poll mode.
// - portdump alone on the test PC with a driver that answers at once: the program's own cost
//   per megabyte in each mode, where register mode saves the status call before every byte.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "driver/core/config.h"
#include "platform/test_pc.h"
#include "services/port_services.h"
#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"
#include "transfer/portdump.h"

namespace zvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double megabyte = 1024.0 * 1024.0;
constexpr double bits_per_character = 10;  // start, 8 data bits, stop
constexpr int sender = 0;
constexpr int receiver = 1;
// portdump in-process: a megabyte in bursts, and the data-waiting flag of its port.
constexpr std::size_t inprocess_total = 1024 * 1024;
constexpr std::size_t inprocess_burst = 4096;
constexpr FarPtr inprocess_flag{0x9F00, 1};

// Args: baud, poll mode (0 or 1), CTS/RTS handshaking on both ends (0 or 1).
void BM_TransferThroughZvxd(benchmark::State& state) {
  const auto baud = static_cast<std::uint32_t>(state.range(0));
  const bool poll_mode = state.range(1) != 0;
  const bool handshake = state.range(2) != 0;
  const std::size_t size = 64 * 1024;
  const std::string sent = e2e::plain_bytes(size);
  double ratio = 0;
  double cpu_per_mb = 0;
  double received_fraction = 0;
  for (auto _ : state) {
    e2e::TempDir dir;
    e2e::write_file(dir.file("sent.bin"), sent);
    e2e::Daemon zvxd({"--port", "0+1=pair,baud=" + std::to_string(baud)});
    e2e::DriverProbe probe(zvxd.socket());
    if (!probe.connected()) {
      state.SkipWithError("no connection to zvxd");
      return;
    }
    if (handshake) {
      for (int port : {sender, receiver}) probe.call(service::set_protocol, port, protocol::cts_rts);
    }
    std::vector<std::string> dump_args{"p=1", "f=" + dir.file("got.bin")};
    if (poll_mode) dump_args.emplace_back("+p");
    e2e::PtyProcess dump(e2e::bin("portdump"), dump_args, {zvxd.env()});

    const auto start = Clock::now();
    const e2e::Result feed =
        e2e::run(e2e::bin("portfeed"), {"p=0", "f=" + dir.file("sent.bin")}, {zvxd.env()});
    const bool quiet = bench::wait_quiet(probe, sender, receiver, 30s, 1ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);

    const double cpu_before = e2e::children_cpu_seconds();  // portfeed has been reaped by now
    dump.signal(SIGTERM);
    const int dump_status = dump.wait_exit(30s);
    const double dump_cpu = e2e::children_cpu_seconds() - cpu_before;
    if (feed.status != 0 || dump_status != 0 || !quiet) {
      state.SkipWithError("the transfer did not end cleanly");
      return;
    }
    // Without handshaking a receiver that falls behind loses characters: say how many came.
    const auto received = static_cast<double>(e2e::read_file(dir.file("got.bin")).size());
    received_fraction = received / static_cast<double>(size);
    const double limit = baud / bits_per_character;
    ratio = (received / seconds) / limit;
    cpu_per_mb = dump_cpu / (received / megabyte);
  }
  state.counters["rate_over_line_limit"] = ratio;
  state.counters["received_fraction"] = received_fraction;
  state.counters["portdump_cpu_s_per_MB"] = cpu_per_mb;
  state.SetLabel(std::string(poll_mode ? "poll mode" : "register mode") +
                 (handshake ? ", CTS/RTS" : ", no handshaking"));
}

void transfer_args(benchmark::internal::Benchmark* b) {
  std::vector<std::int64_t> rates{115200};
  if (driver::fastest_baud != 115200) rates.push_back(driver::fastest_baud);
  for (std::int64_t rate : rates) {
    for (std::int64_t poll : {0, 1}) {
      for (std::int64_t handshake : {0, 1}) b->Args({rate, poll, handshake});
    }
  }
}
BENCHMARK(BM_TransferThroughZvxd)
    ->Apply(transfer_args)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// portdump on the test PC against a driver that answers at once: one megabyte arrives in
// bursts of 4096 between key polls. Arg: poll mode (0 or 1).
void BM_PortDumpInProcess(benchmark::State& state) {
  const bool poll_mode = state.range(0) != 0;
  for (auto _ : state) {
    TestPc pc;
    std::size_t taken = 0;
    // A new burst once the console was polled again, until the megabyte is through.
    auto available = [&pc] {
      return std::min(inprocess_total,
                      static_cast<std::size_t>(pc.kbhit_polls()) * inprocess_burst);
    };
    struct Flag final : BusDevice {
      std::size_t* taken;
      std::function<std::size_t()> available;
      bool read(std::uint32_t linear, std::uint8_t& v) override {
        if (linear != inprocess_flag.linear()) return false;
        v = *taken < available() ? 1 : 0;
        return true;
      }
      bool write(std::uint32_t linear, std::uint8_t) override {
        return linear == inprocess_flag.linear();
      }
    } device;
    device.taken = &taken;
    device.available = available;
    pc.attach(&device);
    pc.set_handler([&](const Regs& in, Regs& out, SegRegs& seg, CallBytes&) {
      switch (in.ah()) {
        case service::identify_port:
          out.set_ah(identify_board_port);
          out.set_al(20);
          break;
        case service::register_port:
          seg.es = inprocess_flag.segment;
          out.bx = inprocess_flag.offset;
          break;
        case service::port_status:
          out.ax = taken < available() ? status::data_ready : 0;
          break;
        case service::receive_char:
          out.ax = static_cast<std::uint16_t>('a' + taken % 26);
          ++taken;
          break;
        default:
          break;
      }
      pc.clear_calls();  // the record of calls is the tests' business, not the program's cost
    });
    pc.key_after_polls(static_cast<int>(inprocess_total / inprocess_burst) + 2);
    std::vector<const char*> args{"f=out.bin"};
    if (poll_mode) args.push_back("+p");
    const int status =
        run_program(pc, [&] { return portdump::run(pc, Args(args.data(), args.size())); });
    pc.detach(&device);
    if (status != 0 || taken != inprocess_total)
      state.SkipWithError("portdump did not take the megabyte");
  }
  state.counters["cpu_s_per_MB"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(poll_mode ? "poll mode" : "register mode");
}
BENCHMARK(BM_PortDumpInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
