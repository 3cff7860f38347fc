/*
 * Turns a program's far addresses, port writes and interrupt calls into work on host objects. Byte
 * and word accesses end in read_linear or write_linear, which try the tick word, then placed
 * buffers, then attached devices; a block that fits one placed buffer is copied without that walk.
 * int86x keeps a fixed order: work out the buffer, gather its bytes, call the driver, scatter the
 * answer. Hooks let a derived class watch ticks, devices and ports.
 */
#include "platform/pc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "services/port_services.h"

namespace zvx {

namespace {
constexpr std::uint8_t open_bus = 0xFF;
constexpr std::size_t max_placed = 0x10000;  // one segment
}  // namespace

void Pc::int86x(int vector, const Regs& in, Regs& out, SegRegs& seg) {
  if (vector != port_interrupt) {
    out = in;
    return;
  }
  // Where the buffer lies is taken from the registers as they went in.
  const BufferBytes buffer = buffer_bytes(in, seg.es);
  // The vector is reused by each call; without this, bytes left from an earlier call could be
  // scattered into this caller's buffer.
  written_.clear();
  if (buffer.to_driver == 0 && buffer.from_driver == 0) {
    // Most calls move no memory: a character, a status word.
    CallBytes bytes{{}, written_};
    raise_port_driver(in, out, seg, bytes);
    return;
  }
  gathered_.resize(buffer.to_driver);
  gather(buffer.at, gathered_);
  CallBytes bytes{gathered_, written_};
  raise_port_driver(in, out, seg, bytes);
  // The shorter length wins: with room for 64 bytes, 10 from the driver store 10, and 80 store 64.
  const std::size_t n = std::min(written_.size(), buffer.from_driver);
  scatter(std::span(written_.data(), n), buffer.at);
}

FarPtr Pc::place(void* buffer, std::size_t size) {
  // The size is tested first, so a huge one cannot wrap the sum in the second test and seem to
  // fit.
  if (size > max_placed || next_free_ + size > placed_memory_end) {
    throw std::length_error("place: " + std::to_string(size) +
                            " bytes do not fit in conventional memory");
  }
  const std::uint32_t linear = next_free_;
  // Only the pointer is kept, and no entry is ever taken out, so the buffer must outlive the last
  // access through its address.
  placed_.push_back(Placed{linear, static_cast<std::uint8_t*>(buffer), size});
  // The next buffer starts on the next paragraph, so every buffer is segment:0000.
  next_free_ = static_cast<std::uint32_t>((linear + size + 15) & ~std::uint32_t{15});
  // Rounding up moves an aligned address by nothing when size is 0; the extra paragraph keeps the
  // next buffer's address distinct.
  if (size == 0) next_free_ += 16;
  return FarPtr{static_cast<std::uint16_t>(linear >> 4), 0};
}

std::uint8_t Pc::read_linear(std::uint32_t linear, std::uint64_t tick_snapshot, bool have_tick) {
  if (linear >= bios_tick_linear && linear < bios_tick_linear + 4) {
    const std::uint64_t ticks = have_tick ? tick_snapshot : ticks_at(clock_ns());
    on_tick_read(ticks);
    // The hook got the full running count; the program sees the count within the day, lowest byte
    // at the lowest address.
    const auto count = static_cast<std::uint32_t>(ticks % ticks_per_day);
    return static_cast<std::uint8_t>(count >> (8 * (linear - bios_tick_linear)));
  }
  for (const Placed& p : placed_) {
    if (linear >= p.linear && linear - p.linear < p.size) return p.bytes[linear - p.linear];
  }
  const bool adapter = linear >= adapter_area_start && linear < adapter_area_end;
  std::uint8_t value = open_bus;
  for (BusDevice* d : devices_) {
    std::uint8_t v = 0;
    if (d->read(linear, v)) {
      value = v;
      on_device_read(linear, value);
      break;
    }
  }
  // Reported even when no device answered; the value is then FFh.
  if (adapter) on_adapter_access(false, linear, value);
  return value;
}

void Pc::write_linear(std::uint32_t linear, std::uint8_t value) {
  if (linear >= bios_tick_linear && linear < bios_tick_linear + 4) return;
  for (const Placed& p : placed_) {
    if (linear >= p.linear && linear - p.linear < p.size) {
      p.bytes[linear - p.linear] = value;
      return;
    }
  }
  if (linear >= adapter_area_start && linear < adapter_area_end) {
    on_adapter_access(true, linear, value);
  }
  for (BusDevice* d : devices_) {
    if (d->write(linear, value)) return;
  }
}

std::uint8_t Pc::peekb(FarPtr address) { return read_linear(address.linear(), 0, false); }

std::uint16_t Pc::peekw(FarPtr address) {
  // One reading of the clock for both bytes, so the tick word is never torn across a tick.
  const std::uint64_t ticks = ticks_at(clock_ns());
  const std::uint8_t lo = read_linear(address.linear(), ticks, true);
  const std::uint8_t hi = read_linear(address.plus(1).linear(), ticks, true);
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

void Pc::pokeb(FarPtr address, std::uint8_t value) { write_linear(address.linear(), value); }

std::uint8_t* Pc::placed_span(FarPtr at, std::size_t size) const {
  if (size == 0 || at.offset + size > 0x10000) return nullptr;
  const std::uint32_t linear = at.linear();
  for (const Placed& p : placed_) {
    if (linear >= p.linear && linear - p.linear < p.size) {
      // The buffer holding the first byte decides: in one of 100 bytes, 20 bytes from position 90
      // find only 10 left, so the caller walks the map instead.
      return size <= p.size - (linear - p.linear) ? p.bytes + (linear - p.linear) : nullptr;
    }
  }
  return nullptr;
}

void Pc::gather(FarPtr from, std::span<std::uint8_t> to) {
  if (const std::uint8_t* p = placed_span(from, to.size())) {
    std::memcpy(to.data(), p, to.size());
    return;
  }
  for (std::size_t i = 0; i < to.size(); ++i) {
    to[i] = read_linear(from.plus(static_cast<std::uint16_t>(i)).linear(), 0, false);
  }
}

void Pc::scatter(std::span<const std::uint8_t> from, FarPtr to) {
  if (std::uint8_t* p = placed_span(to, from.size())) {
    std::memcpy(p, from.data(), from.size());
    return;
  }
  for (std::size_t i = 0; i < from.size(); ++i) {
    write_linear(to.plus(static_cast<std::uint16_t>(i)).linear(), from[i]);
  }
}

void Pc::attach(BusDevice* device) { devices_.push_back(device); }

void Pc::detach(BusDevice* device) {
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

void Pc::outp(std::uint16_t port, std::uint8_t value) {
  on_out(port, value);
  // Unlike a memory write, an OUT reaches every device, and none can claim it.
  for (BusDevice* d : devices_) d->out(port, value);
}

int Pc::printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int n = vprintf(format, args);
  va_end(args);
  return n;
}

int Pc::vprintf(const char* format, std::va_list args) {
  char small[512];
  std::va_list copy;
  va_copy(copy, args);
  // A va_list is spent by one pass, so this one takes the copy and leaves args for the bigger
  // buffer. The result is the full length even when the text was cut: 511 fits here with its NUL,
  // 512 needs the second pass.
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return n;
  Stream& out = standard_output();
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.write(small, static_cast<std::size_t>(n));
  } else {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    out.write(big.data(), static_cast<std::size_t>(n));
  }
  return n;
}

void Pc::end(int status) { throw ProgramEnd{status}; }

}  // namespace zvx
