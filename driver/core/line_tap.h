// What crosses a port's line, for a host that watches ports without taking anything from them
// (zvxd's monitors). The core tells the tap of each character as it leaves a tapped port onto
// its line (flow characters too) and as one comes to it from the far end (before flow control
// or a full queue sees it), of each change of its modem lines either way, of its breaks and of
// the line errors its receiver latches, each with the simulation's time. A port nobody taps
// costs one test of a flag per character.
#pragma once

#include <cstdint>

namespace zvx::driver {

class LineTap {
 public:
  enum class Event : std::uint8_t {
    lines_out,    // value: DTR and RTS as the port drives them (modem_control bits)
    lines_in,     // value: CTS DSR RI CD (status bits)
    break_sent,   // the port began a break
    break_ended,  // ... and it is over
    errors,       // value: the line errors latched, as the status word's high byte
  };
  virtual void sent(int port, std::uint8_t character, std::uint64_t at_ns) = 0;
  virtual void received(int port, std::uint8_t character, std::uint64_t at_ns) = 0;
  virtual void line_event(int port, Event event, std::uint8_t value, std::uint64_t at_ns) = 0;

 protected:
  ~LineTap() = default;
};

}  // namespace zvx::driver
