// Where the characters of a line end, exact over a run at any rate the core paces.
//
// A character takes bits / baud seconds: at 3,000,000 baud 8N1 that is 3333.33 ns, which no
// whole number of nanoseconds is. Rounded once per character, a long run would drift from the
// line rate (faster, rounded down; slower, rounded up). So each character's end is the whole
// nanosecond at or after its exact end, and the next character of a run starts from the exact
// end, not the rounded one: the k-th character of a run ends at the run's start plus
// ceil(k * bits / baud), never sooner than the line allows and never a nanosecond later than
// rounding needs. The part of a nanosecond by which an end was rounded up is carried as the
// `excess`, in units of 1 / baud nanoseconds (0 <= excess < baud).
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/port_services.h"

namespace zvx::driver::pacing {

inline constexpr std::uint64_t ns_per_s = 1'000'000'000;

// One character's length (start, data, parity and stop bits) in units of 1 / baud ns.
constexpr std::uint64_t character_units(std::uint8_t line_control) {
  const int bits = 1 + lcr::data_bits(line_control) + (lcr::has_parity(line_control) ? 1 : 0) +
                   lcr::stop_bits(line_control);
  return static_cast<std::uint64_t>(bits) * ns_per_s;
}

// One character's time in whole nanoseconds, rounded up: never shorter than the line allows.
constexpr std::uint64_t character_ns(std::uint64_t units, std::uint32_t baud) {
  return (units + baud - 1) / baud;
}

struct End {
  std::uint64_t ns;      // the whole nanosecond the character has fully left at
  std::uint64_t excess;  // how far that lies after its exact end, in units of 1 / baud ns
};

// The end of a character of `units` that starts at `start_ns`, whose exact start lies
// `excess` units before it (the excess of the character it follows back to back; 0 on an
// idle line).
constexpr End character_end(std::uint64_t start_ns, std::uint64_t excess, std::uint64_t units,
                            std::uint32_t baud) {
  // units >= 5e9 > baud > excess: the character's exact length past start_ns is positive.
  const std::uint64_t left = units - excess;
  const std::uint64_t ns = (left + baud - 1) / baud;
  return End{start_ns + ns, ns * baud - left};
}

// The end of the k-th character sent back to back after the one that ends at `end`.
constexpr std::uint64_t end_after(End end, std::size_t k, std::uint64_t units,
                                  std::uint32_t baud) {
  if (k == 0) return end.ns;
  // k * units / baud, split so that no product can overflow for any k a queue holds.
  const std::uint64_t whole = k * (units / baud);
  const std::uint64_t part = k * (units % baud);
  const std::uint64_t rest = part > end.excess ? (part - end.excess + baud - 1) / baud : 0;
  return end.ns + whole + rest;
}

}  // namespace zvx::driver::pacing
