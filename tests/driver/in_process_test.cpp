// The driver core plugged into a TestPc, used through the real client library.
#include "tests/support/in_process_driver.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/test_pc.h"
#include "client/port_client.h"
#include "services/port_record.h"

namespace zvx::driver {
namespace {

constexpr std::uint64_t ms = 1'000'000;

TEST(InProcessDriver, ClientLibraryOnLoopedPorts) {
  TestPc pc;
  InProcessDriver driver(pc);
  PortClient client(pc);

  EXPECT_EQ(client.is_board_port(0), 1);
  EXPECT_EQ(client.is_board_port(9), 1);
  EXPECT_EQ(client.is_board_port(10), 0);

  const FarPtr flag = FarPtr::from_packed(client.register_port(2));
  EXPECT_EQ(flag, (FarPtr{0x9F00, 0x0002}));
  EXPECT_EQ(client.register_port(10), 0u);
  EXPECT_EQ(pc.peekb(flag), 0);

  // 01h queues and returns at once; 02h waits, and the clock moves by one character time.
  EXPECT_TRUE(client.output_char(2, 'Z') & status::th_empty);
  EXPECT_EQ(pc.clock_ns(), 0u);
  std::uint8_t received = 0;
  const FarPtr at = pc.place(&received, 1);
  const std::uint16_t rx = client.receive_char(2, at);
  EXPECT_EQ(rx & 0xFF, 'Z');
  EXPECT_FALSE(rx & status::timeout);
  EXPECT_EQ(received, 'Z');
  EXPECT_EQ(pc.clock_ns(), (10'000'000'000u + 4800) / 9600);

  // A packet out and back at 115200: 88.9 ms of the TestPc's clock.
  client.ext_port_init(0, 115200, 'n', 8, 1);
  std::array<std::uint8_t, 1024> out{};
  std::array<std::uint8_t, 1024> in{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>('A' + i % 26);
  const FarPtr out_at = pc.place(out.data(), out.size());
  const FarPtr in_at = pc.place(in.data(), in.size());
  const std::uint64_t start = pc.clock_ns();
  EXPECT_EQ(client.string_output(0, out_at, 1024), 1024);
  EXPECT_EQ(client.string_input(0, in_at, 1024), 1024);
  EXPECT_EQ(in, out);
  EXPECT_NEAR(static_cast<double>(pc.clock_ns() - start) / 1e6, 88.889, 0.01);

  // The flag follows the clock as a program advances it by hand.
  const FarPtr flag9 = FarPtr::from_packed(client.register_port(9));
  client.output_char(8, 'q');
  EXPECT_EQ(pc.peekb(flag9), 0);
  pc.advance_clock_ns(2 * ms);
  EXPECT_NE(pc.peekb(flag9), 0);
  EXPECT_EQ(client.input_count(9), 1);
  EXPECT_TRUE(client.port_status(9) & status::data_ready);

  // Driver memory is read-only to programs.
  pc.pokeb(flag9, 0);
  EXPECT_NE(pc.peekb(flag9), 0);
  client.flush_buffers(9);
  EXPECT_EQ(pc.peekb(flag9), 0);

  // A default break of 9 ticks moves the clock by 9 ticks.
  const std::uint64_t before_break = pc.clock_ns();
  client.send_break(8, 0);
  EXPECT_EQ(pc.clock_ns() - before_break, ns_at_tick(9));
  EXPECT_TRUE(client.port_status(9) & status::brk_interrupt);

  // 11h on port 8 shows at port 9, deltas once.
  client.set_dtr_rts(8, 0, 1);
  EXPECT_EQ(client.port_status(9) & 0xFF, status::dsr | status::cd | status::delta_cts);
  EXPECT_EQ(client.port_status(9) & 0xFF, status::dsr | status::cd);
  EXPECT_EQ(client.set_protocol(8, protocol::xon_xoff, 0x11, 0x13), 0);
  EXPECT_EQ(driver.view(8).protocol, protocol::xon_xoff);
}

// Programs that load their own registers: 12h through ES:SI, 0Ch/04h.
TEST(InProcessDriver, RecordThroughCallerMemory) {
  TestPc pc;
  InProcessDriver driver(pc);
  std::array<std::uint8_t, 56> record{};
  const FarPtr at = pc.place(record.data(), record.size());
  Regs in;
  in.set_ah(service::port_record_access);
  in.bx = port_record::access_bx;
  in.cx = port_record::read_cx;
  in.dx = 3;
  in.si = at.offset;
  SegRegs seg;
  seg.es = at.segment;
  Regs out;
  pc.int86x(port_interrupt, in, out, seg);
  EXPECT_EQ(out.dx, 3);
  namespace off = port_record::offset;
  EXPECT_EQ(record[off::device], 3);
  EXPECT_EQ(record[off::num_in], 16);
  record[off::tty_options + 1] = 0x10;  // tty_options 1000h
  record[off::num_out] = 2;
  in.cx = port_record::write_cx;
  pc.int86x(port_interrupt, in, out, seg);
  EXPECT_EQ(driver.core().record(3)[off::tty_options + 1], 0x10);
  EXPECT_EQ(driver.view(3).output_capacity, 512u);
}

// The board on the TestPc's bus: OUT switches the window, FFh elsewhere and while off.
TEST(InProcessDriver, BoardWindowOnTheBus) {
  TestPc pc;
  InProcessDriver driver(pc);
  const FarPtr window{0xD000, 0x0000};
  const FarPtr last{0xDFFF, 0x000F};
  const FarPtr outside{0xC800, 0x0000};
  pc.pokeb(window, 0x12);
  EXPECT_EQ(pc.peekb(window), 0xFF);
  pc.outp(0x302, 0x00);
  pc.outp(0x300, 0x40);
  pc.pokeb(window, 0x12);
  pc.pokeb(last, 0x34);
  EXPECT_EQ(pc.peekb(window), 0x12);
  EXPECT_EQ(pc.peekb(last), 0x34);
  EXPECT_EQ(pc.peekb(outside), 0xFF);
  EXPECT_EQ(driver.board_ram()[0], 0x12);
  EXPECT_EQ(driver.board_ram()[0xFFFF], 0x34);
  EXPECT_EQ(pc.peekb(FarPtr{driver_memory::segment, driver_memory::board_window_on}), 1);
  pc.outp(0x300, 0x00);
  EXPECT_EQ(pc.peekb(window), 0xFF);
  EXPECT_EQ(pc.peekb(FarPtr{driver_memory::segment, driver_memory::board_window_on}), 0);
}

// Many programs detect ports with 06h over 0-255; unconfigured ones answer at once.
TEST(InProcessDriver, UnconfiguredPortsThroughTheGate) {
  TestPc pc;
  InProcessDriver driver(pc);
  PortClient client(pc);
  int found = 0;
  for (int p = 0; p < 256; ++p) found += client.is_board_port(static_cast<std::int16_t>(p));
  EXPECT_EQ(found, 10);
  EXPECT_EQ(client.output_char(200, 'x'), status::timeout);
  EXPECT_EQ(client.port_status(-1), status::timeout);
  EXPECT_EQ(pc.clock_ns(), 0u);
}

}  // namespace
}  // namespace zvx::driver
