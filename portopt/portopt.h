// portopt: shows and changes one board port's driver options in its port record.
//
// The program works on a copy of the driver's 56-byte port record. Service 06h checks that the
// port is a board port of a high enough driver level, service 12h reads the record into the
// copy, and the option words of the command line change the copy strictly from left to right.
// Every word is checked before anything goes back to the driver: the first wrong word ends the
// run with its message and the driver's record stays as it was. When a word changed the copy,
// 12h writes it back, the one-line summary is printed from the copy, and the port is
// initialised again with its present line settings (0Ch, then 04h with the registers 0Ch
// returned). "+v" adds a dump of every field of the copy.
//
// The record's layout is the port record's one table (services/port_record.h): the dump walks
// it and the options change the fields it places, so the two cannot disagree.
//
// All the program's registers live in one block for the whole run, as the driver's callers
// have always kept them: a call loads only the registers its service names, and the others
// hold what the previous call returned (before the record read, AL still holds the driver's
// version level from 06h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "machine/regs.h"
#include "platform/pc.h"
#include "services/port_record.h"
#include "services/port_services.h"

namespace zvx::portopt {

// The record's fields and their offsets are the port record's one table.
namespace offset = port_record::offset;

// The bits of tty_options that portopt knows; bit 13 and bits 7..0 are never changed.
namespace tty {
inline constexpr std::uint16_t noedit = 0x8000;     // bit 15
inline constexpr std::uint16_t crlf = 0x4000;       // bit 14
inline constexpr std::uint16_t rts = 0x1000;        // bit 12
inline constexpr std::uint16_t usr = 0x0800;        // bit 11: the user mode is in force
inline constexpr std::uint16_t user_mode = 0x0700;  // bits 10..8
inline constexpr int user_mode_shift = 8;
}  // namespace tty

// The AND mask that clears `bits` of tty_options and keeps the rest.
constexpr std::uint16_t all_but(std::uint16_t bits) { return static_cast<std::uint16_t>(~bits); }

enum class OptionAction {
  set_bits,    // tty_options OR mask
  clear_bits,  // tty_options AND mask
  eot1,        // up = hexadecimal byte
  eot2,        // down = hexadecimal byte
  len,         // escape = decimal 0 to 255
  in,          // the input share of the buffers, decimal 0 to 100
  verbose,     // the dump flag; not a change
  usr_mode,    // usr bit and user mode field, decimal 0 to 7
};

struct OptionEntry {
  std::string_view text;
  OptionAction action;
  std::uint16_t mask;
};

// In this order: the first entry that begins a word wins.
inline constexpr std::array<OptionEntry, 14> option_table{{
    {"+rts", OptionAction::set_bits, tty::rts},
    {"-rts", OptionAction::clear_bits, all_but(tty::rts)},
    {"+crlf", OptionAction::set_bits, tty::crlf | tty::usr},
    {"-crlf", OptionAction::clear_bits, all_but(tty::crlf | tty::usr)},
    {"+noedit", OptionAction::set_bits, tty::noedit | tty::usr},
    {"-noedit", OptionAction::clear_bits, all_but(tty::noedit | tty::usr)},
    {"eot1=", OptionAction::eot1, 0},
    {"eot2=", OptionAction::eot2, 0},
    {"len=", OptionAction::len, 0},
    {"in=", OptionAction::in, 0},
    {"+v", OptionAction::verbose, 0},
    {"+usr", OptionAction::set_bits, tty::usr},
    {"-usr", OptionAction::clear_bits, all_but(tty::usr)},
    {"usr=", OptionAction::usr_mode, 0},
}};
inline constexpr int no_option = 14;

// Message numbers; each is also the exit status of the run that prints it.
namespace message {
inline constexpr int usage = 0;
inline constexpr int missing_port = 1;
inline constexpr int invalid_port = 2;
inline constexpr int not_board_port = 3;
inline constexpr int old_driver = 4;
inline constexpr int unknown_option = 5;
inline constexpr int invalid_hex = 6;
inline constexpr int length_too_big = 7;
inline constexpr int invalid_in_share = 8;
inline constexpr int invalid_user_mode = 9;
inline constexpr int command_too_long = 10;
}  // namespace message

// 127 characters and the terminating NUL, as a DOS command tail holds them.
inline constexpr std::size_t command_text_size = 128;

class Portopt {
 public:
  explicit Portopt(Pc& pc);
  Portopt(const Portopt&) = delete;
  Portopt& operator=(const Portopt&) = delete;

  int run(Args args);

  // The operations of the run, in the order they come.
  struct PortSpec {
    int n;             // the n of COMn
    std::size_t used;  // characters of the command text up to the first option word
  };
  PortSpec parse_port();
  void read_port_record();
  int apply_options(std::size_t cursor);
  int find_option(std::size_t word);
  int match_option(std::string_view text, std::size_t word);
  std::uint8_t read_hex_byte(std::size_t p);
  std::uint8_t hex_digit_value(std::size_t p);
  std::int32_t read_decimal(std::size_t p);
  void set_in_share(std::int32_t n);
  std::uint16_t user_mode_bits(std::int32_t n);
  void finish_port(int changes, std::uint16_t port);
  char option_sign(std::uint16_t mask) const;
  int input_percentage() const;
  [[noreturn]] void fail(const char* word, int number);
  void print_word(const char* word);
  void dump_record();
  static const char* pad_name(std::string_view name);

  // The state of the run, named as the driver's interface names it.
  char command_text[command_text_size] = {};
  std::uint8_t port_record[port_record::size] = {};
  int n = 0;
  std::uint16_t port_number = 0;
  int change_count = 0;
  bool dump_flag = false;

 private:
  void build_command_text(Args args);
  void call_driver();
  void transfer_record(std::uint16_t direction);
  [[nodiscard]] char at(std::size_t i) const {
    return i < command_text_size ? command_text[i] : '\0';
  }
  [[nodiscard]] std::uint16_t tty_options() const;
  void set_tty_options(std::uint16_t value);

  Pc& pc_;
  FarPtr record_address_;
  Regs regs_;
  SegRegs sregs_;
};

int run(Pc& pc, Args args);

}  // namespace zvx::portopt
