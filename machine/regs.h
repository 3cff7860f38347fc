// Processor registers as a real-mode program sees them.
//
// `Regs` holds the six general registers and the carry flag; the 8-bit halves are views
// computed from the 16-bit words, so a write to AL never disturbs AH. `SegRegs` holds the
// segment registers that the interrupt operation loads and reads back. `FarPtr` is a
// segment:offset address, with the packed 32-bit form (segment in the high half) that the
// service client library hands back for far addresses.
#pragma once

#include <cstdint>

namespace zvx {

struct Regs {
  std::uint16_t ax = 0;
  std::uint16_t bx = 0;
  std::uint16_t cx = 0;
  std::uint16_t dx = 0;
  std::uint16_t si = 0;
  std::uint16_t di = 0;
  bool carry = false;

  [[nodiscard]] std::uint8_t al() const { return low(ax); }
  [[nodiscard]] std::uint8_t ah() const { return high(ax); }
  [[nodiscard]] std::uint8_t bl() const { return low(bx); }
  [[nodiscard]] std::uint8_t bh() const { return high(bx); }
  [[nodiscard]] std::uint8_t cl() const { return low(cx); }
  [[nodiscard]] std::uint8_t ch() const { return high(cx); }
  [[nodiscard]] std::uint8_t dl() const { return low(dx); }
  [[nodiscard]] std::uint8_t dh() const { return high(dx); }

  void set_al(std::uint8_t v) { set_low(ax, v); }
  void set_ah(std::uint8_t v) { set_high(ax, v); }
  void set_bl(std::uint8_t v) { set_low(bx, v); }
  void set_bh(std::uint8_t v) { set_high(bx, v); }
  void set_cl(std::uint8_t v) { set_low(cx, v); }
  void set_ch(std::uint8_t v) { set_high(cx, v); }
  void set_dl(std::uint8_t v) { set_low(dx, v); }
  void set_dh(std::uint8_t v) { set_high(dx, v); }

  bool operator==(const Regs&) const = default;

 private:
  static std::uint8_t low(std::uint16_t w) { return static_cast<std::uint8_t>(w & 0xFFu); }
  static std::uint8_t high(std::uint16_t w) { return static_cast<std::uint8_t>(w >> 8); }
  static void set_low(std::uint16_t& w, std::uint8_t v) {
    w = static_cast<std::uint16_t>((w & 0xFF00u) | v);
  }
  static void set_high(std::uint16_t& w, std::uint8_t v) {
    w = static_cast<std::uint16_t>((w & 0x00FFu) | (v << 8));
  }
};

struct SegRegs {
  std::uint16_t es = 0;
  std::uint16_t cs = 0;
  std::uint16_t ss = 0;
  std::uint16_t ds = 0;
  bool operator==(const SegRegs&) const = default;
};

struct FarPtr {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;

  [[nodiscard]] std::uint32_t packed() const {
    return (static_cast<std::uint32_t>(segment) << 16) | offset;
  }
  static FarPtr from_packed(std::uint32_t v) {
    return FarPtr{static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFFu)};
  }
  // The 20-bit (plus carry) physical address of segment:offset, without the A20 wrap.
  [[nodiscard]] std::uint32_t linear() const {
    return (static_cast<std::uint32_t>(segment) << 4) + offset;
  }
  [[nodiscard]] bool is_null() const { return segment == 0 && offset == 0; }
  // The address `n` bytes further on; the offset wraps within the segment as on the 8086.
  [[nodiscard]] FarPtr plus(std::uint16_t n) const {
    return FarPtr{segment, static_cast<std::uint16_t>(offset + n)};
  }
  bool operator==(const FarPtr&) const = default;
};

}  // namespace zvx
