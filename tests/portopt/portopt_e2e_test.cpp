// The built portopt against a zvxd of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/portopt/record_fields.h"
#include "tests/support/e2e.h"

namespace zvx {
namespace {

using portopt_test::Buffers;
using portopt_test::hex;
using portopt_test::parse_dump;

// Every call starts a new process that is pointed at this daemon through its environment, so
// whatever one run leaves for the next must be held by the daemon.
e2e::Result portopt(const e2e::Daemon& daemon, const std::vector<std::string>& args) {
  return e2e::run(e2e::bin("portopt"), args, {daemon.env()});
}

// The dump prints bare hex digits, hence base 16. A missing field makes at() throw, so it cannot
// pass as zero.
unsigned value_of(const std::map<std::string, std::string>& fields, const std::string& name) {
  return static_cast<unsigned>(std::stoul(fields.at(name), nullptr, 16));
}

TEST(PortoptEndToEnd, ChangeIsKeptByTheDriverForTheNextRun) {
  e2e::Daemon daemon;
  const e2e::Result before = portopt(daemon, {"COM1", "+v"});
  ASSERT_EQ(before.status, 0) << before.output << before.error;
  const auto old = parse_dump(before.output);
  // The dump has 47 fields, nine of them two bytes wide. Counting them first catches a layout that
  // parse_dump read only in part.
  ASSERT_EQ(old.size(), 47U) << before.output;

  const e2e::Result change = portopt(daemon, {"COM1", "+rts", "in=25"});
  ASSERT_EQ(change.status, 0) << change.output << change.error;
  EXPECT_EQ(change.output.rfind("COM1: +rts ", 0), 0U) << change.output;
  EXPECT_NE(change.output.find(" in=25%  eot1="), std::string::npos) << change.output;
  EXPECT_EQ(change.output.find('\n'), std::string::npos) << "the summary has no line end";

  const e2e::Result after = portopt(daemon, {"COM1", "+v"});
  ASSERT_EQ(after.status, 0) << after.output << after.error;
  // With +v a line end follows the summary and the dump comes after it, so one character more than
  // the first run's output is compared.
  EXPECT_EQ(after.output.substr(0, change.output.size() + 1), change.output + "\n");

  // Field by field: the changed ones as portopt computes them, every other as it was.
  auto expected = old;
  expected["eot"] = "00";
  // Bit 12 is the +rts switch. The other bits come from the old value, and four digits match how
  // the dump prints a word.
  expected["tty_options"] = hex(value_of(old, "tty_options") | 0x1000, 4);
  const Buffers b = portopt_test::share_buffers(
      Buffers{value_of(old, "inb1"), value_of(old, "num_in"), value_of(old, "outb1"),
              value_of(old, "num_out")},
      25);
  expected["inb1"] = hex(b.inb1, 2);
  expected["num_in"] = hex(b.num_in, 2);
  expected["outb1"] = hex(b.outb1, 2);
  expected["num_out"] = hex(b.num_out, 2);
  EXPECT_EQ(parse_dump(after.output), expected) << after.output;
}

TEST(PortoptEndToEnd, FailingRunsLeaveTheRecordAsItWas) {
  e2e::Daemon daemon;
  const e2e::Result before = portopt(daemon, {"COM1", "+v"});
  ASSERT_EQ(before.status, 0) << before.output << before.error;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // Most rows put acceptable words before the refused one, so a program that wrote after each word
  // would be caught.
  const std::vector<Row> rows = {
      {{"COM1", "-rts", "in=50", "len=300"}, 7, "300\a - Length must be 255 or less\n"},
      {{"COM1", "+crlf", "+foo"}, 5, "+foo\a - Unknown option\n"},
      {{"COM1", "usr=3", "eot1=XYZ"}, 6, "xYZ\a - Invalid hex number\n"},
      {{"COM1", "+noedit", "in=101"}, 8, "\aInvalid in buffer percentage specified\n"},
  };
  // One daemon serves all rows, so each row is checked against the state from before the first.
  for (const Row& row : rows) {
    const e2e::Result r = portopt(daemon, row.args);
    EXPECT_EQ(r.status, row.status) << row.args.back();
    EXPECT_EQ(r.output, row.output) << row.args.back();
    const e2e::Result now = portopt(daemon, {"COM1", "+v"});
    EXPECT_EQ(now.output, before.output) << "after " << row.args.back();
  }
}

TEST(PortoptEndToEnd, PortsTheDriverDoesNotServe) {
  {
    e2e::Daemon daemon;
    const e2e::Result r = portopt(daemon, {"COM200", "+rts"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "COM200\a is not a Zorvaplex port\n");
  }
  {
    // Level 17 is one below the lowest accepted level, 18.
    e2e::Daemon daemon({"--version-level", "17"});
    const e2e::Result r = portopt(daemon, {"COM1", "+rts"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.output, "\aThe version of Zorvaplex driver running does not support portopt\n");
  }
  {
    // No driver at all: the interrupt comes back as it went, so no board port answers.
    e2e::TempDir dir;
    // The path lies in a new, empty directory, so nothing listens there. The usual message still
    // goes to standard output, and something must also appear on standard error.
    const e2e::Result r = e2e::run(e2e::bin("portopt"), {"COM1", "+rts"},
                                   {"ZVX_DRIVER=" + dir.file("none.sock")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "COM1\a is not a Zorvaplex port\n");
    EXPECT_FALSE(r.error.empty());
  }
}

}  // namespace
}  // namespace zvx
