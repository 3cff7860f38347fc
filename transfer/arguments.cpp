#include "transfer/arguments.h"

#include <cstring>

#include "platform/decimal.h"

namespace zvx::transfer {

bool has_prefix(const char* word, const char* prefix) {
  return std::strncmp(word, prefix, 2) == 0;
}

std::int16_t port_number_of(const char* text) {
  return static_cast<std::int16_t>(decimal_word(text));
}

}  // namespace zvx::transfer
