// What a monitor of ports is told: the bodies of the `monitor` request and of the
// `monitoring` and `monitored` frames zvxd answers it with.
//
// A client that sends `monitor` names the ports it watches; zvxd answers `monitoring` with
// its clock and the wall clock at that moment, then `monitored` frames for as long as the
// client stays, each carrying entries of what crossed those ports' lines. The monitor takes
// nothing from the ports: the characters go to their readers as before. A monitor sends
// nothing more; any frame it sends is refused.
//
// The layouts, little-endian:
//   monitor     ports (16 bits each, 1 to max_monitor_ports, each below port_numbers, none
//               twice)
//   monitoring  zvxd's clock (64, ns; the times of the entries count on it) and the wall
//               clock then (64, ns since 1970)
//   monitored   entries, back to back, at most max_monitored_body bytes: each is what (8),
//               port (16), first and last time (64 each, ns on zvxd's clock, first <= last),
//               a count (16) and that many bytes:
//                 sent, received   the characters (1 to max_run) that left the port onto its
//                                  line, or came to it from the far end, the first at
//                                  `first` and the last at `last`
//                 lines_out        1 byte: the port's DTR and RTS (modem_control bits) now
//                 lines_in         1 byte: its CTS DSR RI CD (status bits of the low half)
//                 break_sent       none: the port began to send a break
//                 break_ended      none: its break is over
//                 errors           1 byte: line errors the receiver latched (the high half of
//                                  the status word: overrun, parity, framing, break)
//                 lost             12 bytes: characters (64) and line events (32) left out
//                                  between `first` and `last` because the monitor did not
//                                  read what it was sent
// get_monitor and get_monitored check every field and refuse a body that does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zvx::wire {

inline constexpr std::size_t max_monitor_ports = 64;
inline constexpr std::size_t monitoring_size = 16;
inline constexpr std::size_t max_monitored_body = 16384;
inline constexpr std::size_t monitor_entry_head = 1 + 2 + 8 + 8 + 2;
inline constexpr std::size_t max_run = 1024;
inline constexpr std::size_t lost_size = 12;

struct Monitoring {
  std::uint64_t clock_ns = 0;
  std::uint64_t wall_ns = 0;
  bool operator==(const Monitoring&) const = default;
};

struct MonitorEntry {
  enum What : std::uint8_t {
    sent = 0,
    received = 1,
    lines_out = 2,
    lines_in = 3,
    break_sent = 4,
    break_ended = 5,
    errors = 6,
    lost = 7,
  };
  What what = sent;
  std::uint16_t port = 0;
  std::uint64_t first_ns = 0;
  std::uint64_t last_ns = 0;
  // The characters (sent, received) or the one byte of lines or errors.
  std::vector<std::uint8_t> bytes;
  std::uint64_t lost_characters = 0;
  std::uint32_t lost_events = 0;
  bool operator==(const MonitorEntry&) const = default;
};

// The bytes an entry takes in a `monitored` body.
std::size_t entry_size(const MonitorEntry& entry);

std::vector<std::uint8_t> put_monitor(std::span<const std::uint16_t> ports);
std::optional<std::vector<std::uint16_t>> get_monitor(std::span<const std::uint8_t> body);

void put_monitoring(std::uint8_t* out, const Monitoring& m);
std::optional<Monitoring> get_monitoring(std::span<const std::uint8_t> body);

// Appends `entry` to a `monitored` body.
void put_entry(std::vector<std::uint8_t>& body, const MonitorEntry& entry);
std::optional<std::vector<MonitorEntry>> get_monitored(std::span<const std::uint8_t> body);

}  // namespace zvx::wire
