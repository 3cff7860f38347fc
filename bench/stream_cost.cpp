// What a streaming port costs the machine, on a board of many, and what a call costs under the
// load of many clients.
//
// - Streaming (BM_Streaming/pairs/poll): N null-modem pairs at 115200 baud, against a zvxd of
//   the bench's own; on each pair portfeed sends a file of printable text from port 2i and
//   portdump captures port 2i+1 into a file (with +p in poll mode), each program with its
//   standard input an open empty pipe (no key ever comes). Once a start-up has passed, the CPU
//   time of zvxd and of all the programs is read over a window (from /proc/<pid>/schedstat),
//   with zvxd's voluntary context switches (its wake-ups) and the bytes the captures grew by.
//   When the feeds are done every capture is compared with what was fed.
//   Reported: zvxd_cpu_share and programs_cpu_share (of one core), zvxd_cpu_s_per_MB,
//   programs_cpu_s_per_MB and cpu_s_per_MB (both), zvxd_wakeups_per_s and
//   wakeups_per_port_s (over the 2N streaming ports; a zvxd at its ceiling never sleeps and
//   shows 0), stream_chars_per_s (per pair; the line rate is 11520), captures_differ (pairs
//   whose capture is not what was fed: 0 is right), and, beside the peers below,
//   peer_cpu_s_per_MB and over_peer (the suite over the peers).
// - The peers, measured once per run over the same start-up and window: socat joins two
//   pseudo-terminals, a pyserial script writes the same kind of text into one in 64-byte pieces
//   paced at 11520 characters a second, another captures the other; their CPU per MB of the
//   pace, the capture checked at the end. Without socat or pyserial the peer figures are 0
//   and the label says so.
// - The call load (BM_CallLoad/clients/rate): that many clients on the wire (the frames of
//   wire/wire.h, no channels used), each on an idle loop port (64 ports shared round), calling
//   Return Port Status and Input Count and, one call in eight, Receive Character, which must
//   end in its time-out; every answer is checked. Each client makes `rate` calls a second
//   (64: 16,384 a second from 256 clients, which shows what a call and a turn of the loop
//   cost), or, with rate 0, one after another without a pause (zvxd's ceiling: the latency
//   is then the queue of all the clients). Over the window: call_p50_ms and
//   call_p99_ms of the calls that do not wait, receive_p50_ms, calls_per_s, zvxd_cpu_share,
//   zvxd_us_per_call and bad_answers (0 is right); then the same clients against a bare
//   server of the same frames in the same run (bare_us_per_call, bare_p99_ms,
//   bare_calls_per_s; over_bare is zvxd's CPU per call over the bare server's).
// The environment sets the times: ZVX_BENCH_STREAM_START_S (default 2) and
// ZVX_BENCH_STREAM_WINDOW_S (default 4) for both parts, ZVX_BENCH_LOAD_RECEIVE_MS (the
// driver's receive time-out under the load, default 5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "tests/support/e2e.h"
#include "wire/exchange.h"
#include "wire/wire.h"

namespace zvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::line_rate;

constexpr double megabyte = 1024.0 * 1024.0;

double seconds_from_env(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const double s = std::atof(v);
  return s > 0 && s < 3600 ? s : fallback;
}
double start_s() {
  return seconds_from_env("ZVX_BENCH_STREAM_START_S", 2);
}
double window_s() {
  return seconds_from_env("ZVX_BENCH_STREAM_WINDOW_S", 4);
}

