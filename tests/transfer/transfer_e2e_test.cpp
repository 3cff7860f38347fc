// portfeed and portdump as two processes on the two ends of a null-modem pair served by a
// zvxd of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_link.h"
#include "platform/test_pc.h"
#include "services/port_services.h"
#include "tests/support/e2e.h"

namespace zvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int sender = 0;
constexpr int receiver = 1;

// 64 KB holding every byte value but Ctrl-Z (which would end the file early), CR LF pairs
// and lone CRs and LFs among them.
std::string payload() {
  std::string s;
  std::uint32_t x = 12345;
  for (int b = 0; b <= 0xFF; ++b) {
    if (b != 0x1A) s += static_cast<char>(b);
  }
  while (s.size() < 65536) {
    x = x * 1103515245u + 12345u;
    const auto b = static_cast<char>(x >> 24);
    if (b == 0x1A) continue;
    s += b;
    if (s.size() % 997 == 0) s += "\r\n";
  }
  s.resize(65536);
  return s;
}

// A connection of the test's own to the daemon, to see when the line has gone quiet.
class DriverProbe {
 public:
  explicit DriverProbe(const std::string& socket) {
    ::setenv("ZVX_DRIVER", socket.c_str(), 1);
    link_ = connect_port_driver();
  }
  [[nodiscard]] bool connected() const { return link_ != nullptr; }
  std::uint16_t call(std::uint8_t service, int port, std::uint8_t al = 0) {
    Regs in;
    Regs out;
    SegRegs seg;
    in.set_ah(service);
    in.set_al(al);
    in.dx = static_cast<std::uint16_t>(port);
    link_->call(scratch_, in, out, seg);
    return out.ax;
  }
  // True once the sender's transmitter is empty and nothing waits at the receiver, twice in a
  // row: every character has crossed the link and been taken.
  bool wait_quiet(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    int quiet = 0;
    while (Clock::now() < deadline) {
      const bool empty = (call(service::port_status, sender) & status::ts_empty) != 0 &&
                         call(service::input_count, receiver) == 0;
      quiet = empty ? quiet + 1 : 0;
      if (quiet == 2) return true;
      std::this_thread::sleep_for(20ms);  // the interval between two looks, not a wait for an event
    }
    return false;
  }

 private:
  TestPc scratch_;
  std::unique_ptr<DriverLink> link_;
};

TEST(TransferEndToEnd, FileAcrossANullModemPair) {
  const std::string sent = payload();
  const std::string expected = e2e::written_as_text(e2e::read_as_text(sent));
  const std::string count = std::to_string(e2e::read_as_text(sent).size());
  for (const bool poll_mode : {false, true}) {
    SCOPED_TRACE(poll_mode ? "poll mode" : "register mode");
    e2e::TempDir dir;
    e2e::write_file(dir.file("sent.bin"), sent);
    e2e::Daemon zvxd({"--port", "0+1=pair,baud=115200"});
    DriverProbe probe(zvxd.socket());
    ASSERT_TRUE(probe.connected());
    // Poll mode asks the driver twice for every character, and two calls through zvxd take
    // about as long as a character at 115200 baud: without handshaking the receiver's queue
    // overflows in poll mode, and may in register mode on a loaded machine. With CTS/RTS on
    // both ends, as a user moving real files sets it up, the sender waits instead.
    for (int port : {sender, receiver}) {
      ASSERT_EQ(probe.call(service::set_protocol, port, protocol::cts_rts) >> 8, 0);
    }

    std::vector<std::string> dump_args{"p=1", "f=" + dir.file("got.bin")};
    if (poll_mode) dump_args.emplace_back("+p");
    e2e::PtyProcess dump(e2e::bin("portdump"), dump_args, {zvxd.env()});

    const auto start = Clock::now();
    const e2e::Result feed =
        e2e::run(e2e::bin("portfeed"), {"p=0", "f=" + dir.file("sent.bin")}, {zvxd.env()}, {}, 60s);
    EXPECT_EQ(feed.status, 0) << feed.error;
    EXPECT_EQ(feed.output, "\n" + count + " bytes transmitted\n");
    EXPECT_TRUE(probe.wait_quiet(20s));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // No terminal key in a script: SIGTERM stands for it, and portdump still ends its way.
    dump.signal(SIGTERM);
    EXPECT_EQ(dump.wait_exit(20s), 0) << dump.output();
    EXPECT_NE(dump.output().find(count + " bytes received"), std::string::npos) << dump.output();
    const std::string got = e2e::read_file(dir.file("got.bin"));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected)
        << "first difference at "
        << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
               got.begin();
    // 10 bits a character at 115200 baud: about 5.7 s for the 64 KB, never less.
    EXPECT_GT(seconds, 5.0);
    RecordProperty(poll_mode ? "poll_mode_seconds" : "register_mode_seconds",
                   std::to_string(seconds));
  }
}

