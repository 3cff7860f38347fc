// What the end-to-end tests of the links share: the bytes they send, zvxd status as text,
// and (tests/support/driver_probe.h) a connection of the test's own to the driver.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"

namespace zvx::e2e {

// Every byte value, `n` bytes; with `text_safe` no Ctrl-Z (portfeed's file would end there).
inline std::string every_byte(std::size_t n, bool text_safe = false) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) {
    const auto b = static_cast<char>(i * 7 % 256);
    if (text_safe && b == 0x1A) continue;
    s += b;
  }
  return s;
}

inline std::string status_of(const Daemon& d) {
  return run(bin("zvxd"), {"status", "--socket", d.socket()}, {}, {}, std::chrono::seconds(10))
      .output;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace zvx::e2e
