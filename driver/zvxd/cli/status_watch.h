// `zvxd status --watch`: the driver's figures (wire/status.h), shown as `zvxd status` shows
// them and refreshed every second, with each port's rates worked out from its counts of
// characters sent and received since the refresh before.
//
// WatchView turns one answer into the text shown; it keeps the counts and the time of the
// last one, so it is a value that a test drives with figures and times of its own. watch()
// is the loop: ask, show, wait a second or until a key (when standard input is a terminal)
// or a stop signal comes. On a terminal each view replaces the one before; otherwise the views
// follow each other, so a log of a transfer can be kept.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "wire/status.h"

namespace zvx::zvxd {

class WatchView {
 public:
  // The text to show for the figures `info`, taken at `now_ns`.
  std::string render(const wire::Status& info, std::uint64_t now_ns);

 private:
  struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
  };
  std::map<int, Counts> last_;
  std::uint64_t last_ns_ = 0;
};

// Watches the driver at `path` until a key or a signal; its exit status (1 when no driver
// answers or it goes away).
int watch(const std::string& path);

}  // namespace zvx::zvxd
