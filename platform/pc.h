// The PC as a program sees it.
//
// A program receives one `Pc` and touches the host only through it: the software interrupt
// (only vector 14h, the port driver, is served), one memory map for every far address, the
// board's I/O registers, the console, the text screen, the BIOS tick word and DOS text files.
// `Pc` owns the memory map; where a far address lands is decided here once:
//   0040:006C..006F  the BIOS tick count, computed from the clock at every read
//   placed buffers   the program's own fixed buffers, given far addresses by `place`
//   bus devices      the driver's memory and the board's RAM window (see BusDevice)
//   anything else    reads FFh and ignores writes, as an empty ISA bus does
// Two implementations: HostPc (the real terminal and zvxd) and TestPc (scripted console,
// cell screen, set clock, recording gate).
//
// `end(status)` ends the program from any depth by unwinding to `run_program`.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "machine/bus.h"
#include "machine/regs.h"
#include "platform/stream.h"

namespace zvx {

// The arguments after the program name.
using Args = std::span<const char* const>;

// Thrown by Pc::end and caught by run_program; nothing else catches it.
struct ProgramEnd {
  int status;
};

// Something on the bus besides the program's own memory: the driver's memory, the board.
// The memory map asks each attached device in turn; the first that answers wins.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  // True when the device answers at `linear`, with the byte in `value`.
  virtual bool read(std::uint32_t linear, std::uint8_t& value) = 0;
  // True when the device holds `linear` (a read-only device still answers true and drops it).
  virtual bool write(std::uint32_t linear, std::uint8_t value) = 0;
  // An OUT to an I/O port; devices that do not decode the port ignore it.
  virtual void out(std::uint16_t port, std::uint8_t value) {
    (void)port;
    (void)value;
  }
};

// The caller memory one INT 14H call moves, as plain bytes. The gate (Pc::int86x) gathers what
// the service reads into `reads` before the call, and after it scatters what the driver put
// into `writes` (empty as the call comes), no more than the service may write; buffer_bytes
// in services/port_services.h says how many bytes and where. Nothing behind the gate touches
// the caller's memory.
struct CallBytes {
  std::span<const std::uint8_t> reads;
  std::vector<std::uint8_t>& writes;
};

class Pc {
 public:
  Pc() = default;
  virtual ~Pc() = default;
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  // --- registers and the interrupt ---
  // Loads `in` and seg.es, raises the interrupt, fills `out` and seg.es back. Only vector 14h
  // is served; any other vector returns the registers as they went in. The caller memory the
  // service reads and writes crosses here, and only here (CallBytes).
  void int86x(int vector, const Regs& in, Regs& out, SegRegs& seg);

  // --- far memory ---
  // Gives a fixed buffer of the program a far address (segment:0000). Refused with
  // std::length_error when conventional memory is full or the buffer exceeds 64 KB.
  FarPtr place(void* buffer, std::size_t size);
  std::uint8_t peekb(FarPtr address);
  // Two bytes, little-endian; the tick word comes from one reading of the clock.
  std::uint16_t peekw(FarPtr address);
  void pokeb(FarPtr address, std::uint8_t value);
  // Devices are asked in the order attached; the Pc does not own them.
  void attach(BusDevice* device);
  void detach(BusDevice* device);

  // --- I/O ports ---
  void outp(std::uint16_t port, std::uint8_t value);

  // --- console ---
  // Whether a key waits, without reading it.
  virtual bool kbhit() = 0;
  // Whether the program was told to stop (HostPc: SIGINT, SIGTERM, SIGHUP; kbhit is true from
  // then on). The host then cuts every waiting call short, so a call's short answer may be
  // the stop's, not the port's.
  virtual bool stop_requested() { return false; }
  // One key without echo / with echo; Stream::end_of_input when input has ended.
  virtual int getch() = 0;
  virtual int getche() = 0;
  // The C line read with this size: at most size-1 bytes, the newline kept when it fits, a
  // NUL behind. nullptr at the end of input with nothing read.
  virtual char* read_line(char* buffer, int size) = 0;
  // Formatted output to standard output.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int vprintf(const char* format, std::va_list args) __attribute__((format(printf, 2, 0)));
  virtual Stream& standard_output() = 0;
  virtual Stream& standard_input() = 0;

  // --- text screen ---
  virtual void set_rows(int rows) = 0;
  virtual void clear() = 0;
  virtual void move_to(int row, int col) = 0;
  virtual void write(const char* text) = 0;

  // --- clock ---
  // Nanoseconds on the PC's clock; the tick word is computed from it.
  virtual std::uint64_t clock_ns() = 0;

  // --- DOS text files ---
  // A file opened by name in text mode: for_writing creates or empties it. nullptr when it
  // cannot be opened (an empty name included).
  virtual std::unique_ptr<Stream> open_file(const char* name, bool for_writing) = 0;

  // --- ending ---
  [[noreturn]] void end(int status);

 protected:
  // The port driver behind vector 14h, given the caller memory as bytes.
  virtual void raise_port_driver(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) = 0;
  // Hooks to watch the bus: the test PC logs it; the host PC notes what a polling program
  // saw (the tick, the driver's memory), to sleep while none of it changes.
  virtual void on_tick_read(std::uint64_t ticks) { (void)ticks; }
  // A byte a bus device answered (not the program's own memory, not the tick).
  virtual void on_device_read(std::uint32_t linear, std::uint8_t value) {
    (void)linear;
    (void)value;
  }
  virtual void on_out(std::uint16_t port, std::uint8_t value) {
    (void)port;
    (void)value;
  }
  virtual void on_adapter_access(bool write, std::uint32_t linear, std::uint8_t value) {
    (void)write;
    (void)linear;
    (void)value;
  }

 private:
  struct Placed {
    std::uint32_t linear;
    std::uint8_t* bytes;
    std::size_t size;
  };
  std::uint8_t read_linear(std::uint32_t linear, std::uint64_t tick_snapshot, bool have_tick);
  void write_linear(std::uint32_t linear, std::uint8_t value);
  // The bytes of the program's own buffer that holds all of `size` bytes from `at` without
  // wrapping in the segment, or nullptr (the map is then walked byte by byte).
  [[nodiscard]] std::uint8_t* placed_span(FarPtr at, std::size_t size) const;
  void gather(FarPtr from, std::span<std::uint8_t> to);
  void scatter(std::span<const std::uint8_t> from, FarPtr to);

  std::vector<Placed> placed_;
  std::uint32_t next_free_ = placed_memory_start;
  std::vector<BusDevice*> devices_;
  // The gate's bytes, kept from call to call.
  std::vector<std::uint8_t> gathered_;
  std::vector<std::uint8_t> written_;
};

// Runs a program body on a Pc: returns the body's status, or the status given to Pc::end.
// Standard output is flushed before it returns.
template <class Body>
int run_program(Pc& pc, Body&& body) {
  int status = 0;
  try {
    status = body();
  } catch (const ProgramEnd& e) {
    status = e.status;
  }
  pc.standard_output().flush();
  return status;
}

}  // namespace zvx
