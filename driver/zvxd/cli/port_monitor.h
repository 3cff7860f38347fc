// `zvxd monitor [--raw] [--wall-time] PORT...`: what crosses the named ports' lines, as it
// crosses, without taking a character from any reader.
//
// MonitorPrinter turns entries (wire/monitor.h) into the text shown: each run of characters
// as lines of up to 16, with the time of the line's first character, the port, the direction
// ("out": the port sent it onto its line; "in": it came to the port from the far end), the
// bytes in hexadecimal and as text (a dot for what is not printable); the modem lines each
// way, breaks and line errors one line each; a loss (the monitor did not read fast enough)
// with its counts. The time is seconds and microseconds since the monitor began, or with
// --wall-time the local wall time to the microsecond. With --raw only the characters are
// written, as they are, both ways in the order they came; a loss is then said on standard
// error. monitor() is the loop: it sleeps until zvxd sends what crossed or a stop signal
// comes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/monitor.h"

namespace zvx::zvxd {

class MonitorPrinter {
 public:
  // Times count from `start` (zvxd's clock and the wall clock then).
  MonitorPrinter(const wire::Monitoring& start, bool wall_time)
      : start_(start), wall_time_(wall_time) {}
  // The text for `entries`.
  [[nodiscard]] std::string render(std::span<const wire::MonitorEntry> entries) const;
  // The characters of `entries` alone, and what they lost (characters and events).
  static std::string raw(std::span<const wire::MonitorEntry> entries, std::uint64_t& lost);

 private:
  [[nodiscard]] std::string time_text(std::uint64_t ns) const;
  wire::Monitoring start_;
  bool wall_time_;
};

// Monitors `ports` of the driver at `path` until a stop signal (exit status 0) or the driver
// goes or refuses (1).
int monitor(const std::string& path, std::span<const std::uint16_t> ports, bool raw,
            bool wall_time);

}  // namespace zvx::zvxd
