// The wire's frame checks and the status body's layout.
#include <gtest/gtest.h>

#include <functional>

#include "wire/monitor.h"
#include "wire/status.h"
#include "wire/wire.h"

namespace {

namespace wire = zvx::wire;

// Each row is one header given to parse_header, which must judge it from its eight bytes alone,
// before a body is read. A kind has its own length limit, so the rows put a limit next to the
// length one past it: outp with 3 is accepted and with 4 is refused.
TEST(Wire, HeadersBeyondTheirKindAreRefused) {
  struct Row {
    std::uint8_t kind;
    std::uint32_t length;
    std::uint8_t pad;
    bool accepted;
    std::size_t pad_at = 6;  // the reserved byte of the header that holds `pad`
  };
  // The length 0xFFFFFFFF would be -1 in a signed comparison and slip under max_body, so its row
  // holds the check to unsigned arithmetic.
  const std::vector<Row> rows = {
      {static_cast<std::uint8_t>(wire::Kind::call), wire::regs_size, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::call), wire::max_body, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::call), wire::max_body + 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::call), 0xFFFFFFFF, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::outp), 3, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::outp), 4, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::info), 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::hello), wire::hello_size, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::error), wire::max_text + 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::call), 20, 1, false},  // padding must be 0
      {static_cast<std::uint8_t>(wire::Kind::call), 20, 1, false, 5},
      {static_cast<std::uint8_t>(wire::Kind::call), 20, 0x80, false, 7},
      {static_cast<std::uint8_t>(wire::Kind::cancel), 0, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::cancel), 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::drain), wire::drain_size, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::drain), wire::drain_size + 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::drained), wire::drained_size + 1, 0, false},
      {0, 0, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::watch), wire::max_conditions * wire::condition_size,
       0, true},
      {static_cast<std::uint8_t>(wire::Kind::watch),
       wire::max_conditions * wire::condition_size + 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::unwatch), 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::woke), 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::room), wire::room_size, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::room), wire::room_size + 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::room_given), wire::room_given_size + 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::kick), 0, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::kick), 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::status), wire::max_body, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::status), wire::max_body + 1, 0, false},
      {7, 0, 0, false},  // the text description that `status` replaced
      {static_cast<std::uint8_t>(wire::Kind::monitor), 2 * wire::max_monitor_ports, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::monitor), 2 * wire::max_monitor_ports + 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::monitoring), wire::monitoring_size + 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::monitored), wire::max_monitored_body, 0, true},
      {static_cast<std::uint8_t>(wire::Kind::monitored), wire::max_monitored_body + 1, 0, false},
      {static_cast<std::uint8_t>(wire::Kind::monitored) + 1, 0, 0, false},
  };
  for (const Row& row : rows) {
    // The bytes are widened to int because a stream prints a std::uint8_t as a character.
    SCOPED_TRACE(testing::Message() << "kind " << int{row.kind} << " length " << row.length
                                    << " byte " << row.pad_at << " = " << int{row.pad});
    std::uint8_t header[wire::header_size];
    // The header is first written as a plain call and then patched, so a row can carry a kind byte
    // that the wire does not define, such as 0, 7 or one past monitored. The kind sits at byte 4,
    // after the four bytes of the length, and bytes 5 to 7 are the reserved ones.
    wire::put_header(header, wire::Kind::call, row.length);
    header[4] = row.kind;
    header[row.pad_at] = row.pad;
    const auto h = wire::parse_header(header);
    EXPECT_EQ(h.has_value(), row.accepted);
    if (h) {
      EXPECT_EQ(h->length, row.length);
    }
  }
}

// A round trip alone would also pass if writer and reader swapped bytes in the same way, so the
// first two bytes are checked as well: AX 0x0F12 must lie there as 0x12, 0x0F. The other registers
// hold differing values, so two fields exchanged by one side would show.
TEST(Wire, RegistersRoundTrip) {
  wire::CallRegs r;
  r.regs.ax = 0x0F12;
  r.regs.bx = 0x3456;
  r.regs.cx = 0xFFFF;
  r.regs.dx = 0x00FF;
  r.regs.si = 0x8000;
  r.regs.di = 0x0001;
  r.es = 0x9F00;
  std::uint8_t bytes[wire::regs_size];
  wire::put_regs(bytes, r);
  EXPECT_EQ(bytes[0], 0x12);  // little-endian, AX first
  EXPECT_EQ(bytes[1], 0x0F);
  EXPECT_EQ(wire::get_regs(bytes), r);
}

