// Helpers shared by the portopt tests that run against a real driver: the fields of a record
// that portopt changes, and the dump read back into name/value pairs.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace zvx::portopt_test {

// name -> value as the dump prints it ("1000", "08"), from the output of "+v": the summary
// line first, then the dump.
inline std::map<std::string, std::string> parse_dump(const std::string& output) {
  std::map<std::string, std::string> fields;
  std::string item;
  std::istringstream in(output);
  std::getline(in, item);  // the summary
  while (std::getline(in, item)) {
    std::istringstream line(item);
    std::string cell;
    while (std::getline(line, cell, '\t')) {
      const auto eq = cell.find('=');
      if (eq == std::string::npos) continue;
      const auto value = cell.find_first_not_of(' ', eq + 1);
      fields[cell.substr(0, eq)] = value == std::string::npos ? "" : cell.substr(value);
    }
  }
  return fields;
}

inline std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

// The buffer fields after "in=share", by the rule the driver's callers follow.
struct Buffers {
  unsigned inb1, num_in, outb1, num_out;
};
inline Buffers share_buffers(Buffers b, unsigned share) {
  const unsigned total = b.num_in + b.num_out;
  unsigned m = total * share / 100;
  if (m == total) m = total - 1;
  if (m == 0) m = 1;
  const unsigned start = b.inb1 < b.outb1 ? b.inb1 : b.outb1;
  return Buffers{start, m, start + m, total - m};
}

}  // namespace zvx::portopt_test
