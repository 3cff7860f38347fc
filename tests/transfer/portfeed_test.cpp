// portfeed on the test PC: a port that takes every character (or times some out), files in
// the test PC's directory, standard input as a byte string.
#include "transfer/portfeed.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/test_pc.h"
#include "services/port_services.h"

namespace zvx {
namespace {

// Service 01h: the characters it took, the ports they went to, time-outs on given calls.
struct FakeSink {
  explicit FakeSink(TestPc& pc, std::set<int> timeouts = {}) : timeouts_(std::move(timeouts)) {
    pc.set_handler([this](const Regs& in, Regs& out, SegRegs&, CallBytes&) {
      ASSERT_EQ(in.ah(), service::output_char);
      ports.insert(in.dx);
      ++calls;
      if (timeouts_.count(calls) != 0) {
        out.ax = status::timeout | in.al();
        return;
      }
      sent += static_cast<char>(in.al());
      out.ax = status::th_empty | status::ts_empty;
    });
  }
  std::string sent;
  int calls = 0;
  std::set<std::uint16_t> ports;

 private:
  std::set<int> timeouts_;
};

int run_feed(TestPc& pc, const std::vector<const char*>& args) {
  return run_program(pc, [&] { return portfeed::run(pc, Args(args.data(), args.size())); });
}

std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(PortFeed, RefusesBeforeTouchingThePort) {
  struct Case {
    std::vector<const char*> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{},
       "Usage: portfeed <p=port_number> <f=file_name>\n"
       "portfeed reads characters from a file then writes them to serial port using\n"
       "INT 14H function calls. portfeed continues to read/write characters until\n"
       "a key is pressed on the keyboard.\n"},
      {{"f=missing.txt"}, "Cannot open missing.txt for reading\n"},
      {{"p=1", "f="}, "Cannot open  for reading\n"},
      // "+p" is portdump's: refused before the (missing) file is looked for.
      {{"f=missing.txt", "p=1", "+p"}, "Unknown argument :+p:\n"},
      {{"P=1"}, "Unknown argument :P=1:\n"},
      {{"x", "f=data.txt"}, "Unknown argument :x:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TestPc pc;
    pc.put_file("data.txt", "abc");
    pc.set_input("from standard input");
    FakeSink sink(pc);
    EXPECT_EQ(run_feed(pc, c.args), 1);
    EXPECT_EQ(pc.output(), c.output);
    EXPECT_TRUE(pc.calls().empty());
    EXPECT_EQ(pc.kbhit_polls(), 0);
  }
}

TEST(PortFeed, SendsUntilTheEndOrAKey) {
  std::string every_byte;  // standard input is not a text file: Ctrl-Z and CR LF go as they are
  for (int b = 0; b <= 0xFF; ++b) every_byte += static_cast<char>(b);
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::string file;   // data.txt
    std::string input;  // standard input
    int key_after_polls;
    std::string sent;
    std::uint16_t port;
    int polls;
  };
  const std::vector<Case> cases = {
      {"empty file", {"f=data.txt"}, "", "", 0, "", 0, 0},
      {"50 characters, no key: ends without waiting",
       {"f=data.txt"},
       letters(50),
       "",
       0,
       letters(50),
       0,
       0},
      // The key waits from the start; the first test comes at the 101st read.
      {"250 characters with a key waiting",
       {"f=data.txt"},
       letters(250),
       "",
       1,
       letters(101),
       0,
       1},
      {"key at the third test", {"p=3", "f=data.txt"}, letters(1000), "", 3, letters(303), 3, 3},
      // The read that meets the end counts as one: 101 characters and the end make 102 reads.
      {"101 characters, no key", {"f=data.txt"}, letters(101), "", 0, letters(101), 0, 1},
      {"100 characters, no key", {"f=data.txt"}, letters(100), "", 0, letters(100), 0, 1},
      {"CR LF read as LF", {"f=data.txt"}, "AB\r\nC", "", 0, "AB\nC", 0, 0},
      {"a lone CR kept", {"f=data.txt"}, "A\rB\r", "", 0, "A\rB\r", 0, 0},
      {"nothing after Ctrl-Z",
       {"f=data.txt"},
       "ab\x1a"
       "cd",
       "",
       0,
       "ab",
       0,
       0},
      {"standard input to port 2", {"p=2"}, "", "hello", 0, "hello", 2, 0},
      {"standard input untranslated", {"p=2"}, "", every_byte, 0, every_byte, 2, 2},
      {"later argument wins",
       {"p=9", "f=other.txt", "p=-1", "f=data.txt"},
       "xy",
       "",
       0,
       "xy",
       0xFFFF,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPc pc;
    pc.put_file("data.txt", c.file);
    pc.set_input(c.input);
    pc.key_after_polls(c.key_after_polls);
    FakeSink sink(pc);
    EXPECT_EQ(run_feed(pc, c.args), 0);
    EXPECT_EQ(sink.sent, c.sent);
    EXPECT_EQ(pc.output(), "\n" + std::to_string(c.sent.size()) + " bytes transmitted\n");
    EXPECT_EQ(pc.kbhit_polls(), c.polls);
    for (std::uint16_t dx : sink.ports) EXPECT_EQ(dx, c.port);
  }
}

// Characters the driver did not take are not counted as sent, and the run does not pass for
// a success.
TEST(PortFeed, TimedOutCharactersAreReported) {
  struct Case {
    std::set<int> timeouts;
    std::string output;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, "\n10 bytes transmitted\n", 0},
      {{3, 7}, "\n8 bytes transmitted\n2 bytes timed out in output_char()\n", 1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "\n0 bytes transmitted\n10 bytes timed out in output_char()\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TestPc pc;
    pc.put_file("data.txt", "0123456789");
    FakeSink sink(pc, c.timeouts);
    EXPECT_EQ(run_feed(pc, {"f=data.txt"}), c.status);
    EXPECT_EQ(pc.output(), c.output);
    EXPECT_EQ(sink.calls, 10);  // each character is offered once, never retried
  }
}

}  // namespace
}  // namespace zvx
