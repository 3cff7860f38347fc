/*
 * Checks that the RAM window a board shows at a given segment holds what is written to it. The
 * arguments are all taken into the members first, then the segment and the base port are checked,
 * and only then does test_window touch the hardware. Help and refusals leave through Pc::end with
 * status 0. A finished test returns 0 when both patterns read back and 1 on the first mismatch,
 * after a dump of the bytes found there.
 */
#include "memprobe/memprobe.h"

#include <cstring>

namespace zvx::memprobe {

namespace {

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The match is wide: any word that starts with h or ? asks for help, so no new key may begin with
// either character.
bool is_help(const char* arg) {
  return arg[0] == '?' || arg[0] == 'h' || starts_with(arg, "/?") || starts_with(arg, "-h");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The C decimal reader: blanks and tabs skipped, an optional sign, digits up to the first
// other character. Long runs of digits saturate instead of overflowing; any value that is
// not 8, 32 or 64 is refused the same way.
long parse_decimal(const char* text) {
  // Digits stop being added once the value reaches this, so the largest result is 9,999,999, from
  // 999,999 and one more 9, which fits a 32-bit long.
  constexpr long saturation = 1'000'000;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value < saturation) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

bool is_letter_or_digit(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

unsigned long linear_of(std::uint16_t seg) {
  return static_cast<unsigned long>(seg) << 4;
}

constexpr const char* legend[] = {
    "-Random values indicates memory used by another device, i.e. SCSI or Network\n",
    "-All FF indicates the command line arguments don't match the hardware settings\n"
    " on the Zorvaplex-(KV300). Or...\n",
    "-That the memory is unavailable for the ISA bus due to Shadow RAM and/or\n"
    " Plug and Play settings in the CMOS setup.\n",
};

constexpr const char* usage[] = {
    "Usage:\nmemprobe a=memory_seg p=port n=num_k_bytes_to_test (default=8k)\n",
    "a=\t\t:Valid range C800h <-> F000\n",
    "p=\t\t:Valid range 100h <-> 3FC, must be evenly divisible by 4\n",
    "n=\t\t:Valid quantities 8,32,64\n",
    "Use 8k for Zorvaplex-KV300\nUse 64k for Zorvaplex\n",
    "Example: memprobe a=d000 p=300 n=64\n",
};

}  // namespace

// Reading stops at the first character that is no hex digit, so "d000h" gives D000h and empty text
// gives 0. Only the last four digits count: "1d000" also gives D000h, as the cast drops the higher
// bits.
std::uint16_t parse_hex(const char* text) {
  std::uint16_t value = 0;
  for (int digit = hex_value(*text); digit >= 0; digit = hex_value(*++text)) {
    value = static_cast<std::uint16_t>((value << 4) | digit);
  }
  return value;
}

char hex_digit(unsigned value) {
  return "0123456789ABCDEF"[value & 0xFu];
}

void Memprobe::show_usage() {
  for (const char* piece : usage) pc_.printf("%s", piece);
  pc_.end(0);
}

void Memprobe::take_argument(const char* arg) {
  if (is_help(arg)) show_usage();
  if (starts_with(arg, "a=")) {
    segment = parse_hex(arg + 2);
    // A flag of its own is needed because 0 is a value parse_hex can return.
    segment_given = true;
  } else if (starts_with(arg, "p=")) {
    base_port = parse_hex(arg + 2);
    base_port_given = true;
  } else if (starts_with(arg, "n=")) {
    switch (parse_decimal(arg + 2)) {
      case 8:
        test_size = size_8k;
        break;
      case 32:
        test_size = size_32k;
        break;
      case 64:
        test_size = size_64k;
        break;
      default:
        pc_.printf("Defaulting to 8k\n");
        test_size = size_defaulted;
        break;
    }
  } else {
    pc_.printf("Unknown paramter %s\n", arg);
    pc_.end(0);
  }
}

void Memprobe::check_segment() {
  if (!segment_given) show_usage();
  // The tested bytes must lie in the adapter area as a whole: a window that would run on
  // past EFFFFh would write the test patterns over the system BIOS, so it is refused like
  // a segment out of range.
  const unsigned long end = linear_of(segment) + test_size;
  // end is one past the last byte, so a window that ends exactly at F0000h is accepted.
  if (segment < lowest_segment || segment >= segment_limit || end > adapter_area_end) {
    pc_.printf("Invalid segment address %x!!\n\n", static_cast<unsigned>(segment));
    show_usage();
  }
}

void Memprobe::check_base_port() {
  if (!base_port_given) show_usage();
  // The low two bits must be clear: 300h passes, while 302h leaves 2 and is refused.
  if ((base_port & 0x3u) != 0) {
    pc_.printf("Invalid port address %x, not divisible by 4!!\n\n",
               static_cast<unsigned>(base_port));
    show_usage();
  }
}

// The whole window is filled before any byte is read back, so a byte disturbed by a later write
// can show up too. The window is switched off on both ways out.
bool Memprobe::test_window(std::uint16_t port, std::uint16_t seg, std::uint16_t size) {
  pc_.outp(static_cast<std::uint16_t>(port + control_register), control_clear);
  pc_.outp(static_cast<std::uint16_t>(port + window_register), window_on);

  for (const std::uint8_t pattern : {first_pattern, second_pattern}) {
    for (std::uint16_t offset = 0; offset < size; ++offset) {
      pc_.pokeb(FarPtr{seg, offset}, pattern);
    }
    for (std::uint16_t offset = 0; offset < size; ++offset) {
      if (pc_.peekb(FarPtr{seg, offset}) != pattern) {
        // The dump reads the window again, so it must run before the window is switched off.
        print_failure(port, seg, size, offset);
        pc_.outp(static_cast<std::uint16_t>(port + window_register), window_off);
        return false;
      }
    }
  }
  pc_.outp(static_cast<std::uint16_t>(port + window_register), window_off);
  return true;
}

void Memprobe::print_failure(std::uint16_t port, std::uint16_t seg, std::uint16_t size,
                             std::uint16_t failing_offset) {
  const unsigned long start = linear_of(seg);
  pc_.printf("\nMemory test at %lx -> %lx, port %03x Failed at %lx!!\n\n", start, start + size,
             static_cast<unsigned>(port), start + failing_offset);
  pc_.printf("Contents of this address are:\n");
  pc_.printf("|------------------- H E X ---------------------|--- A S C I I ----|\n");

  const int remaining = size - failing_offset;
  // The dump ends with the window: a failure 5 bytes before its end shows at most 5 bytes. The
  // text column needs 6 characters besides the shown ones, so dump_width may not exceed 26.
  const int count = remaining < dump_width ? remaining : dump_width;
  // "* ", the characters, " *", a line feed and a NUL.
  char column[32] = {};
  int at = 0;
  column[at++] = '*';
  column[at++] = ' ';
  for (int i = 0; i < count; ++i) {
    const FarPtr address{seg, static_cast<std::uint16_t>(failing_offset + i)};
    // The window is read afresh for the character and for each digit, so a byte that is
    // still changing shows what it holds at each read.
    const std::uint8_t shown = pc_.peekb(address);
    column[at++] = is_letter_or_digit(shown) ? static_cast<char>(shown) : '.';
    const char high = hex_digit(pc_.peekb(address) >> 4u);
    // hex_digit keeps the low four bits, so the byte needs no mask here.
    const char low = hex_digit(pc_.peekb(address));
    pc_.printf("%c%c ", high, low);
  }
  column[at++] = ' ';
  column[at++] = '*';
  column[at++] = '\n';
  column[at] = '\0';
  pc_.printf("%s", column);

  pc_.printf("\nLegend:\n");
  for (const char* line : legend) pc_.printf("%s", line);
}

int Memprobe::run(Args args) {
  pc_.printf("ZVX Zorvaplex Memory Test Utility Ver[%s]\n\n", version);
  // a= and p= are both required, so fewer than two arguments cannot describe a test.
  if (args.size() < 2) show_usage();
  // All arguments are taken before any check, because check_segment needs the final test_size and
  // n= may follow a=.
  for (const char* arg : args) take_argument(arg);
  check_segment();
  check_base_port();

  pc_.printf("Testing %02dk of Memory at %lx, port %03x\n", test_size / 1000, linear_of(segment),
             static_cast<unsigned>(base_port));
  if (!test_window(base_port, segment, test_size)) return 1;
  const unsigned long start = linear_of(segment);
  pc_.printf("\nMemory test at %lx -> %lx, port %03x Passed!!\n", start, start + test_size,
             static_cast<unsigned>(base_port));
  return 0;
}

int run(Pc& pc, Args args) {
  Memprobe program(pc);
  return program.run(args);
}

}  // namespace zvx::memprobe
