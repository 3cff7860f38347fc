// The PC on this host: the real terminal, the real clock and zvxd.
//
// Key and line reads take standard input (a key in non-canonical mode when it is a terminal),
// so a script can drive a program through a pipe; the key test asks the controlling terminal,
// so a program reading a file on standard input still sees the keyboard. The text screen is
// ANSI, written to the controlling terminal after standard output was flushed. SIGINT, SIGTERM
// and SIGHUP count as a waiting key and end every later key or line read as end of input, so a
// program ends its normal way. The terminal's settings are restored when the HostPc goes away.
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
  std::unique_ptr<Stream> open_file(const char* name, bool for_writing) override;

 protected:
  void raise_port_driver(const Regs& in, Regs& out, SegRegs& seg) override;
  void on_out(std::uint16_t port, std::uint8_t value) override;

 private:
  void warn_no_driver();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body of every program's main: builds a HostPc and runs `run` on the arguments.
int host_main(int argc, char** argv, int (*run)(Pc&, Args));

}  // namespace zvx