void sleep_s(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Printable text in lines of 72 characters and CR LF, different for each `seed`.
std::string text_bytes(std::size_t size, std::uint32_t seed) {
  std::string s;
  s.reserve(size);
  std::uint32_t x = 2024 + seed * 7919u;
  while (s.size() < size) {
    if (s.size() % 74 == 72) {
      s += "\r\n";
      continue;
    }
    x = x * 1103515245u + 12345u;
    s += static_cast<char>(' ' + (x >> 24) % 95);
  }
  s.resize(size);
  return s;
}

std::uint64_t voluntary_switches(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return 0;
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A program of the bench's, its standard input an open empty pipe, its output to a file.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args, const std::string& env,
        const std::string& output_path) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (!env.empty()) ::putenv(const_cast<char*>(env.c_str()));
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~Child() {
    if (pid_ > 0 && status_ == unknown) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() {
    poll_exit();
    return pid_ > 0 && status_ == unknown;
  }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status, or -1 if it had not ended by the timeout.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (status_ == unknown && Clock::now() < deadline) {
      poll_exit();
      if (status_ == unknown) std::this_thread::sleep_for(5ms);
    }
    return status_ == unknown ? -1 : status_;
  }

 private:
  static constexpr int unknown = -1000;
  void poll_exit() {
    if (pid_ <= 0 || status_ != unknown) return;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = unknown;
};

std::uint64_t switches_of(const std::vector<Child*>& children) {
  std::uint64_t n = 0;
  for (const Child* c : children) n += voluntary_switches(c->pid());
  return n;
}

std::uint64_t cpu_of(const std::vector<Child*>& children) {
  std::uint64_t ns = 0;
  for (const Child* c : children) ns += e2e::cpu_ns(c->pid());
  return ns;
}

// --- The peers ----------------------------------------------------------------------------

struct PeerFigures {
  double cpu_s_per_mb = 0;
  std::string missing;  // what the peers lacked, when they could not be measured
};

constexpr const char* socat_path = "/usr/bin/socat";
constexpr const char* python_path = "/usr/bin/python3";

bool have_peers(std::string& missing) {
  if (!e2e::exists(socat_path)) {
    missing = "no socat";
    return false;
  }
  if (!e2e::exists(python_path) ||
      e2e::run(python_path, {"-c", "import serial"}, {}, {}, 10s).status != 0) {
    missing = "no pyserial";
    return false;
  }
  return true;
}

PeerFigures measure_peers() {
  PeerFigures f;
  if (!have_peers(f.missing)) return f;
  e2e::TempDir dir;
  const std::size_t size = static_cast<std::size_t>(line_rate * (start_s() + window_s() + 1.0));
  const std::string sent = text_bytes(size, 0);
  e2e::write_file(dir.file("sent.txt"), sent);
  e2e::write_file(dir.file("write.py"), bench::peer_writer_py);
  e2e::write_file(dir.file("read.py"), bench::peer_reader_py);
  Child socat(socat_path,
              {"pty,raw,echo=0,link=" + dir.file("a"), "pty,raw,echo=0,link=" + dir.file("b")}, "",
              dir.file("socat.log"));
  if (!e2e::eventually([&] { return e2e::exists(dir.file("a")) && e2e::exists(dir.file("b")); },
                       5s)) {
    f.missing = "socat made no pseudo-terminals";
    return f;
  }
  Child reader(python_path,
               {dir.file("read.py"), dir.file("b"), std::to_string(size), dir.file("got.txt")}, "",
               dir.file("reader.log"));
  sleep_s(0.3);
  Child writer(
      python_path,
      {dir.file("write.py"), dir.file("a"), dir.file("sent.txt"), std::to_string(line_rate), "64"},
      "",
      dir.file("writer.log"));
  const std::vector<Child*> all{&socat, &reader, &writer};
  sleep_s(start_s());
  const std::uint64_t cpu0 = cpu_of(all);
  const auto t0 = Clock::now();
  sleep_s(window_s());
  const std::uint64_t cpu1 = cpu_of(all);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto budget = std::chrono::milliseconds(
      static_cast<long>((static_cast<double>(size) / line_rate + 30) * 1000));
  const int w = writer.wait_exit(budget);
  const int r = reader.wait_exit(30s);
  socat.signal(SIGTERM);
  socat.wait_exit(5s);
  if (w != 0 || r != 0 || e2e::read_file(dir.file("got.txt")) != sent) {
    f.missing = "the peers' capture is not what was sent";
    return f;
  }
  const double mb = line_rate * seconds / megabyte;
  f.cpu_s_per_mb = static_cast<double>(cpu1 - cpu0) / 1e9 / mb;
  return f;
}

const PeerFigures& peers() {
  static const PeerFigures figures = measure_peers();
  return figures;
}

// --- Streaming ----------------------------------------------------------------------------

// Args: pairs, poll mode (0 or 1).
void BM_Streaming(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  const bool poll_mode = state.range(1) != 0;
  const std::size_t size = static_cast<std::size_t>(line_rate * (start_s() + window_s() + 1.0));
  double zvxd_share = 0, programs_share = 0, zvxd_per_mb = 0, programs_per_mb = 0;
  double wakeups_per_s = 0, chars_per_s = 0, program_wakeups_per_s = 0;
  int differ = 0;
  for (auto _ : state) {
    e2e::TempDir dir;
    std::vector<std::string> args;
    for (int i = 0; i < pairs; ++i) {
      args.emplace_back("--port");
      args.push_back(std::to_string(2 * i) + "+" + std::to_string(2 * i + 1) + "=pair,baud=115200");
    }
    e2e::Daemon zvxd(args);
    std::vector<std::string> sent;
    std::vector<std::unique_ptr<Child>> dumps, feeds;
    std::vector<Child*> programs;
    for (int i = 0; i < pairs; ++i) {
      sent.push_back(text_bytes(size, static_cast<std::uint32_t>(i + 1)));
      e2e::write_file(dir.file("sent" + std::to_string(i)), sent.back());
      std::vector<std::string> dump_args{"p=" + std::to_string(2 * i + 1),
                                         "f=" + dir.file("got" + std::to_string(i))};
      if (poll_mode) dump_args.emplace_back("+p");
      dumps.push_back(std::make_unique<Child>(e2e::bin("portdump"), dump_args, zvxd.env(),
                                              dir.file("dump" + std::to_string(i) + ".log")));
      programs.push_back(dumps.back().get());
    }
    sleep_s(0.3);  // every portdump waits on its port
    for (int i = 0; i < pairs; ++i) {
      feeds.push_back(std::make_unique<Child>(
          e2e::bin("portfeed"),
          std::vector<std::string>{"p=" + std::to_string(2 * i),
                                   "f=" + dir.file("sent" + std::to_string(i))},
          zvxd.env(), dir.file("feed" + std::to_string(i) + ".log")));
      programs.push_back(feeds.back().get());
    }
    auto captured = [&] {
      std::uint64_t n = 0;
      for (int i = 0; i < pairs; ++i) n += file_size(dir.file("got" + std::to_string(i)));
      return n;
    };
    sleep_s(start_s());
    const std::uint64_t z0 = e2e::cpu_ns(zvxd.pid());
    const std::uint64_t w0 = voluntary_switches(zvxd.pid());
    const std::uint64_t p0 = cpu_of(programs);
    const std::uint64_t s0 = switches_of(programs);
    const std::uint64_t b0 = captured();
    const auto t0 = Clock::now();
    sleep_s(window_s());
    const std::uint64_t z1 = e2e::cpu_ns(zvxd.pid());
    const std::uint64_t w1 = voluntary_switches(zvxd.pid());
    const std::uint64_t p1 = cpu_of(programs);
    const std::uint64_t s1 = switches_of(programs);
    const std::uint64_t b1 = captured();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);

    // The rest of each file goes, and each portdump has written what came once it waits.
    const auto budget = std::chrono::milliseconds(
        static_cast<long>((static_cast<double>(size) / line_rate + 30) * 1000));
    for (auto& f : feeds) f->wait_exit(budget);
    e2e::eventually(
        [&] {
          for (int i = 0; i < pairs; ++i) {
            if (file_size(dir.file("got" + std::to_string(i))) < size) return false;
          }
          return true;
        },
        10s);
    for (auto& d : dumps) d->signal(SIGTERM);
    for (auto& d : dumps) d->wait_exit(30s);
    for (int i = 0; i < pairs; ++i) {
      if (e2e::read_file(dir.file("got" + std::to_string(i))) !=
          sent[static_cast<std::size_t>(i)]) {
        ++differ;
      }
    }
    const double mb = static_cast<double>(b1 - b0) / megabyte;
    zvxd_share = static_cast<double>(z1 - z0) / 1e9 / seconds;
    programs_share = static_cast<double>(p1 - p0) / 1e9 / seconds;
    zvxd_per_mb = mb > 0 ? static_cast<double>(z1 - z0) / 1e9 / mb : 0;
    programs_per_mb = mb > 0 ? static_cast<double>(p1 - p0) / 1e9 / mb : 0;
    wakeups_per_s = static_cast<double>(w1 - w0) / seconds;
    program_wakeups_per_s = static_cast<double>(s1 - s0) / seconds / pairs;
    chars_per_s = static_cast<double>(b1 - b0) / seconds / pairs;
  }
  if (differ != 0) {
    std::fprintf(stderr, "%d of %d captures are not what was fed\n", differ, pairs);
  }
  const PeerFigures& peer = peers();
  const double cpu_per_mb = zvxd_per_mb + programs_per_mb;
  state.counters["zvxd_cpu_share"] = zvxd_share;
  state.counters["programs_cpu_share"] = programs_share;
  state.counters["zvxd_cpu_s_per_MB"] = zvxd_per_mb;
  state.counters["programs_cpu_s_per_MB"] = programs_per_mb;
  state.counters["cpu_s_per_MB"] = cpu_per_mb;
  state.counters["zvxd_wakeups_per_s"] = wakeups_per_s;
  state.counters["wakeups_per_port_s"] = wakeups_per_s / (2.0 * pairs);
  state.counters["programs_wakeups_per_pair_s"] = program_wakeups_per_s;
  state.counters["stream_chars_per_s"] = chars_per_s;
  state.counters["captures_differ"] = differ;
  state.counters["peer_cpu_s_per_MB"] = peer.cpu_s_per_mb;
  state.counters["over_peer"] = peer.cpu_s_per_mb > 0 ? cpu_per_mb / peer.cpu_s_per_mb : 0;
  std::string label = std::to_string(pairs) + (pairs == 1 ? " pair, " : " pairs, ") +
                      (poll_mode ? "poll mode" : "register mode");
  if (!peer.missing.empty()) label += " (peers not measured: " + peer.missing + ")";
  if (differ != 0) label += ", CAPTURES DIFFER";
  state.SetLabel(label);
}
BENCHMARK(BM_Streaming)
    ->ArgsProduct({{1, 8, 64}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// --- The call load ------------------------------------------------------------------------

// A client on the wire: the hello taken (its descriptors closed unused), then one call at a
// time on blocking reads and writes.
class WireClient {
 public:
  // `hello`: the server greets first (zvxd does; the bare server below does not).
  WireClient(const std::string& socket, bool hello) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return;
    }
    if (!hello) return;
    std::vector<std::uint8_t> body;
    UniqueFd fds[wire::hello_fds];  // closed unused
    int fd_count = 0;
    const std::optional<wire::Header> header = wire::recv_frame(fd_, body, fds, &fd_count);
    if (!header || header->kind != wire::Kind::hello) close();
  }
  ~WireClient() { close(); }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;
  [[nodiscard]] bool connected() const { return fd_ >= 0; }

  // One call of `service` on `port`; AX of the answer, or nullopt when no right answer came.
  std::optional<std::uint16_t> call(std::uint8_t service, int port) {
    std::uint8_t frame[wire::header_size + wire::regs_size];
    wire::CallRegs in;
    in.regs.set_ah(service);
    in.regs.dx = static_cast<std::uint16_t>(port);
    wire::put_header(frame, wire::Kind::call, wire::regs_size);
    wire::put_regs(frame + wire::header_size, in);
    if (!sys::send_all(fd_, frame, sizeof frame) ||
        !sys::read_exact(fd_, frame, wire::header_size)) {
      return std::nullopt;
    }
    const auto header = wire::parse_header(frame);
    if (!header || header->kind != wire::Kind::answer || header->length != wire::regs_size ||
        !sys::read_exact(fd_, frame + wire::header_size, wire::regs_size)) {
      return std::nullopt;
    }
    return wire::get_regs(frame + wire::header_size).regs.ax;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// The reference: a bare server of the same frames, in a process of its own, with one epoll
// loop that answers each call at once with what zvxd answers on an idle loop port (a Receive
// Character with its time-out, without waiting for it). What a call costs it is what the
// kernel's receive, send and wake-ups cost, with no driver behind them.
class BareServer {
 public:
  BareServer() : socket_(dir_.file("bare.sock")) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 512) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      serve(listener);
      ::_exit(0);
    }
    ::close(listener);
  }
  ~BareServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& socket() const { return socket_; }

 private:
  static std::uint16_t idle_answer(std::uint8_t service) {
    if (service == service::port_status) return status::ts_empty | status::th_empty;
    if (service == service::receive_char) return status::timeout;
    return 0;
  }

  [[noreturn]] static void serve(int listener) {
    constexpr std::size_t frame = wire::header_size + wire::regs_size;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    // What each connection has sent of its next call, by descriptor.
    std::vector<std::vector<std::uint8_t>> pending(4096);
    epoll_event events[64];
    std::uint8_t bytes[4096];
    for (;;) {
      const int n = ::epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0 || static_cast<std::size_t>(c) >= pending.size()) {
            if (c >= 0) ::close(c);
            continue;
          }
          ev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          continue;
        }
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        std::vector<std::uint8_t>& in = pending[static_cast<std::size_t>(fd)];
        if (got <= 0) {
          ::close(fd);
          in.clear();
          continue;
        }
        in.insert(in.end(), bytes, bytes + got);
        std::size_t at = 0;
        for (; in.size() - at >= frame; at += frame) {
          wire::CallRegs call = wire::get_regs(in.data() + at + wire::header_size);
          call.regs.ax = idle_answer(call.regs.ah());
          std::uint8_t answer[frame];
          wire::put_header(answer, wire::Kind::answer, wire::regs_size);
          wire::put_regs(answer + wire::header_size, call);
          (void)sys::send_all(fd, answer, sizeof answer);
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }

  e2e::TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

