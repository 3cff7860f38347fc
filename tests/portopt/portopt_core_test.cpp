// portopt against the driver core in-process: the driver keeps what the program wrote, the
// port's line settings survive the re-initialisation, and a refused run changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_pc.h"
#include "portopt/portopt.h"
#include "tests/portopt/record_fields.h"
#include "tests/support/in_process.h"
#include "tests/support/in_process_driver.h"

namespace zvx {
namespace {

namespace off = portopt::offset;

RunResult run_on(TestPc& pc, std::vector<const char*> args) {
  return zvx::run_on(pc, portopt::run, std::move(args));
}

TEST(PortoptOnTheCore, ChangesAreKeptAndLineSettingsStay) {
  // Settings other than the defaults, so that a re-initialisation with anything but the
  // port's own would show.
  driver::DriverConfig config = driver::DriverConfig::default_board();
  ASSERT_EQ(config.ports.at(0).number, 0);
  config.ports[0].baud = 2400;
  config.ports[0].line_control = 0x1A;  // 7 data bits, 1 stop bit, even parity
  TestPc pc;
  driver::InProcessDriver drv(pc, config);
  const auto before = drv.core().record(0);
  const driver::PortView view_before = drv.view(0);

  const RunResult change = run_on(pc, {"COM1", "+rts", "in=25", "len=7"});
  ASSERT_EQ(change.status, 0) << change.output;
  EXPECT_EQ(change.output.rfind("COM1: +rts ", 0), 0U) << change.output;
  EXPECT_NE(change.output.find(" in=25%  "), std::string::npos) << change.output;

  auto expected = before;
  expected[off::eot] = 0;
  expected[off::escape] = 7;
  expected[off::tty_options + 1] = static_cast<std::uint8_t>(expected[off::tty_options + 1] | 0x10);
  const portopt_test::Buffers b = portopt_test::share_buffers(
      {before[off::inb1], before[off::num_in], before[off::outb1], before[off::num_out]}, 25);
  expected[off::inb1] = static_cast<std::uint8_t>(b.inb1);
  expected[off::num_in] = static_cast<std::uint8_t>(b.num_in);
  expected[off::outb1] = static_cast<std::uint8_t>(b.outb1);
  expected[off::num_out] = static_cast<std::uint8_t>(b.num_out);
  EXPECT_EQ(drv.core().record(0), expected);

  const driver::PortView view_after = drv.view(0);
  EXPECT_EQ(view_before.baud, 2400U);
  EXPECT_EQ(view_after.baud, 2400U);
  EXPECT_EQ(view_after.line_control, 0x1A);

  // A second run reads the kept record: its summary is the first run's.
  const RunResult show = run_on(pc, {"COM1", "+v"});
  ASSERT_EQ(show.status, 0);
  EXPECT_EQ(show.output.substr(0, change.output.size() + 1), change.output + "\n");
}

TEST(PortoptOnTheCore, RefusedRunsLeaveTheRecord) {
  struct Row {
    std::vector<const char*> args;
    int status;
  };
  const std::vector<Row> rows = {
      {{"COM1", "-rts", "in=50", "len=300"}, 7},
      {{"COM1", "+crlf", "+foo"}, 5},
      {{"COM1", "usr=3", "eot1=xyz"}, 6},
      {{"COM1", "in=10", "usr=9"}, 9},
      {{"COM20", "+rts"}, 3},  // no such port on the default board
  };
  for (const Row& row : rows) {
    TestPc pc;
    driver::InProcessDriver drv(pc);
    const auto before = drv.core().record(0);
    const RunResult r = run_on(pc, row.args);
    EXPECT_EQ(r.status, row.status) << row.args.back() << ": " << r.output;
    EXPECT_EQ(drv.core().record(0), before) << row.args.back();
  }
}

}  // namespace
}  // namespace zvx
