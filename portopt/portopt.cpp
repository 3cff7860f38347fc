/*
 * Joins the arguments into one text, finds the port number in it and edits a copy of that port's
 * record by the option words that follow. The parsing methods pass indexes into command_text to
 * each other and look ahead through at(), which gives NUL past the end of the buffer. The driver
 * calls share regs_ and port_record, and the driver reaches the record through the address placed
 * in the constructor. A wrong word leaves through fail(), which does not return, so finish_port
 * runs only after each word was accepted.
 */
#include "portopt/portopt.h"

#include <algorithm>
#include <cstring>

namespace zvx::portopt {

namespace {

constexpr char bel = '\a';

// Message texts by number; 1 to 9 (and the command-line bound) begin with BEL.
constexpr const char* message_text[] = {
    "[1.21] use: portopt COMn[:] [options*]\n"
    "options: +|-rts +|-crlf +|-usr usr=n in=n(%) +|-noedit eot1=hh eot2=hh len=n\n"
    "          (hh = hex, n = decimal number)",
    "\aMissing port number",
    "\aInvalid port specified",
    "\a is not a Zorvaplex port",
    "\aThe version of Zorvaplex driver running does not support portopt",
    "\a - Unknown option",
    "\a - Invalid hex number",
    "\a - Length must be 255 or less",
    "\aInvalid in buffer percentage specified",
    "\aInvalid user mode ( 0-7 )",
    "\aCommand line too long: 127 characters at most",
};
// A message number indexes the table directly, so a new number needs its text at the same
// position.
static_assert(sizeof message_text / sizeof message_text[0] == message::command_too_long + 1);

// At most this many characters may stand before the port's digits, and the digits are 1 to 4.
constexpr std::size_t most_before_digits = 10;
constexpr std::size_t most_digits = 4;
// The widest word print_word shows.
constexpr int printed_word_width = 9;
// The dump's names are padded so that every value stands this far from its item's start.
constexpr std::size_t value_column = 17;
constexpr int items_per_line = 3;
// A decimal value stops growing here, so that no long number wraps back into range.
constexpr std::int32_t decimal_ceiling = 1'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char lowered(char c) { return is_upper(c) ? static_cast<char>(c + 0x20) : c; }

}  // namespace

Portopt::Portopt(Pc& pc) : pc_(pc) {
  // The driver fills and reads port_record by far address, so it has to be placed before the first
  // transfer.
  record_address_ = pc_.place(port_record, sizeof port_record);
}

int Portopt::run(Args args) {
  if (args.empty() || args[0][0] == '?') fail(nullptr, message::usage);
  build_command_text(args);
  const PortSpec spec = parse_port();
  n = spec.n;
  // The driver counts ports from 0, so COM2 is port 1; the summary prints n.
  port_number = static_cast<std::uint16_t>(n - 1);
  read_port_record();
  change_count = apply_options(spec.used);
  finish_port(change_count, port_number);
  return 0;
}

// Each word gets a blank after it, the last one too: match_option wants a character after an
// option's text, and read_hex_byte wants white space after the digits. A single word of 126
// characters just fits; one of 127 is refused.
void Portopt::build_command_text(Args args) {
  std::size_t length = 0;
  for (const char* arg : args) {
    const std::size_t size = std::strlen(arg);
    // The word, its blank and the final NUL must all fit.
    if (size + 1 > command_text_size - 1 - length) fail(nullptr, message::command_too_long);
    std::memcpy(command_text + length, arg, size);
    length += size;
    command_text[length++] = ' ';
  }
  command_text[length] = '\0';
}

// The characters before the digits are not compared with "COM"; only their count is limited. In
// "COM2: +rts" the digits start at 3 and end before 4, then the colon and the blank are passed,
// which gives n 2 and used 6. A fifth digit is refused before it is added.
Portopt::PortSpec Portopt::parse_port() {
  std::size_t i = 0;
  while (at(i) != '\0' && !is_digit(at(i))) ++i;
  if (at(i) == '\0' || i > most_before_digits) fail(nullptr, message::missing_port);
  const std::size_t digits_start = i;
  int value = 0;
  while (is_digit(at(i))) {
    if (i - digits_start == most_digits) fail(nullptr, message::invalid_port);
    value = value * 10 + (at(i) - '0');
    ++i;
  }
  while (at(i) == ':' || is_white(at(i))) ++i;
  return PortSpec{value, i};
}

void Portopt::call_driver() {
  // Copied because regs_ also receives the result, and the input must not change while the call is
  // served.
  const Regs in = regs_;
  pc_.int86x(port_interrupt, in, regs_, sregs_);
}

void Portopt::read_port_record() {
  regs_.set_ah(service::identify_port);
  regs_.set_al(0x00);
  regs_.dx = port_number;
  call_driver();
  if ((regs_.ah() & identify_board_port) == 0) fail(command_text, message::not_board_port);
  if (!portopt_versions.contains(regs_.al())) fail(nullptr, message::old_driver);
  transfer_record(port_record::read_cx);
}

// Each register the service names is loaded anew, because regs_ and sregs_ hold what the previous
// call returned. ES:SI points at port_record in both directions.
void Portopt::transfer_record(std::uint16_t direction) {
  regs_.set_ah(service::port_record_access);
  regs_.bx = port_record::access_bx;
  regs_.cx = direction;
  regs_.dx = port_number;
  regs_.si = record_address_.offset;
  sregs_.es = record_address_.segment;
  call_driver();
}

int Portopt::apply_options(std::size_t cursor) {
  // Cleared in the copy only; it reaches the driver if some option counts as a change.
  port_record[offset::eot] = 0x00;
  int changes = 0;
  while (at(cursor) != '\0') {
    const int index = find_option(cursor);
    if (index == no_option) fail(command_text + cursor, message::unknown_option);
    const OptionEntry& entry = option_table[static_cast<std::size_t>(index)];
    // The value begins right behind the matched text: for "eot1=1a" at cursor 6 the digits start
    // at 11.
    const std::size_t value = cursor + entry.text.size();
    switch (entry.action) {
      case OptionAction::set_bits:
        set_tty_options(static_cast<std::uint16_t>(tty_options() | entry.mask));
        break;
      case OptionAction::clear_bits:
        set_tty_options(static_cast<std::uint16_t>(tty_options() & entry.mask));
        break;
      case OptionAction::eot1:
        port_record[offset::up] = read_hex_byte(value);
        break;
      case OptionAction::eot2:
        port_record[offset::down] = read_hex_byte(value);
        break;
      case OptionAction::len: {
        const std::int32_t length = read_decimal(value);
        // A value without digits reads as 0 and is accepted; a negative one is refused like 256.
        if (length < 0 || length > 255) fail(command_text + value, message::length_too_big);
        port_record[offset::escape] = static_cast<std::uint8_t>(length);
        break;
      }
      case OptionAction::in:
        set_in_share(read_decimal(value));
        break;
      case OptionAction::verbose:
        dump_flag = true;
        break;
      case OptionAction::usr_mode: {
        // The new mode replaces the old one: ORing would leave a mode nobody asked for.
        const std::uint16_t bits = user_mode_bits(read_decimal(value));
        // With 5F00h in force, usr=3 keeps 5800h and adds 0B00h, which gives 5B00h.
        set_tty_options(static_cast<std::uint16_t>((tty_options() & ~tty::user_mode) | bits));
        break;
      }
    }
    while (at(cursor) != '\0' && !is_white(at(cursor))) ++cursor;
    while (is_white(at(cursor))) ++cursor;
    // Counts words, not differences: setting an option to the value it already has still causes
    // the write and the new initialisation.
    if (entry.action != OptionAction::verbose) ++changes;
  }
  return changes;
}

int Portopt::find_option(std::size_t word) {
  for (std::size_t i = 0; i < option_table.size(); ++i) {
    if (match_option(option_table[i].text, word) > 0) return static_cast<int>(i);
  }
  return no_option;
}

// Compares by prefix, so "+verbose" matches "+v" and apply_options skips the rest of the word.
// Only the command's side is lowered, so the table's texts must be in lower case. The result is
// the text's length, or 0 for no match.
int Portopt::match_option(std::string_view text, std::size_t word) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = at(word + i);
    if (c == '\0' || c == '\r' || lowered(c) != text[i]) return 0;
  }
  if (at(word + i) == '\0') return 0;
  return static_cast<int>(text.size());
}

