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
// answers then carries TIMEOUT, what the port sends is lost, and the daemon serves on. Its
// descriptor is closed at once, so the kernel can give the adapter its old name back when it
// returns. Every tty_return_look_ns the link tries to open it again, at its path or, when the
// path named a device that a /dev/serial/by-id/ link pointed at, through that link (it names
// the adapter itself, wherever the kernel puts it); a slow look and no watch of /dev, since
// a device may come back under a link that udev makes after the node. The device that
// returns gets the port's settings, flow control and DTR/RTS again, and the port answers as
// before. Each going and coming is one line in the log.
//
// The device is the daemon's alone while it holds it: an advisory lock (flock, as terminal
// programs take) and TIOCEXCL (the kernel refuses other opens, except to root). A device that
// another program holds either way is refused with a message that says so.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "driver/core/config.h"
#include "driver/zvxd/links/device_link.h"
#include "driver/zvxd/links/serial_device.h"

namespace zvx::zvxd {

inline constexpr std::uint64_t tty_look_interval_ns = 10'000'000;
inline constexpr std::uint64_t tty_return_look_ns = 1'000'000'000;

// A device opened for the link: exclusive, non-blocking, checked to be a terminal.
struct OpenedDevice {
  UniqueFd fd;
  std::unique_ptr<SerialDevice> device;
};
// Opens `path` as the tty link does; an invalid fd with a message naming it in `error`.
using DeviceOpener = std::function<OpenedDevice(const std::string& path, std::string& error)>;
OpenedDevice open_serial_device(const std::string& path, std::string& error);

// The /dev/serial/by-id/ link that points at the device `path` names, or "".
std::string serial_by_id_link(const std::string& path, const std::string& by_id_dir);

class TtyLink final : public DeviceLink {
 public:
  // Opens config.path for the port and starts it with the port's settings. nullptr with a
  // message naming the device in `error`.
  static std::shared_ptr<TtyLink> open(driver::LinkPort& port, const driver::PortConfig& config,
                                       std::uint64_t now_ns, std::string& error);

  // A device already open on `fd`, controlled through `device` (a test double in tests).
  TtyLink(driver::LinkPort& port, UniqueFd fd, std::unique_ptr<SerialDevice> device,
          std::string path);
  ~TtyLink() override;
  TtyLink(const TtyLink&) = delete;
  TtyLink& operator=(const TtyLink&) = delete;
  // Raw mode, the settings, DTR and RTS as the port drives them, and a first look at the
  // lines. False with a message in `error`.
  bool start(const LineSettings& settings, std::uint64_t now_ns, std::string& error);

  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool emulated() const { return emulated_; }
  // How a device that went is opened again (open_serial_device unless a test says otherwise),
  // and the /dev/serial/by-id/ link it is looked for through ("" for its path).
  void set_opener(DeviceOpener opener, std::string by_id = {});
  // Where the lines about a device going and coming go (zvxd's log unless told).
  void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  // How many times the device came back.
  [[nodiscard]] unsigned returns() const { return returns_; }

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
  // With CTS/RTS the device's far end stops for our RTS: what it sent waits in the kernel,
  // whose own flow control holds the far end, instead of overflowing the port's queue.
  [[nodiscard]] bool far_uses_rts() const override;

 private:
  // An answer of the device that says it has gone.
  static bool gone(int error);
  void apply_outputs(std::uint64_t now_ns);
  // Opens the device again and gives it the port's settings; false while it is not back.
  bool try_return(std::uint64_t now_ns);
  void say(const std::string& text) const;

  std::unique_ptr<SerialDevice> device_;
  std::string path_;
  std::string by_id_;  // the adapter's by-id link, when its path is not one
  DeviceOpener opener_;
  std::function<void(const std::string&)> log_;
  LineSettings settings_;  // as the device last took them
  std::uint8_t flow_code_ = 0;
  std::uint8_t flow_on_ = 0;
  std::uint8_t flow_off_ = 0;
  std::string last_refusal_;  // why the last try to reopen failed, said once
  unsigned returns_ = 0;
  bool emulated_ = false;
  bool vanished_ = false;
  bool have_counters_ = false;
  unsigned lines_ = 0;  // modem_line:: bits as last seen
  SerialCounters counters_;
};

}  // namespace zvx::zvxd
