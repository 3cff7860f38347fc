// portfeed and portdump on the test PC against the driver core itself: the real services,
// queues, flow control and data-waiting flag, on a virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "driver/core/config.h"
#include "platform/test_pc.h"
#include "services/port_services.h"
#include "tests/support/in_process_driver.h"
#include "transfer/portdump.h"
#include "transfer/portfeed.h"

namespace zvx {
namespace {

constexpr std::uint64_t ns_per_s = 1'000'000'000;

driver::DriverConfig config(std::vector<std::string_view> options) {
  std::string error;
  auto c = driver::parse_driver_options(options, error);
  EXPECT_TRUE(c.has_value()) << error;
  return c.value_or(driver::DriverConfig::default_board());
}

int run(TestPc& pc, int (*program)(Pc&, Args), const std::vector<const char*>& args) {
  return run_program(pc, [&] { return program(pc, Args(args.data(), args.size())); });
}

void set_protocol(driver::InProcessDriver& driver, int port, std::uint8_t code) {
  Regs in;
  Regs out;
  SegRegs seg;
  in.set_ah(service::set_protocol);
  in.set_al(code);
  in.dx = static_cast<std::uint16_t>(port);
  std::vector<std::uint8_t> none;
  CallBytes bytes{{}, none};
  driver.serve(in, out, seg, bytes);
}

// Every byte value but Ctrl-Z, CR LF pairs among them: 3000 bytes, less than a queue holds.
std::string text_with_every_byte() {
  std::string s;
  for (int b = 0; b <= 0xFF; ++b) {
    if (b != 0x1A) s += static_cast<char>(b);
  }
  while (s.size() < 3000) s += (s.size() % 50 == 0) ? std::string("\r\n") : std::string(1, 'q');
  return s;
}

// portfeed puts a text file on port 8; it crosses the null modem to port 9, where portdump
// takes it from the queue the core filled, reading the flag the core keeps.
TEST(TransferOnTheCore, FileAcrossThePair) {
  const std::string sent = text_with_every_byte();
  std::string as_read;  // CR LF read as LF
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (!(sent[i] == '\r' && i + 1 < sent.size() && sent[i + 1] == '\n')) as_read += sent[i];
  }
  std::string as_written;  // LF written as CR LF
  for (char c : as_read) as_written += c == '\n' ? std::string("\r\n") : std::string(1, c);

  for (const bool poll_mode : {false, true}) {
    SCOPED_TRACE(poll_mode ? "poll mode" : "register mode");
    TestPc pc;
    driver::InProcessDriver driver(pc, config({"--port", "8+9=pair,baud=115200"}));
    pc.put_file("sent.txt", sent);
    ASSERT_EQ(run(pc, portfeed::run, {"p=8", "f=sent.txt"}), 0);
    EXPECT_EQ(pc.output(), "\n" + std::to_string(as_read.size()) + " bytes transmitted\n");

    pc.advance_clock_ns(ns_per_s);  // time enough for every character to cross at 115200
    EXPECT_EQ(driver.view(9).input_count, as_read.size());

    pc.key_after_polls(pc.kbhit_polls() + 2);
    std::vector<const char*> args{"p=9", "f=got.txt"};
    if (poll_mode) args.push_back("+p");
    ASSERT_EQ(run(pc, portdump::run, args), 0);
    EXPECT_EQ(pc.file("got.txt"), as_written);
    EXPECT_NE(pc.output().find("\n" + std::to_string(as_read.size()) + " bytes received\n"),
              std::string::npos);
    EXPECT_EQ(driver.view(9).input_count, 0u);
  }
}

// A port whose far end never raises CTS, with CTS/RTS handshaking: the output queue fills
// and every later character times out. portfeed counts only what the driver took.
TEST(TransferOnTheCore, HeldPortTimesOutAndIsReported) {
  TestPc pc;
  driver::InProcessDriver driver(pc, config({"--port", "12=open"}));
  set_protocol(driver, 12, protocol::cts_rts);
  pc.put_file("sent.txt", std::string(5000, 'z'));
  EXPECT_EQ(run(pc, portfeed::run, {"p=12", "f=sent.txt"}), 1);
  const std::size_t taken = driver.view(12).output_count;
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, 5000u);
  EXPECT_EQ(pc.output(), "\n" + std::to_string(taken) + " bytes transmitted\n" +
                             std::to_string(5000 - taken) + " bytes timed out in output_char()\n");
}

}  // namespace
}  // namespace zvx
