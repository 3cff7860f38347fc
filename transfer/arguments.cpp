#include "transfer/arguments.h"

#include <cstring>

namespace zvx::transfer {

bool has_prefix(const char* word, const char* prefix) {
  return std::strncmp(word, prefix, 2) == 0;
}

std::int16_t port_number_of(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  // Unsigned arithmetic modulo 2^16: the wrap of a 16-bit int, without signed overflow.
  std::uint16_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(*text - '0'));
  }
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  return static_cast<std::int16_t>(value);
}

}  // namespace zvx::transfer
