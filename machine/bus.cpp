#include "machine/bus.h"

namespace zvx {

namespace {
constexpr std::uint64_t ns_per_s = 1'000'000'000;
}  // namespace

std::uint64_t ticks_at(std::uint64_t ns) {
  // Whole timer clocks elapsed, split at the second so nothing overflows 64 bits.
  const std::uint64_t clocks = (ns / ns_per_s) * timer_hz + (ns % ns_per_s) * timer_hz / ns_per_s;
  return clocks / timer_clocks_per_tick;
}

std::uint64_t ns_at_tick(std::uint64_t ticks) {
  const std::uint64_t clocks = ticks * timer_clocks_per_tick;
  const std::uint64_t seconds = clocks / timer_hz;
  const std::uint64_t rest = clocks % timer_hz;
  return seconds * ns_per_s + (rest * ns_per_s + timer_hz - 1) / timer_hz;
}

}  // namespace zvx
