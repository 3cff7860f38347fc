// The device's settings through termios2 and its modem and counter ioctls. This file keeps
// <asm/termbits.h>, whose struct termios clashes with <termios.h>, away from the rest.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "driver/zvxd/links/serial_device.h"
#include "services/port_services.h"
#include "sys/sys.h"

namespace zvx::zvxd {

namespace {

// How far the rate a device reports running may be from the one asked: a UART's divisor
// makes most rates a little off, and a receiver takes up to about 2 per cent.
constexpr std::uint32_t rate_tolerance_per_mille = 20;

int ioctl_result(int r) {
  return r == 0 ? 0 : errno;
}

int get(int fd, termios2& t) {
  return ioctl_result(sys::ioctl(fd, TCGETS2, &t));
}

// TCSETS2 takes the settings at once; TCSETSW2 would wait for the output to drain and
// block the event loop.
int put(int fd, const termios2& t) {
  termios2 settings = t;
  return ioctl_result(sys::ioctl(fd, TCSETS2, &settings));
}

tcflag_t size_flag(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t parity_flags(std::uint8_t line_control) {
  switch (line_control & lcr::parity_mask) {
    case lcr::parity_odd:
      return PARENB | PARODD;
    case lcr::parity_even:
      return PARENB;
    case lcr::parity_other:
      return PARENB | PARODD | CMSPAR;  // mark parity
    default:
      return 0;
  }
}

// The rates that have a B constant are set with it, so that programs that only know those
// read them back; any other goes as a number (BOTHER).
struct StandardRate {
  std::uint32_t baud;
  tcflag_t code;
};
constexpr StandardRate standard_rates[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t rate_code(std::uint32_t baud) {
  for (const StandardRate& r : standard_rates) {
    if (r.baud == baud) return r.code;
  }
  return BOTHER;
}

bool rate_close(std::uint32_t asked, std::uint32_t got) {
  const std::uint64_t diff = asked > got ? asked - got : got - asked;
  return diff * 1000 <= static_cast<std::uint64_t>(asked) * rate_tolerance_per_mille;
}

// An 8250-class UART divides its clock (baud_base, its clock over 16) by a whole number;
// its driver writes back the rate asked, not the one the divisor gives, so the divisor's
// rate is worked out here. Other drivers (a USB adapter's) write back what they run.
bool divisor_reaches(int fd, std::uint32_t baud) {
  serial_struct info{};
  if (sys::ioctl(fd, TIOCGSERIAL, &info) != 0) return true;
  if (info.type < PORT_8250 || info.type > PORT_16750 || info.baud_base <= 0) return true;
  return uart_divisor_runs(static_cast<std::uint32_t>(info.baud_base), baud);
}

LineSettings settings_of(const termios2& t) {
  LineSettings s;
  std::uint8_t bits = lcr::data_8;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      bits = lcr::data_5;
      break;
    case CS6:
      bits = lcr::data_6;
      break;
    case CS7:
      bits = lcr::data_7;
      break;
    default:
      break;
  }
  std::uint8_t parity = lcr::parity_none;
  if ((t.c_cflag & PARENB) != 0) {
    if ((t.c_cflag & CMSPAR) != 0) {
      parity = lcr::parity_other;
    } else {
      parity = (t.c_cflag & PARODD) != 0 ? lcr::parity_odd : lcr::parity_even;
    }
  }
  s.line_control = static_cast<std::uint8_t>(bits | parity |
                                             ((t.c_cflag & CSTOPB) != 0 ? lcr::two_stop_bits : 0));
  s.baud = t.c_ospeed;
  return s;
}

class TermiosDevice final : public SerialDevice {
 public:
  explicit TermiosDevice(int fd) : fd_(fd) {}

  int make_raw() override {
    termios2 t{};
    if (const int e = get(fd_, t)) return e;
    // Breaks are taken from the counters, not as NUL bytes in the data.
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY | INPCK | IGNPAR);
    t.c_iflag |= IGNBRK;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CLOCAL: a far end that drops CD is a line change the port reports, not a hang-up of
    // the device.
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL | HUPCL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return put(fd_, t);
  }

  int set_line(const LineSettings& s) override {
    termios2 old{};
    if (const int e = get(fd_, old)) return e;
    termios2 t = old;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CBAUD |
                                        (CBAUD << IBSHIFT));
    // Input speed bits 0: the input runs at the output's rate.
    t.c_cflag |= line_cflag(s.line_control) | rate_code(s.baud);
    t.c_ispeed = s.baud;
    t.c_ospeed = s.baud;
    if (const int e = put(fd_, t)) {
      put(fd_, old);
      return e == EINVAL ? EINVAL : e;
    }
    // A driver takes what it can and writes back the rate it runs; a rate it cannot run is
    // refused and the device keeps the old settings. (The data format is not checked: a
    // pseudo-terminal always reads back 8 bits without parity.)
    termios2 back{};
    if (const int e = get(fd_, back)) return e;
    if (!rate_close(s.baud, back.c_ospeed) || !divisor_reaches(fd_, s.baud)) {
      put(fd_, old);
      return EINVAL;
    }
    return 0;
  }

