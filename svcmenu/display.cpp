/*
 * Prints service results and received bytes through the caller's Pc. The result line takes its bit
 * names, and their order, from the shared status table, while the dump builds its character column
 * as it prints the hexadecimal one.
 */
#include "svcmenu/display.h"

#include "services/port_services.h"

namespace zvx::svcmenu {

namespace {
constexpr int bytes_per_line = 16;

bool is_printable(std::uint8_t byte) {
  return byte >= 0x20 && byte <= 0x7E;
}
}  // namespace

void show_result(Pc& pc, std::uint16_t value) {
  if (value == 0) {
    pc.printf("Return value is 0X%X\n", value);
    return;
  }
  pc.printf("Return value is 0X%X (", value);
  print_status_bits(pc, value);
  pc.printf(")\n");
}

void print_status_bits(Pc& pc, std::uint16_t value) {
  for (const StatusBit& bit : status_bits) {
    if ((value & bit.mask) != 0) {
      // A string_view need not end in NUL, so its length is passed as the precision.
      pc.printf("%.*s", static_cast<int>(bit.text.size()), bit.text.data());
    }
  }
}

void hex_dump(Pc& pc, const std::uint8_t* buffer, std::int16_t count) {
  char column[bytes_per_line + 1] = {};
  int counter = 0;
  for (int j = 0; j < count; ++j) {
    if (counter == 0) pc.printf("%04X: ", static_cast<unsigned>(j));
    const std::uint8_t byte = buffer[j];
    pc.printf("%02X ", static_cast<unsigned>(byte));
    column[counter] = is_printable(byte) ? static_cast<char>(byte) : '.';
    if (++counter == bytes_per_line) {
      column[counter] = '\0';
      counter = 0;
      pc.printf("%s\n", column);
    }
  }
  // Non-zero only after an unfinished line: 20 bytes leave 4 here, 32 leave none.
  if (counter != 0) {
    column[counter] = '\0';
    pc.printf("%s\n", column);
  }
}

}  // namespace zvx::svcmenu
