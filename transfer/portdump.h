// portdump: copies what arrives on one port into a file, or to standard output, until a key.
//
// Register mode (the default) registers the port once with service 0Dh and then reads the
// port's data-waiting flag straight from the driver's memory, calling receive_char while it
// is non-zero; the driver changes that byte behind the program's back, so it is read afresh
// through the memory map at every test and never kept. Poll mode ("+p") asks service 03h
// before every character instead, once Identify Port (06h) has said the port is a board
// port: nothing is registered there, and without a driver 03h would read as data for ever.
// Either way the key is tested only between bursts: while data keeps arriving the run goes
// on, and a key pressed meanwhile ends it once no data waits.
// A time-out of receive_char (bit 15 of the returned word) is reported and counts nothing.
// Every write to the output stream is examined: a failed write or close ends the run with a
// message and status 1, so a full disk or a closed pipe never passes for a success.
// Standard output that carries the data and is no terminal (portdump p=9 > capture.bin) gets
// the data alone: the messages of the run (a time-out, the count, a failure) go to
// `messages`, which the host sets to standard error then; on a terminal they stay among the
// data, where the person at it reads them.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pc.h"
#include "client/port_client.h"

namespace zvx::portdump {

class PortDump {
 public:
  explicit PortDump(Pc& pc);
  PortDump(const PortDump&) = delete;
  PortDump& operator=(const PortDump&) = delete;

  // The whole run; ends through Pc::end with the exit status.
  [[noreturn]] void run(Args args);

  // Settings from the command line.
  std::int16_t port_number = 0;
  const char* file_name = nullptr;  // nullptr: the bytes go to standard output
  bool poll_mode = false;
  // Where the run's messages go while the data goes to standard output; nullptr: standard
  // output too.
  Stream* messages = nullptr;

  // Run values.
  FarPtr flag_address;  // the data-waiting flag, register mode only
  std::uint32_t bytes_received = 0;
  std::uint8_t received_byte = 0;  // where receive_char stores the character

 private:
  // A message of the run: on standard output, or on `messages` while the data is there.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void read_arguments(Args args);
  void open_output();
  void register_flag();
  void check_board_port();
  // Whether Identify Port finds the port on the board (not so once the driver went away).
  bool is_board_port();
  void finish();
  [[noreturn]] void no_longer_served();
  void receive_until_key();
  void receive_one();
  [[noreturn]] void write_failed();

  Pc& pc_;
  PortClient client_;
  std::unique_ptr<Stream> file_;
  Stream* output_ = nullptr;
  FarPtr received_byte_address_;
};

int run(Pc& pc, Args args);

}  // namespace zvx::portdump
