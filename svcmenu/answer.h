// The conversions that turn one answer line into a value.
//
// Each one reads the start of a NUL-terminated line the way the matching scanf conversion
// does, and stores the value only when the line matched: an answer that holds no number
// leaves the target as it was, which the dialogs rely on (an empty baud answer keeps the
// previous baud, an empty port answer keeps the previous port). Numbers that do not fit
// their width wrap, as the 16- and 32-bit conversions of the original console did.
#pragma once

#include <cstdint>

namespace zvx::svcmenu {

// "%c": the first character unchanged (no blank is skipped; an empty line gives its newline).
bool scan_char(const char* line, char& value);
// "%d": optional white space and sign, then decimal digits, taken modulo 2^16.
bool scan_decimal(const char* line, std::int16_t& value);
// "%ld": as "%d", modulo 2^32.
bool scan_long_decimal(const char* line, std::int32_t& value);
// "%x": optional white space and sign, an optional 0x or 0X, then hexadecimal digits,
// modulo 2^16.
bool scan_hex(const char* line, std::uint16_t& value);

// A lower-case letter a to z becomes A to Z; anything else stays.
char upper_case(char c);
// An upper-case letter A to Z becomes a to z; anything else stays.
char lower_case(char c);

}  // namespace zvx::svcmenu
