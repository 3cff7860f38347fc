// The conversions of an answer line.
#include "svcmenu/answer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace zvx::svcmenu {
namespace {

constexpr int unchanged = INT_MIN;  // the row expects no match

TEST(ScanDecimal, SignedSixteenBitsAfterWhiteSpaceWrapping) {
  struct Row {
    const char* line;
    int expected;
  };
  const std::vector<Row> rows = {
      {"5\n", 5},           {"  -12x\n", -12},    {"+7", 7},         {"\t\v\f\r 3\n", 3},
      {"007\n", 7},         {"65535\n", -1},      {"70000\n", 4464}, {"-32768\n", -32768},
      {"32768\n", -32768},  {"abc\n", unchanged}, {"\n", unchanged}, {"-\n", unchanged},
      {"+ 5\n", unchanged}, {"x5\n", unchanged},  {"", unchanged},
  };
  for (const Row& r : rows) {
    std::int16_t v = 1234;
    const bool matched = scan_decimal(r.line, v);
    EXPECT_EQ(matched, r.expected != unchanged) << r.line;
    EXPECT_EQ(v, r.expected == unchanged ? 1234 : r.expected) << r.line;
  }
}

TEST(ScanLongDecimal, SignedThirtyTwoBitsWrapping) {
  struct Row {
    const char* line;
    long long expected;
    bool matched;
  };
  const std::vector<Row> rows = {
      {"9600\n", 9600, true},    {"115200\n", 115200, true},
      {"-9600\n", -9600, true},  {"2147483648\n", INT32_MIN, true},
      {"4294967297\n", 1, true}, {"  19200 baud\n", 19200, true},
      {"fast\n", 77, false},     {"\n", 77, false},
  };
  for (const Row& r : rows) {
    std::int32_t v = 77;
    EXPECT_EQ(scan_long_decimal(r.line, v), r.matched) << r.line;
    EXPECT_EQ(v, r.expected) << r.line;
  }
}

TEST(ScanHex, SixteenBitsWithOptionalPrefix) {
  struct Row {
    const char* line;
    unsigned expected;
    bool matched;
  };
  const std::vector<Row> rows = {
      {"11\n", 0x11, true},   {"1b\n", 0x1B, true},      {"0x1D\n", 0x1D, true},
      {"0X1d\n", 0x1D, true}, {" FFFF\n", 0xFFFF, true}, {"12345\n", 0x2345, true},
      {"-1\n", 0xFFFF, true}, {"0xg\n", 0, true},        {"13h\n", 0x13, true},
      {"g\n", 0xBEEF, false}, {"\n", 0xBEEF, false},     {"x11\n", 0xBEEF, false},
  };
  for (const Row& r : rows) {
    std::uint16_t v = 0xBEEF;
    EXPECT_EQ(scan_hex(r.line, v), r.matched) << r.line;
    EXPECT_EQ(v, r.expected) << r.line;
  }
}

TEST(ScanChar, TakesTheFirstCharacterUnchanged) {
  struct Row {
    const char* line;
    char expected;
    bool matched;
  };
  const std::vector<Row> rows = {
      {"a\n", 'a', true}, {"add\n", 'a', true}, {" a\n", ' ', true},
      {"\n", '\n', true}, {"", '#', false},
  };
  for (const Row& r : rows) {
    char c = '#';
    EXPECT_EQ(scan_char(r.line, c), r.matched) << r.line;
    EXPECT_EQ(c, r.expected) << r.line;
  }
}

TEST(LetterCase, OnlyLettersChange) {
  const std::string from = "azAZ09 \n@[`{";
  std::string up, down;
  for (char c : from) {
    up += upper_case(c);
    down += lower_case(c);
  }
  EXPECT_EQ(up, "AZAZ09 \n@[`{");
  EXPECT_EQ(down, "azaz09 \n@[`{");
}

}  // namespace
}  // namespace zvx::svcmenu
