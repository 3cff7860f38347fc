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
#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"

namespace zvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int sender = 0;
constexpr int receiver = 1;

// `size` bytes holding every byte value but Ctrl-Z (which would end the file early), CR LF
// pairs and lone CRs and LFs among them.
std::string payload(std::size_t size = 65536) {
  std::string s;
  std::uint32_t x = 12345;
  for (int b = 0; b <= 0xFF; ++b) {
    if (b != 0x1A) s += static_cast<char>(b);
  }
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    const auto b = static_cast<char>(x >> 24);
    if (b == 0x1A) continue;
    s += b;
    if (s.size() % 997 == 0) s += "\r\n";
  }
  s.resize(size);
  return s;
}

// True once the sender's transmitter is empty and nothing waits at the receiver, twice in a
// row: every character has crossed the link and been taken.
bool wait_quiet(e2e::DriverProbe& probe, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int quiet = 0;
  while (Clock::now() < deadline) {
    const bool empty = (probe.call(service::port_status, sender).ax & status::ts_empty) != 0 &&
                       probe.call(service::input_count, receiver).ax == 0;
    quiet = empty ? quiet + 1 : 0;
    if (quiet == 2) return true;
    std::this_thread::sleep_for(20ms);  // the interval between two looks, not a wait for an event
  }
  return false;
}

// 64 KB at 115200 baud, and 1 MB at 1,500,000 (the rate of embedded boards' consoles,
// 150 KB a second), in both of portdump's modes.
TEST(TransferEndToEnd, FileAcrossANullModemPair) {
  struct Row {
    std::uint32_t baud;
    std::size_t size;
    bool poll_mode;
  };
  const std::vector<Row> rows = {
      {115200, 65536, false},
      {115200, 65536, true},
      {1'500'000, 1 << 20, false},
      {1'500'000, 1 << 20, true},
  };
  for (const Row& row : rows) {
    const bool poll_mode = row.poll_mode;
    SCOPED_TRACE(testing::Message() << row.baud << " baud, " << row.size << " bytes, "
                                    << (poll_mode ? "poll mode" : "register mode"));
    const std::string sent = payload(row.size);
    const std::string expected = e2e::written_as_text(e2e::read_as_text(sent));
    const std::string count = std::to_string(e2e::read_as_text(sent).size());
    e2e::TempDir dir;
    e2e::write_file(dir.file("sent.bin"), sent);
    e2e::Daemon zvxd({"--port", "0+1=pair,baud=" + std::to_string(row.baud)});
    e2e::DriverProbe probe(zvxd.socket());
    ASSERT_TRUE(probe.connected());
    // Poll mode asks the driver twice for every character, and two calls through zvxd take
    // about as long as a character at 115200 baud: without handshaking the receiver's queue
    // overflows in poll mode, and may in register mode on a loaded machine. With CTS/RTS on
    // both ends, as a user moving real files sets it up, the sender waits instead.
    for (int port : {sender, receiver}) {
      ASSERT_EQ(probe.call(service::set_protocol, port, protocol::cts_rts).ah(), 0);
    }

    std::vector<std::string> dump_args{"p=1", "f=" + dir.file("got.bin")};
    if (poll_mode) dump_args.emplace_back("+p");
    e2e::PtyProcess dump(e2e::bin("portdump"), dump_args, {zvxd.env()});

    const auto start = Clock::now();
    const e2e::Result feed =
        e2e::run(e2e::bin("portfeed"), {"p=0", "f=" + dir.file("sent.bin")}, {zvxd.env()}, {}, 600s);
    EXPECT_EQ(feed.status, 0) << feed.error;
    EXPECT_EQ(feed.output, "\n" + count + " bytes transmitted\n");
    EXPECT_TRUE(wait_quiet(probe, 20s));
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
    // 10 bits a character: 5.7 s for the 64 KB at 115200, 7.0 s for the 1 MB at 1,500,000;
    // never less.
    EXPECT_GT(seconds, 0.95 * static_cast<double>(sent.size()) * 10 / row.baud);
    RecordProperty(std::to_string(row.baud) + (poll_mode ? "_poll_mode_seconds" : "_register_mode_seconds"),
                   std::to_string(seconds));
  }
}

