// How the exerciser shows what a service gave back.
//
// The result line prints a 16-bit value in hexadecimal and names every set bit of the status
// word, line-status half first. Callers pass counts through it too: the names are then
// decoded from a count, which is how a technician sees every raw value the same way.
// The hexadecimal dump shows received bytes sixteen to a line with their printable
// characters; a short last line is not padded.
#pragma once

#include <cstdint>

#include "platform/pc.h"

namespace zvx::svcmenu {

// One line: "Return value is 0X..." and, for a value other than 0, the bit names in brackets.
void show_result(Pc& pc, std::uint16_t value);
// The names of the set status word bits, each followed by one blank; no line end.
void print_status_bits(Pc& pc, std::uint16_t value);
// `count` bytes from `buffer` (0 or less shows nothing).
void hex_dump(Pc& pc, const std::uint8_t* buffer, std::int16_t count);

}  // namespace zvx::svcmenu
