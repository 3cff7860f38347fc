// memprobe: tests the board's shared-memory window as the PC sees it.
//
// The command line names the window's segment ("a="), the board's I/O base port ("p=") and
// the size to test in kilobytes ("n=": 8, 32 or 64). `test_window` switches the window on
// through the board's registers (00h to base + 2, then 40h to base), writes and reads back
// AAh and then 55h over the window one byte at a time, and switches it off again (00h to
// base). At the first byte that does not read back its pattern it prints the failing
// address, a one-line dump read afresh from the window, and a legend of the usual causes.
//
// Every access to the window and to the registers is a single byte-wide access made in
// program order through the Pc's memory map; the program never reads an I/O register and
// touches nothing outside the two registers and the tested bytes of the adapter area.
// Exit status: 0 after the usage text, a refusal or a passed test; 1 after a failed test.
#pragma once

#include <cstdint>

#include "platform/pc.h"

namespace zvx::memprobe {

inline constexpr const char* version = "0.00";

// Test sizes: one byte less than the kilobytes asked for, except after a refused value.
inline constexpr std::uint16_t size_8k = 0x1FFF;
inline constexpr std::uint16_t size_32k = 0x7FFF;
inline constexpr std::uint16_t size_64k = 0xFFFF;
inline constexpr std::uint16_t size_defaulted = 0x2000;

// Segments the window may be placed at: the adapter area C800h to EFFFh.
inline constexpr std::uint16_t lowest_segment = 0xC800;
inline constexpr std::uint16_t segment_limit = 0xF000;  // first segment refused

// The board's registers and the values written to them.
inline constexpr std::uint16_t window_register = 0;   // base + 0: window on/off
inline constexpr std::uint16_t control_register = 2;  // base + 2: cleared first
inline constexpr std::uint8_t window_on = 0x40;
inline constexpr std::uint8_t window_off = 0x00;
inline constexpr std::uint8_t control_clear = 0x00;

// The two patterns, in the order written.
inline constexpr std::uint8_t first_pattern = 0xAA;
inline constexpr std::uint8_t second_pattern = 0x55;

inline constexpr int dump_width = 16;  // bytes on the dump line

// The 16-bit value of the hexadecimal digits at the start of `text`; digits beyond four
// push the oldest out, and the first other character ends the value.
std::uint16_t parse_hex(const char* text);
// The upper-case hexadecimal digit of the low four bits of `value`.
char hex_digit(unsigned value);

class Memprobe {
 public:
  explicit Memprobe(Pc& pc) : pc_(pc) {}

  int run(Args args);

  // Switches the window on, runs the two pattern passes, prints the failure report when a
  // byte fails, switches the window off. True when every byte read back both patterns.
  bool test_window(std::uint16_t port, std::uint16_t seg, std::uint16_t size);
  [[noreturn]] void show_usage();

  // The run settings, as the command line left them.
  std::uint16_t segment = 0;
  std::uint16_t base_port = 0;
  std::uint16_t test_size = size_8k;
  bool segment_given = false;
  bool base_port_given = false;

 private:
  void take_argument(const char* arg);
  void check_segment();
  void check_base_port();
  void print_failure(std::uint16_t port, std::uint16_t seg, std::uint16_t size,
                     std::uint16_t failing_offset);

  Pc& pc_;
};

int run(Pc& pc, Args args);

}  // namespace zvx::memprobe