// portdump waiting on an idle port sleeps instead of polling, in both modes: it takes next to
// no CPU, yet the characters that come are written at once and a key ends it.
TEST(TransferEndToEnd, AWaitingPortdumpSleepsYetSeesEveryCharacter) {
  for (const bool poll_mode : {false, true}) {
    SCOPED_TRACE(poll_mode ? "poll mode" : "register mode");
    e2e::Daemon zvxd({"--port", "0+1=pair,baud=115200"});
    DriverProbe probe(zvxd.socket());
    ASSERT_TRUE(probe.connected());
    std::vector<std::string> dump_args{"p=1"};  // to standard output: the terminal
    if (poll_mode) dump_args.emplace_back("+p");
    e2e::PtyProcess dump(e2e::bin("portdump"), dump_args, {zvxd.env()});
    dump.drain(300ms);
    const std::uint64_t cpu_before = e2e::cpu_ns(dump.pid());
    const auto start = Clock::now();
    dump.drain(1s);
    const double share = static_cast<double>(e2e::cpu_ns(dump.pid()) - cpu_before) / 1e9 /
                         std::chrono::duration<double>(Clock::now() - start).count();
    // A loop that spins takes a whole core; a busy machine only gives it less.
    EXPECT_LT(share, 0.2);
    for (const char c : std::string("woken")) {
      probe.call(service::output_char, sender, static_cast<std::uint8_t>(c));
    }
    EXPECT_TRUE(dump.wait_for("woken")) << dump.output();
    dump.send("x");
    EXPECT_EQ(dump.wait_exit(), 0);
    EXPECT_NE(dump.output().find("5 bytes received"), std::string::npos) << dump.output();
  }
}

// The refusals of a real run: the file that cannot be opened is reported before any port is
// touched, a port the driver does not serve is refused cleanly, "+p" is not portfeed's, and
// an input that cannot be read is no success.
TEST(TransferEndToEnd, RefusalsOfARealRun) {
  e2e::TempDir dir;
  e2e::Daemon zvxd({"--port", "0+1=pair"});
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string output;
    int status;
  };
  const std::vector<Case> cases = {
      {"portdump",
       {"f=" + dir.file("no/such/dir/out")},
       "Cannot open " + dir.file("no/such/dir/out") + " for writing\n",
       1},
      {"portdump", {"p=70000", "f=" + dir.file("out")}, "Unable to register port 4464\n", 1},
      {"portdump", {"p=-1", "f=" + dir.file("out")}, "Unable to register port -1\n", 1},
      {"portfeed",
       {"f=" + dir.file("missing.txt")},
       "Cannot open " + dir.file("missing.txt") + " for reading\n",
       1},
      {"portfeed", {"f=" + dir.file("missing.txt"), "p=1", "+p"}, "Unknown argument :+p:\n", 1},
      {"portfeed",
       {"f=" + dir.path()},
       "\n0 bytes transmitted\nCannot read " + dir.path() + "\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const e2e::Result r = e2e::run(e2e::bin(c.program), c.args, {zvxd.env()}, {}, 30s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
  }
  // The refused registration came after the file was created.
  EXPECT_EQ(e2e::read_file(dir.file("out")), "");
}

}  // namespace
}  // namespace zvx