// portdump waiting on an idle port sleeps instead of polling, in both modes: it takes next to
// no CPU, yet the characters that come are written at once (to the terminal, or into the file
// while portdump goes on waiting) and a key ends it.
TEST(TransferEndToEnd, AWaitingPortdumpSleepsYetSeesEveryCharacter) {
  struct Row {
    const char* name;
    bool poll_mode;
    bool to_file;
  };
  const std::vector<Row> rows = {
      {"register mode", false, false},
      {"poll mode", true, false},
      {"register mode, into a file", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::TempDir dir;
    e2e::Daemon zvxd({"--port", "0+1=pair,baud=115200"});
    e2e::DriverProbe probe(zvxd.socket());
    ASSERT_TRUE(probe.connected());
    std::vector<std::string> dump_args{"p=1"};  // else to standard output: the terminal
    if (row.to_file) dump_args.push_back("f=" + dir.file("got.txt"));
    if (row.poll_mode) dump_args.emplace_back("+p");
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
    if (row.to_file) {
      EXPECT_TRUE(e2e::eventually([&] { return e2e::read_file(dir.file("got.txt")) == "woken"; }));
    } else {
      EXPECT_TRUE(dump.wait_for("woken")) << dump.output();
    }
    dump.send("x");
    EXPECT_EQ(dump.wait_exit(), 0);
    EXPECT_NE(dump.output().find("5 bytes received"), std::string::npos) << dump.output();
  }
}

// portdump p=1 > capture, from a terminal: the file holds what the port received and
// nothing else; the count goes to standard error.
TEST(TransferEndToEnd, ACaptureToStandardOutputHoldsTheBytesAlone) {
  e2e::TempDir dir;
  e2e::Daemon zvxd({"--port", "0+1=pair,baud=115200"});
  e2e::DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  const std::string capture = dir.file("capture.bin");
  const std::string errors = dir.file("errors.txt");
  e2e::PtyProcess shell("/bin/sh",
                        {"-c", "exec " + e2e::bin("portdump") + " p=1 > " + capture + " 2> " + errors},
                        {zvxd.env()});
  const std::string sent = "one\ntwo";
  for (const char c : sent) probe.call(service::output_char, sender, static_cast<std::uint8_t>(c));
  EXPECT_TRUE(e2e::eventually([&] { return e2e::read_file(capture) == sent; }));
  shell.send("x");
  EXPECT_EQ(shell.wait_exit(), 0) << shell.output();
  EXPECT_EQ(e2e::read_file(capture), sent);
  EXPECT_EQ(e2e::read_file(errors), "\n7 bytes received\n");
}

// What a user types from the README, on zvxd's default board (8 and 9 a null-modem pair at
// 9600 baud): portdump p=9 f=capture.txt in the background, portfeed p=8 f=report.txt, then
// SIGINT to portdump. With a file larger than the output queue, portfeed ends only once what
// it handed over has left port 8, so the capture holds every byte.
TEST(TransferEndToEnd, TheReadmeRecipeMovesEveryByte) {
  e2e::TempDir dir;
  // Text with CR LF line ends: portfeed sends LF, portdump stores CR LF again.
  std::string report;
  for (int line = 0; report.size() < 20400; ++line) {
    report += "line " + std::to_string(line) + " of the report, past the output queue\r\n";
  }
  e2e::write_file(dir.file("report.txt"), report);
  e2e::Daemon zvxd;
  e2e::DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());

  e2e::PtyProcess dump(e2e::bin("portdump"), {"p=9", "f=" + dir.file("capture.txt")},
                       {zvxd.env()});
  const std::string sent = std::to_string(e2e::read_as_text(report).size());
  const e2e::Result feed =
      e2e::run(e2e::bin("portfeed"), {"p=8", "f=" + dir.file("report.txt")}, {zvxd.env()}, {}, 120s);
  EXPECT_EQ(feed.status, 0) << feed.error;
  EXPECT_EQ(feed.output, "\n" + sent + " bytes transmitted\n");
  EXPECT_EQ(feed.error, "");
  // portdump takes what has reached port 9 (a user's kill comes seconds later).
  EXPECT_TRUE(e2e::eventually([&] { return probe.call(service::input_count, 9).ax == 0; }));
  dump.signal(SIGINT);
  EXPECT_EQ(dump.wait_exit(20s), 0) << dump.output();
  EXPECT_NE(dump.output().find(sent + " bytes received"), std::string::npos) << dump.output();
  const std::string capture = e2e::read_file(dir.file("capture.txt"));
  EXPECT_EQ(capture.size(), report.size());
  EXPECT_TRUE(capture == report);
}