  int set_flow(std::uint8_t code, std::uint8_t on_char, std::uint8_t off_char) override {
    termios2 t{};
    if (const int e = get(fd_, t)) return e;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (code == protocol::xon_xoff || code == protocol::xon_xoff_pcterm) {
      t.c_iflag |= IXON | IXOFF;
      t.c_cc[VSTART] = on_char;
      t.c_cc[VSTOP] = off_char;
    } else if (code == protocol::cts_rts) {
      t.c_cflag |= CRTSCTS;
    }
    return put(fd_, t);
  }

  int flush() override { return ioctl_result(sys::ioctl(fd_, TCFLSH, TCIOFLUSH)); }

  int modem_lines(unsigned& lines) override {
    int bits = 0;
    if (sys::ioctl(fd_, TIOCMGET, &bits) != 0) return errno;
    lines = 0;
    if (bits & TIOCM_DTR) lines |= modem_line::dtr;
    if (bits & TIOCM_RTS) lines |= modem_line::rts;
    if (bits & TIOCM_CTS) lines |= modem_line::cts;
    if (bits & TIOCM_DSR) lines |= modem_line::dsr;
    if (bits & TIOCM_RNG) lines |= modem_line::ri;
    if (bits & TIOCM_CAR) lines |= modem_line::cd;
    return 0;
  }

  int set_outputs(unsigned lines) override {
    int raise = 0;
    int lower = 0;
    ((lines & modem_line::dtr) ? raise : lower) |= TIOCM_DTR;
    ((lines & modem_line::rts) ? raise : lower) |= TIOCM_RTS;
    if (raise != 0 && sys::ioctl(fd_, TIOCMBIS, &raise) != 0) return errno;
    if (lower != 0 && sys::ioctl(fd_, TIOCMBIC, &lower) != 0) return errno;
    return 0;
  }

  int counters(SerialCounters& c) override {
    serial_icounter_struct k{};
    if (sys::ioctl(fd_, TIOCGICOUNT, &k) != 0) return errno;
    c.cts = static_cast<std::uint32_t>(k.cts);
    c.dsr = static_cast<std::uint32_t>(k.dsr);
    c.rng = static_cast<std::uint32_t>(k.rng);
    c.dcd = static_cast<std::uint32_t>(k.dcd);
    c.frame = static_cast<std::uint32_t>(k.frame);
    c.overrun = static_cast<std::uint32_t>(k.overrun);
    c.parity = static_cast<std::uint32_t>(k.parity);
    c.brk = static_cast<std::uint32_t>(k.brk);
    c.buf_overrun = static_cast<std::uint32_t>(k.buf_overrun);
    return 0;
  }

  int set_break(bool on) override {
    return ioctl_result(sys::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK, 0));
  }

 private:
  int fd_;
};

}  // namespace

bool uart_divisor_runs(std::uint32_t baud_base, std::uint32_t baud) {
  if (baud == 0 || baud_base == 0) return false;
  // The nearest divisor, at most the 16 bits of the UART's divisor latch.
  const std::uint64_t divisor = (static_cast<std::uint64_t>(baud_base) + baud / 2) / baud;
  if (divisor == 0 || divisor > 0xFFFF) return false;
  return rate_close(baud, static_cast<std::uint32_t>(baud_base / divisor));
}

std::uint32_t line_cflag(std::uint8_t line_control) {
  return size_flag(lcr::data_bits(line_control)) | parity_flags(line_control) |
         ((line_control & lcr::two_stop_bits) != 0 ? CSTOPB : 0);
}

std::unique_ptr<SerialDevice> termios_device(int fd) {
  return std::make_unique<TermiosDevice>(fd);
}

std::optional<LineSettings> device_line_settings(int fd) {
  termios2 t{};
  if (get(fd, t) != 0) return std::nullopt;
  return settings_of(t);
}

}  // namespace zvx::zvxd
