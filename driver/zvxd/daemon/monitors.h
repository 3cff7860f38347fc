// The monitors of the daemon: which connections watch which port, as the core's tap
// (driver/core/line_tap.h). A port is tapped while one monitor or more watch it, so the core
// tells of nothing else; what crosses a tapped port goes to the feed of each of its monitors,
// and once a turn of the loop the feeds go out as frames (Connection::send_monitored). A
// monitor leaves when its connection stops; the last to leave a port untaps it.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/core/line_tap.h"
#include "driver/core/port_driver.h"

namespace zvx::zvxd {

class Connection;

class Monitors final : public driver::LineTap {
 public:
  explicit Monitors(driver::PortDriver& core) : core_(core) { core_.set_tap(this); }
  ~Monitors() { core_.set_tap(nullptr); }
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;

  // `c` watches `ports` from now on (its feed is made); leave() ends it, once or more.
  void join(Connection& c, std::span<const std::uint16_t> ports);
  void leave(Connection& c);
  [[nodiscard]] bool any() const { return !all_.empty(); }
  // The ports some monitor watches.
  [[nodiscard]] const std::bitset<port_numbers>& watched() const { return watched_; }
  // Each monitor's feed goes out as far as its socket takes it, at most once a grain (one
  // frame for many characters) unless a feed holds a frame's worth.
  void send(std::uint64_t now_ns);
  // When send() next has something to send; never while every feed is empty.
  [[nodiscard]] std::uint64_t due_ns() const;
  // How long characters wait in a feed at most before they go out.
  static constexpr std::uint64_t grain_ns = 10'000'000;

  // --- driver::LineTap ---
  void sent(int port, std::uint8_t character, std::uint64_t at_ns) override;
  void received(int port, std::uint8_t character, std::uint64_t at_ns) override;
  void line_event(int port, Event event, std::uint8_t value, std::uint64_t at_ns) override;

 private:
  driver::PortDriver& core_;
  std::array<std::vector<Connection*>, port_numbers> by_port_;
  std::vector<Connection*> all_;
  std::bitset<port_numbers> watched_;
  std::uint64_t sent_ns_ = 0;  // when the feeds last went out
};

}  // namespace zvx::zvxd
