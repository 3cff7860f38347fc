/*
 * Finds the board's ports, then runs a menu loop that hands each chosen letter to one dialog.
 * run() sets the order: scan_ports fills the table of flags, list_ports turns it into the bounds
 * that ask_port relies on, and only then does the menu start. Answers pass through the shared
 * input_line, and the scanned values stay in members, so a value from one dialog is still there in
 * the next. read_answer and read_key are where the end of input is noticed, and both leave through
 * quit() instead of returning.
 */
#include "svcmenu/svcmenu.h"

#include <array>
#include <string_view>

#include "svcmenu/answer.h"

namespace zvx::svcmenu {

namespace {

struct MenuEntry {
  char letter;
  std::uint8_t code;  // the service, whose name the menu shows
  void (ServiceMenu::*dialog)();
};

// Letters must be upper case, unique and different from Q: choose_from_menu folds the answer to
// upper case, find_entry stops at the first match, and run() tests for Q before it looks for an
// entry. Keep the array size equal to the number of rows, since a short list would be filled up
// with entries whose dialog is null.
constexpr std::array<MenuEntry, 12> menu_entries{{
    {'A', service::ext_port_init, &ServiceMenu::ext_port_init_dialog},
    {'B', service::output_char, &ServiceMenu::output_char_dialog},
    {'C', service::receive_char, &ServiceMenu::receive_char_dialog},
    {'D', service::port_status, &ServiceMenu::port_status_dialog},
    {'E', service::set_protocol, &ServiceMenu::set_protocol_dialog},
    {'F', service::send_break, &ServiceMenu::send_break_dialog},
    {'G', service::flush_buffers, &ServiceMenu::flush_buffers_dialog},
    {'H', service::input_count, &ServiceMenu::input_count_dialog},
    {'I', service::register_port, &ServiceMenu::register_port_dialog},
    {'J', service::string_output, &ServiceMenu::string_output_dialog},
    {'K', service::string_input, &ServiceMenu::string_input_dialog},
    {'L', service::set_dtr_rts, &ServiceMenu::set_dtr_rts_dialog},
}};
constexpr char quit_letter = 'Q';

// The per-line counter of the list goes above this before a line break, so the first line
// holds 16 numbers and every later one 17.
constexpr int list_line_limit = 16;

const MenuEntry* find_entry(char letter) {
  for (const MenuEntry& e : menu_entries) {
    if (e.letter == letter) return &e;
  }
  return nullptr;
}

bool is_menu_letter(char c) {
  return c == quit_letter || find_entry(c) != nullptr;
}

}  // namespace

// The far addresses refer to buffers inside this very object, which is why the class cannot be
// copied: a copy would hold addresses of the first object's buffers.
ServiceMenu::ServiceMenu(Pc& pc) : pc_(pc), client_(pc) {
  string_out_address_ = pc_.place(string_out_buffer, sizeof string_out_buffer);
  string_in_address_ = pc_.place(string_in_buffer, sizeof string_in_buffer);
  received_char_address_ = pc_.place(&received_char, sizeof received_char);
}

int ServiceMenu::scan_ports() {
  int count = 0;
  for (int port = 0; port < port_numbers; ++port) {
    board_port_table[port] =
        static_cast<std::uint8_t>(client_.is_board_port(static_cast<std::int16_t>(port)));
    // Non-ports are stored as 0, so list_ports can test the same flag again without calling the
    // driver.
    if (board_port_table[port] == 1) ++count;
  }
  return count;
}

void ServiceMenu::list_ports() {
  int on_line = 0;
  for (int port = 0; port < port_numbers; ++port) {
    if (board_port_table[port] != 1) continue;
    // Ports are visited in ascending order, so the first hit is the lowest and the last one
    // assigned is the highest. With ports 3, 4 and 9 the bounds become 3 and 9.
    if (first_port == -1) first_port = static_cast<std::int16_t>(port);
    last_port = static_cast<std::int16_t>(port);
    if (++on_line > list_line_limit) {
      pc_.printf("\n");
      on_line = 0;
    }
    pc_.printf("%d ", port);
  }
}

int ServiceMenu::run() {
  port_count = static_cast<std::int16_t>(scan_ports());
  if (port_count < 1) {
    pc_.printf("No Zorvaplex ports found\n");
    // end() does not come back, so the code below can count on at least one port and on bounds
    // that are no longer -1.
    pc_.end(1);
  }
  pc_.printf("%d Zorvaplex ports found. They are numbered as follows:\n", port_count);
  list_ports();
  wait_key("\nPress any key to continue...\n");

  running = true;
  while (running) {
    choose_from_menu();
    if (menu_choice == quit_letter) {
      running = false;
      continue;
    }
    // choose_from_menu returns only letters of the table, so an entry is always found.
    if (const MenuEntry* entry = find_entry(menu_choice); entry != nullptr) {
      (this->*entry->dialog)();
    }
    wait_key("Press any key to continue...");
  }
  clear_screen();
  return 0;
}

void ServiceMenu::choose_from_menu() {
  // The blank is no menu letter, so the loop runs at least once and the letter of the previous
  // round cannot be taken as a new choice.
  menu_choice = ' ';
  while (!is_menu_letter(menu_choice)) {
    clear_screen();
    pc_.printf("\n\t\tChoose one of the following options:\n\n");
    for (const MenuEntry& e : menu_entries) {
      const std::string_view name = service_name(e.code);
      pc_.printf("\t\t\t%c.......%.*s\n", e.letter, static_cast<int>(name.size()), name.data());
    }
    pc_.printf("\t\t\t%c.......Quit\n", quit_letter);
    read_answer();
    scan_char(input_line, menu_choice);
    menu_choice = upper_case(menu_choice);
  }
}

std::int16_t ServiceMenu::ask_port() {
  for (;;) {
    pc_.printf("Enter a port number between %d and %d:", first_port, last_port);
    read_answer();
    // An answer without a number leaves current_port as it was, so after a valid answer an empty
    // line chooses the same port again.
    scan_decimal(input_line, current_port);
    // The board flags are not consulted: any number within the bounds is taken.
    if (first_port <= current_port && current_port <= last_port) return current_port;
    pc_.printf("\nIllegal port value!!!\n");
  }
}

void ServiceMenu::wait_key(const char* text) {
  pc_.printf("%s", text);
  read_key(false);
  pc_.printf("\n");
}

void ServiceMenu::read_answer() {
  if (pc_.read_line(input_line, input_line_size) == nullptr) quit();
}

int ServiceMenu::read_key(bool echo) {
  // End of input is tested on the int, before a caller could narrow it to a character.
  const int key = echo ? pc_.getche() : pc_.getch();
  if (key == Stream::end_of_input) quit();
  return key;
}

void ServiceMenu::clear_screen() {
  pc_.standard_output().flush();
  pc_.clear();
}

void ServiceMenu::quit() {
  clear_screen();
  pc_.end(0);
}

int run(Pc& pc, Args args) {
  (void)args;  // the exerciser takes no command line
  ServiceMenu menu(pc);
  return menu.run();
}

}  // namespace zvx::svcmenu