// A driver's status with every port it may serve, each with the longest texts, fits in a
// frame and reads back as it was sent, its texts cut evenly to what fits.
TEST(WireStatus, EveryPortWithItsTextsFitsInAFrameAndReadsBack) {
  // The scalar fields get values other than zero, so a field that is dropped on the way does not
  // compare equal by its default.
  wire::Status s;
  s.pid = 4711;
  s.version_level = 21;
  s.socket = "/run/user/1000/zvx/driver.sock";
  s.board_base = 0x300;
  s.board_kb = 64;
  s.board_segment = 0xD000;
  s.window_on = true;
  // Ports are numbered upwards from 0, because get_status refuses a body whose ports are out of
  // order.
  for (std::size_t i = 0; i < wire::status_ports; ++i) {
    wire::PortFigures p;
    p.number = static_cast<std::int16_t>(i);
    p.link = "pty";
    p.baud = 115200;
    p.line_control = 0x1A;
    p.input_count = 4096;
    p.output_count = 17;
    p.output_lines = 3;
    p.input_lines = 0xB0;
    // This value needs more than 32 bits, so a counter narrowed on the wire would read back
    // different.
    p.sent = 0x1234'5678'9ABCull;
    p.received = i;
    p.far_end_shown = true;
    // Both texts of a port are 400 characters long, which is meant to be more than a full set of
    // ports can carry in one frame, so put_status has to shorten them.
    p.far_end = std::string(400, 'f');
    p.staged = 9;
    p.dropped = 1;
    p.served = std::string(400, 's');
    s.ports.push_back(p);
  }
  s.clients = 3;
  s.waiting.push_back({"loopcheck", 99, 0x0F, false, 12});
  s.waiting.push_back({"portfeed", 100, 0x01, true, -1});
  s.traced = true;
  s.trace = "/tmp/trace";
  s.trace_failure = "No space left on device";
  const std::vector<std::uint8_t> body = wire::put_status(s);
  ASSERT_LE(body.size(), wire::max_body);
  const std::optional<wire::Status> got = wire::get_status(body);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->ports.size(), wire::status_ports);
  // The length that survived is read from the first port and then applied to both texts of every
  // port in the expected status. The comparison below therefore fails if any port, or either of
  // its two texts, was cut to another length.
  const std::size_t cut = got->ports[0].far_end.size();
  // Without a lower bound, a writer that dropped the texts altogether would pass the comparison.
  EXPECT_GT(cut, 40u);
  for (wire::PortFigures& p : s.ports) {
    p.far_end.resize(cut);
    p.served.resize(cut);
  }
  EXPECT_EQ(*got, s);
  // A small board's texts are not cut.
  s.ports.resize(8);
  // With eight ports, texts of exactly status_port_text characters must come back whole, so the
  // cut depends on how many ports share the frame.
  for (wire::PortFigures& p : s.ports) p.far_end = p.served = std::string(wire::status_port_text, 'x');
  EXPECT_EQ(wire::get_status(wire::put_status(s)), s);
}

