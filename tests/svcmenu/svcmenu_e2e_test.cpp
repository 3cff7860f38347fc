// svcmenu as a process against a zvxd of the test's own: under a pseudo-terminal, as a
// technician drives it, and through pipes, as a script does.
//
// The default board has ports 0 to 7 looped back and 8 and 9 as a null-modem pair, so what
// port 0 sends comes back to it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"

namespace zvx::e2e {
namespace {

using namespace std::chrono_literals;

// The terminal turns every line end of the program into CR LF.
std::string on_terminal(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

// The settings a fresh pseudo-terminal starts with, as every PtyProcess's does.
std::string fresh_terminal_settings() {
  PtyProcess probe("/bin/true", {});
  EXPECT_EQ(probe.wait_exit(10s), 0);
  return probe.termios_snapshot();
}

// Waits until `text` appears in the output at or after `from`. PtyProcess::wait_for looks at
// the whole output, where the menu and the pause have appeared before, so this reads on in
// short slices (a text that never comes) until the new occurrence is there or the deadline
// passes.
bool wait_after(PtyProcess& p, const std::string& text, std::size_t from,
                std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (p.output().find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    p.wait_for(std::string("\x01never\x02"), 20ms);
  }
  return true;
}

class SvcmenuOnTerminal : public ::testing::Test {
 protected:
  // Waits for `text` (line ends as the terminal shows them) after what was seen so far, then
  // types `keys`.
  void expect_then_type(PtyProcess& p, const std::string& text, const std::string& keys) {
    const std::string shown = on_terminal(text);
    ASSERT_TRUE(wait_after(p, shown, seen_)) << "waiting for: " << text << "\n" << p.output();
    seen_ = p.output().find(shown, seen_) + shown.size();
    p.send(keys);
  }
  void expect(PtyProcess& p, const std::string& text) {
    const std::string shown = on_terminal(text);
    ASSERT_TRUE(wait_after(p, shown, seen_)) << "waiting for: " << text << "\n" << p.output();
    seen_ = p.output().find(shown, seen_) + shown.size();
  }
  // Chooses a service and answers the port prompt with port 0.
  void choose(PtyProcess& p, const std::string& letter) {
    expect_then_type(p, "\t\t\tQ.......Quit\n", letter + "\r");
    expect_then_type(p, "Enter a port number between 0 and 9:", "0\r");
  }
  // Waits for the pause after a dialog and presses a key.
  void pause(PtyProcess& p) { expect_then_type(p, "Press any key to continue...", "k"); }

  std::size_t seen_ = 0;
};

TEST_F(SvcmenuOnTerminal, SendsReceivesAndQuitsOnALoopedPort) {
  const std::string fresh = fresh_terminal_settings();
  Daemon daemon;
  PtyProcess p(bin("svcmenu"), {}, {daemon.env()});

  expect_then_type(p,
                   "10 Zorvaplex ports found. They are numbered as follows:\n"
                   "0 1 2 3 4 5 6 7 8 9 \nPress any key to continue...\n",
                   "k");

  // B sends a character; the loop brings it back to C.
  choose(p, "b");
  expect_then_type(p, "Character to send: ", "Z\r");
  expect(p, "Return value is 0X");
  pause(p);
  choose(p, "C");
  expect(p, "Character is :Z: 0X5A/090\nReturn value is 0X");
  pause(p);

  // J sends a string ended by Enter; K reads it back and dumps it.
  choose(p, "j");
  expect_then_type(p, "Enter the string to be sent\n", "hello\r");
  // Enter is echoed as a carriage return, as the console echoes it: the text line follows
  // the typed string on the next line, with no blank line between.
  expect(p, "hello\r\nString is :hello:Return value is 0X5 (DELTA_CTS DELTA_RI )\n");
  pause(p);
  choose(p, "k");
  expect_then_type(p, "or 0 to receive until empty:", "5\r");
  expect(p,
         "5 bytes to read\n0000: 68 65 6C 6C 6F hello\n"
         "Return value is 0X5 (DELTA_CTS DELTA_RI )\n");
  pause(p);

  expect_then_type(p, "\t\t\tQ.......Quit\n", "q\r");
  EXPECT_EQ(p.wait_exit(20s), 0) << p.output();
  EXPECT_EQ(p.termios_snapshot(), fresh);
}

TEST_F(SvcmenuOnTerminal, AnInterruptInTheKeysOfAStringEndsItAsQuitDoes) {
  const std::string fresh = fresh_terminal_settings();
  Daemon daemon;
  PtyProcess p(bin("svcmenu"), {}, {daemon.env()});
  expect_then_type(p, "Press any key to continue...\n", "k");
  choose(p, "j");
  // The keys of String Output are read one at a time with the terminal in raw mode.
  expect_then_type(p, "Enter the string to be sent\n", "ab");
  expect(p, "ab");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(20s), 0) << p.output();
  EXPECT_EQ(p.termios_snapshot(), fresh);
}

// F with -1 asks a break of 65535 ticks, an hour. A stop signal (or Ctrl-C) while it waits
// ends svcmenu at once its normal way, and the break ends with it: the port sends again.
TEST_F(SvcmenuOnTerminal, AStopEndsAnHourLongBreakAndThePortIsFreeAfter) {
  struct Row {
    const char* name;
    int signal;  // 0: Ctrl-C typed at the terminal
  };
  const std::vector<Row> rows = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"Ctrl-C", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seen_ = 0;
    Daemon daemon;
    DriverProbe probe(daemon.socket());
    ASSERT_TRUE(probe.connected());
    PtyProcess p(bin("svcmenu"), {}, {daemon.env()});
    expect_then_type(p, "Press any key to continue...\n", "k");
    choose(p, "f");
    expect_then_type(p, "or 0 for default of 9: ", "-1\r");
    ASSERT_TRUE(eventually([&] {
      return run(bin("zvxd"), {"status", "--socket", daemon.socket()})
                 .output.find("waits in Break Modem Connection on port 0") != std::string::npos;
    }));
    if (row.signal != 0) {
      p.signal(row.signal);
    } else {
      p.send("\x03");
    }
    EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
    // Port 0 is looped back: out of break, what it sends comes back.
    EXPECT_EQ(probe.send(0, "x"), 1u);
    EXPECT_EQ(probe.receive(0, 1), "x");
  }
}

TEST(SvcmenuThroughPipes, AScriptDrivesTheMenuAndTheInputEndEndsIt) {
  Daemon daemon;
  struct Row {
    const char* name;
    std::string input;
    std::string expected;  // in standard output
  };
  const std::vector<Row> rows = {
      {"status, then quit", "kd\n3\nkq\n",
       "Enter a port number between 0 and 9:Return value is 0X"},
      {"a pair: what 8 sends reaches 9", "kb\n8\n!\nkc\n9\nkq\n", "Character is :!: 0X21/033\n"},
      {"the input ends inside a dialog", "ka\n2\n9600\n", "Baud Rate: Parity (O/E/N): "},
  };
  for (const Row& r : rows) {
    const Result res = run(bin("svcmenu"), {}, {daemon.env()}, r.input, 30s);
    EXPECT_EQ(res.status, 0) << r.name << "\n" << res.error;
    EXPECT_EQ(res.output.rfind("10 Zorvaplex ports found.", 0), 0u) << r.name;
    EXPECT_NE(res.output.find(r.expected), std::string::npos) << r.name << "\n" << res.output;
    // No controlling terminal: the screen clears go nowhere, standard output holds only text.
    EXPECT_EQ(res.output.find('\x1b'), std::string::npos) << r.name;
    // Nor does a copy of the screen follow: svcmenu drew none, it only cleared it.
    EXPECT_FALSE(res.output.ends_with("\n\n")) << r.name << "\n" << res.output;
  }
}

TEST(SvcmenuWithoutDriver, FindsNoPortAndSaysSo) {
  TempDir dir;
  const Result res =
      run(bin("svcmenu"), {}, {"ZVX_DRIVER=" + dir.file("no-driver.sock")}, "kq\n", 30s);
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.output, "No Zorvaplex ports found\n");
  EXPECT_NE(res.error.find("no port driver"), std::string::npos) << res.error;
}

}  // namespace
}  // namespace zvx::e2e
