#include "transfer/portfeed.h"

#include "transfer/arguments.h"

namespace zvx::portfeed {

namespace {

constexpr const char* usage_text[] = {
    "Usage: portfeed <p=port_number> <f=file_name>\n",
    "portfeed reads characters from a file then writes them to serial port using\n",
    "INT 14H function calls. portfeed continues to read/write characters until\n",
    "a key is pressed on the keyboard.\n",
};

// The key is tested when this many reads have passed since the last test.
constexpr std::uint16_t reads_between_key_tests = 100;

}  // namespace

void PortFeed::run(Args args) {
  if (args.empty()) {
    for (const char* piece : usage_text) pc_.printf("%s", piece);
    pc_.end(1);
  }
  read_arguments(args);
  open_input();
  send_until_end_or_key();

  const bool read_failed = input_->failed();
  input_->close();
  pc_.printf("\n%lu bytes transmitted\n", static_cast<unsigned long>(bytes_transmitted));
  int status = 0;
  if (bytes_timed_out != 0) {
    pc_.printf("%lu bytes timed out in output_char()\n",
               static_cast<unsigned long>(bytes_timed_out));
    status = 1;
  }
  if (read_failed) {
    pc_.printf("Cannot read %s\n", file_name != nullptr ? file_name : "stdin");
    status = 1;
  }
  pc_.end(status);
}

void PortFeed::read_arguments(Args args) {
  for (const char* word : args) {
    if (transfer::has_prefix(word, "f=")) {
      file_name = word + 2;
    } else if (transfer::has_prefix(word, "p=")) {
      port_number = transfer::port_number_of(word + 2);
    } else {
      pc_.printf("Unknown argument :%s:\n", word);
      pc_.end(1);
    }
  }
}

void PortFeed::open_input() {
  if (file_name == nullptr) {
    input_ = &pc_.standard_input();
    return;
  }
  file_ = pc_.open_file(file_name, false);
  if (!file_) {
    pc_.printf("Cannot open %s for reading\n", file_name);
    pc_.end(1);
  }
  input_ = file_.get();
}

void PortFeed::send_until_end_or_key() {
  while (!done) {
    const int c = input_->get();
    if (c == Stream::end_of_input) {
      done = true;
    } else if ((client_.output_char(port_number, static_cast<std::uint16_t>(c)) &
                status::timeout) != 0) {
      // A stop cuts a waiting call short: the character was not taken, and the run ends here
      // as at a key. Otherwise the port held it for the whole time-out.
      if (pc_.stop_requested()) {
        done = true;
      } else {
        ++bytes_timed_out;
      }
    } else {
      ++bytes_transmitted;
    }
    if (++key_check_count > reads_between_key_tests) {
      if (pc_.kbhit()) done = true;
      key_check_count = 0;
    }
  }
}

int run(Pc& pc, Args args) {
  PortFeed program(pc);
  program.run(args);
}

}  // namespace zvx::portfeed
