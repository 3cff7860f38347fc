// The PC on this host: the real terminal, the real clock and zvxd.
//
// Key and line reads take standard input (a key in non-canonical mode when it is a terminal),
// so a script can drive a program through a pipe; the key test asks the controlling terminal,
// so a program reading a file on standard input still sees the keyboard. The text screen is
// ANSI, written to the controlling terminal after standard output was flushed. SIGINT, SIGTERM
// and SIGHUP count as a waiting key and end every later key or line read as end of input, so a
// program ends its normal way. The terminal's settings are restored when the HostPc goes away.
// What the screen operations draw is also kept as 80x50 cells, so that where the screen was not
// a terminal, or standard output is not one, the final screen can be printed at the end as
// plain text on standard output and kept from a script.
//
// The host never spins: when a program's rounds between two key tests are alike and only
// look (the data-waiting flag, a status query, the tick), the key test sleeps until a key, a
// signal, the next tick or a change of what was seen (zvxd answers a watch for it).
//
// The HostPc puts together one piece per concern: StopSignals (the stop signals and their
// self-pipe), HostTerminal (the terminals and their settings), HostFiles (standard input and
// output, DOS files), ScreenCopy (the text screen and its cells), IdleWatch (the rounds and
// the sleep), and the DriverLink to zvxd. The body of every program's main is host_main
// (platform/host_main.h).
#pragma once

#include <memory>

#include "platform/driver_link.h"
#include "platform/pc.h"

namespace zvx {

class HostPc final : public Pc {
 public:
  HostPc();
  ~HostPc() override;

  bool kbhit() override;
  bool stop_requested() override;
  int getch() override;
  int getche() override;
  char* read_line(char* buffer, int size) override;
  Stream& standard_output() override;
  Stream& standard_input() override;

  void set_rows(int rows) override;
  void clear() override;
  void move_to(int row, int col) override;
  void write(const char* text) override;

  std::uint64_t clock_ns() override;

  // At the end of a run: when the program drew a screen and either no terminal showed it or
  // standard output is not a terminal, its rows as drawn (blanks at their ends and empty rows
  // at its foot left off, no escape sequences) go to standard output.
  void print_final_screen();
  std::unique_ptr<Stream> open_file(const char* name, bool for_writing) override;

 protected:
  void raise_port_driver(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) override;
  void on_out(std::uint16_t port, std::uint8_t value) override;
  void on_tick_read(std::uint64_t ticks) override;
  void on_device_read(std::uint32_t linear, std::uint8_t value) override;

 private:
  void serve_port_driver(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes);
  void warn_no_driver();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvx
