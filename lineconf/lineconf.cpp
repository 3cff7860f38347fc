/*
 * Turns a command line such as "COM1:9600,n,8,1,x" into driver calls that change one serial port's
 * settings. The arguments are joined into one string, which is parsed from left to right into
 * line_settings, and the values found there are then merged with the port's current settings and
 * sent back. The parser also calls the driver itself, to check the port as soon as its number is
 * known. A string with no digit shows the usage, and one with a port but no rate shows the status;
 * both end the program from inside the parser. Register blocks in_ and out_ are shared by all
 * driver calls, so an answer must be read before the next call.
 */
#include "lineconf/lineconf.h"

#include <array>
#include <cstring>

#include "services/port_services.h"

namespace zvx::lineconf {

namespace {

// The parser's own character classes: bytes 80h to FFh belong to none of them, whatever the
// host's locale says.
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_white(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
constexpr char to_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}
// The value of a hexadecimal digit in either case, or -1 for any other character, which
// protocol_key takes as the mark of a bad digit.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the codes sit in the line control byte (the parity's: lcr::parity_shift).
using lcr::parity_shift;
constexpr int stop_bits_shift = 2;
// Each mask clears one field of the line control byte and leaves the others, so that a new code
// can be ORed in without disturbing what the port already has.
constexpr auto keep_but_parity = static_cast<std::uint8_t>(~lcr::parity_mask);        // E7h
constexpr auto keep_but_stop_bits = static_cast<std::uint8_t>(~lcr::two_stop_bits);   // FBh
constexpr auto keep_but_data_bits = static_cast<std::uint8_t>(~lcr::data_bits_mask);  // FCh

// Ports are COM1 to COM32767: n is a signed 16-bit value.
constexpr std::int32_t highest_port = 0x7FFF;

// A letter or digit of the command line and its code, held without the field's shift: two stop
// bits are 1 here and become 04h when apply_settings shifts them by 2.
struct FieldCode {
  char character;
  std::uint8_t code;
};
constexpr std::array<FieldCode, 2> data_bits_codes{{{'7', lcr::data_7}, {'8', lcr::data_8}}};
constexpr std::array<FieldCode, 2> stop_bits_codes{{
    {'1', 0},
    {'2', lcr::two_stop_bits >> stop_bits_shift},
}};

// The two keys are defaults where takes_keys is set; in the other rows they go to the driver as
// they stand.
struct ProtocolCode {
  char character;
  std::uint8_t code;
  std::uint8_t onkey;
  std::uint8_t offkey;
  bool takes_keys;  // "X[,nn[,mm]]"
};
constexpr std::array<ProtocolCode, 4> protocol_codes{{
    {'N', protocol::none, 0x00, 0x00, false},
    {'X', protocol::xon_xoff, protocol::default_xon, protocol::default_xoff, true},
    {'C', protocol::cts_rts, 0x00, 0x00, false},
    {'P', protocol::xon_xoff_pcterm, 0x65, 0x67, false},
}};

// Only the typed character is folded to upper case, so table entries must be upper case to be
// found.
template <std::size_t N>
const FieldCode* find_code(const std::array<FieldCode, N>& table, char c) {
  const char wanted = to_upper(c);
  for (const FieldCode& f : table) {
    if (f.character == wanted) return &f;
  }
  return nullptr;
}

// The driver counts ports from 0: COM1 is 0 in DX. COM0 wraps to FFFFh, and the driver's answer
// decides on it like on any other.
constexpr std::uint16_t port_number(int n) {
  return static_cast<std::uint16_t>(n - 1);
}

}  // namespace

int run(Pc& pc, Args args) {
  Lineconf program(pc);
  return program.run(args);
}

int Lineconf::run(Args args) {
  join_arguments(args);
  parse_setting_string();
  apply_settings();
  return 0;
}

// The callers rely on control not coming back from here: parity_code and the other value-returning
// methods have no return after it, and the parser would go on with a refused value.
void Lineconf::fail() {
  pc_.end(error_status);
}

void Lineconf::join_arguments(Args args) {
  length_ = 0;
  setting_string_[0] = '\0';
  for (const char* arg : args) {
    // length_ never exceeds setting_string_size - 1, so the subtraction below cannot wrap.
    const std::size_t n = std::strlen(arg);
    // The argument and its blank must leave room for the NUL; a longer string is refused
    // whole rather than cut, since a cut one could still parse into a different request.
    if (n + 1 > setting_string_size - 1 - length_) {
      pc_.printf("ERROR: Setting string longer than %zu characters\n", setting_string_size - 1);
      fail();
    }
    std::memcpy(setting_string_ + length_, arg, n);
    length_ += n;
    setting_string_[length_++] = ' ';
    setting_string_[length_] = '\0';
  }
}

// A run of commas and blanks counts as one separator, so a field cannot be left empty to keep its
// setting: in "9600,,8" the 8 is read as the parity.
std::size_t Lineconf::skip_separators(std::size_t i) const {
  while (i < length_ && (is_white(at(i)) || at(i) == ',')) ++i;
  return i;
}

// Only a comma ends a field, and the callers look at its first character alone, so "none" reads as
// "n".
std::size_t Lineconf::next_field(std::size_t i) const {
  // The field's first character is never a comma, so the search starts behind it.
  ++i;
  while (i < length_ && at(i) != ',') ++i;
  return skip_separators(i);
}

void Lineconf::parse_setting_string() {
  // Whatever stands before the first digit is skipped unchecked, so "COM3:" and "3:" name the same
  // port.
  std::size_t i = 0;
  while (i < length_ && !is_digit(at(i))) ++i;
  if (i == length_) show_usage();

  const std::size_t port_digits = i;
  std::int32_t n = 0;
  bool too_high = false;
  for (; i < length_ && is_digit(at(i)); ++i) {
    // Once over the limit, n is no longer multiplied, so it stays below 327680 and cannot
    // overflow; the loop still runs to the last digit so that the message can show the whole
    // number.
    if (!too_high) {
      n = n * 10 + (at(i) - '0');
      too_high = n > highest_port;
    }
  }
  if (too_high) {
    // No 16-bit port number stands for it; wrapping would address some other port.
    std::size_t first = port_digits;
    while (at(first) == '0') ++first;
    pc_.printf("ERROR: COM%.*s: is not an Zorvaplex Port\n", static_cast<int>(i - first),
               setting_string_ + first);
    fail();
  }
  line_settings.port = static_cast<std::int16_t>(n);

  // Checked before anything else, the status report included.
  if (!port_is_supported(line_settings.port)) {
    pc_.printf("ERROR: COM%d: is not an Zorvaplex Port\n", line_settings.port);
    fail();
  }

  while (i < length_ && !is_digit(at(i))) ++i;
  if (i == length_) show_status(line_settings.port);

  // The rate is taken modulo 2^32, as a 32-bit register pair holds it.
  std::uint32_t baud = 0;
  // For example, 4294976896 is 2^32 + 9600 and gives 9600.
  for (; i < length_ && is_digit(at(i)); ++i) {
    baud = baud * 10u + static_cast<std::uint32_t>(at(i) - '0');
  }
  line_settings.baud = static_cast<std::int32_t>(baud);

  i = skip_separators(i);
  // The string may stop after any field. The fields not reached keep the values they had, and
  // apply_settings passes over those equal to keep.
  if (i == length_) return;
  line_settings.parity = parity_code(at(i));

  i = next_field(i);
  if (i == length_) return;
  line_settings.data_bits = data_bits_code(at(i));

  i = next_field(i);
  if (i == length_) return;
  line_settings.stop_bits = stop_bits_code(at(i));

  i = next_field(i);
  if (i == length_) return;
  protocol_code(i);
}

// Both halves of the answer count: AH must carry the board port bit and AL a version within
// lineconf_versions.
bool Lineconf::port_is_supported(int n) {
  in_ = Regs{};
  in_.set_ah(service::identify_port);
  in_.dx = port_number(n);
  call_driver();
  return (out_.ah() & identify_board_port) != 0 && lineconf_versions.contains(out_.al());
}

std::uint8_t Lineconf::parity_code(char c) {
  if (const lcr::Parity* p = lcr::settable_parity(to_upper(c))) {
    // Stored shifted down to bit 0; apply_settings shifts it up again.
    return static_cast<std::uint8_t>(p->bits >> parity_shift);
  }
  pc_.printf("ERROR: Invalid parity setting \"%c\"\n", c);
  fail();
}

std::uint8_t Lineconf::data_bits_code(char c) {
  if (const FieldCode* f = find_code(data_bits_codes, c)) return f->code;
  pc_.printf("ERROR: Invalid number of data bits setting \"%c\"", c);
  fail();
}

std::uint8_t Lineconf::stop_bits_code(char c) {
  if (const FieldCode* f = find_code(stop_bits_codes, c)) return f->code;
  pc_.printf("ERROR: Invalid number of stop bits setting \"%c\"", c);
  fail();
}

void Lineconf::protocol_code(std::size_t i) {
  const char c = at(i);
  const ProtocolCode* found = nullptr;
  for (const ProtocolCode& p : protocol_codes) {
    if (p.character == to_upper(c)) found = &p;
  }
  if (found == nullptr) {
    pc_.printf("ERROR: Invalid protocol option setting \"%c\"", c);
    fail();
  }
  // The row's keys are stored first, so "X" alone keeps both defaults and "X,11" replaces just the
  // on key. As separators run together, "X,,13" sets the on key, not the off key.
  line_settings.protocol = found->code;
  line_settings.onkey = found->onkey;
  line_settings.offkey = found->offkey;
  if (!found->takes_keys) return;

  // X[,nn[,mm]]: the keys are the fields after the protocol's own, stepped to as the earlier
  // fields are; nothing after the off key is read.
  i = next_field(i);
  if (i == length_) return;
  std::size_t end = i;
  while (end < length_ && at(end) != ',') ++end;
  line_settings.onkey = protocol_key(i, end, "Onkey");

  i = skip_separators(end);
  if (i == length_) return;
  end = i;
  while (end < length_ && at(end) != ',') ++end;
  line_settings.offkey = protocol_key(i, end, "Offkey");
}

// Takes the field from i up to end; name is used only in the message. "1Bh" loses its h and gives
// 1 * 16 + 11 = 27; a lone "h" has no digits left and "011" has three, so both are refused.
std::uint8_t Lineconf::protocol_key(std::size_t i, std::size_t end, const char* name) {
  // One or two hexadecimal digits, an optional h or H behind them; blanks may end the field.
  while (end > i && is_white(at(end - 1))) --end;
  std::size_t digits_end = end;
  if (digits_end > i && to_upper(at(digits_end - 1)) == 'H') --digits_end;
  const std::size_t digits = digits_end - i;
  bool valid = digits >= 1 && digits <= 2;
  unsigned value = 0;
  for (std::size_t k = i; valid && k < digits_end; ++k) {
    const int v = hex_value(at(k));
    valid = v >= 0;
    // A bad digit adds a wrapped -1 here, but valid is already false, so the value is never
    // returned.
    value = value * 16 + static_cast<unsigned>(v);
  }
  if (!valid) {
    pc_.printf("ERROR: Invalid %s setting \"%.*s\" (one or two hexadecimal digits)\n", name,
               static_cast<int>(end - i), setting_string_ + i);
    fail();
  }
  return static_cast<std::uint8_t>(value);
}

// Reads the port's settings first, since the driver takes the line control byte and the rate as a
// whole while the user may have named only some of them.
void Lineconf::apply_settings() {
  const int n = line_settings.port;
  in_ = Regs{};
  in_.set_ah(service::read_port_settings);
  in_.dx = port_number(n);
  call_driver();
  if (out_.ah() == settings_invalid_port) {
    pc_.printf("ERROR: Invalid Zorvaplex port setting COM%d:\n", n);
    fail();
  }

  // The block 0Ch returned goes back as 04h: DX stays as the driver left it, and without a
  // rate BX and CX send the current one back.
  in_ = out_;
  in_.set_ah(service::ext_port_init);
  std::uint8_t line_control = out_.al();
  if (line_settings.parity != keep) {
    line_control = static_cast<std::uint8_t>((line_settings.parity << parity_shift) |
                                             (line_control & keep_but_parity));
  }
  if (line_settings.stop_bits != keep) {
    // With 03h from the driver and stop code 1, this gives 04h | (03h & FBh) = 07h.
    line_control = static_cast<std::uint8_t>((line_settings.stop_bits << stop_bits_shift) |
                                             (line_control & keep_but_stop_bits));
  }
  if (line_settings.data_bits != keep) {
    line_control =
        static_cast<std::uint8_t>((line_control & keep_but_data_bits) | line_settings.data_bits);
  }
  in_.set_al(line_control);
  if (line_settings.baud != keep_baud) {
    const auto baud = static_cast<std::uint32_t>(line_settings.baud);
    // 115200 is 1C200h: BX gets C200h and CX 0001h. show_status puts the halves together in the
    // same order.
    in_.bx = static_cast<std::uint16_t>(baud & 0xFFFFu);
    in_.cx = static_cast<std::uint16_t>(baud >> 16);
  }
  call_driver();

  // Without a protocol field no protocol call is made.
  if (line_settings.protocol == keep) return;
  in_ = out_;
  in_.set_ah(service::set_protocol);
  in_.set_al(line_settings.protocol);
  // The on key goes in the low byte and the off key in the high one: "X,11,13" sends BX = 1311h.
  in_.set_bl(line_settings.onkey);
  in_.set_bh(line_settings.offkey);
  in_.dx = port_number(n);
  call_driver();
}

// Changes nothing on the port, and ends the program with status 0, so the parser does not go on to
// look for a rate.
void Lineconf::show_status(int n) {
  in_ = Regs{};
  in_.set_ah(service::read_port_settings);
  in_.dx = port_number(n);
  call_driver();
  if (out_.ah() == settings_invalid_port) {
    pc_.printf("ERROR: Invalid Zorvaplex port setting COM%d:\n", n);
    fail();
  }
  pc_.printf("Status of device COM%d:\n---------------------\n\n", n);
  print_line_settings(
      out_.al(), static_cast<std::int32_t>((static_cast<std::uint32_t>(out_.cx) << 16) | out_.bx));
  pc_.end(0);
}

void Lineconf::print_line_settings(std::uint8_t line_control, std::int32_t baud) {
  pc_.printf("Baud\t\t= %ld\n", static_cast<long>(baud));
  const std::string_view parity = lcr::parity_of(line_control).name;
  // The name is a string_view, which need not end in a NUL, so its length is passed along.
  pc_.printf("Parity\t\t= %.*s\n", static_cast<int>(parity.size()), parity.data());
  pc_.printf("Data Bits\t= %d\n", lcr::data_bits(line_control));
  pc_.printf("Stop bits\t= %d\n", lcr::stop_bits(line_control));
}

void Lineconf::show_usage() {
  pc_.printf("%s", "[V1.01]");
  pc_.printf("%s", "\nlineconf COMn[:]baud[,parity[,databits[,stopbits[,protocol]]]]\n");
  pc_.printf("%s", "Where protocol can be:\n- N = none\n");
  pc_.printf("%s", "- X[,nn[,mm]] = Xon/Xoff nn = Onkey mm = Offkey\n");
  pc_.printf("%s", "  Onkey default = 11h and Offkey default = 13h\n");
  pc_.printf("%s", "- C = CTS/RTS\n- P = Xon/Xoff for PCTERM\n");
  pc_.end(0);
}

// The answer goes to out_ and in_ is the request, so a caller that builds on an answer copies out_
// to in_ first.
void Lineconf::call_driver() {
  pc_.int86x(port_interrupt, in_, out_, seg_);
}

}  // namespace zvx::lineconf
