/*
 * Opens a serial device exclusively, keeps it in step with one port's settings and output lines,
 * and feeds the device's line states and errors back to the port. Port calls go straight to the
 * SerialDevice; in the other direction a periodic look polls it. Each device answer is sorted by
 * whether it means the device has gone, and if so the link drops into a vanished state. From
 * there, given an opener, the looks become attempts to reopen. The initial start and a successful
 * reopen share one routine, which replays the remembered settings and flow control.
 */
#include "driver/zvxd/links/tty_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>  // TIOCEXCL
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/zvxd/log.h"
#include "services/port_services.h"
#include "sys/sys.h"

namespace zvx::zvxd {

namespace {

// Serves both for line levels and for the set of lines that pulsed. The dtr and rts bits are
// dropped, being outputs: 25h (dtr, cts, cd) gives status::cts | status::cd.
std::uint8_t status_lines(unsigned lines) {
  std::uint8_t s = 0;
  if (lines & modem_line::cts) s |= status::cts;
  if (lines & modem_line::dsr) s |= status::dsr;
  if (lines & modem_line::ri) s |= status::ri;
  if (lines & modem_line::cd) s |= status::cd;
  return s;
}

// Empty when the path does not resolve, for example a dangling link. Given a null buffer, realpath
// allocates the result, so it is freed here.
std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string text = resolved;
  ::free(resolved);
  return text;
}

constexpr const char* by_id_dir = "/dev/serial/by-id";

}  // namespace

