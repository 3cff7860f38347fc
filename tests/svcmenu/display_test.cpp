// The result line and the hexadecimal dump.
#include "svcmenu/display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_pc.h"

namespace zvx::svcmenu {
namespace {

TEST(ShowResult, NamesTheSetBitsLineStatusFirst) {
  struct Row {
    std::uint16_t value;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {0x0000, "Return value is 0X0\n"},
      {0x6111, "Return value is 0X6111 (DATA_READY TH_EMPTY TS_EMPTY DELTA_CTS CTS )\n"},
      {0x8000, "Return value is 0X8000 (TIMEOUT )\n"},
      {0x0003, "Return value is 0X3 (DELTA_CTS DELTA_DSR )\n"},
      {0xFFFF,
       "Return value is 0XFFFF (DATA_READY OVR_ERROR PAR_ERROR FRM_ERROR BRK_INTERRUPT "
       "TH_EMPTY TS_EMPTY TIMEOUT DELTA_CTS DELTA_DSR DELTA_RI DELTA_CD CTS DSR RI CD )\n"},
      {0x1C80, "Return value is 0X1C80 (PAR_ERROR FRM_ERROR BRK_INTERRUPT CD )\n"},
  };
  for (const Row& r : rows) {
    TestPc pc;
    show_result(pc, r.value);
    EXPECT_EQ(pc.output(), r.expected) << std::hex << r.value;
  }
}

TEST(PrintStatusBits, EndsWithoutALineEnd) {
  TestPc pc;
  print_status_bits(pc, 0x4020);
  EXPECT_EQ(pc.output(), "TS_EMPTY DSR ");
  TestPc none;
  print_status_bits(none, 0);
  EXPECT_EQ(none.output(), "");
}

std::string bytes_from(int first, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += static_cast<char>(first + i);
  return s;
}

TEST(HexDump, SixteenToALineAndAnUnpaddedShortLast) {
  struct Row {
    const char* name;
    std::string bytes;
    std::int16_t count;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"A to T", bytes_from('A', 20), 20,
       "0000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n"
       "0010: 51 52 53 54 QRST\n"},
      {"unprintable bytes", std::string("\x0D\x7F\x80\x20", 4), 4, "0000: 0D 7F 80 20 ... \n"},
      {"exactly one line", bytes_from('a', 16), 16,
       "0000: 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 abcdefghijklmnop\n"},
      {"two full lines", bytes_from(0x30, 32), 32,
       "0000: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?\n"
       "0010: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F @ABCDEFGHIJKLMNO\n"},
      {"NUL and 7Eh", std::string("\x00\x7E", 2), 2, "0000: 00 7E .~\n"},
      {"count 0", "xyz", 0, ""},
      {"negative count", "xyz", -3, ""},
  };
  for (const Row& r : rows) {
    TestPc pc;
    hex_dump(pc, reinterpret_cast<const std::uint8_t*>(r.bytes.data()), r.count);
    EXPECT_EQ(pc.output(), r.expected) << r.name;
  }
}

TEST(HexDump, OffsetsCountOnPastTheFirstLines) {
  std::uint8_t buffer[1023] = {};
  for (int i = 0; i < 1023; ++i) buffer[i] = static_cast<std::uint8_t>(i);
  TestPc pc;
  hex_dump(pc, buffer, 1023);
  const std::string out = pc.output();
  // 63 full lines and one of 15 bytes, all of them unprintable.
  const std::string last_line =
      "03F0: F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE " + std::string(15, '.') + "\n";
  ASSERT_GT(out.size(), last_line.size());
  EXPECT_EQ(out.substr(out.size() - last_line.size()), last_line);
  EXPECT_NE(out.find("\n03E0: E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF " +
                     std::string(16, '.') + "\n"),
            std::string::npos);
  EXPECT_EQ(out.find("0400:"), std::string::npos);
}

}  // namespace
}  // namespace zvx::svcmenu
