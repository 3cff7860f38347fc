// What the tty link asks of a serial device beyond reading and writing: the seam between the
// link and the kernel's terminal and serial ioctls.
//
// TermiosDevice (termios2.cpp) is the real one: raw termios through termios2, so that any
// rate is set as a number (BOTHER) and read back to see whether the device runs it; the
// modem-control ioctls; the interrupt and error counters (TIOCGICOUNT); break on and off.
// Tests put a double in its place for what only a real UART shows: modem lines that move,
// counters that count, a rate the device cannot run. Every call returns 0 or an errno value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace zvx::zvxd {

struct LineSettings {
  std::uint8_t line_control = 0x03;  // the port's line control byte (lcr:: fields)
  std::uint32_t baud = 9600;
};

// The kernel's counters of a UART: line changes counted by the interrupt, line errors.
struct SerialCounters {
  std::uint32_t cts = 0;
  std::uint32_t dsr = 0;
  std::uint32_t rng = 0;
  std::uint32_t dcd = 0;
  std::uint32_t frame = 0;
  std::uint32_t overrun = 0;  // the UART's own
  std::uint32_t parity = 0;
  std::uint32_t brk = 0;
  std::uint32_t buf_overrun = 0;  // the kernel's buffer
};

// Modem lines as the seam passes them.
namespace modem_line {
inline constexpr unsigned dtr = 0x01;
inline constexpr unsigned rts = 0x02;
inline constexpr unsigned cts = 0x04;
inline constexpr unsigned dsr = 0x08;
inline constexpr unsigned ri = 0x10;
inline constexpr unsigned cd = 0x20;
}  // namespace modem_line

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // Raw mode, receiver on, modem control lines honoured; done once when the link starts.
  virtual int make_raw() = 0;
  // Data bits, parity, stop bits and rate; EINVAL (and nothing changed) when the device
  // cannot run them.
  virtual int set_line(const LineSettings& settings) = 0;
  // The kernel's flow control for a protocol code of 05h: IXON/IXOFF on the characters, or
  // CRTSCTS, or none.
  virtual int set_flow(std::uint8_t code, std::uint8_t on_char, std::uint8_t off_char) = 0;
  // Empties the device's input and output queues.
  virtual int flush() = 0;
  // TIOCMGET; ENOTTY or EINVAL where the device has no modem lines (a pseudo-terminal).
  virtual int modem_lines(unsigned& lines) = 0;
  // DTR and RTS raised where set in `lines`, lowered where clear (TIOCMBIS, TIOCMBIC).
  virtual int set_outputs(unsigned lines) = 0;
  // TIOCGICOUNT.
  virtual int counters(SerialCounters& counters) = 0;
  // TIOCSBRK, TIOCCBRK: the break is held until it is switched off.
  virtual int set_break(bool on) = 0;
};

// The real device on `fd` (which stays the caller's).
std::unique_ptr<SerialDevice> termios_device(int fd);

// What the device on `fd` holds now, read with termios2 (any rate, as a number).
std::optional<LineSettings> device_line_settings(int fd);

// Whether an 8250-class UART whose clock over 16 is `baud_base` runs `baud` within 2%: the
// rate its nearest whole divisor (1 to FFFFh) gives. With a base of 115200, 14400 and 28800
// run and 31250 and anything above 115200 do not.
bool uart_divisor_runs(std::uint32_t baud_base, std::uint32_t baud);

// The termios c_cflag bits (CSIZE, PARENB, PARODD, CMSPAR, CSTOPB) of a line control byte:
// bits 4..3 = 10 is mark parity.
std::uint32_t line_cflag(std::uint8_t line_control);

}  // namespace zvx::zvxd
