// The machine both sides of the port interface share: where things sit on the PC's bus and
// how its timer counts. The programs' PC (platform/) maps its memory by these addresses and
// the driver core times a break and places the board's window by them.
#pragma once

#include <cstdint>

namespace zvx {

// The 8253 timer runs at 1193180 Hz and the BIOS counts one tick per 65536 of its clocks.
inline constexpr std::uint64_t timer_hz = 1193180;
inline constexpr std::uint64_t timer_clocks_per_tick = 65536;
inline constexpr std::uint32_t bios_tick_linear = 0x46C;  // 0040:006C
// Ticks in a day; the BIOS count wraps to 0 at midnight.
inline constexpr std::uint32_t ticks_per_day = 0x1800B0;
// The program's buffers are placed from here up to the end of conventional memory.
inline constexpr std::uint32_t placed_memory_start = 0x10000;
inline constexpr std::uint32_t placed_memory_end = 0x9F000;
// The adapter area, where a board may put its RAM window.
inline constexpr std::uint32_t adapter_area_start = 0xC8000;
inline constexpr std::uint32_t adapter_area_end = 0xF0000;

// BIOS ticks elapsed after `ns` nanoseconds of clock time.
std::uint64_t ticks_at(std::uint64_t ns);
// The first nanosecond at which `ticks` ticks have elapsed.
std::uint64_t ns_at_tick(std::uint64_t ticks);

}  // namespace zvx
