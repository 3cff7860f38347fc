// What one monitor (a client that sent `monitor`, wire/monitor.h) has yet to be sent: the
// entries of what crossed the ports it watches, bounded.
//
// How it works. Characters gather in runs, one open run per port and direction; a run closes
// when it is full, when a line event comes (so the event follows the characters before it)
// and when the feed is taken; closed runs go out in the order of their first character.
// Closed entries wait in pages of at most one frame's body. What the feed holds and what the
// connection has still to send of it stay below feed_bytes: past that, characters and events
// are counted, not kept, until the feed is taken, and then a `lost` entry for each port says
// how many, so a monitor that does not read costs the driver a bounded amount and is told
// what it missed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/monitor.h"

namespace zvx::zvxd {

class MonitorFeed {
 public:
  // The most a monitor makes the driver hold: its feed and its unsent frames together.
  static constexpr std::size_t feed_bytes = 64 * 1024;

  explicit MonitorFeed(std::vector<std::uint16_t> ports) : ports_(std::move(ports)) {}
  [[nodiscard]] const std::vector<std::uint16_t>& ports() const { return ports_; }

  // A character crossed `port` (what: sent or received) at `at_ns`; `unsent` is what the
  // connection has still to send.
  void character(std::uint16_t port, wire::MonitorEntry::What what, std::uint8_t character,
                 std::uint64_t at_ns, std::size_t unsent);
  // A line event (lines_out, lines_in, break_sent, break_ended, errors; `value` for those
  // that carry a byte).
  void event(std::uint16_t port, wire::MonitorEntry::What what, std::uint8_t value,
             std::uint64_t at_ns, std::size_t unsent);
  [[nodiscard]] bool empty() const { return open_.empty() && pages_.empty() && losses_.empty(); }
  // Everything held, as bodies of `monitored` frames; the feed is empty after.
  std::vector<std::vector<std::uint8_t>> take();
  // What it holds now, in bytes.
  [[nodiscard]] std::size_t held() const { return held_; }

 private:
  struct Loss {
    std::uint16_t port;
    std::uint64_t first_ns;
    std::uint64_t last_ns;
    std::uint64_t characters;
    std::uint32_t events;
  };
  // Whether `bytes` more fit; if not, the loss is counted and the feed loses until taken.
  bool fits(std::size_t bytes, std::size_t unsent);
  void lose(std::uint16_t port, std::uint64_t at_ns, bool is_character);
  void close_runs();
  void put(const wire::MonitorEntry& entry);

  std::vector<std::uint16_t> ports_;
  std::vector<wire::MonitorEntry> open_;  // at most one per port and direction
  std::vector<std::vector<std::uint8_t>> pages_;
  std::vector<Loss> losses_;
  std::size_t held_ = 0;
};

}  // namespace zvx::zvxd
