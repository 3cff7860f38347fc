// svcmenu: the interactive exerciser of every port service.
//
// At start the exerciser asks the driver which of the port numbers 0 to 255 are board ports
// (Identify Port on each) and lists them; the lowest and the highest become the bounds of
// every port answer. Then a menu of twelve services and Quit: each dialog clears the screen,
// asks for a port and the service's parameters, makes one call through the client library
// and shows the raw result, then pauses for a key.
//
// Answers are lines read into the fixed 80-byte `input_line` and converted by the scanf-like
// rules of answer.h; keys come from the console. When standard input ends, the exerciser ends
// as Quit does, wherever it was waiting, so a script can never leave a dialog spinning.
// Prompts and results go to standard output, which is flushed before every screen clear so
// the two come out in order.
//
// All state lives in one ServiceMenu for the whole run: fixed buffers only, the ones the
// driver reads or fills given far addresses once at construction.
#pragma once

#include <cstdint>

#include "platform/pc.h"
#include "client/port_client.h"

namespace zvx::svcmenu {

inline constexpr int input_line_size = 80;
inline constexpr int string_out_size = 81;  // 80 characters and a NUL
inline constexpr int string_out_max = 80;
inline constexpr std::int16_t string_in_max = 1023;  // the most one String Input asks for

class ServiceMenu {
 public:
  explicit ServiceMenu(Pc& pc);
  ServiceMenu(const ServiceMenu&) = delete;
  ServiceMenu& operator=(const ServiceMenu&) = delete;

  // The whole run: discovery, the list, the menu loop. Ends through Pc::end or returns 0.
  int run();

  // Fills `board_port_table` from 256 Identify Port calls and gives the number of board ports.
  int scan_ports();
  // Asks until the answer lies within `first_port` and `last_port`; stores and gives it.
  std::int16_t ask_port();
  // Prints `text`, waits for one key without echo (discarded), prints a line end.
  void wait_key(const char* text);

  // The dialogs, one per menu letter.
  void ext_port_init_dialog();  // A
  void output_char_dialog();    // B
  void receive_char_dialog();   // C
  void port_status_dialog();    // D
  void set_protocol_dialog();   // E
  void send_break_dialog();     // F
  void flush_buffers_dialog();  // G
  void input_count_dialog();    // H
  void register_port_dialog();  // I
  void string_output_dialog();  // J
  void string_input_dialog();   // K
  void set_dtr_rts_dialog();    // L

  // --- program-wide state ---
  std::uint8_t board_port_table[port_numbers] = {};
  std::int16_t port_count = 0;
  std::int16_t first_port = -1;
  std::int16_t last_port = -1;
  char input_line[input_line_size] = {};
  // Outside every bound until the first port answer, so an answer without a number then
  // asks again.
  std::int16_t current_port = -1;
  std::uint16_t last_result = 0;
  char menu_choice = ' ';
  bool running = false;

  // --- values the dialogs keep for the whole run ---
  std::int32_t baud = 0;                      // A
  std::uint16_t xon = protocol::default_xon;  // E; also what N and C pass
  std::uint16_t xoff = protocol::default_xoff;
  char string_out_buffer[string_out_size] = {};       // J
  std::uint8_t string_in_buffer[string_in_max] = {};  // K
  std::uint8_t received_char = 0;                     // C

 private:
  void list_ports();
  void choose_from_menu();
  // One answer line into `input_line`; ends the run as Quit does when input has ended.
  void read_answer();
  // One key, with or without echo; ends the run as Quit does when input has ended.
  int read_key(bool echo);
  // Clears the screen after everything printed so far has gone out.
  void clear_screen();
  [[noreturn]] void quit();

  Pc& pc_;
  PortClient client_;
  FarPtr string_out_address_;
  FarPtr string_in_address_;
  FarPtr received_char_address_;
};

// The program's entry: the command line is ignored.
int run(Pc& pc, Args args);

}  // namespace zvx::svcmenu