// The descriptor tells success from failure: each failing path leaves it invalid and sets `error`.
// The SerialDevice is made last and only borrows the descriptor number, so d.fd must outlive its
// use.
OpenedDevice open_serial_device(const std::string& path, std::string& error) {
  OpenedDevice d;
  // Non-blocking, so that neither the open (waiting for CD) nor a read ever holds the loop.
  d.fd = UniqueFd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (!d.fd) {
    if (errno == EBUSY) {
      error = path + " is in use by another program, which holds it exclusively";
    } else {
      error = "cannot open the device " + path + ": " + std::strerror(errno);
    }
    return d;
  }
  if (::isatty(d.fd.get()) == 0) {
    error = path + " is not a serial device (not a terminal)";
    d.fd.reset();
    return d;
  }
  // The lock first: root passes TIOCEXCL, but not another holder's lock.
  if (::flock(d.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK
                ? path + " is in use by another program (a zvxd or a terminal program holds its lock)"
                : "cannot lock " + path + ": " + std::strerror(errno);
    d.fd.reset();
    return d;
  }
  if (sys::ioctl(d.fd.get(), TIOCEXCL, 0) != 0) {
    error = "cannot take " + path + " exclusively: " + std::strerror(errno);
    d.fd.reset();
    return d;
  }
  d.device = termios_device(d.fd.get());
  return d;
}

// Compares resolved paths, so a `path` that is itself a symbolic link still matches. A path
// already under `dir` gives "", since it needs no other name.
std::string serial_by_id_link(const std::string& path, const std::string& dir) {
  const std::string target = real_path(path);
  if (target.empty() || path.rfind(dir + "/", 0) == 0) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (const dirent* e = ::readdir(d)) {
    const std::string link = dir + "/" + e->d_name;
    // A dangling link resolves to "", which cannot equal `target`, known not to be empty here.
    if (e->d_name[0] != '.' && real_path(link) == target) {
      found = link;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::shared_ptr<TtyLink> TtyLink::open(driver::LinkPort& port, const driver::PortConfig& config,
                                       std::uint64_t now_ns, std::string& error) {
  const std::string which = "port " + std::to_string(config.number) + ": ";
  OpenedDevice d = open_serial_device(config.path, error);
  if (!d.fd) {
    error = which + error;
    return nullptr;
  }
  auto link = std::make_shared<TtyLink>(port, std::move(d.fd), std::move(d.device), config.path);
  // A pseudo-terminal's slave never comes back: its number goes to the next terminal made,
  // another program's.
  if (config.path.rfind("/dev/pts/", 0) != 0) {
    // The by-id link is looked up now, while the device is there: once it has gone its path no
    // longer resolves and nothing could be matched.
    link->set_opener(open_serial_device, serial_by_id_link(config.path, by_id_dir));
  }
  if (!link->start(LineSettings{config.line_control, config.baud}, now_ns, error)) {
    error = which + error;
    return nullptr;
  }
  return link;
}

TtyLink::TtyLink(driver::LinkPort& port, UniqueFd fd, std::unique_ptr<SerialDevice> device,
                 std::string path)
    : DeviceLink(port, std::move(fd)),
      device_(std::move(device)),
      path_(std::move(path)),
      flow_on_(protocol::default_xon),
      flow_off_(protocol::default_xoff) {}

TtyLink::~TtyLink() {
  // The kernel keeps TIOCEXCL on a device whose other side stays (a pseudo-terminal's slave).
  if (fd() >= 0) sys::ioctl(fd(), TIOCNXCL, 0);
}

void TtyLink::set_opener(DeviceOpener opener, std::string by_id) {
  opener_ = std::move(opener);
  by_id_ = std::move(by_id);
}

void TtyLink::say(const std::string& text) const {
  const std::string line = "port " + std::to_string(port_number()) + ": " + text;
  if (log_) {
    log_(line);
  } else {
    log::warning("%s", line.c_str());
  }
}

// Runs at the first opening and again from try_return, where `settings` is a reference to
// settings_ itself. The flow control sent is whatever protocol_changed last stored, or the
// constructor's defaults.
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
  settings_ = settings;
  device_->set_flow(flow_code_, flow_on_, flow_off_);
  unsigned lines = 0;
  const int e = device_->modem_lines(lines);
  // Only these two answers mean a device without modem lines; any other error fails the start.
  emulated_ = e == ENOTTY || e == EINVAL;
  if (e != 0 && !emulated_) {
    error = "cannot read the modem lines of " + path_ + ": " + std::strerror(e);
    return false;
  }
  if (!emulated_) {
    lines_ = lines;
    // Takes the baseline that look() compares with. A reopened device may count from other values,
    // so the old baseline would show up as false pulses and errors.
    have_counters_ = device_->counters(counters_) == 0;
  }
  apply_outputs(now_ns);
  // apply_outputs returns nothing; a device lost during it shows only through vanished_.
  if (vanished_) {
    error = path_ + " hung up";
    return false;
  }
  set_present(true, now_ns);
  return true;
}

std::string TtyLink::describe() const {
  std::string text = "tty " + path_;
  if (!by_id_.empty()) text += " (" + by_id_ + ")";
  if (vanished_) {
    return text + ", gone (every call answers TIMEOUT)" +
           (opener_ ? "; it is opened again when it returns" : "");
  }
  if (emulated_) text += ", lines emulated";
  if (returns_ != 0) {
    text += ", came back " + std::to_string(returns_) + (returns_ == 1 ? " time" : " times");
  }
  return text;
}

// Takes a device call's result directly: 0 is not in the list, nor is EINVAL, so a refused rate
// does not count as a lost device.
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

// lines_ is as old as the last look; no ioctl is made here.
std::uint8_t TtyLink::input_lines(const driver::LinkPort&) const {
  if (!present()) return 0;
  if (emulated_) return static_cast<std::uint8_t>(status::cts | status::dsr | status::cd);
  return status_lines(lines_);
}

bool TtyLink::line_settings(driver::LinkPort&, std::uint8_t line_control, std::uint32_t baud,
                            std::uint64_t now_ns) {
  if (vanished_) return false;
  const int e = device_->set_line(LineSettings{line_control, baud});
  if (gone(e)) on_hangup(now_ns);
  // Stored only on success, so a refused rate never becomes the one replayed when the device
  // returns.
  if (e == 0) settings_ = LineSettings{line_control, baud};
  return e == 0;
}

void TtyLink::protocol_changed(driver::LinkPort&, std::uint8_t code, std::uint8_t on_char,
                               std::uint8_t off_char, std::uint64_t now_ns) {
  // Stored even while the device is away, so that start() applies the latest choice on its return.
  flow_code_ = code;
  flow_on_ = on_char;
  flow_off_ = off_char;
  if (!vanished_ && gone(device_->set_flow(code, on_char, off_char))) on_hangup(now_ns);
}

void TtyLink::flushed(driver::LinkPort& from, std::uint64_t now_ns) {
  DeviceLink::flushed(from, now_ns);
  if (!vanished_ && gone(device_->flush())) on_hangup(now_ns);
}

void TtyLink::on_hangup(std::uint64_t now_ns) {
  if (vanished_) return;
  // Set before anything else: the port's calls test it before touching device_, which may be null
  // from here on. It also makes a second hang-up do nothing.
  vanished_ = true;
  stop_watching();
  drop_input();
  set_present(false, now_ns);
  if (opener_) {
    // Held open, a pulled adapter's name stays taken and it would come back under another.
    device_.reset();
    close_fd();
    // A new absence starts afresh, so a refusal already logged during an earlier one is logged
    // again.
    last_refusal_.clear();
    look_at(now_ns + tty_return_look_ns);
    say(path_ + " is gone; every call on the port answers TIMEOUT until it returns");
  } else {
    say(path_ + " is gone; every call on the port answers TIMEOUT");
  }
}

std::uint64_t TtyLink::look_interval_ns() const {
  if (vanished_) return opener_ ? tty_return_look_ns : driver::never;
  return emulated_ ? driver::never : tty_look_interval_ns;
}

bool TtyLink::far_uses_rts() const {
  return flow_code_ == protocol::cts_rts;
}

bool TtyLink::try_return(std::uint64_t now_ns) {
  const std::string& where = by_id_.empty() ? path_ : by_id_;
  std::string error;
  OpenedDevice d = opener_(where, error);
  if (!d.fd) {
    // Not there yet is what a pulled adapter says; anything else is worth a line, once.
    if (error != last_refusal_ && error.find("No such file") == std::string::npos) {
      say(error);
    }
    // Kept for unlogged refusals too: "Permission denied", "No such file", "Permission denied"
    // logs the first and the third.
    last_refusal_ = error;
    return false;
  }
  replace_fd(std::move(d.fd));
  device_ = std::move(d.device);
  // Must be cleared before start(): apply_outputs does nothing while it is set, and start() would
  // report a hang-up.
  vanished_ = false;
  if (!start(settings_, now_ns, error)) {
    // Closed again at once, and said once however often it repeats.
    vanished_ = true;
    stop_watching();
    set_present(false, now_ns);
    device_.reset();
    close_fd();
    if (error != last_refusal_) say(path_ + " came back but cannot be used: " + error);
    last_refusal_ = error;
    return false;
  }
  ++returns_;
  char settings[80];
  std::snprintf(settings, sizeof settings, "%u baud, line control %02Xh", settings_.baud,
                settings_.line_control);
  // real_path shows the node the by-id link leads to now, which may differ from path_.
  say(path_ + " is back" + (by_id_.empty() ? "" : " as " + real_path(by_id_)) +
      ": opened again with " + settings + ", its flow control and DTR/RTS as the port had them");
  return true;
}

void TtyLink::look(std::uint64_t now_ns) {
  if (vanished_) {
    if (opener_) try_return(now_ns);
    return;
  }
  if (emulated_) return;
  unsigned lines = 0;
  const int e = device_->modem_lines(lines);
  if (e != 0) {
    if (gone(e)) on_hangup(now_ns);
    // Any other error skips this look and keeps the lines and counters last seen.
    return;
  }
  // Stored before the port is told, because input_lines answers from it.
  lines_ = lines;
  unsigned pulsed = 0;
  if (have_counters_) {
    SerialCounters c;
    if (device_->counters(c) == 0) {
      // Counters only go up (and wrap); any difference is that many events.
      if (c.cts != counters_.cts) pulsed |= modem_line::cts;
      if (c.dsr != counters_.dsr) pulsed |= modem_line::dsr;
      if (c.rng != counters_.rng) pulsed |= modem_line::ri;
      if (c.dcd != counters_.dcd) pulsed |= modem_line::cd;
      // One error is delivered per kind and look, however far the count moved; the UART's and the
      // kernel buffer's overruns share one.
      if (c.overrun != counters_.overrun || c.buf_overrun != counters_.buf_overrun) {
        port().deliver_error(driver::LineError::overrun, now_ns);
      }
      if (c.parity != counters_.parity) port().deliver_error(driver::LineError::parity, now_ns);
      if (c.frame != counters_.frame) port().deliver_error(driver::LineError::framing, now_ns);
      if (c.brk != counters_.brk) port().deliver_error(driver::LineError::break_signal, now_ns);
      // The baseline moves only after a successful read, so events during a failed one show up at
      // the next look.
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