// "4" gives 04h, and "1A" gives 1 * 16 + 10 = 26. A third character is refused before the second
// digit is converted.
std::uint8_t Portopt::read_hex_byte(std::size_t p) {
  if (at(p) == '\0' || is_white(at(p))) fail(command_text + p, message::invalid_hex);
  const std::uint8_t d0 = hex_digit_value(p);
  if (is_white(at(p + 1))) return d0;
  if (!is_white(at(p + 2))) fail(command_text + p, message::invalid_hex);
  const std::uint8_t d1 = hex_digit_value(p + 1);
  return static_cast<std::uint8_t>(d0 * 16 + d1);
}

// Indexes command_text without at(), so p must lie inside the text. read_hex_byte makes sure of
// it: it has seen a character at p, and white space at p + 2 before it asks for p + 1.
std::uint8_t Portopt::hex_digit_value(std::size_t p) {
  // Lowered in the command text itself, so a message that prints the word shows it lowered.
  command_text[p] = lowered(command_text[p]);
  const char c = command_text[p];
  if (is_digit(c)) return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  fail(command_text + p, message::invalid_hex);
}

// Stops at the first character that is no digit, so "50%" gives 50; with no digits at all the
// result is 0.
std::int32_t Portopt::read_decimal(std::size_t p) {
  while (at(p) == ' ' || at(p) == '\t') ++p;
  bool negative = false;
  if (at(p) == '+' || at(p) == '-') {
    negative = at(p) == '-';
    ++p;
  }
  std::int32_t value = 0;
  for (; is_digit(at(p)); ++p) {
    // From the ceiling the next step reaches at most 10,000,009, which fits 32 bits, and min
    // brings it back. The callers' range checks then refuse the value.
    value = std::min(value * 10 + (at(p) - '0'), decimal_ceiling);
  }
  return negative ? -value : value;
}

