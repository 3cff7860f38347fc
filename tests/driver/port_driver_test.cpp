// The driver core's services on a virtual clock.
#include "driver/core/port_driver.h"

#include <gtest/gtest.h>

#include <bitset>

#include "platform/pc.h"
#include "tests/driver/rig.h"

namespace zvx::driver::test {
namespace {

// A packet written with 0Eh on a looped port comes back whole through 0Fh after
// (1 start + data + parity + stop bits) / baud per character.
TEST(PortDriver, LoopbackTiming) {
  struct Row {
    std::uint32_t baud;
    std::uint8_t line_control;
    std::uint16_t count;
    double expected_ms;
  };
  const std::vector<Row> rows = {
      {115200, 0x03, 1024, 88.889},  // 8N1: 10 bits
      {300, 0x03, 1024, 34133.333},  // 8N1 at 300 baud: 34.1 s
      {9600, 0x1A, 100, 104.167},    // 7E1: 10 bits
      {9600, 0x1F, 100, 125.000},    // 8E2: 12 bits
      {19200, 0x02, 512, 240.000},   // 7N1: 9 bits
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.baud << " baud, LCR " << int{row.line_control});
    Rig rig;
    rig.init(3, row.line_control, row.baud);
    const auto data = pattern(row.count);
    const std::uint64_t start = rig.now();
    EXPECT_EQ(rig.send(3, data), row.count);
    const auto back = rig.receive(3, row.count);
    EXPECT_EQ(back, data);
    const double elapsed_ms = static_cast<double>(rig.now() - start) / 1e6;
    EXPECT_NEAR(elapsed_ms, row.expected_ms, 0.01);
  }
}

// At every rate the core paces, a run of characters takes exactly its bits' time: its last
// character arrives at the whole nanosecond at or after n * bits / baud from the start, never
// sooner (a character time rounded down, as 3333 ns for 3333.3 at 3,000,000 8N1, would be
// faster than the line) and no later (rounded up per character, 4096 of them would be
// 2.7 us slow).
TEST(PortDriver, ARunTakesItsBitsTimeAtEveryRate) {
  struct Row {
    std::uint32_t baud;
    std::uint8_t line_control;
    int bits;
  };
  const std::vector<Row> rows = {
      {50, 0x03, 10},        {300, 0x03, 10},       {115200, 0x03, 10}, {230400, 0x1F, 12},
      {1'000'000, 0x02, 9},  {1'500'000, 0x03, 10}, {3'000'000, 0x03, 10},
      {3'000'000, 0x1A, 10}, {3'500'000, 0x07, 11}, {4'000'000, 0x03, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.baud << " baud, LCR " << int{row.line_control});
    const std::size_t n = row.baud < 1000 ? 20 : 4000;
    Rig rig;
    rig.init(3, row.line_control, row.baud);
    const std::uint64_t start = rig.now();
    ASSERT_EQ(rig.send(3, pattern(n)), n);
    rig.run_for(run_ns(n, row.baud, row.bits) - 1);
    EXPECT_EQ(rig.core().view(3).received, n - 1);
    rig.run_for(1);
    EXPECT_EQ(rig.core().view(3).received, n);
    EXPECT_EQ(rig.core().view(3).last_receive_ns - start, run_ns(n, row.baud, row.bits));
  }
}

// Ports transmit side by side: eight looped ports take no longer than one.
TEST(PortDriver, PortsTransmitInParallel) {
  Rig rig;
  rig.init(0, 0x03, 115200);
  for (int p = 0; p < 8; ++p) {
    rig.init(p, 0x03, 115200);
    EXPECT_EQ(rig.send(p, pattern(1024)), 1024);
  }
  for (int p = 0; p < 8; ++p) EXPECT_EQ(rig.receive(p, 1024).size(), 1024u);
  EXPECT_NEAR(static_cast<double>(rig.now()) / 1e6, 88.889, 0.01);
}

// Ports 8 and 9 are a null modem: data crosses, RTS reaches the other's CTS, DTR its DSR and CD.
TEST(PortDriver, PairWiring) {
  Rig rig;
  EXPECT_EQ(rig.send(8, bytes_of("hello")), 5);
  EXPECT_EQ(rig.receive(9, 5), bytes_of("hello"));
  EXPECT_EQ(rig.call(regs(service::input_count, 0, 8)).regs.ax, 0);
  EXPECT_EQ(rig.send(9, bytes_of("back")), 4);
  EXPECT_EQ(rig.receive(8, 4), bytes_of("back"));

  struct Row {
    std::uint8_t al;          // 11h on port 8
    std::uint8_t lines_at_9;  // CTS DSR RI CD that port 9 sees
  };
  const std::vector<Row> rows = {
      {0x03, status::cts | status::dsr | status::cd},
      {0x02, status::cts},
      {0x01, status::dsr | status::cd},
      {0x00, 0},
      {0xFF, status::cts | status::dsr | status::cd},  // bits 7..2 mean nothing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "AL " << int{row.al});
    rig.set_lines(8, row.al);
    EXPECT_EQ(rig.status(9) & 0xF0, row.lines_at_9);
    // Port 8's own inputs follow port 9's outputs, which stay raised.
    EXPECT_EQ(rig.status(8) & 0xF0, status::cts | status::dsr | status::cd);
  }
}

// The loopback plug and the open connector wire the lines as a user expects.
TEST(PortDriver, LoopAndOpenLines) {
  DriverConfig config;
  config.ports = {PortConfig{0, LinkKind::loop}, PortConfig{1, LinkKind::open}};
  Rig rig(config);
  EXPECT_EQ(rig.status(0) & 0xF0, status::cts | status::dsr | status::cd);
  EXPECT_EQ(rig.status(1) & 0xF0, 0);
  rig.set_lines(0, modem_control::rts);
  EXPECT_EQ(rig.status(0) & 0xFF, status::cts | status::delta_dsr | status::delta_cd);
  // What an open port sends leaves; nothing comes back.
  EXPECT_EQ(rig.send(1, bytes_of("gone")), 4);
  rig.settle();
  EXPECT_EQ(rig.core().view(1).sent, 4u);
  EXPECT_EQ(rig.call(regs(service::input_count, 0, 1)).regs.ax, 0);
}

// 0Eh takes what fits in the output queue now and says how many.
TEST(PortDriver, QueueLimitsGiveShortCounts) {
  struct Row {
    std::uint8_t num_out;  // record field, units of 256 bytes
    std::uint16_t first;
    std::uint16_t expected_first;
    std::uint16_t second;  // right after, with no time passing
    std::uint16_t expected_second;
  };
  const std::vector<Row> rows = {
      {16, 1024, 1024, 1024, 1024},  // loopcheck's default packet fits, twice
      {16, 5120, 4096, 10, 1},       // 4096 taken; one has gone to the line since
      {1, 300, 256, 300, 1},        {0, 300, 256, 5, 1},  // a zero-sized queue still holds one unit
      {255, 65535, 65280, 100, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "num_out " << int{row.num_out} << ", CX " << row.first);
    Rig rig;
    auto record = rig.read_record(0);
    record[port_record::offset::num_out] = row.num_out;
    rig.write_record(0, record);
    EXPECT_EQ(rig.send(0, pattern(row.first)), row.expected_first);
    EXPECT_EQ(rig.send(0, pattern(row.second)), row.expected_second);
  }
}

// CX beyond the bytes the call carries is bounded by them; CX of 0 moves nothing.
TEST(PortDriver, StringCallsAreBoundedByTheirBytes) {
  Rig rig;
  EXPECT_EQ(rig.call(regs(service::string_output, 0, 0, 0, 60000), bytes_of("abc")).regs.ax, 3);
  EXPECT_EQ(rig.call(regs(service::string_output, 0, 0, 0, 2), bytes_of("xyz")).regs.ax, 2);
  EXPECT_EQ(rig.call(regs(service::string_input, 0, 0, 0, 0)).regs.ax, 0);
  EXPECT_EQ(rig.receive(0, 5), bytes_of("abcxy"));
}

// 0Fh waits for CX characters but returns what came once the line has been idle for the
// receive timeout.
TEST(PortDriver, StringInputReturnsEarlyOnAnIdleLine) {
  struct Row {
    int port;  // 0 looped, 10 open
    std::uint16_t sent;
    std::uint16_t asked;
    std::uint16_t expected;
    double expected_ms;  // from the start of the 0Fh call
    std::uint8_t num_in = 16;
  };
  const std::vector<Row> rows = {
      {10, 0, 100, 0, 1000.0},            // nothing comes: one receive timeout
      {0, 10, 100, 10, 10.417 + 1000.0},  // 10 at 9600 8N1, then idle for the timeout
      {0, 100, 100, 100, 104.167},        // all there: no waiting on the timeout
      {0, 100, 50, 50, 52.083},           // fewer asked than sent: back at the 50th
      {0, 300, 300, 256, 266.667, 1},     // more asked than the queue holds: back when full
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "port " << row.port << ", sent " << row.sent);
    DriverConfig config = DriverConfig::default_board();
    config.ports.push_back(PortConfig{10, LinkKind::open});
    Rig rig(config);
    auto record = rig.read_record(row.port);
    record[port_record::offset::num_in] = row.num_in;
    rig.write_record(row.port, record);
    if (row.sent > 0) {
      EXPECT_EQ(rig.send(row.port, pattern(row.sent)), row.sent);
    }
    const std::uint64_t start = rig.now();
    const CallOut out = rig.call(
        regs(service::string_input, 0, static_cast<std::uint16_t>(row.port), 0, row.asked));
    EXPECT_EQ(out.regs.ax, row.expected);
    EXPECT_EQ(out.bytes.size(), row.expected);
    EXPECT_NEAR(static_cast<double>(rig.now() - start) / 1e6, row.expected_ms, 0.01);
    EXPECT_FALSE(rig.status(row.port) & status::ovr_error);
  }
}

