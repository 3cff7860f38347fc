// The command-line words that portdump and portfeed share.
//
// Each word is told apart by its first two characters, case-sensitive. The number after
// "p=" is read the way the C library's atoi reads it on a 16-bit machine: blanks and tabs
// skipped, one optional sign, the digits up to the first other character (none gives 0), and
// the value kept modulo 2^16, so a huge number wraps rather than overflowing.
#pragma once

#include <cstdint>

namespace zvx::transfer {

// Whether `word` begins with the two characters of `prefix`.
bool has_prefix(const char* word, const char* prefix);

// The port number that the text after "p=" names.
std::int16_t port_number_of(const char* text);

}  // namespace zvx::transfer