// Divides the units that both buffers hold together; their sum stays the same. With 16 units,
// in=30 gives 480 / 100 = 4 for input and 12 for output, in=0 gives 1 and in=100 gives 15. Nothing
// is stored until the checks have passed, so a refused share leaves the copy's layout whole.
void Portopt::set_in_share(std::int32_t share) {
  if (share < 0 || share > 100) fail(nullptr, message::invalid_in_share);
  const int total = port_record[offset::num_in] + port_record[offset::num_out];
  // Each buffer keeps at least one unit, which a total below 2 cannot give.
  if (total < 2) fail(nullptr, message::invalid_in_share);
  int in_size = total * share / 100;
  if (in_size == total) in_size = total - 1;
  if (in_size == 0) in_size = 1;
  // The lower start is where the common area begins. Input is put there and output directly behind
  // it, whichever came first before.
  const int start = std::min(port_record[offset::inb1], port_record[offset::outb1]);
  // A boundary that a byte field cannot hold would corrupt the buffer layout: refused.
  if (in_size > 255 || total - in_size > 255 || start + in_size > 255) {
    fail(nullptr, message::invalid_in_share);
  }
  port_record[offset::inb1] = static_cast<std::uint8_t>(start);
  port_record[offset::num_in] = static_cast<std::uint8_t>(in_size);
  port_record[offset::outb1] = static_cast<std::uint8_t>(start + in_size);
  port_record[offset::num_out] = static_cast<std::uint8_t>(total - in_size);
}

std::uint16_t Portopt::user_mode_bits(std::int32_t mode) {
  if (mode < 0 || mode > 7) fail(nullptr, message::invalid_user_mode);
  // The 8 becomes the usr bit after the shift: mode 5 gives 13, which becomes 0D00h.
  return static_cast<std::uint16_t>((mode | 8) << tty::user_mode_shift);
}

