// The wire's frame checks, and its table of caller memory against the core's.
#include <gtest/gtest.h>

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
      {static_cast<std::uint8_t>(wire::Kind::kick) + 1, 0, 0, false},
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

}  // namespace
