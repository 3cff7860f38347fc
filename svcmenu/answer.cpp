/*
 * Reads console answers by hand, one character at a time. The three numeric conversions share one
 * scanner, which works in 32 unsigned bits, and each narrows the result to its own width. The
 * caller's value is written only after a digit has been found.
 */
#include "svcmenu/answer.h"

namespace zvx::svcmenu {

namespace {

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives -1 for a digit too large for the base as well: 'a' is 10, so it ends a decimal number but
// counts in hexadecimal.
int digit_value(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// The number at the start of `line` in `base`, modulo 2^32; false when there is none.
// Narrower targets take the low bits, which is the same wrap at their width.
bool scan_number(const char* line, unsigned base, std::uint32_t& value) {
  const char* p = line;
  while (is_white(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The prefix is skipped only when a hexadecimal digit follows it; otherwise "0x" reads as 0 and
  // the scan stops at the x.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2], 16) >= 0) {
    p += 2;
  }
  if (digit_value(*p, base) < 0) return false;
  std::uint32_t acc = 0;
  for (int d = digit_value(*p, base); d >= 0; d = digit_value(*++p, base)) {
    acc = acc * base + static_cast<std::uint32_t>(d);  // unsigned: wraps by design
  }
  // Negating in unsigned arithmetic stays defined: "-1" gives FFFFFFFF, which narrows to -1 or
  // FFFF.
  value = negative ? 0u - acc : acc;
  return true;
}

}  // namespace

bool scan_char(const char* line, char& value) {
  if (line[0] == '\0') return false;
  value = line[0];
  return true;
}

bool scan_decimal(const char* line, std::int16_t& value) {
  std::uint32_t v = 0;
  if (!scan_number(line, 10, v)) return false;
  value = static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFFu));
  return true;
}

bool scan_long_decimal(const char* line, std::int32_t& value) {
  std::uint32_t v = 0;
  if (!scan_number(line, 10, v)) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

bool scan_hex(const char* line, std::uint16_t& value) {
  std::uint32_t v = 0;
  if (!scan_number(line, 16, v)) return false;
  value = static_cast<std::uint16_t>(v & 0xFFFFu);
  return true;
}

char upper_case(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char lower_case(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace zvx::svcmenu
