// Board ports across the network: what an RFC 2217 link carries against the line-rate limit,
// and what its network hop adds to one character's round trip.
//
// Throughput: one zvxd serves N looped-back ports at 115200 baud (--serve-rfc2217), another
// links N ports to them (rfc2217:), and a client of the second keeps every port's output
// queue full with 0Eh and takes what comes back with 0Fh, all ports at once, for a fixed
// number of bytes a port, with CTS/RTS. The reference, in the same run, is the same on N
// plain loop ports, which run at the line rate. Reported per N (1, 8, 64): bytes_per_s of the
// slowest port through the link (from its first byte back to its last), line_bytes_per_s the
// same through the plain loops, and ratio = the two (aim: >= 0.98).
//
// Latency: one character sent with 01h and taken back with 02h, on a port linked through
// the network to a loop, against a pty link whose slave a process echoes. Reported: the
// median round trip of each in microseconds and extra_us = their difference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_pc.h"
#include "client/port_client.h"
#include "sys/sys.h"
#include "tests/support/e2e.h"

namespace zvx {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t bytes_per_port = 34560;  // three seconds of 115200 baud, 8N1

std::string status_of(const e2e::Daemon& d) {
  return e2e::run(e2e::bin("zvxd"), {"status", "--socket", d.socket()}, {}, {}, 10s).output;
}

// The TCP ports zvxd status names for its served ports, in port order.
std::vector<int> served_ports(const e2e::Daemon& d) {
  std::vector<int> tcp;
  const std::string s = status_of(d);
  const std::string head = "served: RFC 2217 on 127.0.0.1:";
  for (std::size_t at = s.find(head); at != std::string::npos; at = s.find(head, at + 1)) {
    tcp.push_back(std::atoi(s.c_str() + at + head.size()));
  }
  return tcp;
}

bool all_connected(const e2e::Daemon& d, int n) {
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    const std::string s = status_of(d);
    int connected = 0;
    for (std::size_t at = s.find(", connected;"); at != std::string::npos;
         at = s.find(", connected;", at + 1)) {
      ++connected;
    }
    if (connected == n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Bytes a second the slowest of `ports` moved, each sending and taking back bytes_per_port at
// once: from its first byte back to its last, so the network hop's one-off delay before the
// first byte (a round trip, see BM_Rfc2217RoundTrip) is not counted as a lower rate.
double loop_all(PortClient& client, HostPc& pc, int ports) {
  static std::uint8_t out[4096];
  static std::uint8_t in[4096];
  const FarPtr out_at = pc.place(out, sizeof out);
  const FarPtr in_at = pc.place(in, sizeof in);
  // CTS/RTS on every port: a reader slowed down by a busy machine holds the far end instead
  // of losing bytes (which would leave the count short for ever).
  for (int p = 0; p < ports; ++p) {
    client.set_protocol(static_cast<std::int16_t>(p), protocol::cts_rts, 0, 0);
  }
  struct Flow {
    std::size_t sent = 0;
    std::size_t got = 0;
    std::size_t got_at_first = 0;
    Clock::time_point first{};
    Clock::time_point last{};
  };
  std::vector<Flow> flows(static_cast<std::size_t>(ports));
  const auto start = Clock::now();
  for (bool done = false; !done;) {
    done = true;
    for (int p = 0; p < ports; ++p) {
      Flow& f = flows[static_cast<std::size_t>(p)];
      const auto port = static_cast<std::int16_t>(p);
      if (f.sent < bytes_per_port) {
        const auto n = static_cast<std::uint16_t>(std::min(sizeof out, bytes_per_port - f.sent));
        f.sent += client.string_output(port, out_at, n);
      }
      const std::uint16_t waiting = client.input_count(port);
      if (waiting > 0 && f.got < bytes_per_port) {
        const bool first = f.got == 0;
        f.got += client.string_input(port, in_at, std::min<std::uint16_t>(waiting, sizeof in));
        const auto now = Clock::now();
        if (first) {
          f.first = now;
          f.got_at_first = f.got;
        }
        f.last = now;
      }
      if (f.got < bytes_per_port) done = false;
    }
    if (Clock::now() - start > 120s) return 0;
  }
  double slowest = 0;
  for (const Flow& f : flows) {
    const double seconds = std::chrono::duration<double>(f.last - f.first).count();
    const double rate = seconds > 0 ? static_cast<double>(f.got - f.got_at_first) / seconds : 0;
    slowest = slowest == 0 ? rate : std::min(slowest, rate);
  }
  return slowest;
}

// One character out and back on port 0: the median of `rounds`, in microseconds.
double round_trip_us(PortClient& client, HostPc& pc, int rounds) {
  static std::uint8_t c = 0;
  const FarPtr at = pc.place(&c, 1);
  std::vector<double> us;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    client.output_char(0, 'U');
    client.receive_char(0, at);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// Runs `body` with a HostPc of a driver at `socket`, keeping the bench's standard output.
template <typename Body>
void with_driver(const e2e::Daemon& d, Body body) {
  ::setenv("ZVX_DRIVER", d.socket().c_str(), 1);
  const UniqueFd saved_stdout{::dup(1)};
  {
    HostPc pc;
    PortClient client(pc);
    body(client, pc);
  }
  ::dup2(saved_stdout.get(), 1);
}

void BM_Rfc2217Throughput(benchmark::State& state) {
  const int ports = static_cast<int>(state.range(0));
  const std::string range = "0-" + std::to_string(ports - 1);
  std::vector<std::string> serving{"--port", range + "=loop,baud=115200"};
  for (int p = 0; p < ports; ++p) {
    serving.push_back("--serve-rfc2217");
    serving.push_back("0=" + std::to_string(p));
  }
  for (auto _ : state) {
    double line = 0;
    double linked = 0;
    {
      e2e::Daemon plain({"--port", range + "=loop,baud=115200"});
      with_driver(plain, [&](PortClient& c, HostPc& pc) { line = loop_all(c, pc, ports); });
    }
    e2e::Daemon server(serving);
    const std::vector<int> tcp = served_ports(server);
    std::vector<std::string> linking;
    for (int p = 0; p < ports && p < static_cast<int>(tcp.size()); ++p) {
      linking.push_back("--port");
      linking.push_back(std::to_string(p) + "=rfc2217:127.0.0.1:" +
                        std::to_string(tcp[static_cast<std::size_t>(p)]) + ",baud=115200");
    }
    e2e::Daemon client(linking);
    if (static_cast<int>(tcp.size()) != ports || !all_connected(client, ports)) {
      state.SkipWithError("the links did not connect");
      return;
    }
    with_driver(client, [&](PortClient& c, HostPc& pc) { linked = loop_all(c, pc, ports); });
    if (linked == 0) {
      std::fprintf(stderr, "stalled:\n%s\nserving side:\n%s", status_of(client).c_str(),
                   status_of(server).c_str());
    }
    state.counters["bytes_per_s"] = linked;
    state.counters["line_bytes_per_s"] = line;
    state.counters["ratio"] = line > 0 ? linked / line : 0;
  }
}
BENCHMARK(BM_Rfc2217Throughput)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// A process that sends back what comes on the pty slave at `path`, raw, until killed.
pid_t echo_on(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) ::_exit(1);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    char b[256];
    for (;;) {
      const ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) ::_exit(0);
      if (::write(fd, b, static_cast<std::size_t>(n)) != n) ::_exit(0);
    }
  }
  return pid;
}

void BM_Rfc2217RoundTrip(benchmark::State& state) {
  constexpr int rounds = 200;
  for (auto _ : state) {
    double pty_us = 0;
    double net_us = 0;
    {
      e2e::TempDir dir;
      const std::string slave = dir.file("port0");
      e2e::Daemon d({"--port", "0=pty:" + slave + ",baud=115200"});
      const pid_t echo = echo_on(slave);
      // The link sees the slave open at its next look.
      for (const auto deadline = Clock::now() + 10s;
           status_of(d).find(", open") == std::string::npos && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
      }
      with_driver(d, [&](PortClient& c, HostPc& pc) { pty_us = round_trip_us(c, pc, rounds); });
      ::kill(echo, SIGKILL);
      int raw = 0;
      ::waitpid(echo, &raw, 0);
    }
    e2e::Daemon server({"--port", "0=loop,baud=115200", "--serve-rfc2217", "0=0"});
    const std::vector<int> tcp = served_ports(server);
    if (tcp.empty()) {
      state.SkipWithError("no served port");
      return;
    }
    e2e::Daemon client(
        {"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp[0]) + ",baud=115200"});
    if (!all_connected(client, 1)) {
      state.SkipWithError("the link did not connect");
      return;
    }
    with_driver(client, [&](PortClient& c, HostPc& pc) { net_us = round_trip_us(c, pc, rounds); });
    state.counters["pty_us"] = pty_us;
    state.counters["rfc2217_us"] = net_us;
    state.counters["extra_us"] = net_us - pty_us;
  }
}
BENCHMARK(BM_Rfc2217RoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