// A status body is read only when every field is in bounds.
TEST(WireStatus, ABodyWithAFieldOutOfBoundsIsRefused) {
  wire::Status s;
  s.socket = "/tmp/s";
  for (int i = 0; i < 3; ++i) {
    wire::PortFigures p;
    // The numbers are 0, 2 and 4. The row that writes 2 into the first port thus gives 2, 2, 4,
    // which shows that the order must be strictly rising and a repeated number is refused.
    p.number = static_cast<std::int16_t>(i * 2);
    p.link = "loop";
    p.far_end = "pty /dev/pts/3, open";
    s.ports.push_back(p);
  }
  s.waiting.push_back({"svcmenu", 7, 0x02, false, 2});
  const std::vector<std::uint8_t> good = wire::put_status(s);
  // The unspoilt body must read back first; otherwise the refusals below could have a cause other
  // than the spoilt field.
  ASSERT_EQ(wire::get_status(good), s);
  // Where the fields sit: the socket's text, the port count, the first port.
  constexpr std::size_t socket_at = 4 + 1;
  // Texts are a two-byte length followed by their characters. With the six characters of "/tmp/s"
  // the count sits at 5 + 2 + 6 + 7 = 20, and the byte before it is the window flag, which the
  // last row spoils.
  const std::size_t count_at = socket_at + 2 + s.socket.size() + 2 + 2 + 2 + 1;
  const std::size_t port_at = count_at + 2;
  const std::size_t link_at = port_at + 2;
  // The sum has fixed widths for what lies before the flag, the four characters of "loop" among
  // them, so another link text above would move the flag away from this offset.
  const std::size_t far_end_flag_at = link_at + 2 + 4 + 2 + 4 + 1 + 4 + 4 + 1 + 1 + 8 + 8;
  struct Row {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  // Overwrites two bytes in place, low byte first, so the body keeps its size and only the field's
  // value changes.
  const auto put16 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  // The count of 4 is within what a driver may serve, but the body holds three ports, so the
  // reader would run on into the bytes that follow them. The port number 0xFFFF is -1 as a signed
  // 16-bit value.
  const std::vector<Row> rows = {
      {"a byte left over", [](auto& b) { b.push_back(0); }},
      {"more ports than any driver serves",
       [&](auto& b) { put16(b, count_at, static_cast<std::uint16_t>(wire::status_ports + 1)); }},
      {"more ports than the body holds", [&](auto& b) { put16(b, count_at, 4); }},
      {"a port number out of range", [&](auto& b) { put16(b, port_at, 0xFFFF); }},
      {"ports out of order", [&](auto& b) { put16(b, port_at, 2); }},
      {"a text longer than its limit", [&](auto& b) { put16(b, socket_at, 0x7FFF); }},
      {"a text longer than the body", [&](auto& b) { put16(b, socket_at, 1000); }},
      {"a control character in a text", [&](auto& b) { b[socket_at + 2] = '\n'; }},
      {"a flag that is neither 0 nor 1", [&](auto& b) { b[far_end_flag_at] = 2; }},
      {"a window flag of 2", [&](auto& b) { b[count_at - 1] = 2; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row spoils a fresh copy, so one fault is tested at a time.
    std::vector<std::uint8_t> body = good;
    row.spoil(body);
    EXPECT_FALSE(wire::get_status(body).has_value());
  }
  // And a body cut anywhere.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // The lengths run from 0 to one byte short of the whole, so a cut between two fields has to be
    // refused just like a cut inside one.
    EXPECT_FALSE(wire::get_status(std::span(good.data(), n)).has_value()) << n;
  }
}

}  // namespace

namespace {

// Leaves the two loss counters at their defaults; a test that needs them sets them afterwards.
wire::MonitorEntry entry(wire::MonitorEntry::What what, std::uint16_t port, std::uint64_t first,
                         std::uint64_t last, std::vector<std::uint8_t> bytes) {
  wire::MonitorEntry e;
  e.what = what;
  e.port = port;
  e.first_ns = first;
  e.last_ns = last;
  e.bytes = std::move(bytes);
  return e;
}

// Entries are laid end to end with no count in front, so a reader finds the next one only through
// the byte count in each entry's head. The tests also build bad bodies with this, which works
// because put_entry writes the values it is given.
std::vector<std::uint8_t> body_of(const std::vector<wire::MonitorEntry>& entries) {
  std::vector<std::uint8_t> body;
  for (const wire::MonitorEntry& e : entries) wire::put_entry(body, e);
  return body;
}

}  // namespace

TEST(WireMonitor, EveryKindOfEntryReadsBackAsItWasPut) {
  using E = wire::MonitorEntry;
  wire::MonitorEntry lost = entry(E::lost, 255, 10, 90, {});
  // A count above 32 bits, to show that the field is carried at its full width.
  lost.lost_characters = 1ull << 40;
  lost.lost_events = 7;
  // The times do not rise from entry to entry: 500 is followed by 450 and then by 10. Only the two
  // times inside one entry are bound to each other.
  const std::vector<wire::MonitorEntry> entries = {
      entry(E::sent, 8, 100, 200, std::vector<std::uint8_t>(wire::max_run, 0x55)),
      entry(E::received, 9, 150, 150, {0x00}),
      entry(E::lines_out, 8, 300, 300, {zvx::modem_control::dtr}),
      entry(E::lines_in, 9, 300, 300, {zvx::status::cts | zvx::status::cd}),
      entry(E::break_sent, 8, 400, 400, {}),
      entry(E::break_ended, 8, 500, 500, {}),
      entry(E::errors, 9, 450, 450, {zvx::status::brk_interrupt >> 8}),
      lost,
  };
  const std::vector<std::uint8_t> body = body_of(entries);
  std::size_t size = 0;
  // entry_size has to agree with what put_entry appends, entry by entry, or a sender that adds up
  // sizes beforehand would misjudge the body.
  for (const wire::MonitorEntry& e : entries) size += wire::entry_size(e);
  EXPECT_EQ(body.size(), size);
  const auto got = wire::get_monitored(body);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, entries);

  std::uint8_t start[wire::monitoring_size];
  wire::put_monitoring(start, wire::Monitoring{123456789, 1'700'000'000'000'000'000ull});
  const auto m = wire::get_monitoring(start);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->clock_ns, 123456789u);
  EXPECT_EQ(m->wall_ns, 1'700'000'000'000'000'000ull);
}

