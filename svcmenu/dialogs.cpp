// The dialogs A to L: each asks for a port, then the service's parameters, makes one call
// and shows its raw result. Answers outside a dialog's accepted set are asked again without
// a message; a conversion that does not match leaves the value as it was.
#include <cstdint>

#include "services/port_services.h"
#include "svcmenu/answer.h"
#include "svcmenu/display.h"
#include "svcmenu/svcmenu.h"

namespace zvx::svcmenu {

namespace {
// Enter ends the text of String Output and is not stored. The console gives it as CR; a
// terminal that maps CR to NL, and a script on a pipe, give it as LF, which must end the text
// too, or a text shorter than 80 characters could never be sent.
constexpr char enter_key = '\r';
constexpr char enter_as_newline = '\n';

bool is_printable(std::uint8_t byte) {
  return byte >= 0x20 && byte <= 0x7E;
}
}  // namespace

void ServiceMenu::ext_port_init_dialog() {
  clear_screen();
  ask_port();
  pc_.printf("Baud Rate: ");
  read_answer();
  scan_long_decimal(input_line, baud);

  char parity = ' ';
  while (lcr::settable_parity(parity) == nullptr) {
    pc_.printf("Parity (O/E/N): ");
    read_answer();
    scan_char(input_line, parity);
    parity = upper_case(parity);
  }
  std::int16_t data_bits = 6;
  while (data_bits != 7 && data_bits != 8) {
    pc_.printf("Data Bits (7/8): ");
    read_answer();
    scan_decimal(input_line, data_bits);
  }
  std::int16_t stop_bits = 4;
  while (stop_bits != 1 && stop_bits != 2) {
    pc_.printf("Stop Bits (1/2): ");
    read_answer();
    scan_decimal(input_line, stop_bits);
  }
  last_result = client_.ext_port_init(current_port, baud, lower_case(parity), data_bits, stop_bits);
  show_result(pc_, last_result);
}

void ServiceMenu::output_char_dialog() {
  clear_screen();
  ask_port();
  pc_.printf("Character to send: ");
  read_answer();
  // A line can only fail to match by starting with a NUL byte, which is then the character.
  char character = '\0';
  scan_char(input_line, character);
  last_result = client_.output_char(current_port, static_cast<std::uint8_t>(character));
  show_result(pc_, last_result);
}

void ServiceMenu::receive_char_dialog() {
  clear_screen();
  ask_port();
  last_result = client_.receive_char(current_port, received_char_address_);
  if ((last_result & status::timeout) != 0) {
    pc_.printf("Timeout occurred in Rx Character\n");
  } else {
    const unsigned v = received_char;
    if (is_printable(received_char)) {
      pc_.printf("Character is :%c: 0X%02X/%03d\n", static_cast<int>(v), v, static_cast<int>(v));
    } else {
      pc_.printf("Character is 0X%02x/%03d\n", v, static_cast<int>(v));
    }
  }
  // The result line shows the line-status half only; AL was the character.
  last_result = static_cast<std::uint16_t>(last_result & 0xFF00u);
  show_result(pc_, last_result);
}

void ServiceMenu::port_status_dialog() {
  clear_screen();
  ask_port();
  show_result(pc_, client_.port_status(current_port));
}

void ServiceMenu::set_protocol_dialog() {
  clear_screen();
  ask_port();
  char letter = ' ';
  while (letter != 'C' && letter != 'X' && letter != 'N') {
    pc_.printf("Enter Protocol type (N/X/C): ");
    read_answer();
    scan_char(input_line, letter);
    letter = upper_case(letter);
  }
  if (letter == 'X') {
    pc_.printf("Enter XON Character (in hex): ");
    read_answer();
    scan_hex(input_line, xon);
    pc_.printf("Enter XOFF Character (in hex): ");
    read_answer();
    scan_hex(input_line, xoff);
  }
  const std::uint8_t code = letter == 'C'   ? protocol::cts_rts
                            : letter == 'X' ? protocol::xon_xoff
                                            : protocol::none;
  last_result = client_.set_protocol(current_port, code, xon, xoff);
  pc_.printf("Return value is 0X%X\n", last_result);
}

void ServiceMenu::send_break_dialog() {
  clear_screen();
  ask_port();
  std::int16_t duration = 0;
  pc_.printf("Enter break duration (in timer ticks) or 0 for default of 9: ");
  read_answer();
  scan_decimal(input_line, duration);
  client_.send_break(current_port, static_cast<std::uint16_t>(duration));
}

void ServiceMenu::flush_buffers_dialog() {
  clear_screen();
  ask_port();
  client_.flush_buffers(current_port);
}

void ServiceMenu::input_count_dialog() {
  clear_screen();
  ask_port();
  const auto waiting = static_cast<std::int16_t>(client_.input_count(current_port));
  pc_.printf("Number of characters waiting is %d\n", waiting);
}

void ServiceMenu::register_port_dialog() {
  clear_screen();
  ask_port();
  const FarPtr flag = FarPtr::from_packed(client_.register_port(current_port));
  pc_.printf("Register port flag is at %04X:%04X\n", flag.segment, flag.offset);
  // A refusal is the null address, which must not be read.
  if (flag.is_null()) {
    pc_.printf("Port not registered\n");
  } else if (pc_.peekb(flag) != 0) {
    pc_.printf("Character waiting\n");
  } else {
    pc_.printf("Buffer empty\n");
  }
}

void ServiceMenu::string_output_dialog() {
  clear_screen();
  ask_port();
  pc_.printf("Enter the string to be sent\n");
  int stored = 0;
  while (stored < string_out_max) {
    const int key = read_key(true);
    if (key == enter_key || key == enter_as_newline) break;
    string_out_buffer[stored++] = static_cast<char>(key);
  }
  string_out_buffer[stored] = '\0';
  pc_.printf("\nString is :%s:", string_out_buffer);
  last_result =
      client_.string_output(current_port, string_out_address_, static_cast<std::uint16_t>(stored));
  show_result(pc_, last_result);
}

void ServiceMenu::string_input_dialog() {
  clear_screen();
  ask_port();
  std::int16_t count = 0;
  pc_.printf("Enter number of characters to receive, or 0 to receive until empty:");
  read_answer();
  scan_decimal(input_line, count);
  const bool until_empty = count == 0;
  if (until_empty) count = static_cast<std::int16_t>(client_.input_count(current_port));
  while (count != 0) {
    // Taken unsigned, so a negative answer reads the most as well.
    if (static_cast<std::uint16_t>(count) > static_cast<std::uint16_t>(string_in_max)) {
      count = string_in_max;
    }
    pc_.printf("%d bytes to read\n", count);
    last_result =
        client_.string_input(current_port, string_in_address_, static_cast<std::uint16_t>(count));
    // The requested count is shown, whatever the service stored: older bytes stay visible.
    hex_dump(pc_, string_in_buffer, count);
    count = until_empty ? static_cast<std::int16_t>(client_.input_count(current_port)) : 0;
  }
  show_result(pc_, last_result);
}

void ServiceMenu::set_dtr_rts_dialog() {
  clear_screen();
  ask_port();
  std::int16_t dtr_state = -1;
  while (dtr_state != 0 && dtr_state != 1) {
    pc_.printf("Enter DTR state (0/1): ");
    read_answer();
    scan_decimal(input_line, dtr_state);
  }
  std::int16_t rts_state = -1;
  while (rts_state != 0 && rts_state != 1) {
    pc_.printf("Enter RTS state (0/1): ");
    read_answer();
    scan_decimal(input_line, rts_state);
  }
  client_.set_dtr_rts(current_port, rts_state, dtr_state);
}

}  // namespace zvx::svcmenu
