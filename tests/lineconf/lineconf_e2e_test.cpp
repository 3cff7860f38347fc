// lineconf as a process against a zvxd of the test's own: what one run sets, a second run
// reports and the daemon's trace shows, and the port then paces its characters at the rate
// and frame that were set (loopcheck under a pseudo-terminal measures it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/lineconf/expected_text.h"
#include "tests/support/e2e.h"

namespace zvx::e2e {
namespace {

using namespace std::chrono_literals;

using lineconf_text::report;
using lineconf_text::usage;

// Every rate loopcheck wrote into the cell of its only port (row 5, column 5), in order.
std::vector<int> rates_of(const std::string& output) {
  const std::string cell = "\x1b[5;5H";
  std::vector<int> rates;
  for (std::size_t at = output.find(cell); at != std::string::npos;
       at = output.find(cell, at + cell.size())) {
    const std::string field = output.substr(at + cell.size(), 8);
    if (field.size() < 8 || field[7] != ' ') {
      ADD_FAILURE() << "rate field \"" << field << "\"";
      continue;
    }
    rates.push_back(std::stoi(field.substr(0, 6)));
  }
  return rates;
}

// The best rate loopcheck shows for port 2 over `cycles` cycles of 1024 characters. Delays on
// a busy host only lower a rate, so the best one is the nearest to the line's own pace.
int best_rate(const Daemon& daemon, std::size_t cycles) {
  PtyProcess loopcheck(bin("loopcheck"), {"s=2", "f=2"}, {daemon.env()});
  loopcheck.wait_until([&](const std::string& output) { return rates_of(output).size() >= cycles; },
                       60s);
  loopcheck.send("q");
  EXPECT_EQ(loopcheck.wait_exit(), 0) << loopcheck.output();
  const std::vector<int> rates = rates_of(loopcheck.output());
  EXPECT_GE(rates.size(), cycles) << loopcheck.output();
  return rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
}

TEST(LineconfEndToEnd, ASettingIsKeptReportedAndPacesThePort) {
  TempDir dir;
  const std::string trace = dir.file("trace");
  Daemon daemon({"--trace", trace});

  // 9600 baud, 8N1: 10 bits a character, 960 characters a second.
  const int before = best_rate(daemon, 3);

  const Result set = run(bin("lineconf"), {"COM3:19200,o,7,2"}, {daemon.env()});
  EXPECT_EQ(set.status, 0) << set.error;
  EXPECT_EQ(set.output, "");

  const Result shown = run(bin("lineconf"), {"COM3"}, {daemon.env()});
  EXPECT_EQ(shown.status, 0) << shown.error;
  EXPECT_EQ(shown.output, report(3, "19200", "Odd", 7, 2));

  // 04h went out with the merged byte, the new rate and DX as 0Ch handed it back.
  const std::string lines = read_file(trace);
  EXPECT_NE(lines.find("Extended Port Initialization AX=040E BX=4B00 CX=0000 DX=0002"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("Set Protocol"), std::string::npos) << lines;

  // 19200 baud with 7 data bits, parity and 2 stop bits: 11 bits, 1745 characters a second.
  // At one tick's resolution, 1024 characters take 19 or 20 ticks before and 10 or 11 after.
  const int after = best_rate(daemon, 3);
  RecordProperty("rate_before", before);
  RecordProperty("rate_after", after);
  EXPECT_LE(before, 1000);
  EXPECT_GE(before, 600);
  EXPECT_LE(after, 1900);
  EXPECT_GE(after * 2, before * 3) << "before " << before << ", after " << after;
  EXPECT_EQ(daemon.stop(), 0);
}

TEST(LineconfEndToEnd, CommandLines) {
  struct Row {
    std::vector<std::string> args;
    std::string output;
    int status;
  };
  const std::vector<Row> rows = {
      {{}, usage, 0},
      {{"/?"}, usage, 0},
      {{"COM3"}, report(3, "9600", "None", 8, 1), 0},
      {{"COM11:9600"}, "ERROR: COM11: is not an Zorvaplex Port\n", 255},
      {{"COM3:9600,n,9"}, "ERROR: Invalid number of data bits setting \"9\"", 255},
      {{"COM3:9600,n,8,1,x,1ff"},
       "ERROR: Invalid Onkey setting \"1ff\" (one or two hexadecimal digits)\n",
       255},
      {{std::string(200, '1')}, "ERROR: Setting string longer than 119 characters\n", 255},
      // None of the refused runs changed COM3.
      {{"COM3"}, report(3, "9600", "None", 8, 1), 0},
      // The fastest rates are taken; one past them is refused by the driver, which keeps the
      // port's rate (and says so in its log).
      {{"COM4:3000000"}, "", 0},
      {{"COM4"}, report(4, "3000000", "None", 8, 1), 0},
      {{"COM4:4000001,e"}, "", 0},
      {{"COM4"}, report(4, "3000000", "Even", 8, 1), 0},
  };
  Daemon daemon;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.empty() ? std::string("(none)") : row.args[0]);
    const Result r = run(bin("lineconf"), row.args, {daemon.env()});
    EXPECT_EQ(r.output, row.output);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.error, "");
  }
  EXPECT_EQ(daemon.stop(), 0);
}

TEST(LineconfEndToEnd, WithoutADriverNoPortIsABoardPort) {
  TempDir dir;
  const Result r = run(bin("lineconf"), {"COM1:9600"}, {"ZVX_DRIVER=" + dir.file("none.sock")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.output, "ERROR: COM1: is not an Zorvaplex Port\n");
  EXPECT_NE(r.error.find("no port driver is running"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace zvx::e2e