TEST(WireMonitor, AnEntryOutOfBoundsIsRefused) {
  using E = wire::MonitorEntry;
  struct Row {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  // A good body of one run of three characters on port 8: what, port, first, last, count.
  const std::vector<std::uint8_t> good = body_of({entry(E::sent, 8, 100, 200, {1, 2, 3})});
  // In the good body the kind is byte 0, the port bytes 1 and 2, the first time starts at 3, the
  // last at 11 and the count at 19, low bytes first. Setting byte 2 to 1 makes port 8 into 264,
  // and setting byte 11 to 99 puts the last time before the first, 100.
  const std::vector<Row> rows = {
      {"an unknown kind", [](auto& b) { b[0] = E::lost + 1; }},
      {"a port beyond 255", [](auto& b) { b[2] = 1; }},
      {"the last time before the first", [](auto& b) { b[11] = 99; }},
      {"a count longer than the body", [](auto& b) { b[19] = 4; }},
      {"a count shorter than the body", [](auto& b) { b[19] = 2; }},
      {"a run of no characters", [](auto& b) { b[19] = 0; b.resize(wire::monitor_entry_head); }},
      {"a head cut short", [](auto& b) { b.resize(10); }},
      {"an event that spans time", [](auto& b) { b[0] = E::break_sent; b[19] = 0;
                                                 // The count and the characters go too, so that the
                                                 // differing times, 100 and 200, are what is left to
                                                 // refuse.
                                                 b.resize(wire::monitor_entry_head); }},
      {"lines out with a bit that is no DTR or RTS", [](auto& b) {
         b = body_of({entry(E::lines_out, 8, 5, 5, {0x04})}); }},
      {"lines in with a delta bit", [](auto& b) {
         b = body_of({entry(E::lines_in, 8, 5, 5, {zvx::status::delta_cts})}); }},
      {"errors of none", [](auto& b) { b = body_of({entry(E::errors, 8, 5, 5, {0})}); }},
      {"a loss of nothing", [](auto& b) { b = body_of({entry(E::lost, 8, 5, 6, {})}); }},
      {"an empty body", [](auto& b) { b.clear(); }},
  };
  ASSERT_TRUE(wire::get_monitored(good).has_value());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::uint8_t> body = good;
    row.spoil(body);
    EXPECT_FALSE(wire::get_monitored(body).has_value());
  }
  // The oversized run: one past the most a run carries.
  EXPECT_FALSE(wire::get_monitored(body_of({entry(E::received, 1, 1, 2,
                                                  std::vector<std::uint8_t>(wire::max_run + 1))}))
                   .has_value());
}

TEST(WireMonitor, ARequestNamesOneToSixtyFourPortsEachOnce) {
  struct Row {
    std::vector<std::uint16_t> ports;
    bool accepted;
  };
  // The full list holds the ports from 0 up, and the extra 200 is in range and not yet in it, so
  // the longer list can be refused only for its length.
  std::vector<std::uint16_t> most;
  for (std::uint16_t p = 0; p < wire::max_monitor_ports; ++p) most.push_back(p);
  std::vector<std::uint16_t> too_many = most;
  too_many.push_back(200);
  const std::vector<Row> rows = {
      {{8}, true}, {{8, 9}, true}, {{255}, true}, {most, true},
      {{}, false}, {{256}, false}, {{8, 8}, false}, {too_many, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.ports.size() << " ports");
    const auto got = wire::get_monitor(wire::put_monitor(row.ports));
    EXPECT_EQ(got.has_value(), row.accepted);
    if (got) {
      // The ports come back in the order they were asked for.
      EXPECT_EQ(*got, row.ports);
    }
  }
  // A port takes two bytes, so three bytes are port 8 and half of another; the reader must refuse
  // them rather than drop the odd byte.
  const std::uint8_t odd[3] = {8, 0, 9};
  EXPECT_FALSE(wire::get_monitor(odd).has_value());
}
