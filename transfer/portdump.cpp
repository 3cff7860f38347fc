#include "transfer/portdump.h"

#include <cstdarg>
#include <cstdio>

#include "transfer/arguments.h"

namespace zvx::portdump {

namespace {

constexpr const char* usage_text[] = {
    "Usage: portdump <p=port_number> <f=file_name> +p\n",
    "portdump uses INT 14H calls to collect data from a serial\n",
    "port and sends it to the named file. If no file is named,\n ",
    "data is sent to stdout. If the +p (poll) switch is used,\n",
    "portdump polls using INT 14H status calls rather than register\n",
    "port calls. portdump continues to read chars from the port until\n",
    "a key is pressed. See also portfeed.\n",
};

}  // namespace

PortDump::PortDump(Pc& pc)
    : pc_(pc),
      client_(pc),
      received_byte_address_(pc.place(&received_byte, sizeof received_byte)) {}

void PortDump::run(Args args) {
  if (args.empty()) {
    for (const char* piece : usage_text) pc_.printf("%s", piece);
    pc_.end(1);
  }
  read_arguments(args);
  open_output();
  if (poll_mode) {
    check_board_port();
  } else {
    register_flag();
  }
  receive_until_key();
  // A driver that went away while the flag was watched made no call fail; it is asked now,
  // so such a run does not end as a clean stop.
  if (!is_board_port()) no_longer_served();
  finish();
  pc_.end(0);
}

void PortDump::say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  if (messages == nullptr || file_name != nullptr) {
    pc_.vprintf(format, args);
  } else {
    // The data has standard output to itself; the message goes whole, at once.
    char line[160];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n > 0) {
      messages->write(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                                      : sizeof line - 1);
      messages->flush();
    }
  }
  va_end(args);
}

void PortDump::finish() {
  say("\n%lu bytes received\n", static_cast<unsigned long>(bytes_received));
  // Closing standard output too hands its last bytes over, and tells whether that worked.
  if (!output_->close()) write_failed();
}

void PortDump::no_longer_served() {
  finish();
  say("Port %d is not a Zorvaplex port\n", port_number);
  pc_.end(1);
}

void PortDump::read_arguments(Args args) {
  for (const char* word : args) {
    if (transfer::has_prefix(word, "f=")) {
      file_name = word + 2;
    } else if (transfer::has_prefix(word, "p=")) {
      port_number = transfer::port_number_of(word + 2);
    } else if (transfer::has_prefix(word, "+p")) {
      poll_mode = true;
    } else {
      pc_.printf("Unknown argument :%s:\n", word);
      pc_.end(1);
    }
  }
}

void PortDump::open_output() {
  if (file_name == nullptr) {
    output_ = &pc_.standard_output();
    return;
  }
  file_ = pc_.open_file(file_name, true);
  if (!file_) {
    pc_.printf("Cannot open %s for writing\n", file_name);
    pc_.end(1);
  }
  output_ = file_.get();
}

void PortDump::register_flag() {
  flag_address = FarPtr::from_packed(client_.register_port(port_number));
  if (flag_address.is_null()) {
    say("Unable to register port %d\n", port_number);
    pc_.end(1);
  }
}

void PortDump::check_board_port() {
  // Without a driver the interrupt comes back as it went, and AH 03h would read as data
  // ready for ever: the run would write bytes nobody sent and never test the key.
  if (!is_board_port()) {
    say("Port %d is not a Zorvaplex port\n", port_number);
    pc_.end(1);
  }
}

bool PortDump::is_board_port() {
  Regs in;
  in.set_ah(service::identify_port);
  in.dx = static_cast<std::uint16_t>(port_number);
  Regs out;
  SegRegs seg;
  pc_.int86x(port_interrupt, in, out, seg);
  return (out.ah() & identify_board_port) != 0;
}

void PortDump::receive_until_key() {
  while (!pc_.kbhit()) {
    if (poll_mode) {
      std::uint16_t port_status = 0;
      while (((port_status = client_.port_status(port_number)) & status::data_ready) != 0) {
        receive_one();
      }
      // A time-out from the status call is what a driver gone away answers.
      if ((port_status & status::timeout) != 0 && !is_board_port()) no_longer_served();
    } else {
      // The driver sets and clears the flag as characters arrive and are taken.
      while (pc_.peekb(flag_address) != 0) receive_one();
    }
  }
}

void PortDump::receive_one() {
  const std::uint16_t result = client_.receive_char(port_number, received_byte_address_);
  // Bit 15 is the time-out in both modes; bit 7 is only the received byte's top bit.
  if ((result & status::timeout) != 0) {
    say("Timeout occurred in receive_char()\n");
    if (!is_board_port()) no_longer_served();
    return;
  }
  ++bytes_received;
  if (!output_->put(received_byte)) write_failed();
}

void PortDump::write_failed() {
  output_->close();
  say("Cannot write to %s\n", file_name != nullptr ? file_name : "stdout");
  pc_.end(1);
}

int run(Pc& pc, Args args) {
  PortDump program(pc);
  program.run(args);
}

}  // namespace zvx::portdump
