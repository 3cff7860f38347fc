// How a port's far end is wired.
//
// A port's transmitter hands each character to its link when the character's last stop bit
// has left the line, so the link sees bytes at the line rate; the link delivers them to
// whatever is at the far end (the port itself for a loopback plug, the partner port for a
// null modem, nothing for an open connector, a pseudo-terminal or a real device for links
// that own descriptors). A link also decides the port's modem input lines (CTS, DSR, RI, CD)
// from the far end's outputs, and tells the ports it serves when those change.
//
// Links that reach outside the process (pty, tty) push bytes and line changes in through the
// LinkPort of the port they serve, at their own pace: they report when they next need to run
// (next_event_ns) and the core calls advance() at that time. They may also hold a port's
// transmitter (ready() false) while the outside cannot take more.
#pragma once

#include <cstdint>
#include <limits>

#include "driver/core/pacing.h"

namespace zvx::driver {

inline constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// Line errors a receiver can latch, as bits of the status word's line half.
enum class LineError : std::uint16_t {
  overrun = 0x0200,
  parity = 0x0400,
  framing = 0x0800,
  break_signal = 0x1000,
};

// What a link sees of a port it is plugged into. The core implements it.
class LinkPort {
 public:
  virtual ~LinkPort() = default;
  [[nodiscard]] virtual int number() const = 0;
  // A character arrives at the port's receiver at `now_ns`.
  virtual void deliver(std::uint8_t character, std::uint64_t now_ns) = 0;
  // The receiver latches a line error (a break from the far end, a fault).
  virtual void deliver_error(LineError error, std::uint64_t now_ns) = 0;
  // The link's input lines for this port may have changed: the port reads input_lines()
  // again and sets the delta bits of those that did.
  virtual void inputs_changed(std::uint64_t now_ns) = 0;
  // The far end may take characters again after ready() was false.
  virtual void link_ready(std::uint64_t now_ns) = 0;
  // The port's output lines: modem_control::dtr and modem_control::rts bits.
  [[nodiscard]] virtual std::uint8_t output_lines() const = 0;
  // Input lines that changed and came back between two looks (a UART's interrupt counters
  // moved): their delta bits are set although the level is as it was.
  virtual void inputs_pulsed(std::uint8_t lines, std::uint64_t now_ns) = 0;
  // How long one character takes on the port's line at its present settings (rounded up).
  [[nodiscard]] virtual std::uint64_t character_ns() const = 0;
  // When a character that starts at `start_ns` has fully crossed the port's line at its
  // present settings, exact over a run: `excess` is the end the one before it carried, when
  // it follows that one back to back (0 after an idle line; pacing.h).
  [[nodiscard]] virtual pacing::End character_end(std::uint64_t start_ns,
                                                  std::uint64_t excess) const = 0;
  // A link whose far end answers later (a network server) learned that settings it took
  // were refused or set otherwise: the port goes back to these, as if 04h had been refused.
  virtual void restore_line(std::uint8_t line_control, std::uint32_t baud,
                            std::uint64_t now_ns) = 0;
};

class Link {
 public:
  virtual ~Link() = default;
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The port's transmitter has put a whole character on the line.
  virtual void transmit(LinkPort& from, std::uint8_t character, std::uint64_t now_ns) = 0;
  // The port's DTR or RTS changed.
  virtual void outputs_changed(LinkPort& from, std::uint64_t now_ns) = 0;
  // The port started sending a break.
  virtual void break_started(LinkPort& from, std::uint64_t now_ns) = 0;
  // The modem input lines the link presents to `port`, as status bits (status::cts,
  // status::dsr, status::ri, status::cd).
  [[nodiscard]] virtual std::uint8_t input_lines(const LinkPort& port) const = 0;
  // Whether the far end can take a character from `port` now.
  [[nodiscard]] virtual bool ready(const LinkPort& port) const {
    (void)port;
    return true;
  }
  // Links to a real device take the port's settings onto it. 04h: false when the device
  // cannot run them, and the port keeps the ones it has.
  virtual bool line_settings(LinkPort& /*from*/, std::uint8_t /*line_control*/,
                             std::uint32_t /*baud*/, std::uint64_t /*now_ns*/) {
    return true;
  }
  // 05h set a protocol with its on and off characters.
  virtual void protocol_changed(LinkPort& /*from*/, std::uint8_t /*code*/, std::uint8_t /*on_char*/,
                                std::uint8_t /*off_char*/, std::uint64_t /*now_ns*/) {}
  // The port's break is over.
  virtual void break_ended(LinkPort& /*from*/, std::uint64_t /*now_ns*/) {}
  // 09h emptied the port's queues; what the link holds on their way goes too.
  virtual void flushed(LinkPort& /*from*/, std::uint64_t /*now_ns*/) {}
  // The far end has gone for good (a device pulled out): every status the port answers
  // carries TIMEOUT.
  [[nodiscard]] virtual bool vanished() const { return false; }
  // When the link next needs advance(); never for links that only react.
  [[nodiscard]] virtual std::uint64_t next_event_ns() const { return never; }
  virtual void advance(std::uint64_t now_ns) { (void)now_ns; }
};

}  // namespace zvx::driver