struct LoadFigures {
  double p50 = 0, p99 = 0, receive_p50 = 0, calls_per_s = 0, cpu_share = 0, us_per_call = 0;
  long bad = 0;
};

// `clients` threads calling the server at `socket` (process `server`) as the call load does,
// measured over the window.
LoadFigures drive_load(const std::string& socket, bool hello, pid_t server, int clients,
                       long rate, int ports) {
  // 0: warming up, 1: measured, 2: stop.
  std::atomic<int> phase{0};
  std::atomic<int> ready{0};
  std::atomic<long> bad_answers{0};
  std::vector<std::vector<double>> quick(static_cast<std::size_t>(clients));
  std::vector<std::vector<double>> receives(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      WireClient client(socket, hello);
      ready.fetch_add(1);
      if (!client.connected()) {
        bad_answers.fetch_add(1);
        return;
      }
      const int port = k % ports;
      auto& q = quick[static_cast<std::size_t>(k)];
      auto& r = receives[static_cast<std::size_t>(k)];
      q.reserve(1 << 16);
      // Paced clients start spread over one interval and keep to their times; one that
      // falls behind goes on from now rather than catching up in a burst.
      const auto interval =
          rate > 0 ? std::chrono::nanoseconds(1'000'000'000 / rate) : std::chrono::nanoseconds(0);
      auto due = Clock::now() + interval * k / clients;
      for (unsigned n = 0; phase.load(std::memory_order_relaxed) < 2; ++n) {
        if (rate > 0) {
          std::this_thread::sleep_until(due);
          due = std::max(due + interval, Clock::now());
        }
        const std::uint8_t service = n % 8 == 7   ? service::receive_char
                                     : n % 2 == 0 ? service::port_status
                                                  : service::input_count;
        const auto t0 = Clock::now();
        const std::optional<std::uint16_t> ax = client.call(service, port);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        bool right = ax.has_value();
        if (right && service == service::port_status) {
          right = (*ax & (status::data_ready | status::timeout)) == 0 &&
                  (*ax & status::ts_empty) != 0;
        } else if (right && service == service::input_count) {
          right = *ax == 0;
        } else if (right) {
          right = (*ax & status::timeout) != 0;
        }
        if (!right) {
          bad_answers.fetch_add(1);
          if (!ax) return;
        }
        if (phase.load(std::memory_order_relaxed) != 1) continue;
        (service == service::receive_char ? r : q).push_back(ms);
      }
    });
  }
  e2e::eventually([&] { return ready.load() == clients; }, 30s);
  sleep_s(start_s());
  const std::uint64_t z0 = e2e::cpu_ns(server);
  const auto t0 = Clock::now();
  phase.store(1);
  sleep_s(window_s());
  phase.store(2);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::uint64_t z1 = e2e::cpu_ns(server);
  for (std::thread& t : threads) t.join();
  std::vector<double> all_quick, all_receives;
  for (auto& v : quick) all_quick.insert(all_quick.end(), v.begin(), v.end());
  for (auto& v : receives) all_receives.insert(all_receives.end(), v.begin(), v.end());
  const double calls = static_cast<double>(all_quick.size() + all_receives.size());
  LoadFigures f;
  f.p50 = percentile(all_quick, 0.5);
  f.p99 = percentile(all_quick, 0.99);
  f.receive_p50 = percentile(all_receives, 0.5);
  f.calls_per_s = calls / seconds;
  f.cpu_share = static_cast<double>(z1 - z0) / 1e9 / seconds;
  f.us_per_call = calls > 0 ? static_cast<double>(z1 - z0) / 1e3 / calls : 0;
  f.bad = bad_answers.load();
  return f;
}

