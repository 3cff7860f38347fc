/*
 * Decodes I/O writes and adapter-area memory accesses for one simulated board. Writes to the base
 * port flip the window flag, which decides whether later reads and writes reach the RAM span or
 * meet an empty bus. Each switch is also copied into the driver memory, so the flag and its
 * published byte stay in step.
 */
#include "driver/core/board.h"

#include <stdexcept>

#include "machine/bus.h"
#include "services/driver_memory.h"

namespace zvx::driver {

namespace {
constexpr std::uint8_t open_bus = 0xFF;

bool in_adapter_area(std::uint32_t linear) {
  return linear >= adapter_area_start && linear < adapter_area_end;
}
}  // namespace

Board::Board(const BoardConfig& config, std::span<std::uint8_t> ram,
             std::span<std::uint8_t> driver_memory)
    : config_(config), ram_(ram), driver_memory_(driver_memory) {
  // Both sizes are checked before anything is written: publish() and the window accesses index the
  // spans without checks of their own.
  if (ram_.size() < config_.ram_size()) {
    throw std::invalid_argument("board RAM region smaller than the window");
  }
  if (driver_memory_.size() < driver_memory::size) {
    throw std::invalid_argument("driver memory region too small");
  }
  publish();
}

void Board::out(std::uint16_t port, std::uint8_t value) {
  if (port == config_.base_port) {
    if (value == board_window_on_value) {
      window_on_ = true;
    } else if (value == board_window_off_value) {
      window_on_ = false;
    }
    publish();
  }
  // The register at base + 2 takes its writes; the window does not depend on it.
}

bool Board::in_window(std::uint32_t linear) const {
  // A segment counts 16-byte steps, so D000h starts at D0000h. With 64 KB, DFFFFh gives offset
  // FFFFh and is inside, while E0000h gives 10000h and is not. The test against start comes before
  // the unsigned subtraction, which would wrap for lower addresses.
  const std::uint32_t start = static_cast<std::uint32_t>(config_.segment) << 4;
  return window_on_ && linear >= start && linear - start < config_.ram_size();
}

bool Board::read(std::uint32_t linear, std::uint8_t& value) const {
  // On false the byte is left untouched, so the caller must not use it.
  if (!in_adapter_area(linear)) return false;
  const std::uint32_t start = static_cast<std::uint32_t>(config_.segment) << 4;
  value = in_window(linear) ? ram_[linear - start] : open_bus;
  return true;
}

bool Board::write(std::uint32_t linear, std::uint8_t value) {
  if (!in_adapter_area(linear)) return false;
  const std::uint32_t start = static_cast<std::uint32_t>(config_.segment) << 4;
  if (in_window(linear)) ram_[linear - start] = value;
  return true;
}

void Board::publish() {
  auto* m = driver_memory_.data();
  m[driver_memory::board_window_on] = window_on_ ? 1 : 0;
  m[driver_memory::board_kb] = static_cast<std::uint8_t>(config_.kb);
  // Words are stored low byte first: segment D000h becomes 00h, then D0h.
  m[driver_memory::board_segment] = static_cast<std::uint8_t>(config_.segment & 0xFF);
  m[driver_memory::board_segment + 1] = static_cast<std::uint8_t>(config_.segment >> 8);
  m[driver_memory::board_base_port] = static_cast<std::uint8_t>(config_.base_port & 0xFF);
  m[driver_memory::board_base_port + 1] = static_cast<std::uint8_t>(config_.base_port >> 8);
  m[driver_memory::layout_version] = driver_memory::current_layout;
}

}  // namespace zvx::driver
