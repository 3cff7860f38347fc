// The host PC as a real process: the terminal is left as it was found, after a normal end
// and after a stop signal; with no driver INT 14H answers as a driver that serves no port and
// says so once.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/e2e.h"

namespace zvx::e2e {
namespace {

const std::string probe = ZVX_PROBE;

TEST(HostPc, RestoresTheTerminalAfterANormalEndAndAfterAStopSignal) {
  struct Case {
    const char* name;
    bool by_signal;
    int sig;
  };
  const Case cases[] = {{"key", false, 0}, {"SIGTERM", true, SIGTERM}, {"SIGINT", true, SIGINT},
                        {"SIGHUP", true, SIGHUP}};
  for (const Case& c : cases) {
    PtyProcess p(probe, {"keys"}, {"ZVX_DRIVER=/nonexistent/driver.sock"});
    ASSERT_TRUE(p.wait_for("start\r\n")) << c.name << ": " << p.output();
    const std::string before = p.termios_snapshot();
    p.send("go\n");
    ASSERT_TRUE(p.wait_for("raw\r\n")) << c.name << ": " << p.output();
    EXPECT_NE(p.termios_snapshot(), before) << c.name << ": the key test needs keys one at a time";
    if (c.by_signal) {
      p.signal(c.sig);
    } else {
      p.send("k");
    }
    EXPECT_EQ(p.wait_exit(), 0) << c.name << ": " << p.output();
    EXPECT_NE(p.output().find("end"), std::string::npos) << c.name;
    EXPECT_EQ(p.termios_snapshot(), before) << c.name;
  }
}

// A program that only prints between its key tests (no terminal, no driver, no tick to look
// at) is acting, not waiting: its output counts whether or not it has been flushed yet, so
// the host never puts it to sleep until a signal.
TEST(HostPc, AProgramThatOnlyPrintsBetweenKeyTestsIsNeverPutToSleep) {
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += "line " + std::to_string(i) + "\n";
  const Result r = run(probe, {"prints"}, {"ZVX_DRIVER=/nonexistent/driver.sock"}, {},
                       std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << "still asleep after 20 s: " << r.output;
  EXPECT_EQ(r.output, lines + "end\n");
}

// Registers returned unchanged would read as a character received with an overrun (02h), a
// port with data ready (03h) and 2560 characters waiting (0Ah): a program would spin on them.
TEST(HostPc, WithoutADriverInt14hAnswersAsADriverThatServesNoPortAndSaysSoOnce) {
  const Result r = run(probe, {"int14"}, {"ZVX_DRIVER=/nonexistent/driver.sock"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "02h=8000 03h=8000 05h=FF00 06h=0000 0Ah=0000 0Ch=FF00 DX=0000\n");
  const std::size_t said = r.error.find("no port driver is running");
  EXPECT_NE(said, std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("no port driver is running", said + 1), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("zvxd"), std::string::npos) << r.error;
}

TEST(HostPc, TheScreenClipsInsteadOfWrapping) {
  PtyProcess p(probe, {"screen"}, {"ZVX_DRIVER=/nonexistent/driver.sock"}, 25, 80);
  EXPECT_EQ(p.wait_exit(), 0);
  // Only the three characters that fit in columns 78 to 80 were sent to the terminal, and the
  // line end after "Done" moved its cursor to the start of the next line.
  EXPECT_NE(p.output().find("\x1b[1;78Habc"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("abcd"), std::string::npos);
  EXPECT_NE(p.output().find("\x1b[25;1HDone\r"), std::string::npos) << p.output();
}

}  // namespace
}  // namespace zvx::e2e

namespace zvx::e2e {
namespace {

TEST(HostPc, AFailedStandardOutputIsAnError) {
  const Result r = run("/bin/sh", {"-c", probe + " int14 >/dev/full"},
                       {"ZVX_DRIVER=/nonexistent/driver.sock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("write error on standard output"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace zvx::e2e

namespace zvx::e2e {
namespace {

TEST(HostPc, ABackgroundJobSeesNoKeyAndLeavesTheTerminalAlone) {
  // With job control the program runs in a process group of its own, not the terminal's
  // foreground group: changing the terminal's settings would stop it with SIGTTOU.
  PtyProcess p("/bin/bash", {"-c", "set -m; " + probe + " key-test & wait $!; echo \"job $?\""},
               {"ZVX_DRIVER=/nonexistent/driver.sock"});
  p.send("x");  // a key typed at the terminal belongs to the foreground
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(20)), 0) << p.output();
  EXPECT_NE(p.output().find("key test 0"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("job 0"), std::string::npos) << p.output();
}

}  // namespace
}  // namespace zvx::e2e

namespace zvx::e2e {
namespace {

TEST(HostPc, ADriverThatGoesAwayServesNoPortFromThenOn) {
  Daemon driver({"--port", "0=loop"});
  // A byte on its way round the loop keeps port 0's data-waiting flag set in the mapped memory.
  const Result put = run(bin("portfeed"), {"p=0"}, {driver.env()}, "x");
  ASSERT_EQ(put.status, 0) << put.output << put.error;
  PtyProcess p(probe, {"gone"}, {driver.env()});
  ASSERT_TRUE(p.wait_for("before 06h=8015")) << p.output();
  EXPECT_EQ(driver.stop(), 0);
  p.send("go\n");
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_NE(p.output().find("after 06h=0000 03h=8000 0Ah=0000 0Fh=0000 0Dh=0000:0000 flag=00 "
                            "window=FF"),
            std::string::npos)
      << p.output();
  EXPECT_NE(p.output().find("went away"), std::string::npos) << p.output();
}

}  // namespace
}  // namespace zvx::e2e
