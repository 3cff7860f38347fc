// A port on a real serial device (a USB adapter, a UART): the device takes the port's
// settings and the port shows the device's lines.
//
// The port keeps the core's queues and pacing; this link carries the bytes (device_link.h)
// and maps the services onto the device through its SerialDevice:
//   04h  data bits, parity, stop bits and the rate (any rate, as a number); a rate or format
//        the device cannot run is refused and the port keeps its settings
//   05h  the kernel's IXON/IXOFF on the set characters, or CRTSCTS, or neither
//   11h  DTR and RTS
//   07h  break on at its start, off at its end (the core's timer ends it; nothing blocks)
//   09h  the device's queues are emptied with the port's
// The status word's modem half comes from the device's lines, looked at every
// tty_look_interval_ns; a line whose interrupt counter moved gets its delta bit even when it
// is back where it was, and the error counters latch overrun, parity, framing and break.
// Where the modem ioctls answer ENOTTY or EINVAL (a pseudo-terminal's slave given as the
// device) the lines are emulated: CTS, DSR and CD up while the device is there.
// A device that hangs up or fails (a USB adapter pulled out) is gone: every status the port
// answers then carries TIMEOUT, what the port sends is lost, and the daemon serves on.
#pragma once

#include <memory>
#include <string>

#include "driver/core/config.h"
#include "driver/zvxd/device_link.h"
#include "driver/zvxd/serial_device.h"

namespace zvx::zvxd {

inline constexpr std::uint64_t tty_look_interval_ns = 10'000'000;

class TtyLink final : public DeviceLink {
 public:
  // Opens config.path for the port and starts it with the port's settings. nullptr with a
  // message naming the device in `error`.
  static std::shared_ptr<TtyLink> open(driver::LinkPort& port, const driver::PortConfig& config,
                                       std::uint64_t now_ns, std::string& error);

  // A device already open on `fd`, controlled through `device` (a test double in tests).
  TtyLink(driver::LinkPort& port, UniqueFd fd, std::unique_ptr<SerialDevice> device,
          std::string path);
  // Raw mode, the settings, DTR and RTS as the port drives them, and a first look at the
  // lines. False with a message in `error`.
  bool start(const LineSettings& settings, std::uint64_t now_ns, std::string& error);

  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool emulated() const { return emulated_; }

  // --- driver::Link ---
  void outputs_changed(driver::LinkPort& from, std::uint64_t now_ns) override;
  void break_started(driver::LinkPort& from, std::uint64_t now_ns) override;
  void break_ended(driver::LinkPort& from, std::uint64_t now_ns) override;
  [[nodiscard]] std::uint8_t input_lines(const driver::LinkPort& port) const override;
  bool line_settings(driver::LinkPort& from, std::uint8_t line_control, std::uint32_t baud,
                     std::uint64_t now_ns) override;
  void protocol_changed(driver::LinkPort& from, std::uint8_t code, std::uint8_t on_char,
                        std::uint8_t off_char, std::uint64_t now_ns) override;
  void flushed(driver::LinkPort& from, std::uint64_t now_ns) override;
  [[nodiscard]] bool vanished() const override { return vanished_; }

 protected:
  void on_hangup(std::uint64_t now_ns) override;
  void look(std::uint64_t now_ns) override;
  [[nodiscard]] std::uint64_t look_interval_ns() const override;

 private:
  // An answer of the device that says it has gone.
  static bool gone(int error);
  void apply_outputs(std::uint64_t now_ns);

  std::unique_ptr<SerialDevice> device_;
  std::string path_;
  bool emulated_ = false;
  bool vanished_ = false;
  bool have_counters_ = false;
  unsigned lines_ = 0;  // modem_line:: bits as last seen
  SerialCounters counters_;
};

}  // namespace zvx::zvxd
