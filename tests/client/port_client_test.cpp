// The client library through a recording gate: each call loads exactly its registers, and
// registers a call does not name keep what the previous call left there.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/test_pc.h"
#include "client/port_client.h"

namespace zvx {
namespace {

// One call and the registers the gate must see. The rows also pin down conversions: 115200 is
// 1C200h, so CX gets 1 and BX gets C200h, and port -1 arrives in DX as FFFFh.
struct LoadCase {
  std::string name;
  std::function<void(PortClient&)> call;
  std::uint16_t ax, bx, cx, dx;
};

TEST(PortClient, LoadsTheRegistersOfEachService) {
  // In the ext_port_init rows AL is a sum of line control bits: even parity 18h plus seven data
  // bits 02h gives 1Ah, and eight data bits 03h plus two stop bits 04h gives 07h. Values outside
  // the known set are not refused: 5 data bits load the same bits as 7, and 3 stop bits the same
  // as 1. set_protocol keeps only the low byte of each value, so 211h and 13h are packed into BX
  // as 1311h.
  const std::vector<LoadCase> cases = {
      {"ext_port_init 9600 e 7 1", [](PortClient& c) { c.ext_port_init(3, 9600, 'e', 7, 1); },
       0x041A, 0x2580, 0x0000, 3},
      {"ext_port_init 19200 n 8 2", [](PortClient& c) { c.ext_port_init(1, 19200, 'n', 8, 2); },
       0x0407, 0x4B00, 0x0000, 1},
      {"ext_port_init 300 o 8 1", [](PortClient& c) { c.ext_port_init(0, 300, 'o', 8, 1); },
       0x040B, 0x012C, 0x0000, 0},
      {"ext_port_init 115200", [](PortClient& c) { c.ext_port_init(0, 115200, 'n', 8, 1); },
       0x0403, 0xC200, 0x0001, 0},
      {"upper-case O is no parity", [](PortClient& c) { c.ext_port_init(0, 9600, 'O', 8, 1); },
       0x0403, 0x2580, 0x0000, 0},
      {"other data and stop bits", [](PortClient& c) { c.ext_port_init(0, 9600, 'x', 5, 3); },
       0x0402, 0x2580, 0x0000, 0},
      {"send_break default", [](PortClient& c) { c.send_break(2, 0); }, 0x0700, 9, 0, 2},
      {"send_break 25", [](PortClient& c) { c.send_break(2, 25); }, 0x0701, 25, 0, 2},
      {"set_dtr_rts rts only", [](PortClient& c) { c.set_dtr_rts(4, 1, 0); }, 0x1102, 0, 0, 4},
      {"set_dtr_rts dtr only", [](PortClient& c) { c.set_dtr_rts(4, 0, 1); }, 0x1101, 0, 0, 4},
      {"set_dtr_rts 2 and 2", [](PortClient& c) { c.set_dtr_rts(4, 2, 2); }, 0x1100, 0, 0, 4},
      {"set_protocol xon/xoff", [](PortClient& c) { c.set_protocol(5, 0x103, 0x211, 0x13); },
       0x0503, 0x1311, 0, 5},
      {"output_char low byte", [](PortClient& c) { c.output_char(6, 0x1241); }, 0x0141, 0, 0, 6},
      {"port_status", [](PortClient& c) { c.port_status(-1); }, 0x0300, 0, 0, 0xFFFF},
      {"flush_buffers", [](PortClient& c) { c.flush_buffers(7); }, 0x0900, 0, 0, 7},
      {"input_count", [](PortClient& c) { c.input_count(8); }, 0x0A00, 0, 0, 8},
      {"register_port", [](PortClient& c) { c.register_port(9); }, 0x0D00, 0, 0, 9},
      {"identify", [](PortClient& c) { c.is_board_port(255); }, 0x0600, 0, 0, 255},
      {"string_output", [](PortClient& c) { c.string_output(1, FarPtr{0x1234, 0x10}, 80); },
       0x0E00, 0x0010, 80, 1},
      {"string_input", [](PortClient& c) { c.string_input(1, FarPtr{0x1234, 0x20}, 1023); },
       0x0F00, 0x0020, 1023, 1},
  };
  for (const auto& row : cases) {
    // Registers persist in a client, so each row needs a new one; otherwise the zeros expected in
    // unnamed registers would be leftovers of the row before.
    TestPc pc;
    PortClient client(pc);
    row.call(client);
    // ASSERT rather than EXPECT, because the next line indexes the first recorded call.
    ASSERT_EQ(pc.calls().size(), 1u) << row.name;
    const Regs& in = pc.calls()[0].in;
    EXPECT_EQ(in.ax, row.ax) << row.name;
    EXPECT_EQ(in.bx, row.bx) << row.name;
    EXPECT_EQ(in.cx, row.cx) << row.name;
    EXPECT_EQ(in.dx, row.dx) << row.name;
    EXPECT_EQ(in.si, 0) << row.name;
    EXPECT_EQ(in.di, 0) << row.name;
  }
}

TEST(PortClient, RegistersPersistAcrossCalls) {
  TestPc pc;
  PortClient client(pc);
  // Even parity with eight data bits makes the line control byte 18h + 03h = 1Bh, the AL value
  // followed through the next two calls. This call also puts C200h in BX and 1 in CX, so the
  // checks below can tell that string_output replaced both.
  client.ext_port_init(1, 115200, 'e', 8, 1);
  client.string_output(1, FarPtr{0x2000, 0x0004}, 12);
  client.port_status(2);
  client.output_char(2, 'Z');
  ASSERT_EQ(pc.calls().size(), 4u);
  // port_status names no register: BX, CX and ES stay as string_output left them, and AL
  // keeps the line control byte of ext_port_init until output_char replaces it.
  EXPECT_EQ(pc.calls()[1].in.ax, 0x0E1B);
  EXPECT_EQ(pc.calls()[2].in.ax, 0x031B);
  EXPECT_EQ(pc.calls()[2].in.bx, 0x0004);
  EXPECT_EQ(pc.calls()[2].in.cx, 12);
  // The segment of the far pointer travels in ES and its offset in BX, so 2000h here and 0004h
  // above are the two halves of string_output's address.
  EXPECT_EQ(pc.calls()[2].es, 0x2000);
  EXPECT_EQ(pc.calls()[3].in.ax, 0x015A);
  EXPECT_EQ(pc.calls()[3].in.bx, 0x0004);
}

// What the driver is made to answer and what the client must make of it. The calls return
// different types, so each result is widened to 32 bits for one common comparison.
struct ResultCase {
  std::string name;
  Regs answer;
  std::uint16_t es;
  std::function<std::uint32_t(PortClient&, TestPc&)> call;
  std::uint32_t expected;
};

TEST(PortClient, HandsBackRawResults) {
  auto answer = [](std::uint16_t ax, std::uint16_t bx = 0) {
    Regs r;
    r.ax = ax;
    r.bx = bx;
    return r;
  };
  // The level rows probe both edges of the accepted range: AL from 17 to 29 counts as a board
  // port, while 16 and 30 do not. The 7F15h row has a fitting level, 21, and fails only because
  // bit 7 of AH is clear. A registered address is returned with ES in the upper half and BX in the
  // lower, so 9F00h and 0003h give 9F000003h; zero in both means refused.
  const std::vector<ResultCase> cases = {
      {"set_protocol drops AL", answer(0x12FF), 0,
       [](PortClient& c, TestPc&) { return c.set_protocol(0, 0, 0, 0); }, 0x12},
      {"set_protocol FFh", answer(0xFF00), 0,
       [](PortClient& c, TestPc&) { return c.set_protocol(0, 0, 0, 0); }, 0xFF},
      {"level 16", answer(0x8010), 0, [](PortClient& c, TestPc&) { return c.is_board_port(0); }, 0},
      {"level 17", answer(0x8011), 0, [](PortClient& c, TestPc&) { return c.is_board_port(0); }, 1},
      {"level 29", answer(0x801D), 0, [](PortClient& c, TestPc&) { return c.is_board_port(0); }, 1},
      {"level 30", answer(0x801E), 0, [](PortClient& c, TestPc&) { return c.is_board_port(0); }, 0},
      {"AH bit 7 clear", answer(0x7F15), 0,
       [](PortClient& c, TestPc&) { return c.is_board_port(0); }, 0},
      {"register refused", answer(0, 0), 0,
       [](PortClient& c, TestPc&) { return c.register_port(0); }, 0},
      {"register address", answer(0, 0x0003), 0x9F00,
       [](PortClient& c, TestPc&) { return c.register_port(3); }, 0x9F000003},
      {"input_count", answer(0x1234), 0, [](PortClient& c, TestPc&) { return c.input_count(0); },
       0x1234},
  };
  for (const auto& row : cases) {
    TestPc pc;
    // The handler overwrites all the output registers and ES with the row's answer, so the result
    // cannot depend on what the call loaded.
    pc.set_handler([&](const Regs&, Regs& out, SegRegs& seg, CallBytes&) {
      out = row.answer;
      seg.es = row.es;
    });
    PortClient client(pc);
    EXPECT_EQ(row.call(client, pc), row.expected) << row.name;
  }
}

TEST(PortClient, ReceiveCharStoresTheCharacterEvenOnATimeout) {
  TestPc pc;
  // AH 80h has the time-out bit set and AL holds 41h. The handler writes no memory, so a 41h in
  // the buffer can only have been stored by the client.
  pc.set_handler([](const Regs&, Regs& out, SegRegs&, CallBytes&) { out.ax = 0x8041; });
  PortClient client(pc);
  std::uint8_t received = 0;
  // receive_char takes a far address, so the local byte has to be placed before the call.
  const FarPtr where = pc.place(&received, 1);
  const std::uint16_t result = client.receive_char(0, where);
  // The raw result must keep its time-out bit, as that is how a caller learns that the stored byte
  // is no received character.
  EXPECT_NE(result & 0x8000, 0);
  EXPECT_EQ(received, 0x41);
}

}  // namespace
}  // namespace zvx