// 01h waits for room up to its timeout; 02h waits for a character up to the receive timeout.
TEST(PortDriver, SingleCharacterServicesWaitAndTimeOut) {
  DriverConfig config;
  config.ports = {PortConfig{0, LinkKind::loop}, PortConfig{1, LinkKind::open}};
  Rig rig(config);
  // 02h on a quiet line: TIMEOUT after the receive timeout.
  std::uint64_t start = rig.now();
  CallOut out = rig.call(regs(service::receive_char, 0, 1));
  EXPECT_TRUE(out.regs.ax & status::timeout);
  EXPECT_EQ(rig.now() - start, config.receive_timeout_ns);
  // 02h on a looped port: the character one character time later.
  rig.call(regs(service::output_char, 'Q', 0));
  start = rig.now();
  out = rig.call(regs(service::receive_char, 0, 0));
  EXPECT_EQ(out.regs.al(), 'Q');
  EXPECT_FALSE(out.regs.ax & status::timeout);
  EXPECT_EQ(rig.now() - start, (10 * s + 4800) / 9600);
  // 01h with the output held (CTS/RTS on a port whose CTS is low): TIMEOUT, character dropped.
  rig.set_protocol(1, protocol::cts_rts);
  auto record = rig.read_record(1);
  record[port_record::offset::num_out] = 1;
  rig.write_record(1, record);
  EXPECT_EQ(rig.send(1, pattern(300)), 256);
  start = rig.now();
  out = rig.call(regs(service::output_char, 'x', 1));
  EXPECT_TRUE(out.regs.ax & status::timeout);
  EXPECT_FALSE(out.regs.ax & status::th_empty);
  EXPECT_EQ(rig.now() - start, config.output_timeout_ns);
  EXPECT_EQ(rig.core().view(1).output_count, 256u);
}

