// The driver's memory: the bytes a client reads directly, without a service call.
//
// The driver writes this region and clients only read it (zvxd shares it read-only). It sits
// at far segment 9F00h, just above the programs' placed memory, and is 4096 bytes long:
//   0000h..00FFh  the data-waiting flag of port N at offset N: non-zero exactly while input
//                 waits on a configured port, 0 otherwise (service 0Dh hands out 9F00h:N)
//   0100h..       the board's state, so that a client can emulate the bus for the board's
//                 RAM window itself: window on/off, size in KB, segment, base port
// Multi-byte values are little-endian. Everything else reads 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/bus.h"

namespace zvx::driver_memory {

inline constexpr std::uint16_t segment = 0x9F00;
inline constexpr std::uint32_t linear_start = 0x9F000;  // segment * 16
inline constexpr std::size_t size = 4096;
static_assert(linear_start == placed_memory_end, "driver memory sits just above placed memory");

// Offset of port N's data-waiting flag is N.
inline constexpr std::size_t flags_offset = 0x000;
inline constexpr std::size_t flag_count = 256;

// The board's state.
inline constexpr std::size_t board_window_on = 0x100;  // u8: 1 while the window is switched on
inline constexpr std::size_t board_kb = 0x101;         // u8: 8, 32 or 64
inline constexpr std::size_t board_segment = 0x102;    // u16: segment of the RAM window
inline constexpr std::size_t board_base_port = 0x104;  // u16: I/O port of the base register
inline constexpr std::size_t layout_version = 0x106;   // u8: this layout, 1
inline constexpr std::uint8_t current_layout = 1;

inline std::uint16_t read_u16(const std::uint8_t* memory, std::size_t offset) {
  return static_cast<std::uint16_t>(memory[offset] | (memory[offset + 1] << 8));
}

}  // namespace zvx::driver_memory
