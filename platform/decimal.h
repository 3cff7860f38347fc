// The C library's decimal read of a command-line value, stored in a 16-bit word.
//
// Blanks and tabs are skipped, one optional "+" or "-" is taken, then decimal digits up to the
// first other character; no digits give 0. The value is kept modulo 65536 digit by digit, which
// is what storing the read in a 16-bit int gives, without any overflow however long the digits.
#pragma once

#include <cstdint>

namespace zvx {

inline std::uint16_t decimal_word(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  std::uint16_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(*text - '0'));
  }
  return negative ? static_cast<std::uint16_t>(0u - value) : value;
}

}  // namespace zvx