// Args: clients, the calls each makes a second (0: one after the other without a pause).
void BM_CallLoad(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const long rate = state.range(1);
  constexpr int ports = 64;
  const double receive_ms = seconds_from_env("ZVX_BENCH_LOAD_RECEIVE_MS", 5);
  LoadFigures z, bare;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      e2e::Daemon zvxd({"--port", "0-" + std::to_string(ports - 1) + "=loop,baud=115200",
                        "--receive-timeout", std::to_string(static_cast<long>(receive_ms)),
                        "--max-clients", std::to_string(clients + 8)});
      z = drive_load(zvxd.socket(), true, zvxd.pid(), clients, rate, ports);
    }
    BareServer reference;
    if (reference.running()) {
      bare = drive_load(reference.socket(), false, reference.pid(), clients, rate, ports);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["call_p50_ms"] = z.p50;
  state.counters["call_p99_ms"] = z.p99;
  state.counters["receive_p50_ms"] = z.receive_p50;
  state.counters["calls_per_s"] = z.calls_per_s;
  state.counters["zvxd_cpu_share"] = z.cpu_share;
  state.counters["zvxd_us_per_call"] = z.us_per_call;
  state.counters["bad_answers"] = static_cast<double>(z.bad);
  state.counters["bare_p99_ms"] = bare.p99;
  state.counters["bare_calls_per_s"] = bare.calls_per_s;
  state.counters["bare_us_per_call"] = bare.us_per_call;
  state.counters["over_bare"] = bare.us_per_call > 0 ? z.us_per_call / bare.us_per_call : 0;
  state.SetLabel(std::to_string(clients) + " clients on idle loop ports, " +
                 (rate > 0 ? std::to_string(rate) + " calls a second each" : "no pause") +
                 (z.bad != 0 || bare.bad != 0 ? ", BAD ANSWERS" : ""));
}
BENCHMARK(BM_CallLoad)
    ->Args({8, 64})
    ->Args({256, 64})
    ->Args({256, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zvx

BENCHMARK_MAIN();