// The record is written before the port is initialised, so the driver already has the new options
// by then. Without changes this makes no driver call and only prints.
void Portopt::finish_port(int changes, std::uint16_t port) {
  if (changes > 0) transfer_record(port_record::write_cx);

  const std::uint16_t options = tty_options();
  if ((options & tty::usr) != 0) {
    pc_.printf("COM%d: %crts %ccrlf %cnoedit usr=%1d in=%2d%%", n, option_sign(tty::rts),
               option_sign(tty::crlf), option_sign(tty::noedit),
               (options & tty::user_mode) >> tty::user_mode_shift, input_percentage());
  } else {
    pc_.printf("COM%d: %crts %ccrlf %cnoedit in=%2d%%", n, option_sign(tty::rts),
               option_sign(tty::crlf), option_sign(tty::noedit), input_percentage());
  }
  pc_.printf("  eot1=%02x(hex) eot2=%02x(hex) len=%d(dec)", port_record[offset::up],
             port_record[offset::down], port_record[offset::escape]);

  if (changes > 0) {
    // The port is initialised again with the settings it has: 04h takes exactly what 0Ch
    // returned, AH included, so a port that 0Ch refused (AH FFh) gets no 04h either.
    regs_.set_ah(service::read_port_settings);
    regs_.dx = port;
    call_driver();
    // OR turns AH 00h into 04h and leaves FFh as it is. DX is loaded again because the call may
    // have changed it.
    regs_.set_ah(static_cast<std::uint8_t>(regs_.ah() | service::ext_port_init));
    regs_.dx = port;
    call_driver();
  }
  if (dump_flag) dump_record();
}

char Portopt::option_sign(std::uint16_t mask) const {
  return (tty_options() & mask) == mask ? '+' : '-';
}

// Rounds to the nearest percent by way of tenths: 2 of 3 gives 666, then 671, then 67. After in=30
// on 16 units it shows 25, the share the whole units really give.
int Portopt::input_percentage() const {
  const std::int32_t in_size = port_record[offset::num_in];
  const std::int32_t total = in_size + port_record[offset::num_out];
  if (total == 0) return 0;
  return (in_size * 1000 / total + 5) / 10;
}

// The word goes out first, because the texts that take one continue its sentence. Callers have no
// path for a return, so pc_.end must end the run.
void Portopt::fail(const char* word, int number) {
  if (word != nullptr) print_word(word);
  pc_.printf("%s\n", message_text[number]);
  pc_.end(number);
}

// The rest of the command text follows the word without a NUL, hence the explicit length.
// "+unknownoption" is shown as "+unknowno".
void Portopt::print_word(const char* word) {
  int length = 0;
  while (length < printed_word_width && word[length] != '\0' && !is_white(word[length])) {
    ++length;
  }
  pc_.printf("%.*s", length, word);
}

void Portopt::dump_record() {
  // Ends the summary, which finish_port leaves without a newline.
  pc_.printf("\n");
  int column = 0;
  std::size_t at_offset = 0;
  // at_offset is the sum of the widths so far, so it is right only while the table lists the
  // fields in record order without gaps. A width other than 1 is read as two bytes, low byte
  // first.
  for (const port_record::Field& field : port_record::fields) {
    const int name_length = static_cast<int>(field.name.size());
    if (field.width == 1) {
      pc_.printf("%.*s=%s%02x", name_length, field.name.data(), pad_name(field.name),
                 port_record[at_offset]);
    } else {
      const unsigned value =
          port_record[at_offset] | static_cast<unsigned>(port_record[at_offset + 1] << 8);
      pc_.printf("%.*s=%s%04x", name_length, field.name.data(), pad_name(field.name), value);
    }
    at_offset += field.width;
    if (column == items_per_line - 1) {
      pc_.printf("\n");
      column = 0;
    } else {
      pc_.printf("\t");
      ++column;
    }
  }
  // A full last row has already ended its line.
  if (column != 0) pc_.printf("\n");
}

// Returns the tail of a static string that holds just the blanks needed: a name of 5 gets 11, and
// 5 + 1 for "=" + 11 puts the value at 17. Names of 16 or more get none. A larger value_column
// would need a longer string.
const char* Portopt::pad_name(std::string_view name) {
  static constexpr char blanks[] = "                ";  // 16
  const std::size_t width = value_column - 1;
  const std::size_t pad = name.size() >= width ? 0 : width - name.size();
  return blanks + (sizeof blanks - 1 - pad);
}

// Put together from bytes, low byte first, so the host's byte order does not matter;
// set_tty_options is its counterpart.
std::uint16_t Portopt::tty_options() const {
  return static_cast<std::uint16_t>(port_record[offset::tty_options] |
                                    (port_record[offset::tty_options + 1] << 8));
}

void Portopt::set_tty_options(std::uint16_t value) {
  port_record[offset::tty_options] = static_cast<std::uint8_t>(value & 0xFFu);
  port_record[offset::tty_options + 1] = static_cast<std::uint8_t>(value >> 8);
}

int run(Pc& pc, Args args) {
  Portopt program(pc);
  return program.run(args);
}

}  // namespace zvx::portopt
