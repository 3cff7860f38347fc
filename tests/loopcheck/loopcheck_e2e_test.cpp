// loopcheck as a process under a pseudo-terminal, against a zvxd of the test's own.
//
// The terminal output is replayed on a small model of the text screen (cursor positioning,
// clear, text) so the cells can be read back as the user sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "loopcheck/loopcheck.h"
#include "tests/support/e2e.h"
#include "tests/support/loopcheck_rate.h"
#include "tests/support/screen_model.h"

namespace zvx::e2e {
namespace {

using namespace std::chrono_literals;

// Reads the program's output until it has written `lines` time lines (two per cycle).
bool wait_for_time_lines(PtyProcess& process, std::size_t lines,
                         std::chrono::milliseconds timeout = 60s) {
  return process.wait_until(
      [&](const std::string& output) { return occurrences(output, "mS (") >= lines; }, timeout);
}

// The pty's settings as a program that never changes them leaves them.
std::string untouched_terminal() {
  PtyProcess reference(bin("loopcheck"), {"?"}, {"ZVX_DRIVER=/nonexistent/driver.sock"});
  EXPECT_EQ(reference.wait_exit(), 255);
  return reference.termios_snapshot();
}

// A looped-back port's rate field at 115200 baud after a run of `run_seconds`. 1024 characters
// at 11520 a second take 1.62 ticks, which an idle machine shows as 1 or 2 whole ticks (the
// exact rates are the in-process tests', on the virtual clock); here the program's tick word
// runs on the host's clock, and a loaded machine adds ticks of its own to the write-to-read
// time. So the field is a rate over whole ticks, at least one, and no more than the run lasted.
void expect_looped_back_rate(const std::string& field, double run_seconds, int port) {
  // Its six digits, then a space.
  const int ticks = field.size() > 6 && field[6] == ' ' ? ticks_of_rate(field, 1024) : 0;
  EXPECT_GE(ticks, 1) << "port " << port << ": " << field;
  EXPECT_LE(ticks, run_seconds / loopcheck::SECONDS_PER_TICK + 1)
      << "port " << port << ": " << field << " after " << run_seconds << " s";
  EXPECT_EQ(field[7], ' ') << "port " << port;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(LoopcheckEndToEnd, LoopedBackPortsShowTheLineRateAndAKeyEndsTheRun) {
  const std::string untouched = untouched_terminal();
  Daemon daemon({"--port", "0-7=loop,baud=115200"});
  const auto start = std::chrono::steady_clock::now();
  PtyProcess loopcheck(bin("loopcheck"), {}, {daemon.env()});
  ASSERT_TRUE(wait_for_time_lines(loopcheck, 10)) << loopcheck.output();
  EXPECT_NE(loopcheck.termios_snapshot(), untouched);  // keys one at a time while it runs
  loopcheck.send("q");
  EXPECT_EQ(loopcheck.wait_exit(), 0) << loopcheck.output();
  const double run_seconds = seconds_since(start);
  const ScreenModel screen(loopcheck.output());
  EXPECT_EQ(screen.text(1, 25, 15), "Loopcheck v0.03");
  EXPECT_EQ(screen.text(1, 50, 18), "Packet Size = 1024");
  for (int port = 0; port < 8; ++port) {
    const int row = port + 5;
    EXPECT_EQ(screen.text(row, 1, 4), "00" + std::to_string(port) + " ");
    expect_looped_back_rate(screen.text(row, 5, 8), run_seconds, port);
  }
  EXPECT_EQ(screen.text(13, 1, 12), std::string(12, ' '));  // port 8 is not served
  EXPECT_EQ(screen.text(25, 1, 4), "Done");
  EXPECT_EQ(loopcheck.termios_snapshot(), untouched);
  EXPECT_EQ(daemon.stop(), 0);
}

TEST(LoopcheckEndToEnd, AnOpenPortIsMarkedOnceAndSkipped) {
  Daemon daemon(
      {"--port", "0-2=loop,baud=115200", "--port", "3=open", "--port", "4-7=loop,baud=115200"});
  const auto start = std::chrono::steady_clock::now();
  PtyProcess loopcheck(bin("loopcheck"), {}, {daemon.env()});
  ASSERT_TRUE(wait_for_time_lines(loopcheck, 10)) << loopcheck.output();
  loopcheck.send("x");
  EXPECT_EQ(loopcheck.wait_exit(), 0) << loopcheck.output();
  const double run_seconds = seconds_since(start);
  const std::string& out = loopcheck.output();
  const ScreenModel screen(out);
  EXPECT_EQ(screen.text(8, 1, 12).substr(0, 4), "003 ");
  EXPECT_EQ(screen.text(8, 12, 1), "E");
  // Port 3's rate field (row 8, column 5) was written in the first cycle only.
  EXPECT_EQ(occurrences(out, "\x1b[8;5H"), 1u);
  EXPECT_GE(occurrences(out, "\x1b[5;5H"), 5u);
  for (int port : {0, 1, 2, 4, 5, 6, 7}) {
    expect_looped_back_rate(screen.text(port + 5, 5, 8), run_seconds, port);
  }
  EXPECT_EQ(screen.text(25, 1, 4), "Done");
}

// Once every port is marked E no call is left to make: loopcheck's cycles only read the
// tick and paint the same time lines, and the host sleeps between ticks instead of spinning.
TEST(LoopcheckEndToEnd, EveryPortMarkedWaitsForTheKeyWithoutSpinning) {
  Daemon daemon({"--receive-timeout", "100", "--port", "0-3=loop,baud=115200"});
  PtyProcess loopcheck(bin("loopcheck"), {"l=5120"}, {daemon.env()});
  // A cycle's time lines and its marks come in separate writes: both are waited for.
  const auto marked = [](const std::string& output) {
    const ScreenModel s(output);
    for (int port = 0; port < 4; ++port) {
      if (s.text(port + 5, 12, 1) != "E") return false;
    }
    return occurrences(output, "mS (") >= 2;
  };
  ASSERT_TRUE(loopcheck.wait_until(marked, 60s)) << loopcheck.output();
  const ScreenModel screen(loopcheck.output());
  for (int port = 0; port < 4; ++port) EXPECT_EQ(screen.text(port + 5, 12, 1), "E") << port;
  loopcheck.drain(300ms);
  const std::uint64_t cpu_before = cpu_ns(loopcheck.pid());
  const auto start = std::chrono::steady_clock::now();
  loopcheck.drain(1s);
  const double share =
      static_cast<double>(cpu_ns(loopcheck.pid()) - cpu_before) / 1e9 /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A loop that spins takes a whole core; a busy machine only gives it less.
  EXPECT_LT(share, 0.2);
  loopcheck.send("x");
  EXPECT_EQ(loopcheck.wait_exit(), 0);
  EXPECT_NE(loopcheck.output().find("Done"), std::string::npos);
}

// Reads the program's output until the screen it shows has `text` at `row`, `col`.
bool wait_for_screen(PtyProcess& process, int row, int col, const std::string& text,
                     std::chrono::milliseconds timeout = 60s) {
  return process.wait_until(
      [&](const std::string& output) {
        return ScreenModel(output).text(row, col, static_cast<int>(text.size())) == text;
      },
      timeout);
}

// The host's own line (no driver running; the driver gone mid-run) never tears the fixed
// screen on an 80x25 terminal: it comes once the screen is given back, under "Done", and the
// title and the cells stay where they are.
TEST(LoopcheckEndToEnd, TheHostsLineComesOnlyOnceTheScreenIsGivenBack) {
  struct Row {
    const char* name;
    bool driver_at_start;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"no driver", false, "no port driver is running at "},
      {"the driver gone mid-run", true, "went away; its ports now answer with a time-out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::optional<Daemon> daemon;
    std::string env = "ZVX_DRIVER=" + dir.file("no-driver.sock");
    if (row.driver_at_start) {
      daemon.emplace(std::vector<std::string>{"--port", "0-3=loop,baud=115200"});
      env = daemon->env();
    }
    PtyProcess loopcheck(bin("loopcheck"), {"f=3", "l=64"}, {env}, 25, 80);
    if (row.driver_at_start) {
      ASSERT_TRUE(wait_for_time_lines(loopcheck, 4)) << loopcheck.output();
      EXPECT_EQ(daemon->stop(), 0);
    }
    // Without a driver every port comes back short: port 0's cell gets its mark.
    ASSERT_TRUE(wait_for_screen(loopcheck, 5, 12, "E")) << loopcheck.output();
    EXPECT_EQ(loopcheck.output().find(row.line), std::string::npos) << loopcheck.output();
    loopcheck.send("q");
    EXPECT_EQ(loopcheck.wait_exit(), 0) << loopcheck.output();
    const std::string& out = loopcheck.output();
    const std::size_t done = out.find("Done");
    ASSERT_NE(done, std::string::npos) << out;
    EXPECT_NE(out.find(row.line, done), std::string::npos) << out;
    EXPECT_EQ(out.find(row.line), out.find(row.line, done)) << out;
    const ScreenModel screen(out);
    EXPECT_EQ(screen.text(1, 25, 15), "Loopcheck v0.03");
    for (int port = 0; port < 4; ++port) {
      EXPECT_EQ(screen.text(port + 5, 1, 4), "00" + std::to_string(port) + " ");
    }
    EXPECT_EQ(screen.text(25, 1, 4), "Done");
  }
}

TEST(LoopcheckEndToEnd, RefusalsComeOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"?"},
       "USE: loopcheck [l=packetsize] [s=startPort#] [f=endPort#] [-p] [-w]\n"
       "\t\t\t   -p = stop on error, -w for 50 line screen mode\n"},
      {{"s=8"}, "ERROR no Zorvaplex ports detected\n"},
      {{"s=130"}, "ERROR start port 130 is above 127, the last port that can be tested\n"},
  };
  Daemon daemon({"--port", "0-7=loop,baud=115200"});
  for (const Case& c : cases) {
    const Result r = run(bin("loopcheck"), c.args, {daemon.env()});
    EXPECT_EQ(r.status, 255) << c.args.front();
    EXPECT_EQ(r.output, c.output) << c.args.front();
  }
}

}  // namespace
}  // namespace zvx::e2e
