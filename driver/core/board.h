// The board as the PC's bus sees it: two I/O registers and a RAM window.
//
// Writing 40h to the base register switches the RAM window on, 00h switches it off; other
// values and the register at base + 2 are taken and change nothing. While the window is on,
// the adapter area addresses it covers (segment * 16, for KB * 1024 bytes) reach the board's
// RAM; every other address of the adapter area C800h..EFFFh, and all of it while the window
// is off, reads FFh and drops writes, as an empty ISA bus does. The RAM is a region the host
// supplies (zvxd: a memfd that clients map read-write); its contents survive switching off.
// The board writes its state into the driver memory so that clients can decode the bus.
#pragma once

#include <cstdint>
#include <span>

#include "driver/core/config.h"

namespace zvx::driver {

inline constexpr std::uint8_t board_window_on_value = 0x40;
inline constexpr std::uint8_t board_window_off_value = 0x00;

class Board {
 public:
  // `ram` must hold config.kb * 1024 bytes; `driver_memory` the driver memory (its board
  // fields are written here and on every change).
  Board(const BoardConfig& config, std::span<std::uint8_t> ram,
        std::span<std::uint8_t> driver_memory);

  // An OUT to an I/O port; ports the board does not decode are ignored.
  void out(std::uint16_t port, std::uint8_t value);
  // A read at a linear address: true (with the byte) in the adapter area, false elsewhere.
  bool read(std::uint32_t linear, std::uint8_t& value) const;
  // A write at a linear address: true in the adapter area (dropped outside the window).
  bool write(std::uint32_t linear, std::uint8_t value);

  [[nodiscard]] bool window_on() const { return window_on_; }
  [[nodiscard]] const BoardConfig& config() const { return config_; }

 private:
  bool in_window(std::uint32_t linear) const;
  void publish();

  BoardConfig config_;
  std::span<std::uint8_t> ram_;
  std::span<std::uint8_t> driver_memory_;
  bool window_on_ = false;
};

}  // namespace zvx::driver
