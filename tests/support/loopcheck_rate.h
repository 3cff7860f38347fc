// loopcheck's rate fields read back: it shows a packet's cycle as the packet's characters
// over the cycle's whole BIOS ticks, "%06.0f" (six digits), or "------" within one tick.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loopcheck/loopcheck.h"

namespace zvx::e2e {

// The six digits loopcheck shows for `size` characters over `ticks` whole ticks.
inline std::string rate_field(int size, long ticks) {
  char printed[32];
  std::snprintf(printed, sizeof printed, "%06.0f",
                size / (static_cast<double>(ticks) * loopcheck::SECONDS_PER_TICK));
  return printed;
}

// The whole ticks a rate field (its first six characters) stands for, for a packet of `size`
// characters; 0 when it is no rate loopcheck would show for that packet.
inline int ticks_of_rate(const std::string& field, int size) {
  const std::string digits = field.substr(0, 6);
  const double rate = std::atof(digits.c_str());
  if (!(rate > 0)) return 0;
  const long ticks = std::lround(size / (rate * loopcheck::SECONDS_PER_TICK));
  return ticks >= 1 && ticks <= 0xFFFF && rate_field(size, ticks) == digits
             ? static_cast<int>(ticks)
             : 0;
}

}  // namespace zvx::e2e
