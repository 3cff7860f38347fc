// The wire's frame checks and the status body's layout.
#include <gtest/gtest.h>

#include <functional>

#include "wire/status.h"
#include "wire/wire.h"

namespace {

namespace wire = zvx::wire;

TEST(Wire, HeadersBeyondTheirKindAreRefused) {
  struct Row {
    std::uint8_t kind;
    std::uint32_t length;
    std::uint8_t pad;
    bool accepted;
    std::size_t pad_at = 6;  // the reserved byte of the header that holds `pad`
  };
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
      {static_cast<std::uint8_t>(wire::Kind::status) + 1, 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << int{row.kind} << " length " << row.length
                                    << " byte " << row.pad_at << " = " << int{row.pad});
    std::uint8_t header[wire::header_size];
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
  wire::Status s;
  s.pid = 4711;
  s.version_level = 21;
  s.socket = "/run/user/1000/zvx/driver.sock";
  s.board_base = 0x300;
  s.board_kb = 64;
  s.board_segment = 0xD000;
  s.window_on = true;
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
    p.sent = 0x1234'5678'9ABCull;
    p.received = i;
    p.far_end_shown = true;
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
  const std::size_t cut = got->ports[0].far_end.size();
  EXPECT_GT(cut, 40u);
  for (wire::PortFigures& p : s.ports) {
    p.far_end.resize(cut);
    p.served.resize(cut);
  }
  EXPECT_EQ(*got, s);
  // A small board's texts are not cut.
  s.ports.resize(8);
  for (wire::PortFigures& p : s.ports) p.far_end = p.served = std::string(wire::status_port_text, 'x');
  EXPECT_EQ(wire::get_status(wire::put_status(s)), s);
}

// A status body is read only when every field is in bounds.
TEST(WireStatus, ABodyWithAFieldOutOfBoundsIsRefused) {
  wire::Status s;
  s.socket = "/tmp/s";
  for (int i = 0; i < 3; ++i) {
    wire::PortFigures p;
    p.number = static_cast<std::int16_t>(i * 2);
    p.link = "loop";
    p.far_end = "pty /dev/pts/3, open";
    s.ports.push_back(p);
  }
  s.waiting.push_back({"svcmenu", 7, 0x02, false, 2});
  const std::vector<std::uint8_t> good = wire::put_status(s);
  ASSERT_EQ(wire::get_status(good), s);
  // Where the fields sit: the socket's text, the port count, the first port.
  constexpr std::size_t socket_at = 4 + 1;
  const std::size_t count_at = socket_at + 2 + s.socket.size() + 2 + 2 + 2 + 1;
  const std::size_t port_at = count_at + 2;
  const std::size_t link_at = port_at + 2;
  const std::size_t far_end_flag_at = link_at + 2 + 4 + 2 + 4 + 1 + 4 + 4 + 1 + 1 + 8 + 8;
  struct Row {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const auto put16 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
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
    std::vector<std::uint8_t> body = good;
    row.spoil(body);
    EXPECT_FALSE(wire::get_status(body).has_value());
  }
  // And a body cut anywhere.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(wire::get_status(std::span(good.data(), n)).has_value()) << n;
  }
}

}  // namespace
