// lineconf: sets one port's rate, parity, data bits, stop bits and protocol from a setting
// string in the manner of the DOS MODE command, or reports the port's line settings.
//
// The arguments are joined, each followed by one blank, into one fixed setting string, and a
// single cursor walks it from left to right: the first digit run names COMn, the next digit
// run is the baud rate, then come parity, data bits, stop bits and protocol, each field
// counted by its first character. The whole string is parsed before the port is touched.
// Then 0Ch reads the port's line control byte and rate, the given fields are merged in, and
// the block 0Ch returned goes back to the driver as 04h, so DX is never loaded again; 05h
// follows only when a protocol was given. Every refusal ends the run with status 255 before
// anything was changed. All output, messages included, goes to standard output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pc.h"

namespace zvx::lineconf {

// The request of one run. FFh (and -1 for the rate) means "keep what the port has".
struct LineSettings {
  std::int32_t baud = -1;
  std::int16_t port = 0;  // n of COMn; the port number in DX is n - 1
  std::uint8_t parity = 0xFF;
  std::uint8_t stop_bits = 0xFF;
  std::uint8_t data_bits = 0xFF;
  std::uint8_t protocol = 0xFF;  // FFh: no protocol given, 05h is not called
  std::uint8_t onkey = 0;
  std::uint8_t offkey = 0;
};

inline constexpr std::int32_t keep_baud = -1;
inline constexpr std::uint8_t keep = 0xFF;
// 119 characters and the terminating NUL.
inline constexpr std::size_t setting_string_size = 120;
inline constexpr int error_status = 255;

class Lineconf {
 public:
  explicit Lineconf(Pc& pc) : pc_(pc) {}

  // Join, parse, then apply; the usage text, the report and every error end the run earlier.
  int run(Args args);

  LineSettings line_settings;

 private:
  void join_arguments(Args args);
  void parse_setting_string();
  bool port_is_supported(int n);
  std::uint8_t parity_code(char c);
  std::uint8_t data_bits_code(char c);
  std::uint8_t stop_bits_code(char c);
  void protocol_code(std::size_t at);
  std::uint8_t protocol_key(std::size_t at, std::size_t end, const char* name);
  void apply_settings();
  [[noreturn]] void show_status(int n);
  void print_line_settings(std::uint8_t line_control, std::int32_t baud);
  [[noreturn]] void show_usage();
  [[noreturn]] void fail();

  // The cursor past the current field (to the next comma) and the separators after it.
  [[nodiscard]] std::size_t next_field(std::size_t at) const;
  [[nodiscard]] std::size_t skip_separators(std::size_t at) const;
  [[nodiscard]] char at(std::size_t i) const { return setting_string_[i]; }
  void call_driver();

  Pc& pc_;
  char setting_string_[setting_string_size] = {};
  std::size_t length_ = 0;
  // The register blocks of the run: what goes to INT 14H and what comes back.
  Regs in_;
  Regs out_;
  SegRegs seg_;
};

int run(Pc& pc, Args args);

}  // namespace zvx::lineconf
