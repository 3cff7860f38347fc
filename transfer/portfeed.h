// portfeed: sends a file, or standard input, to one port until its end or a key.
//
// Each character read goes to output_char (service 01h); the key is tested once every 101
// reads, the read that meets the end counting as one, so a long file is not slowed by a key
// test per character and a key stops it after at most 101 more. A named file is read by the
// DOS text rules (CR LF as LF, nothing after Ctrl-Z); standard input is taken as it is.
// Only the characters the driver accepted are counted: a time-out of output_char (bit 15 of
// the status word) is counted apart, reported after the count line, and ends with status 1,
// as does an input that could not be read to its end. A stop signal while output_char waits
// cuts the call short: that character is not sent and the run ends as at a key.
//
// The program ends once the host has waited for what it handed over to leave the port (see
// HostPc); its lines are the count and the failures above.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pc.h"
#include "client/port_client.h"

namespace zvx::portfeed {

class PortFeed {
 public:
  explicit PortFeed(Pc& pc) : pc_(pc), client_(pc) {}
  PortFeed(const PortFeed&) = delete;
  PortFeed& operator=(const PortFeed&) = delete;

  // The whole run; ends through Pc::end with the exit status.
  [[noreturn]] void run(Args args);

  // Settings from the command line.
  std::int16_t port_number = 0;
  const char* file_name = nullptr;  // nullptr: standard input is sent

  // Run values.
  std::uint32_t bytes_transmitted = 0;
  std::uint32_t bytes_timed_out = 0;
  std::uint16_t key_check_count = 0;
  bool done = false;

 private:
  void read_arguments(Args args);
  void open_input();
  void send_until_end_or_key();

  Pc& pc_;
  PortClient client_;
  std::unique_ptr<Stream> file_;
  Stream* input_ = nullptr;
};

int run(Pc& pc, Args args);

}  // namespace zvx::portfeed