// portfeed on a port that flow control holds: a stop signal ends it at once, the character it
// was waiting to hand over not counted; without one, the end of the file ends it once the line
// has been held for the receive time-out, and the characters still in the driver are reported.
TEST(TransferEndToEnd, APortHeldByFlowControlIsReportedOrLeftOnAStop) {
  e2e::TempDir dir;
  e2e::write_file(dir.file("big.txt"), std::string(10000, 'x'));
  e2e::write_file(dir.file("small.txt"), std::string(100, 'x'));
  e2e::Daemon zvxd({"--port", "12=open"});
  e2e::DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  // Nothing is plugged into port 12: with CTS/RTS its CTS stays low and nothing leaves.
  ASSERT_EQ(probe.call(service::set_protocol, 12, protocol::cts_rts).ah(), 0);

  const e2e::Result small =
      e2e::run(e2e::bin("portfeed"), {"p=12", "f=" + dir.file("small.txt")}, {zvxd.env()}, {}, 30s);
  EXPECT_EQ(small.status, 0) << small.error;
  EXPECT_EQ(small.output, "\n100 bytes transmitted\n");
  EXPECT_EQ(small.error,
            "100 characters for port 12 are still in the driver: its line has been held for "
            "longer than the receive time-out\n");

  probe.call(service::flush_buffers, 12);
  e2e::PtyProcess feed(e2e::bin("portfeed"), {"p=12", "f=" + dir.file("big.txt")}, {zvxd.env()});
  // The queue is full and portfeed waits in Output Character for room that never comes.
  const auto waits = [&] {
    return e2e::run(e2e::bin("zvxd"), {"status", "--socket", zvxd.socket()})
               .output.find("waits in Output Character on port 12") != std::string::npos;
  };
  ASSERT_TRUE(e2e::eventually(waits));
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait_exit(10s), 0) << feed.output();
  EXPECT_NE(feed.output().find("4096 bytes transmitted"), std::string::npos) << feed.output();
  EXPECT_EQ(feed.output().find("timed out"), std::string::npos) << feed.output();
  EXPECT_EQ(feed.output().find("still in the driver"), std::string::npos) << feed.output();
}

// portfeed whose wait at the end of its run, for what it handed over to leave a held port, is
// cut short by a stop signal or a key ends at once and says nothing of characters still in
// the driver: the user ended the wait, the line was not held for the receive time-out.
TEST(TransferEndToEnd, AnEndOfRunWaitCutShortSaysNothingIsHeld) {
  e2e::TempDir dir;
  e2e::write_file(dir.file("small.txt"), std::string(100, 'x'));
  e2e::Daemon zvxd({"--port", "12=open", "--receive-timeout", "600000"});
  e2e::DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  // Nothing is plugged into port 12: with CTS/RTS its CTS stays low and nothing leaves.
  ASSERT_EQ(probe.call(service::set_protocol, 12, protocol::cts_rts).ah(), 0);
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "a key");
    probe.call(service::flush_buffers, 12);
    e2e::PtyProcess feed(e2e::bin("portfeed"), {"p=12", "f=" + dir.file("small.txt")}, {zvxd.env()});
    ASSERT_TRUE(e2e::eventually([&] {
      return e2e::run(e2e::bin("zvxd"), {"status", "--socket", zvxd.socket()})
                 .output.find("waits the output to leave on port 12") != std::string::npos;
    })) << feed.output();
    if (by_signal) {
      feed.signal(SIGTERM);
    } else {
      feed.send("k");
    }
    EXPECT_EQ(feed.wait_exit(20s), 0) << feed.output();
    EXPECT_NE(feed.output().find("100 bytes transmitted"), std::string::npos) << feed.output();
    EXPECT_EQ(feed.output().find("still in the driver"), std::string::npos) << feed.output();
  }
}

