/*
 * Joins a port of the driver to a serial device opened by its path. TtyLink::open checks the
 * device and start sets it up before the port is told it is present. From then on the port's
 * changes of line settings, outputs, break and flow control go to the device as they come, while
 * look polls its modem lines and error counters for the port. A device without modem lines is
 * emulated and not polled. Once an error shows that the device is gone, on_hangup marks the link
 * vanished for good, and these methods leave the device alone.
 */
#include "driver/zvxd/tty_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/port_services.h"

namespace zvx::zvxd {

namespace {

// Serves both the levels in input_lines and the pulses in look, so the two name a line by the same
// status bit.
std::uint8_t status_lines(unsigned lines) {
  std::uint8_t s = 0;
  if (lines & modem_line::cts) s |= status::cts;
  if (lines & modem_line::dsr) s |= status::dsr;
  if (lines & modem_line::ri) s |= status::ri;
  if (lines & modem_line::cd) s |= status::cd;
  return s;
}

}  // namespace

std::shared_ptr<TtyLink> TtyLink::open(driver::LinkPort& port, const driver::PortConfig& config,
                                       std::uint64_t now_ns, std::string& error) {
  const std::string which = "port " + std::to_string(config.number) + ": ";
  // Non-blocking, so that neither the open (waiting for CD) nor a read ever holds the loop.
  UniqueFd fd{::open(config.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (!fd) {
    error = which + "cannot open the device " + config.path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::isatty(fd.get()) == 0) {
    error = which + config.path + " is not a serial device (not a terminal)";
    return nullptr;
  }
  // The device gets the bare descriptor number. Moving `fd` into the link keeps that number, so it
  // stays good while the link holds it.
  std::unique_ptr<SerialDevice> device = termios_device(fd.get());
  auto link = std::make_shared<TtyLink>(port, std::move(fd), std::move(device), config.path);
  if (!link->start(LineSettings{config.line_control, config.baud}, now_ns, error)) {
    error = which + error;
    return nullptr;
  }
  return link;
}

TtyLink::TtyLink(driver::LinkPort& port, UniqueFd fd, std::unique_ptr<SerialDevice> device,
                 std::string path)
    : DeviceLink(port, std::move(fd)), device_(std::move(device)), path_(std::move(path)) {}

bool TtyLink::start(const LineSettings& settings, std::uint64_t now_ns, std::string& error) {
  if (const int e = device_->make_raw()) {
    error = "cannot set " + path_ + " raw: " + std::strerror(e);
    return false;
  }
  if (const int e = device_->set_line(settings)) {
    char text[160];
    std::snprintf(text, sizeof text, "%s cannot run %u baud with line control %02Xh: %s",
                  path_.c_str(), settings.baud, settings.line_control, std::strerror(e));
    error = text;
    return false;
  }
  device_->set_flow(protocol::none, protocol::default_xon, protocol::default_xoff);
  unsigned lines = 0;
  const int e = device_->modem_lines(lines);
  // A terminal without modem lines, such as a pseudo-terminal, fails with one of these two. That
  // is no failure here: the link runs with lines made up by input_lines.
  emulated_ = e == ENOTTY || e == EINVAL;
  if (e != 0 && !emulated_) {
    error = "cannot read the modem lines of " + path_ + ": " + std::strerror(e);
    return false;
  }
  if (!emulated_) {
    lines_ = lines;
    // These counts are the base for the first look, so events from before the start are not
    // reported. Without counters, look goes by the levels alone.
    have_counters_ = device_->counters(counters_) == 0;
  }
  apply_outputs(now_ns);
  set_present(true, now_ns);
  return true;
}

std::string TtyLink::describe() const {
  std::string text = "tty " + path_;
  if (vanished_) return text + ", gone (every call answers TIMEOUT)";
  if (emulated_) text += ", lines emulated";
  return text;
}

// Tells a lost device from a refused request: EINVAL for a baud rate, say, leaves the link up.
// Success (0) is not in the list, so callers can pass a result straight in.
bool TtyLink::gone(int error) {
  return error == EIO || error == ENODEV || error == ENXIO || error == EBADF;
}

void TtyLink::apply_outputs(std::uint64_t now_ns) {
  if (emulated_ || vanished_) return;
  unsigned out = 0;
  const std::uint8_t lines = port().output_lines();
  if (lines & modem_control::dtr) out |= modem_line::dtr;
  if (lines & modem_control::rts) out |= modem_line::rts;
  if (gone(device_->set_outputs(out))) on_hangup(now_ns);
}

void TtyLink::outputs_changed(driver::LinkPort& from, std::uint64_t now_ns) {
  apply_outputs(now_ns);
  DeviceLink::outputs_changed(from, now_ns);
}

void TtyLink::break_started(driver::LinkPort&, std::uint64_t now_ns) {
  if (!vanished_ && gone(device_->set_break(true))) on_hangup(now_ns);
}

void TtyLink::break_ended(driver::LinkPort&, std::uint64_t now_ns) {
  if (!vanished_ && gone(device_->set_break(false))) on_hangup(now_ns);
}

// Asks nothing of the device: the levels are those last read by start or look. An emulated device
// shows CTS, DSR and CD on and RI off.
std::uint8_t TtyLink::input_lines(const driver::LinkPort&) const {
  if (!present()) return 0;
  if (emulated_) return static_cast<std::uint8_t>(status::cts | status::dsr | status::cd);
  return status_lines(lines_);
}

// False means the settings were refused or the device is gone; only the second ends the link.
bool TtyLink::line_settings(driver::LinkPort&, std::uint8_t line_control, std::uint32_t baud,
                            std::uint64_t now_ns) {
  if (vanished_) return false;
  const int e = device_->set_line(LineSettings{line_control, baud});
  if (gone(e)) on_hangup(now_ns);
  return e == 0;
}

void TtyLink::protocol_changed(driver::LinkPort&, std::uint8_t code, std::uint8_t on_char,
                               std::uint8_t off_char, std::uint64_t now_ns) {
  if (!vanished_ && gone(device_->set_flow(code, on_char, off_char))) on_hangup(now_ns);
}

void TtyLink::flushed(driver::LinkPort& from, std::uint64_t now_ns) {
  DeviceLink::flushed(from, now_ns);
  if (!vanished_ && gone(device_->flush())) on_hangup(now_ns);
}

void TtyLink::on_hangup(std::uint64_t now_ns) {
  if (vanished_) return;
  // Set before the port is told, so that a call coming back from it finds the device already off
  // limits.
  vanished_ = true;
  stop_watching();
  drop_input();
  set_present(false, now_ns);
}

std::uint64_t TtyLink::look_interval_ns() const {
  return emulated_ || vanished_ ? driver::never : tty_look_interval_ns;
}

void TtyLink::look(std::uint64_t now_ns) {
  if (emulated_ || vanished_) return;
  unsigned lines = 0;
  const int e = device_->modem_lines(lines);
  if (e != 0) {
    if (gone(e)) on_hangup(now_ns);
    return;
  }
  // Stored before the port hears of anything, as input_lines answers from it.
  lines_ = lines;
  // A line that went off and on again between two looks reads the same as before; only its counter
  // tells. With CTS counted 7 last time and 9 now, CTS is marked as pulsed whatever its level.
  unsigned pulsed = 0;
  if (have_counters_) {
    SerialCounters c;
    if (device_->counters(c) == 0) {
      // Counters only go up (and wrap); any difference is that many events.
      if (c.cts != counters_.cts) pulsed |= modem_line::cts;
      if (c.dsr != counters_.dsr) pulsed |= modem_line::dsr;
      if (c.rng != counters_.rng) pulsed |= modem_line::ri;
      if (c.dcd != counters_.dcd) pulsed |= modem_line::cd;
      // However far a count has moved, one look reports one error of a kind; both overrun counts
      // share a single report.
      if (c.overrun != counters_.overrun || c.buf_overrun != counters_.buf_overrun) {
        port().deliver_error(driver::LineError::overrun, now_ns);
      }
      if (c.parity != counters_.parity) port().deliver_error(driver::LineError::parity, now_ns);
      if (c.frame != counters_.frame) port().deliver_error(driver::LineError::framing, now_ns);
      if (c.brk != counters_.brk) port().deliver_error(driver::LineError::break_signal, now_ns);
      // Replaced only after a good read: if reading fails, the old base stays and the next good
      // read still shows the events.
      counters_ = c;
    }
  }
  if (pulsed != 0) {
    port().inputs_pulsed(status_lines(pulsed), now_ns);
  } else {
    port().inputs_changed(now_ns);
  }
}

}  // namespace zvx::zvxd
