// lineconf against the driver core in-process: what a run sets is what the port then has,
// and what a second run reports; a refused run leaves the port as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lineconf/lineconf.h"
#include "platform/test_pc.h"
#include "services/port_services.h"
#include "tests/support/in_process.h"
#include "tests/support/in_process_driver.h"

namespace zvx {
namespace {

// Takes args by value so the list can be moved on; a caller passing a const row's args hands over
// a copy and the row stays intact.
RunResult run_on(TestPc& pc, std::vector<const char*> args) {
  return zvx::run_on(pc, lineconf::run, std::move(args));
}

// Each row gets a fresh TestPc and driver, so no setting leaks from one row to the next. Within a
// row both runs share them: the second run can report the new values only if the port kept them.
TEST(LineconfOnTheCore, SettingsAreKeptAndReported) {
  struct Row {
    // A setting may be split over several arguments, as in the COM1 row, where four pieces must
    // act like "COM1:115200,e,7".
    std::vector<const char*> args;
    int port;  // the port number (COMn - 1)
    std::uint32_t baud;
    // Bits as in a PC UART's line control register: the low two give data bits less 5, 04h two
    // stop bits, 08h parity on, 10h even parity. So "o,7,2" is 02h + 04h + 08h = 0Eh, and "e,8,2"
    // is 03h + 04h + 08h + 10h = 1Fh.
    std::uint8_t line_control;
    std::uint8_t protocol;
    // This and off_char are compared only in rows whose protocol is xon_xoff; the zeros in the
    // others are never checked.
    std::uint8_t on_char;
    std::uint8_t off_char;
    const char* report;  // of "COMn" after the change
  };
  const std::vector<Row> rows = {
      {{"COM3:19200,o,7,2"},
       2,
       19200,
       0x0E,
       protocol::none,
       0,
       0,
       "Status of device COM3:\n---------------------\n\n"
       "Baud\t\t= 19200\nParity\t\t= Odd\nData Bits\t= 7\nStop bits\t= 2\n"},
      {{"COM1:", "115200,", "e,", "7"},
       0,
       115200,
       0x1A,
       protocol::none,
       0,
       0,
       "Status of device COM1:\n---------------------\n\n"
       "Baud\t\t= 115200\nParity\t\t= Even\nData Bits\t= 7\nStop bits\t= 1\n"},
      {{"COM5:1500000,n,8,1,c"},
       4,
       1'500'000,
       0x03,
       protocol::cts_rts,
       0,
       0,
       "Status of device COM5:\n---------------------\n\n"
       "Baud\t\t= 1500000\nParity\t\t= None\nData Bits\t= 8\nStop bits\t= 1\n"},
      {{"COM6:4000000,e"},
       5,
       4'000'000,
       0x1B,
       protocol::none,
       0,
       0,
       "Status of device COM6:\n---------------------\n\n"
       "Baud\t\t= 4000000\nParity\t\t= Even\nData Bits\t= 8\nStop bits\t= 1\n"},
      {{"COM2:2400,n,8,1,x"},
       1,
       2400,
       0x03,
       protocol::xon_xoff,
       0x11,
       0x13,
       "Status of device COM2:\n---------------------\n\n"
       "Baud\t\t= 2400\nParity\t\t= None\nData Bits\t= 8\nStop bits\t= 1\n"},
      {{"COM4:1200,e,8,2,x,01,02h"},
       3,
       1200,
       0x1F,
       protocol::xon_xoff,
       0x01,
       0x02,
       "Status of device COM4:\n---------------------\n\n"
       "Baud\t\t= 1200\nParity\t\t= Even\nData Bits\t= 8\nStop bits\t= 2\n"},
      {{"com9", "4800,n,8,1,c"},
       8,
       4800,
       0x03,
       protocol::cts_rts,
       0,
       0,
       "Status of device COM9:\n---------------------\n\n"
       "Baud\t\t= 4800\nParity\t\t= None\nData Bits\t= 8\nStop bits\t= 1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    TestPc pc;
    driver::InProcessDriver drv(pc);
    const RunResult set = run_on(pc, row.args);
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.output, "");
    const driver::PortView view = drv.view(row.port);
    EXPECT_EQ(view.baud, row.baud);
    EXPECT_EQ(view.line_control, row.line_control);
    EXPECT_EQ(view.protocol, row.protocol);
    if (row.protocol == protocol::xon_xoff) {
      EXPECT_EQ(view.on_char, row.on_char);
      EXPECT_EQ(view.off_char, row.off_char);
    }
    // The argument list holds bare pointers, so the string needs a name that outlives the run.
    // Ports count from 0, hence port 2 is "COM3".
    const std::string name = "COM" + std::to_string(row.port + 1);
    const RunResult report = run_on(pc, {name.c_str()});
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.output, row.report);
  }
}

TEST(LineconfOnTheCore, RefusedRunsLeaveThePort) {
  struct Row {
    std::vector<const char*> args;
    const char* output;
  };
  // In the first two rows the baud rate and parity ahead of the bad field are valid, so applying
  // fields as they are parsed would show up as a changed port. 65537 is 1 modulo 65536: cut to 16
  // bits it would pass for COM1.
  const std::vector<Row> rows = {
      {{"COM1:19200,e,9"}, "ERROR: Invalid number of data bits setting \"9\""},
      {{"COM1:19200,e,7,2,x,100"},
       "ERROR: Invalid Onkey setting \"100\" (one or two hexadecimal digits)\n"},
      {{"COM11:19200"}, "ERROR: COM11: is not an Zorvaplex Port\n"},
      {{"COM65537:19200"}, "ERROR: COM65537: is not an Zorvaplex Port\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    TestPc pc;
    driver::InProcessDriver drv(pc);
    // Port 0 is COM1, the port the first two rows name and the one a wrapped 65537 would reach.
    const driver::PortView before = drv.view(0);
    const RunResult r = run_on(pc, row.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, row.output);
    const driver::PortView after = drv.view(0);
    EXPECT_EQ(after.baud, before.baud);
    EXPECT_EQ(after.line_control, before.line_control);
    EXPECT_EQ(after.protocol, before.protocol);
  }
}

}  // namespace
}  // namespace zvx