// With no driver at all, every service answers as a driver that serves no port: portfeed
// reports what it reports for a port that is not a board port, and ends with status 1.
TEST(TransferEndToEnd, NoDriverIsAPortThatIsNotABoardPort) {
  e2e::TempDir dir;
  e2e::Daemon zvxd({"--port", "0+1=pair"});
  const std::string not_sent = "\n0 bytes transmitted\n5 bytes timed out in output_char()\n";
  struct Row {
    const char* name;
    std::string env;
    const char* port;
  };
  const std::vector<Row> rows = {
      {"no driver", "ZVX_DRIVER=" + dir.file("no-driver.sock"), "p=8"},
      {"a port the driver does not serve", zvxd.env(), "p=70"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const e2e::Result r = e2e::run(e2e::bin("portfeed"), {row.port}, {row.env}, "hello", 30s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, not_sent);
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

namespace zvx {
namespace {

// A file-size limit (ulimit -f) stops portdump as a full disk does: with its message and
// status 1, not killed by SIGXFSZ without a word.
TEST(TransferEndToEnd, PortdumpAtAFileSizeLimitSaysItCannotWrite) {
  e2e::TempDir dir;
  e2e::Daemon zvxd({"--port", "0+1=pair,baud=115200"});
  e2e::DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  const std::string file = dir.file("got.bin");
  // 4 blocks of 512 bytes for sh's ulimit -f.
  e2e::PtyProcess dump("/bin/sh", {"-c", "ulimit -f 4; exec " + e2e::bin("portdump") +
                                             " p=1 f=" + file},
                       {zvxd.env()});
  ASSERT_TRUE(e2e::eventually([&] {
    return e2e::run(e2e::bin("zvxd"), {"status", "--socket", zvxd.socket()})
               .output.find("clients connected: 3") != std::string::npos;  // with the probe
  }));
  // Four times the limit, as the port's output queue takes it.
  const std::string chunk(1024, 'x');
  std::size_t sent = 0;
  const auto deadline = Clock::now() + 30s;
  while (sent < 16 * chunk.size() && Clock::now() < deadline) {
    const std::size_t n = probe.send(0, chunk);
    sent += n;
    if (n == 0) std::this_thread::sleep_for(20ms);  // the interval between two looks
  }
  EXPECT_EQ(dump.wait_exit(60s), 1) << dump.output();
  EXPECT_NE(dump.output().find("Cannot write to " + file), std::string::npos) << dump.output();
}

// A portfeed out of credit, waiting for room, when its driver stops answering (SIGSTOP):
// it ends by the output time-out and the answer deadline with "does not answer", as a new
// program does, instead of waiting for ever.
TEST(TransferEndToEnd, APortfeedWaitingForRoomGivesUpOnADriverThatStopsAnswering) {
  e2e::TempDir dir;
  e2e::write_file(dir.file("big.txt"), std::string(200000, 'y'));
  e2e::Daemon zvxd({"--port", "0+1=pair,baud=300"});
  e2e::PtyProcess feed(e2e::bin("portfeed"), {"p=0", "f=" + dir.file("big.txt")},
                       {zvxd.env(), "ZVX_ANSWER_TIMEOUT_MS=500"});
  ASSERT_TRUE(e2e::eventually([&] {
    return e2e::run(e2e::bin("zvxd"), {"status", "--socket", zvxd.socket()})
               .output.find("waits in Output Character on port 0") != std::string::npos;
  }));
  ::kill(zvxd.pid(), SIGSTOP);
  const int status = feed.wait_exit(60s);
  ::kill(zvxd.pid(), SIGCONT);
  EXPECT_NE(status, -1) << feed.output();
  EXPECT_NE(feed.output().find("does not answer"), std::string::npos) << feed.output();
}

}  // namespace
}  // namespace zvx