// Flow control holds the transmitter between characters and lets it go again.
TEST(PortDriver, FlowControlHoldsAndReleases) {
  struct Row {
    const char* name;
    std::uint8_t protocol;
    std::uint8_t on_char;
    std::uint8_t off_char;
    bool by_lines;  // hold with port 9's RTS, else with a flow character from port 9
  };
  const std::vector<Row> rows = {
      {"XON/XOFF", protocol::xon_xoff, 0x11, 0x13, false},
      {"XON/XOFF with set characters", protocol::xon_xoff, 'g', 's', false},
      {"XON/XOFF for PCTERM", protocol::xon_xoff_pcterm, 0x65, 0x67, false},
      {"CTS/RTS", protocol::cts_rts, 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.set_protocol(8, row.protocol, row.on_char, row.off_char);
    if (row.by_lines) {
      rig.set_lines(9, modem_control::dtr);  // RTS down: port 8's CTS drops
    } else {
      EXPECT_EQ(rig.send(9, {row.off_char}), 1);
      rig.settle();
    }
    const auto data = bytes_of("abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(rig.send(8, data), data.size());
    rig.run_for(2 * s);
    EXPECT_EQ(rig.core().view(9).input_count, 0u);
    EXPECT_TRUE(rig.core().view(8).held);
    // The flow characters steer the transmitter and are not queued at port 8.
    EXPECT_EQ(rig.core().view(8).input_count, 0u);
    if (row.by_lines) {
      rig.set_lines(9, modem_control::dtr | modem_control::rts);
    } else {
      EXPECT_EQ(rig.send(9, {row.on_char}), 1);
    }
    EXPECT_EQ(rig.receive(9, static_cast<std::uint16_t>(data.size())), data);
    EXPECT_FALSE(rig.core().view(8).held);
  }
}

// A receiver that is not read holds the far end at three quarters full, and lets it go on
// once drained to half; nothing is lost on the way.
TEST(PortDriver, ReceiverFlowControlLosesNothing) {
  for (std::uint8_t code : {protocol::xon_xoff, protocol::cts_rts}) {
    SCOPED_TRACE(testing::Message() << "protocol " << int{code});
    Rig rig;
    rig.init(8, 0x03, 115200);
    rig.init(9, 0x03, 115200);
    rig.set_protocol(8, code);
    rig.set_protocol(9, code);
    const auto data = pattern(4000);
    EXPECT_EQ(rig.send(8, data), 4000);
    rig.settle();
    const PortView held = rig.core().view(9);
    EXPECT_GE(held.input_count, 3072u);
    EXPECT_LT(held.input_count, 3080u);
    EXPECT_TRUE(rig.core().view(8).held);
    std::vector<std::uint8_t> got =
        rig.receive(9, static_cast<std::uint16_t>(held.input_count - 2049));
    rig.run_for(1 * ms);
    EXPECT_TRUE(rig.core().view(8).held);  // 2049 waiting: still held
    auto more = rig.receive(9, 1);
    got.insert(got.end(), more.begin(), more.end());
    rig.run_for(1 * ms);
    EXPECT_FALSE(rig.core().view(8).held);  // down to half: going on
    more = rig.receive(9, static_cast<std::uint16_t>(4000 - got.size()));
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(got, data);
    EXPECT_FALSE(rig.status(9) & status::ovr_error);
  }
}

// Exactly the character that fills three quarters of the input queue holds the far end; the
// one before it does not.
TEST(PortDriver, TheFarEndIsHeldByTheCharacterThatFillsThreeQuarters) {
  for (std::uint8_t code : {protocol::xon_xoff, protocol::cts_rts}) {
    SCOPED_TRACE(testing::Message() << "protocol " << int{code});
    Rig rig;
    rig.set_protocol(9, code);
    const std::size_t three_quarters = 4096 / 4 * 3;
    auto holding = [&] { return rig.read_record(9)[port_record::offset::in_xon_xoff] != 0; };
    EXPECT_EQ(rig.send(8, pattern(three_quarters - 1)), three_quarters - 1);
    rig.settle();
    EXPECT_EQ(rig.core().view(9).input_count, three_quarters - 1);
    EXPECT_FALSE(holding());
    EXPECT_EQ(rig.send(8, pattern(1)), 1);
    rig.settle();
    EXPECT_EQ(rig.core().view(9).input_count, three_quarters);
    EXPECT_TRUE(holding());
  }
}

// Changing the protocol lets go of a far end that was held.
TEST(PortDriver, ChangingTheProtocolReleasesTheFarEnd) {
  for (std::uint8_t code : {protocol::xon_xoff, protocol::cts_rts}) {
    SCOPED_TRACE(testing::Message() << "protocol " << int{code});
    Rig rig;
    rig.set_protocol(8, code);
    rig.set_protocol(9, code);
    EXPECT_EQ(rig.send(8, pattern(4000)), 4000);
    rig.settle();
    EXPECT_TRUE(rig.core().view(8).held);
    rig.set_protocol(9, protocol::none);
    rig.settle();
    EXPECT_FALSE(rig.core().view(8).held);
    EXPECT_EQ(rig.core().view(9).input_count, 4000u);
  }
}

// 0Fh asking more than a flow-controlled queue takes before it holds the far end returns
// what is there at once, rather than waiting out the idle line.
TEST(PortDriver, StringInputReturnsWhenTheFarEndIsHeld) {
  Rig rig;
  rig.set_protocol(8, protocol::cts_rts);
  rig.set_protocol(9, protocol::cts_rts);
  EXPECT_EQ(rig.send(8, pattern(4000)), 4000);
  const auto got = rig.receive(9, 4000);
  EXPECT_GE(got.size(), 3072u);
  EXPECT_LT(got.size(), 3080u);
  EXPECT_LT(rig.now(), 4000 * ms);  // no idle timeout waited: 3072 characters take 3.2 s
  EXPECT_EQ(rig.receive(9, static_cast<std::uint16_t>(4000 - got.size())).size(),
            4000 - got.size());
}

// Without flow control a full input queue overruns: the excess is dropped and OVR_ERROR set.
// What can be seen without a call decides when the daemon wakes: the receiver's flow-control
// threshold or a port someone waits on at once; a data-waiting flag that turns on on a port
// nobody watches may be seen a grain late (`flag`). Characters that only lengthen a queue whose
// flag is on already wait for the next call, which catches up.
TEST(PortDriver, TheNextEventSeenWithoutACall) {
  const std::uint64_t char_ns = (10 * s + 9600 / 2) / 9600;  // 8N1 at 9600 baud
  struct Row {
    const char* name;
    int port;             // sends 4000 characters (on a null modem: port 8 to port 9)
    std::uint8_t protocol;
    bool interest;        // someone waits on the sending port
    std::uint64_t first;  // the first exact event seen
    std::uint64_t flag;   // the first character that turns the receiver's flag on, if not exact
    std::uint64_t next;   // the first exact event once a character waits at the receiver
  };
  const std::vector<Row> rows = {
      {"loop, no protocol", 0, protocol::none, false, never, char_ns, never},
      {"loop, waited on", 0, protocol::none, true, char_ns, never, run_ns(2)},
      // The hold point of a 4096-byte queue is 3072 characters: the 3072nd arrives then.
      {"loop, CTS/RTS", 0, protocol::cts_rts, false, run_ns(3072), char_ns, run_ns(3072)},
      {"loop, XON/XOFF", 0, protocol::xon_xoff, false, char_ns, never, run_ns(2)},
      {"null modem", 8, protocol::none, false, never, char_ns, never},
  };
  const auto at = [](std::uint64_t start, std::uint64_t t) { return t == never ? never : start + t; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    for (int p : {row.port, row.port == 8 ? 9 : row.port}) {
      rig.init(p, 0x03, 9600);
      rig.set_protocol(p, row.protocol);
    }
    std::bitset<port_numbers> interest;
    if (row.interest) interest.set(static_cast<std::size_t>(row.port));
    const std::uint64_t start = rig.now();
    ASSERT_EQ(rig.send(row.port, pattern(4000)), 4000);
    EXPECT_EQ(rig.core().next_seen_ns(interest).exact, at(start, row.first));
    EXPECT_EQ(rig.core().next_seen_ns(interest).flag, at(start, row.flag));
    rig.run_for(char_ns);
    EXPECT_EQ(rig.core().next_seen_ns(interest).exact, at(start, row.next));
    EXPECT_EQ(rig.core().next_seen_ns(interest).flag, never);
    EXPECT_EQ(rig.core().next_seen_ns(interest).outside, never);
  }
  // The receiver's port among the interest (a client watches its flag) makes its first
  // character exact.
  Rig rig;
  for (int p : {8, 9}) rig.init(p, 0x03, 9600);
  std::bitset<port_numbers> interest;
  interest.set(9);
  const std::uint64_t start = rig.now();
  ASSERT_EQ(rig.send(8, pattern(10)), 10);
  EXPECT_EQ(rig.core().next_seen_ns(interest).exact, start + char_ns);
  EXPECT_EQ(rig.core().next_seen_ns(interest).flag, never);
}

// A String Input that waits wakes no sooner than its characters can have come, and still
// ends with every one of them.
TEST(PortDriver, StringInputWakesWhenItsCharactersCanHaveCome) {
  Rig rig;
  rig.init(0, 0x03, 9600);
  const std::uint64_t start = rig.now();
  ASSERT_EQ(rig.send(0, pattern(200)), 200);
  ServiceCall c(CallIn{regs(service::string_input, 0, 0, 0, 50), 0, {}});
  ASSERT_FALSE(rig.start(c));
  EXPECT_EQ(c.wake_ns(), start + run_ns(50));
  rig.core().cancel(c);
  const std::vector<std::uint8_t> sent = pattern(200);
  EXPECT_EQ(rig.receive(0, 50), std::vector<std::uint8_t>(sent.begin(), sent.begin() + 50));
}

// A port whose characters steer nothing finishes a run of them at once when the clock jumps;
// the ports end as they would have, stepped a millisecond at a time.
TEST(PortDriver, ARunFinishedAtOnceEndsAsOneSteppedThrough) {
  struct Seen {
    std::uint64_t sent, received, dropped, last_receive_ns;
    std::size_t input_count, output_count;
    std::uint8_t flag;
    bool operator==(const Seen&) const = default;
  };
  auto run = [](bool at_once) {
    Rig rig;
    EXPECT_EQ(rig.send(0, pattern(4000)), 4000);  // a loop
    EXPECT_EQ(rig.send(8, pattern(3000)), 3000);  // the null modem, both ways
    EXPECT_EQ(rig.send(9, pattern(1000)), 1000);
    if (at_once) {
      rig.run_for(2 * s + 7 * ms);
    } else {
      for (int i = 0; i < 2007; ++i) rig.run_for(ms);
    }
    std::vector<Seen> seen;
    for (int p : {0, 8, 9}) {
      const PortView v = rig.core().view(p);
      seen.push_back(Seen{v.sent, v.received, v.dropped, v.last_receive_ns, v.input_count,
                          v.output_count, rig.flag(p)});
    }
    return seen;
  };
  const std::vector<Seen> at_once = run(true);
  EXPECT_TRUE(at_once == run(false));
  EXPECT_GT(at_once[0].received, 1900u);
  EXPECT_EQ(at_once[2].received, at_once[1].sent);
}

TEST(PortDriver, FullInputQueueOverruns) {
  Rig rig;
  auto record = rig.read_record(0);
  record[port_record::offset::num_in] = 1;  // 256 bytes of input
  rig.write_record(0, record);
  EXPECT_EQ(rig.send(0, pattern(300)), 300);
  rig.settle();
  EXPECT_EQ(rig.call(regs(service::input_count, 0, 0)).regs.ax, 256);
  const std::uint16_t st = rig.status(0);
  EXPECT_TRUE(st & status::ovr_error);
  EXPECT_FALSE(rig.status(0) & status::ovr_error);  // reading the status clears it
}

// 07h holds break for BX ticks (AL 1) or 9 ticks (AL 0); the far end sees BRK_INTERRUPT, and
// nothing is sent meanwhile.
TEST(PortDriver, BreakForTicks) {
  struct Row {
    std::uint8_t al;
    std::uint16_t bx;
    std::uint64_t ticks;
  };
  const std::vector<Row> rows = {{1, 5, 5}, {0, 9, 9}, {0, 100, 9}, {1, 18, 18}, {1, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "AL " << int{row.al} << " BX " << row.bx);
    Rig rig;
    const std::uint64_t start = rig.now();
    ServiceCall brk(CallIn{regs(service::send_break, row.al, 8, row.bx), 0, {}});
    const bool at_once = rig.start(brk);
    EXPECT_EQ(at_once, row.ticks == 0);
    if (!at_once) {
      // While the break lasts, 0Eh queues but nothing reaches the far end.
      EXPECT_EQ(rig.send(8, bytes_of("x")), 1);
      rig.run_for(ns_at_tick(row.ticks) - 1);
      EXPECT_EQ(rig.core().view(9).received, 0u);
      EXPECT_FALSE(rig.core().serve(brk, rig.now()));
      rig.run_for(1);
      EXPECT_TRUE(rig.core().serve(brk, rig.now()));
      EXPECT_EQ(rig.now() - start, ns_at_tick(row.ticks));
      EXPECT_TRUE(rig.status(9) & status::brk_interrupt);
      EXPECT_EQ(rig.receive(9, 1), bytes_of("x"));
    }
    EXPECT_EQ(brk.out().regs, brk.in().regs);
  }
}

// A break ends once no call holds it any more: its caller went away (cancel) or stopped
// waiting (cut_short). With a second, shorter break held by another call the line stays in
// break as long as that one; with a longer one, to that one's end.
TEST(PortDriver, ABreakEndsWithTheLastCallThatHoldsIt) {
  enum class End { cancel, cut_short };
  struct Row {
    const char* name;
    End end;
    std::uint16_t other_ticks;  // 0: no other holder
  };
  const std::vector<Row> rows = {
      {"caller gone", End::cancel, 0},
      {"caller stopped waiting", End::cut_short, 0},
      {"caller gone, a shorter break held too", End::cancel, 5},
      {"caller stopped, a shorter break held too", End::cut_short, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    ServiceCall hour(CallIn{regs(service::send_break, 1, 8, 0xFFFF), 0, {}});
    ASSERT_FALSE(rig.start(hour));
    ServiceCall other(CallIn{regs(service::send_break, 1, 8, row.other_ticks), 0, {}});
    if (row.other_ticks != 0) {
      ASSERT_FALSE(rig.start(other));
    }
    EXPECT_EQ(rig.send(8, bytes_of("x")), 1);
    rig.run_for(ns_at_tick(1));
    if (row.end == End::cancel) {
      rig.core().cancel(hour);
    } else {
      EXPECT_TRUE(rig.core().cut_short(hour, rig.now()));
      EXPECT_EQ(hour.out().regs, hour.in().regs);
    }
    const std::uint64_t ended = rig.now();
    if (row.other_ticks != 0) {
      EXPECT_TRUE(rig.core().view(8).in_break);
      EXPECT_EQ(rig.core().view(8).break_end_ns, ns_at_tick(row.other_ticks));
      rig.run_for(ns_at_tick(row.other_ticks) - ended);
      EXPECT_TRUE(rig.core().serve(other, rig.now()));
    }
    EXPECT_FALSE(rig.core().view(8).in_break);
    // The line is free again: what waited goes out.
    rig.settle();
    EXPECT_EQ(rig.receive(9, 1), bytes_of("x"));
  }
}

// A waiting call cut short answers at once as at its time-out, and takes nothing it would
// not have taken then.
TEST(PortDriver, AWaitingCallCutShortAnswersAsAtItsTimeout) {
  struct Row {
    const char* name;
    Regs in;
    std::size_t arriving;  // characters sent to port 0 (looped back) before the call
    std::uint16_t ax;      // AX of the answer; for 0Fh the count
  };
  const std::vector<Row> rows = {
      {"02h with nothing there: TIMEOUT", regs(service::receive_char, 0, 1), 0, 0},
      {"0Fh for 10 with 3 come: the 3", regs(service::string_input, 0, 0, 0, 10), 3, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    if (row.arriving > 0) {
      EXPECT_EQ(rig.send(0, pattern(row.arriving)), row.arriving);
      rig.settle();
    }
    ServiceCall c(CallIn{row.in, 0, {}});
    ASSERT_FALSE(rig.start(c));
    rig.run_for(10 * ms);
    ASSERT_TRUE(rig.core().cut_short(c, rig.now()));
    if (row.in.ah() == service::receive_char) {
      EXPECT_TRUE(c.out().regs.ax & status::timeout);
    } else {
      EXPECT_EQ(c.out().regs.ax, row.ax);
      EXPECT_EQ(c.out().bytes, pattern(row.arriving));
    }
  }
  // 01h on a full queue held by flow control: TIMEOUT, and the character is not queued.
  DriverConfig config;
  config.ports.push_back(PortConfig{0, LinkKind::open});
  Rig rig(config);
  rig.set_protocol(0, protocol::cts_rts);  // nothing plugged in: CTS low, the queue stays
  EXPECT_EQ(rig.send(0, pattern(4096)), 4096);
  ServiceCall c(CallIn{regs(service::output_char, 'z', 0), 0, {}});
  ASSERT_FALSE(rig.start(c));
  ASSERT_TRUE(rig.core().cut_short(c, rig.now()));
  EXPECT_TRUE(c.out().regs.ax & status::timeout);
  EXPECT_EQ(rig.core().view(0).output_count, 4096u);
}

// The host's wait for a port's output: answered when the last character has left the line,
// or, on a line held for the receive time-out, with what is still in the port.
TEST(PortDriver, ADrainEndsWhenTheOutputHasLeftOrTheLineIsHeld) {
  DriverConfig config = DriverConfig::default_board();
  config.ports.push_back(PortConfig{12, LinkKind::open});
  struct Row {
    const char* name;
    int port;
    bool held;  // CTS/RTS on a port with nothing plugged in
    bool cut_short;
    std::uint64_t answered_after;
    std::uint16_t left;
  };
  const std::vector<Row> rows = {
      {"loop: all gone", 0, false, false, run_ns(100), 0},
      {"held for the receive time-out", 12, true, false, 1'000 * ms, 100},
      {"stopped while held", 12, true, true, 0, 100},
      {"not a port", 40, false, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(config);
    if (row.held) rig.set_protocol(row.port, protocol::cts_rts);
    const std::uint16_t port = static_cast<std::uint16_t>(row.port);
    rig.send(row.port, pattern(100));
    const std::uint64_t start = rig.now();
    ServiceCall drain = ServiceCall::drain(port);
    if (row.cut_short) {
      ASSERT_FALSE(rig.start(drain));
      ASSERT_TRUE(rig.core().cut_short(drain, rig.now()));
    }
    ASSERT_TRUE(rig.finish(drain));
    EXPECT_EQ(rig.now() - start, row.answered_after);
    EXPECT_EQ(drain.out().regs.ax, row.left);
  }
}

// 09h empties both queues; what is already on the line still arrives.
TEST(PortDriver, FlushEmptiesBothQueues) {
  Rig rig;
  EXPECT_EQ(rig.send(0, pattern(10)), 10);
  rig.run_for(5 * ms);  // four characters back, one on the line
  EXPECT_EQ(rig.call(regs(service::input_count, 0, 0)).regs.ax, 4);
  EXPECT_NE(rig.flag(0), 0);
  rig.call(regs(service::flush_buffers, 0, 0));
  EXPECT_EQ(rig.call(regs(service::input_count, 0, 0)).regs.ax, 0);
  EXPECT_EQ(rig.flag(0), 0);
  EXPECT_EQ(rig.core().view(0).output_count, 0u);
  rig.settle();
  EXPECT_EQ(rig.call(regs(service::input_count, 0, 0)).regs.ax, 1);
  EXPECT_TRUE(rig.status(0) & status::ts_empty);
}

// 0Ch then 04h with the registers 0Ch returned (AH OR 04h) leaves the settings as they were.
TEST(PortDriver, ReadSettingsThenInitLeavesThemUnchanged) {
  struct Row {
    std::uint32_t baud;
    std::uint8_t line_control;
  };
  const std::vector<Row> rows = {
      {9600, 0x03}, {115200, 0x1A}, {300, 0x07}, {50, 0x1F}, {65536, 0x0B}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.baud);
    DriverConfig config;
    config.ports = {PortConfig{4, LinkKind::loop, -1, row.baud, row.line_control}};
    Rig rig(config);
    Regs in = regs(service::read_port_settings, 0, 4);
    const CallOut first = rig.call(in);
    EXPECT_EQ(first.regs.ah(), 0x00);
    EXPECT_EQ(first.regs.al(), row.line_control);
    EXPECT_EQ(first.regs.bx, row.baud & 0xFFFF);
    EXPECT_EQ(first.regs.cx, row.baud >> 16);
    EXPECT_EQ(first.regs.dx, 4);
    Regs again = first.regs;
    again.set_ah(static_cast<std::uint8_t>(first.regs.ah() | 0x04));
    rig.call(again);
    const CallOut second = rig.call(in);
    EXPECT_EQ(second.regs, first.regs);
  }
}

// A rate the driver cannot run leaves the port's rate as it was, and the host is told of it
// once; the line control byte is still taken.
TEST(PortDriver, RefusedRatesKeepTheRate) {
  struct Row {
    std::uint32_t requested;
    std::uint32_t expected;
  };
  const std::vector<Row> rows = {
      {0, 9600},           {4'000'001, 9600},   {0xFFFFFFFF, 9600}, {4'000'000, 4'000'000},
      {3'000'000, 3'000'000}, {1'500'000, 1'500'000}, {230400, 230400}, {115201, 115201},
      {115200, 115200},    {50, 50},            {1, 1},             {110, 110},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.requested);
    Rig rig;
    std::vector<std::string> told;
    rig.core().on_rate_refused([&told](int port, std::uint32_t asked, std::uint32_t kept) {
      told.push_back(std::to_string(port) + " " + std::to_string(asked) + " " +
                     std::to_string(kept));
    });
    rig.init(2, 0x1A, row.requested);
    const CallOut out = rig.call(regs(service::read_port_settings, 0, 2));
    EXPECT_EQ(
        static_cast<std::uint32_t>(out.regs.bx) | (static_cast<std::uint32_t>(out.regs.cx) << 16),
        row.expected);
    EXPECT_EQ(out.regs.al(), 0x1A);
    const std::vector<std::string> expected_told =
        row.requested == row.expected
            ? std::vector<std::string>{}
            : std::vector<std::string>{"2 " + std::to_string(row.requested) + " 9600"};
    EXPECT_EQ(told, expected_told);
  }
}

// The record's `baud` is the rate as a divisor of 115200: 1 for every rate of 115200 or more
// (never 0, which a reader might divide by), and at most FFFFh for the slowest.
TEST(PortDriver, TheRecordsDivisorStaysInItsField) {
  struct Row {
    std::uint32_t baud;
    std::uint16_t divisor;
  };
  for (const Row& row : std::vector<Row>{{9600, 12},      {115200, 1},  {230400, 1},
                                         {4'000'000, 1},  {300, 384},   {1, 0xFFFF}}) {
    Rig rig;
    rig.init(2, 0x03, row.baud);
    const auto record = rig.read_record(2);
    EXPECT_EQ(record[port_record::offset::baud] | (record[port_record::offset::baud + 1] << 8),
              row.divisor)
        << row.baud;
  }
}

// 12h reads the 56-byte record with plausible defaults and keeps what is written; the live
// fields show the port's state; the buffer split takes effect at once.
TEST(PortDriver, PortRecordReadAndWrite) {
  Rig rig;
  const auto defaults = rig.read_record(5);
  ASSERT_EQ(defaults.size(), 56u);
  struct Field {
    std::size_t offset;
    std::uint8_t value;
  };
  for (const Field& f : std::vector<Field>{{0, 5},
                                           {6, 80},
                                           {10, 0x1B},
                                           {12, 0x0D},
                                           {21, 12},
                                           {22, 0},
                                           {23, 0},
                                           {24, 1},
                                           {25, 8},
                                           {26, 0},
                                           {27, 0},
                                           {41, 0},
                                           {42, 16},
                                           {43, 16},
                                           {44, 16},
                                           {45, 0}}) {
    EXPECT_EQ(defaults[f.offset], f.value) << "offset " << f.offset;
  }
  // mdm_port_status: a looped port sees CTS DSR CD, TH_EMPTY and TS_EMPTY.
  EXPECT_EQ(defaults[32] | (defaults[33] << 8),
            status::th_empty | status::ts_empty | status::cts | status::dsr | status::cd);

  auto written = defaults;
  written[9] = 0x00;   // eot
  written[10] = 0x41;  // up
  written[26] = 0x00;
  written[27] = 0x1D;  // tty_options 1D00h
  written[41] = 0;
  written[42] = 4;  // num_in
  written[43] = 4;
  written[44] = 12;    // num_out
  written[50] = 0xA5;  // a reserved byte
  rig.write_record(5, written);
  EXPECT_EQ(rig.read_record(5), written);
  const PortView v = rig.core().view(5);
  EXPECT_EQ(v.input_capacity, 4u * 256);
  EXPECT_EQ(v.output_capacity, 12u * 256);

  // The record's live fields follow the port; 04h shows in baud, parity, stop and data bits.
  rig.init(5, 0x1E, 2400);
  EXPECT_EQ(rig.send(5, pattern(10)), 10);
  rig.settle();
  const auto live = rig.read_record(5);
  EXPECT_EQ(live[21] | (live[22] << 8), 48);  // 115200 / 2400
  EXPECT_EQ(live[23], 3);                     // even
  EXPECT_EQ(live[24], 2);
  EXPECT_EQ(live[25], 7);
  EXPECT_EQ(live[28] | (live[29] << 8), 10);  // in
  EXPECT_EQ(live[39] | (live[40] << 8), 10);  // count
  EXPECT_EQ(live[38] & (status::data_ready >> 8), status::data_ready >> 8);

  // A request with the wrong BX or CX, or a write with too few bytes, changes nothing.
  EXPECT_TRUE(rig.call(regs(service::port_record_access, 0, 5, 0x0000, 0x0000)).bytes.empty());
  rig.call(regs(service::port_record_access, 0, 5, 0x8000, 0x8000),
           std::vector<std::uint8_t>(20, 0xEE));
  rig.call(regs(service::port_record_access, 0, 5, 0x8000, 0x4000),
           std::vector<std::uint8_t>(56, 0xEE));
  EXPECT_EQ(rig.read_record(5)[10], 0x41);
}

// Ports that are not configured answer as not board ports and nothing is done.
TEST(PortDriver, UnconfiguredPortsAnswerAsNotBoardPorts) {
  struct Row {
    std::uint8_t ah;
    std::uint16_t ax;  // expected, for the services that answer in AX
    bool check_ax;
  };
  const std::vector<Row> services = {
      {service::output_char, 0x8000, true},  {service::receive_char, 0x8000, true},
      {service::port_status, 0x8000, true},  {service::ext_port_init, 0x8000, true},
      {service::input_count, 0x0000, true},  {service::string_output, 0x0000, true},
      {service::string_input, 0x0000, true},
  };
  Rig rig;
  for (std::uint16_t dx : {std::uint16_t{10}, std::uint16_t{255}, std::uint16_t{256},
                           std::uint16_t{0x8000}, std::uint16_t{0xFFFF}}) {
    SCOPED_TRACE(testing::Message() << "DX " << dx);
    const std::uint64_t start = rig.now();
    const CallOut id = rig.call(regs(service::identify_port, 0, dx));
    EXPECT_FALSE(id.regs.ah() & identify_board_port);
    EXPECT_EQ(rig.call(regs(service::read_port_settings, 0, dx)).regs.ah(), 0xFF);
    const CallOut reg = rig.call(regs(service::register_port, 0, dx));
    EXPECT_EQ(reg.es, 0);
    EXPECT_EQ(reg.regs.bx, 0);
    EXPECT_EQ(rig.call(regs(service::set_protocol, 3, dx)).regs.ah(), 0xFF);
    for (const Row& row : services) {
      const CallOut out = rig.call(regs(row.ah, 'A', dx, 0, 100), pattern(100));
      EXPECT_EQ(out.regs.ax, row.ax) << "service " << int{row.ah};
      EXPECT_TRUE(out.bytes.empty());
    }
    EXPECT_TRUE(rig.call(regs(service::port_record_access, 0, dx, 0x8000, 0)).bytes.empty());
    EXPECT_EQ(rig.call(regs(service::read_port_settings, 0, dx)).regs.dx, dx);
    EXPECT_EQ(rig.now(), start);  // answered at once, no waiting
  }
  for (std::size_t i = 10; i < 256; ++i) EXPECT_EQ(rig.flag(static_cast<int>(i)), 0);
  // Configured ports answer as board ports of the set level, 0Dh with the flag's address.
  const CallOut id = rig.call(regs(service::identify_port, 0, 9));
  EXPECT_EQ(id.regs.ah(), 0x80);
  EXPECT_EQ(id.regs.al(), 21);
  const CallOut reg = rig.call(regs(service::register_port, 0, 9));
  EXPECT_EQ(reg.es, 0x9F00);
  EXPECT_EQ(reg.regs.bx, 9);
  // A code that is no service returns the registers as they came.
  const Regs odd = regs(0x08, 0x12, 0, 0x3456, 0x789A, 0xBCDE);
  EXPECT_EQ(rig.call(odd).regs, odd);
}

// The set version level is what 06h answers.
TEST(PortDriver, VersionLevelIsASetting) {
  for (int level : {0, 17, 21, 29, 255}) {
    DriverConfig config = DriverConfig::default_board();
    config.version_level = level;
    Rig rig(config);
    EXPECT_EQ(rig.call(regs(service::identify_port, 0, 0)).regs.al(), level);
  }
}

// The data-waiting flag is non-zero exactly while input waits.
TEST(PortDriver, DataWaitingFlag) {
  Rig rig;
  EXPECT_EQ(rig.flag(0), 0);
  EXPECT_EQ(rig.send(0, bytes_of("ab")), 2);
  rig.run_for(1 * ms);  // 1.04 ms a character at 9600: not yet
  EXPECT_EQ(rig.flag(0), 0);
  rig.run_for(100 * 1000);
  EXPECT_NE(rig.flag(0), 0);
  EXPECT_EQ(rig.call(regs(service::receive_char, 0, 0)).regs.al(), 'a');
  EXPECT_EQ(rig.flag(0), 0);  // 'b' is still on the line
  rig.settle();
  EXPECT_NE(rig.flag(0), 0);
  EXPECT_EQ(rig.receive(0, 1), bytes_of("b"));
  EXPECT_EQ(rig.flag(0), 0);
  EXPECT_EQ(rig.flag(1), 0);
}

// Delta bits are set when a line changes and cleared by reading the status.
TEST(PortDriver, DeltasClearedByReadingTheStatus) {
  struct Row {
    const char* name;
    std::vector<Fault> faults;  // one after the other, before the first 03h
    std::uint16_t first;        // 03h right after, modem half
    std::uint16_t second;       // 03h again
  };
  const std::uint16_t all = status::cts | status::dsr | status::cd;
  const std::vector<Row> rows = {
      {"RI rings",
       {{Fault::Kind::force_lines, status::ri, status::ri}},
       all | status::ri | status::delta_ri,
       all | status::ri},
      {"CD drops",
       {{Fault::Kind::force_lines, status::cd, 0}},
       status::cts | status::dsr | status::delta_cd,
       status::cts | status::dsr},
      {"CTS and DSR drop",
       {{Fault::Kind::force_lines, status::cts | status::dsr, 0}},
       status::cd | status::delta_cts | status::delta_dsr,
       status::cd},
      {"forced as they are", {{Fault::Kind::force_lines, status::cts, status::cts}}, all, all},
      // The second change must not wipe out the first's delta bit before it is read.
      {"CD drops, then CTS",
       {{Fault::Kind::force_lines, status::cd, 0}, {Fault::Kind::force_lines, status::cts, 0}},
       status::dsr | status::delta_cd | status::delta_cts,
       status::dsr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    for (const Fault& fault : row.faults) rig.core().inject(1, fault, rig.now());
    EXPECT_EQ(rig.status(1) & 0xFF, row.first);
    EXPECT_EQ(rig.status(1) & 0xFF, row.second);
    rig.core().inject(1, Fault{Fault::Kind::release_lines, 0xF0, 0}, rig.now());
    EXPECT_EQ(rig.status(1) & 0xF0, all);
  }
  // A change at the far end of a pair shows at this end, once.
  Rig rig;
  rig.set_lines(9, 0);
  EXPECT_EQ(rig.status(8) & 0xFF, status::delta_cts | status::delta_dsr | status::delta_cd);
  EXPECT_EQ(rig.status(8) & 0xFF, 0);
}

// Injected line errors latch in the line status until it is read (03h or 02h).
TEST(PortDriver, InjectedLineErrors) {
  struct Row {
    Fault::Kind kind;
    std::uint16_t bit;
  };
  const std::vector<Row> rows = {{Fault::Kind::parity_error, status::par_error},
                                 {Fault::Kind::framing_error, status::frm_error},
                                 {Fault::Kind::overrun, status::ovr_error},
                                 {Fault::Kind::break_signal, status::brk_interrupt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bit);
    Rig rig;
    rig.core().inject(0, Fault{row.kind}, rig.now());
    EXPECT_EQ(rig.status(0) & 0xFF00, row.bit | status::th_empty | status::ts_empty);
    EXPECT_EQ(rig.status(0) & row.bit, 0);
    rig.core().inject(0, Fault{row.kind}, rig.now());
    rig.call(regs(service::output_char, 'e', 0));
    const CallOut rx = rig.call(regs(service::receive_char, 0, 0));
    EXPECT_EQ(rx.regs.al(), 'e');
    EXPECT_TRUE(rx.regs.ah() & (row.bit >> 8));
    EXPECT_EQ(rig.status(0) & row.bit, 0);
  }
}

// 05h answers AH 00h for the codes it knows and 01h, changing nothing, for others.
TEST(PortDriver, SetProtocolResult) {
  struct Row {
    std::uint8_t code;
    std::uint8_t ah;
    std::uint8_t protocol_after;
  };
  const std::vector<Row> rows = {{0x00, 0x00, 0x00}, {0x03, 0x00, 0x03}, {0x04, 0x00, 0x04},
                                 {0x08, 0x00, 0x08}, {0x01, 0x01, 0x00}, {0xFF, 0x01, 0x00}};
  for (const Row& row : rows) {
    Rig rig;
    const CallOut out = rig.call(regs(service::set_protocol, row.code, 0, 0x1311));
    EXPECT_EQ(out.regs.ah(), row.ah) << int{row.code};
    EXPECT_EQ(rig.core().view(0).protocol, row.protocol_after) << int{row.code};
  }
}

// A pending call can be dropped; the core goes on serving others meanwhile.
TEST(PortDriver, PendingCallsDoNotBlockOthersAndCanBeCancelled) {
  DriverConfig config = DriverConfig::default_board();
  config.ports.push_back(PortConfig{10, LinkKind::open});
  Rig rig(config);
  ServiceCall waiting(CallIn{regs(service::string_input, 0, 10, 0, 100), 0, {}});
  EXPECT_FALSE(rig.start(waiting));
  EXPECT_EQ(waiting.wake_ns(), rig.now() + config.receive_timeout_ns);
  const std::uint64_t before = rig.core().activity();
  EXPECT_EQ(rig.send(0, bytes_of("meanwhile")), 9);
  EXPECT_EQ(rig.receive(0, 9), bytes_of("meanwhile"));
  EXPECT_NE(rig.core().activity(), before);
  rig.core().cancel(waiting);
  EXPECT_TRUE(waiting.done());
  EXPECT_TRUE(rig.core().serve(waiting, rig.now()));
}

// Each port's activity moves with what happens on it alone: a character that crosses a null
// modem moves both ends and no other port, so a call waiting on another port sleeps on.
TEST(PortDriver, APortsActivityMovesWithItsOwnCharactersAlone) {
  Rig rig;
  for (int p : {8, 9}) rig.init(p, 0x03, 9600);
  const std::uint64_t char_ns = (10 * s + 9600 / 2) / 9600;
  const auto stamps = [&rig] {
    return std::array<std::uint64_t, 3>{rig.core().activity(0), rig.core().activity(8),
                                        rig.core().activity(9)};
  };
  const auto before = stamps();
  ASSERT_EQ(rig.send(8, pattern(1)), 1);
  const auto sent = stamps();
  EXPECT_EQ(sent[0], before[0]);
  EXPECT_NE(sent[1], before[1]);  // the character went on port 8's line
  rig.run_for(char_ns);
  const auto arrived = stamps();
  EXPECT_EQ(arrived[0], before[0]);
  EXPECT_NE(arrived[1], sent[1]);  // it left port 8
  EXPECT_NE(arrived[2], sent[2]);  // and reached port 9
  EXPECT_EQ(rig.core().activity(300), 0u);  // no such port
}

// The core refuses a configuration or a region it cannot serve.
TEST(PortDriver, RefusesBadConstruction) {
  std::vector<std::uint8_t> memory(driver_memory::size);
  std::vector<std::uint8_t> ram(64 * 1024);
  std::vector<std::uint8_t> small(100);
  struct Row {
    const char* name;
    DriverConfig config;
    bool small_memory;
  };
  DriverConfig twice;
  twice.ports = {PortConfig{1}, PortConfig{1}};
  DriverConfig lonely;
  lonely.ports = {PortConfig{1, LinkKind::pair, 2}};
  DriverConfig big;
  big.ports = {PortConfig{256}};
  DriverConfig fast;
  fast.ports = {PortConfig{0, LinkKind::loop, -1, 4'000'001}};
  const std::vector<Row> rows = {{"port twice", twice, false},
                                 {"pair without partner", lonely, false},
                                 {"port 256", big, false},
                                 {"rate too high", fast, false},
                                 {"small driver memory", DriverConfig::default_board(), true}};
  for (const Row& row : rows) {
    const auto region =
        row.small_memory ? std::span<std::uint8_t>(small) : std::span<std::uint8_t>(memory);
    EXPECT_THROW({ PortDriver core(row.config, region, ram); }, std::invalid_argument) << row.name;
  }
}

// The board: 40h at the base register switches the window on, 00h off; FFh everywhere else
// in the adapter area and while it is off; the RAM keeps its contents.
TEST(Board, WindowOnOff) {
  for (const BoardConfig& b : {BoardConfig{0x300, 0xD000, 64}, BoardConfig{0x100, 0xC800, 8},
                               BoardConfig{0x3FC, 0xE800, 32}}) {
    SCOPED_TRACE(testing::Message() << std::hex << b.segment);
    DriverConfig config = DriverConfig::default_board();
    config.board = b;
    Rig rig(config);
    Board& board = rig.core().board();
    const std::uint32_t start = static_cast<std::uint32_t>(b.segment) << 4;
    const std::uint32_t end = start + static_cast<std::uint32_t>(b.kb) * 1024;
    std::uint8_t v = 0;
    EXPECT_TRUE(board.write(start, 0x5A));  // off: dropped
    EXPECT_TRUE(board.read(start, v));
    EXPECT_EQ(v, 0xFF);
    rig.core().out(b.base_port, 0x40);
    EXPECT_EQ(rig.memory()[driver_memory::board_window_on], 1);
    EXPECT_TRUE(board.write(start, 0xA5));
    EXPECT_TRUE(board.write(end - 1, 0x3C));
    board.read(start, v);
    EXPECT_EQ(v, 0xA5);
    board.read(end - 1, v);
    EXPECT_EQ(v, 0x3C);
    if (end < adapter_area_end) {
      EXPECT_TRUE(board.write(end, 0x11));  // past the window: dropped
      board.read(end, v);
      EXPECT_EQ(v, 0xFF);
    }
    board.read(adapter_area_start, v);
    EXPECT_EQ(v, start == adapter_area_start ? 0xA5 : 0xFF);
    EXPECT_FALSE(board.read(0x9F000, v));                               // not the adapter area
    rig.core().out(static_cast<std::uint16_t>(b.base_port + 2), 0x00);  // no effect
    rig.core().out(static_cast<std::uint16_t>(b.base_port + 4), 0x00);  // not ours
    board.read(start, v);
    EXPECT_EQ(v, 0xA5);
    rig.core().out(b.base_port, 0x00);
    board.read(start, v);
    EXPECT_EQ(v, 0xFF);
    EXPECT_EQ(rig.memory()[driver_memory::board_window_on], 0);
    rig.core().out(b.base_port, 0x40);
    board.read(start, v);
    EXPECT_EQ(v, 0xA5);
    EXPECT_EQ(driver_memory::read_u16(rig.memory().data(), driver_memory::board_segment),
              b.segment);
    EXPECT_EQ(driver_memory::read_u16(rig.memory().data(), driver_memory::board_base_port),
              b.base_port);
    EXPECT_EQ(rig.memory()[driver_memory::board_kb], b.kb);
  }
}

}  // namespace
}  // namespace zvx::driver::test
