// portopt on the test PC: a fake driver answers 06h, 12h, 0Ch and 04h and keeps the record
// the program writes back; each table row runs the program once on a fresh PC.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_pc.h"
#include "portopt/portopt.h"

namespace zvx {
namespace {

using Record = std::array<std::uint8_t, port_record::size>;

const std::string usage =
    "[1.21] use: portopt COMn[:] [options*]\n"
    "options: +|-rts +|-crlf +|-usr usr=n in=n(%) +|-noedit eot1=hh eot2=hh len=n\n"
    "          (hh = hex, n = decimal number)\n";

// The defaults describe a port that portopt accepts, at the lowest accepted driver level. A test
// changes only the fields it is about, and run_portopt works on its own copy, so nothing leaks
// between rows.
struct FakeDriver {
  bool board_port = true;
  std::uint8_t version = 18;
  Record record{};
  // Stays empty until a write call arrives. This tells "nothing written" apart from "written with
  // the same bytes", which comparing the record alone could not do.
  std::optional<Record> written;
  std::uint8_t settings_ah = 0x00;  // FFh: 0Ch refuses the port
  std::uint8_t line_control = 0x03;
  std::uint16_t baud_low = 0x2580;  // 9600
  std::uint16_t baud_high = 0x0000;
};

// A record with plausible values: tty_options 0, buffers 0/8 and 8/8, eot1 1Bh, eot2 0Dh,
// len 80, and an eot that the option pass must clear.
Record base_record() {
  Record r{};
  r[portopt::offset::escape] = 80;
  r[portopt::offset::eot] = 0x55;
  r[portopt::offset::up] = 0x1B;
  r[portopt::offset::down] = 0x0D;
  r[portopt::offset::inb1] = 0;
  r[portopt::offset::num_in] = 8;
  r[portopt::offset::outb1] = 8;
  r[portopt::offset::num_out] = 8;
  return r;
}

// The word is stored low byte first: 0x1000 puts 00h at the field's offset and 10h at the next
// one.
void set_tty(Record& r, std::uint16_t value) {
  r[portopt::offset::tty_options] = static_cast<std::uint8_t>(value & 0xFF);
  r[portopt::offset::tty_options + 1] = static_cast<std::uint8_t>(value >> 8);
}
std::uint16_t tty_of(const Record& r) {
  return static_cast<std::uint16_t>(r[portopt::offset::tty_options] |
                                    (r[portopt::offset::tty_options + 1] << 8));
}

// The status starts at -1, which no test expects, so a run that never set it cannot look like a
// success.
struct Outcome {
  int status = -1;
  std::string output;
  std::vector<TestPc::Call> calls;
  std::optional<Record> written;
};

// Runs portopt once against the fake driver and returns all that a test may check: exit status,
// printed text, the registers of each call in order, and the record if one was written. The
// handler holds a reference to the by-value driver, so the written record is picked up from it
// after the run.
Outcome run_portopt(const std::vector<const char*>& args, FakeDriver driver) {
  TestPc pc;
  pc.set_handler([&driver](const Regs& in, Regs& out, SegRegs&, CallBytes& bytes) {
    switch (in.ah()) {
      case service::identify_port:
        out.set_ah(driver.board_port ? identify_board_port : 0x00);
        out.set_al(driver.version);
        break;
      case service::port_record_access: {
        // CX alone tells the two directions of 12h apart. A value other than read_cx is handled as
        // a write, so the exact CX of a write is left to the register test.
        if (in.cx == port_record::read_cx) {
          bytes.writes.assign(driver.record.begin(), driver.record.end());
        } else {
          Record r{};
          // The copy below trusts this size, since a longer transfer would run past the end of r.
          // On a mismatch the assertion leaves only the handler, and written stays empty.
          ASSERT_EQ(bytes.reads.size(), r.size());
          std::copy(bytes.reads.begin(), bytes.reads.end(), r.begin());
          driver.written = r;
          // The driver keeps the new record as well, so a later read in the same run would see the
          // change.
          driver.record = r;
        }
        break;
      }
      case service::read_port_settings:
        out.set_ah(driver.settings_ah);
        // On a refusal AL, BX and CX stay as the program loaded them. The register test relies on
        // this: its last call still carries 8000h in BX and CX.
        if (driver.settings_ah == 0x00) {
          out.set_al(driver.line_control);
          out.bx = driver.baud_low;
          out.cx = driver.baud_high;
        }
        // The program must load DX again for 04h, whatever 0Ch left in it.
        out.dx = 0x5A5A;
        break;
      default:
        break;
    }
  });
  Outcome o;
  o.status = run_program(pc, [&] { return portopt::run(pc, Args(args.data(), args.size())); });
  o.output = pc.output();
  o.calls = pc.calls();
  o.written = driver.written;
  return o;
}

// Reduces the calls to their AH codes in call order, so one comparison checks which services ran,
// how often and in what sequence.
std::vector<std::uint8_t> services_called(const Outcome& o) {
  std::vector<std::uint8_t> codes;
  for (const auto& c : o.calls) codes.push_back(c.in.ah());
  return codes;
}

// Matches the eot1, eot2 and len values of base_record, for rows that leave those three alone. The
// two leading blanks belong to the summary format, after the percent sign.
const std::string usual_tail = "  eot1=1b(hex) eot2=0d(hex) len=80(dec)";

// --- runs that end before any service call ---

TEST(PortoptCommandLine, UsageAndPortMessagesComeBeforeAnyServiceCall) {
  // The word has 4 + 118 = 122 characters. With the four of COM1 and one blank counted for each of
  // the two words, the text comes to 128, one above the limit.
  const std::string long_word(118, 'x');
  const std::string too_long = "+rts" + long_word;  // "COM1 " + 123 + " " = 128 characters
  struct Row {
    std::vector<const char*> args;
    std::string output;
    int status;
  };
  // A question mark counts only as the very first character, so "/?" is taken as a port word
  // without a digit. "COM12345" has one digit more than the four that are accepted, and the digit
  // must come after at most ten characters.
  const std::vector<Row> rows = {
      {{}, usage, 0},
      {{"?"}, usage, 0},
      {{"?x", "COM1"}, usage, 0},
      {{"/?"}, "\aMissing port number\n", 1},
      {{"COM"}, "\aMissing port number\n", 1},
      {{""}, "\aMissing port number\n", 1},
      {{"+noedit", "COM1"}, "\aMissing port number\n", 1},  // 11 characters before the digit
      {{"abcdefghijk1"}, "\aMissing port number\n", 1},
      {{"COM12345"}, "\aInvalid port specified\n", 2},
      {{"COM1", too_long.c_str()}, "\aCommand line too long: 127 characters at most\n", 10},
  };
  for (const Row& row : rows) {
    // The first row has no arguments, so args[0] would read past the end of an empty vector.
    const std::string label = row.args.empty() ? "(none)" : row.args[0];
    const Outcome o = run_portopt(row.args, FakeDriver{});
    EXPECT_EQ(o.output, row.output) << label;
    EXPECT_EQ(o.status, row.status) << label;
    EXPECT_TRUE(o.calls.empty()) << label;
  }
}

TEST(PortoptCommandLine, CommandTextOfExactly127CharactersIsAccepted) {
  // One x fewer than in the refused row. The run also shows that a switch is matched by its
  // beginning: the 117 trailing characters are ignored and +rts still sets bit 12.
  const std::string word = "+rts" + std::string(117, 'x');  // "COM1 " + 122 = 127
  FakeDriver d;
  d.record = base_record();
  const Outcome o = run_portopt({"COM1", word.c_str()}, d);
  EXPECT_EQ(o.status, 0);
  ASSERT_TRUE(o.written);
  EXPECT_EQ(tty_of(*o.written), 0x1000);
}

// DX carries the typed number less one, so COM9 gives 8 and COM1234 gives 1233. COM0 is not
// refused here: 0 - 1 wraps to FFFFh in the 16-bit register. The summary prints the number as
// parsed, which is why COM0012 shows as COM12.
TEST(PortoptCommandLine, PortSpellingsAddressPortNumbers) {
  struct Row {
    std::vector<const char*> args;
    std::uint16_t dx;
    std::string summary_start;
  };
  const std::vector<Row> rows = {
      {{"COM1"}, 0x0000, "COM1: "},
      {{"COM1:"}, 0x0000, "COM1: "},
      {{"com1"}, 0x0000, "COM1: "},
      {{"1"}, 0x0000, "COM1: "},
      {{"port1"}, 0x0000, "COM1: "},
      {{"COM", "1"}, 0x0000, "COM1: "},
      {{"abcdefghij1"}, 0x0000, "COM1: "},  // ten characters before the digit
      {{"+rts", "COM1"}, 0x0000, "COM1: -rts"},  // the +rts names the port, no option
      {{"COM9"}, 0x0008, "COM9: "},
      {{"COM0"}, 0xFFFF, "COM0: "},
      {{"COM1234"}, 1233, "COM1234: "},
      {{"COM0012"}, 11, "COM12: "},
  };
  for (const Row& row : rows) {
    FakeDriver d;
    d.record = base_record();
    const Outcome o = run_portopt(row.args, d);
    const std::string label = row.args[0];
    EXPECT_EQ(o.status, 0) << label;
    // Without an option word the run ends after reading the record: no write and no
    // re-initialisation. This is an ASSERT because the lines below index the first two calls.
    ASSERT_EQ(services_called(o), (std::vector<std::uint8_t>{0x06, 0x12})) << label;
    EXPECT_EQ(o.calls[0].in.ax, 0x0600) << label;
    EXPECT_EQ(o.calls[0].in.dx, row.dx) << label;
    EXPECT_EQ(o.calls[1].in.dx, row.dx) << label;
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // summary is covered elsewhere.
    EXPECT_EQ(o.output.rfind(row.summary_start, 0), 0U) << label << ": " << o.output;
    EXPECT_FALSE(o.written) << label;
  }
}

TEST(PortoptCommandLine, ColonsAndNoBlankBeforeTheFirstOption) {
  FakeDriver d;
  d.record = base_record();
  // Both colons are skipped and the option may follow directly. DX must be 1, so the +rts has not
  // become part of the port name.
  const Outcome o = run_portopt({"COM2::+rts"}, d);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.calls[0].in.dx, 1);
  ASSERT_TRUE(o.written);
  EXPECT_EQ(tty_of(*o.written), 0x1000);
}

// --- the 06h tests ---

TEST(PortoptIdentify, BoardPortAndDriverLevel) {
  struct Row {
    std::vector<const char*> args;
    bool board_port;
    std::uint8_t version;
    std::string output;  // empty: accepted, the summary follows
    int status;
  };
  // The message repeats the port word as typed, cut to nine characters: "MyPortName7" is shown as
  // "MyPortNam". For "COM" "4" the word ends at the blank, so the digit is not shown. Read as a
  // signed byte, C8h would be -56 and fall below 18, so that row fails if the comparison is
  // signed.
  const std::vector<Row> rows = {
      {{"COM9", "+rts"}, false, 18, "COM9\a is not a Zorvaplex port\n", 3},
      {{"MyPortName7"}, false, 18, "MyPortNam\a is not a Zorvaplex port\n", 3},
      {{"COM", "4"}, false, 18, "COM\a is not a Zorvaplex port\n", 3},
      {{"COM1"}, false, 17, "COM1\a is not a Zorvaplex port\n", 3},  // board test first
      {{"COM1", "+rts"}, true, 17,
       "\aThe version of Zorvaplex driver running does not support portopt\n", 4},
      {{"COM1"}, true, 0, "\aThe version of Zorvaplex driver running does not support portopt\n",
       4},
      {{"COM1"}, true, 18, "", 0},
      {{"COM1"}, true, 0xC8, "", 0},  // compared unsigned
  };
  for (const Row& row : rows) {
    FakeDriver d;
    d.record = base_record();
    d.board_port = row.board_port;
    d.version = row.version;
    const Outcome o = run_portopt(row.args, d);
    const std::string label = std::string(row.args[0]) + " v" + std::to_string(row.version);
    EXPECT_EQ(o.status, row.status) << label;
    if (row.status != 0) {
      EXPECT_EQ(o.output, row.output) << label;
      // Both refusals come straight after 06h, so the record of a foreign port or an older driver
      // is not even read.
      EXPECT_EQ(services_called(o), std::vector<std::uint8_t>{0x06}) << label;
    } else {
      EXPECT_EQ(services_called(o), (std::vector<std::uint8_t>{0x06, 0x12})) << label;
    }
    EXPECT_FALSE(o.written) << label;
  }
}

// --- register loads ---

TEST(PortoptRegisters, ReadWriteAndReinitialisationLoads) {
  // Checks each register at each call, because values carry over from one call to the next. AL
  // still holds the version from 06h during 12h and 0Ch, hence 1212h for level 12h and 1220h for
  // level 20h.
  struct Row {
    const char* name;
    std::uint8_t version;
    std::uint8_t settings_ah;
    std::vector<Regs> expected;  // registers in, call by call
  };
  // In the first row the answer of 0Ch goes back unchanged: AL 03h, BX 2580h and CX 0 are the
  // port's own settings, so re-initialising does not alter the line. DX is 2 again although the
  // fake left 5A5Ah in it. In the second row AH is FFh after the refusal and goes into the last
  // call as it is, so that call is not 04h.
  const std::vector<Row> rows = {
      {"0Ch accepts the port",
       0x12,
       0x00,
       {
           Regs{.ax = 0x0600, .dx = 2},
           Regs{.ax = 0x1212, .bx = 0x8000, .cx = 0x0000, .dx = 2},
           Regs{.ax = 0x1212, .bx = 0x8000, .cx = 0x8000, .dx = 2},
           Regs{.ax = 0x0C12, .bx = 0x8000, .cx = 0x8000, .dx = 2},
           Regs{.ax = 0x0403, .bx = 0x2580, .cx = 0x0000, .dx = 2},
       }},
      {"0Ch refuses the port: the second call keeps AH FFh",
       0x20,
       0xFF,
       {
           Regs{.ax = 0x0600, .dx = 2},
           Regs{.ax = 0x1220, .bx = 0x8000, .cx = 0x0000, .dx = 2},
           Regs{.ax = 0x1220, .bx = 0x8000, .cx = 0x8000, .dx = 2},
           Regs{.ax = 0x0C20, .bx = 0x8000, .cx = 0x8000, .dx = 2},
           Regs{.ax = 0xFF20, .bx = 0x8000, .cx = 0x8000, .dx = 2},
       }},
  };
  for (const Row& row : rows) {
    FakeDriver d;
    d.record = base_record();
    d.version = row.version;
    d.settings_ah = row.settings_ah;
    const Outcome o = run_portopt({"COM3", "+rts"}, d);
    EXPECT_EQ(o.status, 0) << row.name;
    // The loop indexes both lists together, so their lengths must agree before it starts.
    ASSERT_EQ(o.calls.size(), row.expected.size()) << row.name;
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ(o.calls[i].in, row.expected[i]) << row.name << ", call " << i;
    }
    // Both transfers name the same placed copy.
    EXPECT_NE(o.calls[1].es, 0);
    EXPECT_EQ(o.calls[2].es, o.calls[1].es);
  }
}

// --- option words that change the copy ---

TEST(PortoptOptions, SwitchWordsOnTtyOptions) {
  // Each row gives the word before and after the run. As the rows show, bit 15 is noedit, bit 14
  // crlf, bit 12 rts, bit 11 switches the user mode on and bits 10 to 8 hold its number.
  struct Row {
    std::vector<const char*> words;
    std::uint16_t before;
    std::uint16_t after;
    std::string summary_head;  // the first piece of the summary
  };
  // The crlf and noedit switches also move bit 11: +crlf turns 0000h into 4800h, and -noedit turns
  // C800h into 4000h, leaving crlf set but the user mode off. -usr clears bit 11 only, so 0B00h
  // becomes 0300h and a later +usr finds mode 3 again. usr=5 sets the bit and replaces the number:
  // 0800h + 0500h = 0D00h. The summary shows usr= only while bit 11 is set.
  const std::vector<Row> rows = {
      {{"+rts"}, 0x0000, 0x1000, "COM1: +rts -crlf -noedit in=50%"},
      {{"+RTS"}, 0x0000, 0x1000, "COM1: +rts -crlf -noedit in=50%"},
      {{"+rtsx"}, 0x0000, 0x1000, "COM1: +rts -crlf -noedit in=50%"},
      {{"+rts", "-rts"}, 0x0000, 0x0000, "COM1: -rts -crlf -noedit in=50%"},
      {{"-rts"}, 0xFFFF, 0xEFFF, "COM1: -rts +crlf +noedit usr=7 in=50%"},
      {{"+crlf"}, 0x0000, 0x4800, "COM1: -rts +crlf -noedit usr=0 in=50%"},
      {{"-crlf"}, 0x4800, 0x0000, "COM1: -rts -crlf -noedit in=50%"},
      {{"+noedit"}, 0x0000, 0x8800, "COM1: -rts -crlf +noedit usr=0 in=50%"},
      {{"-noedit"}, 0xC800, 0x4000, "COM1: -rts +crlf -noedit in=50%"},
      {{"+Usr"}, 0x0300, 0x0B00, "COM1: -rts -crlf -noedit usr=3 in=50%"},
      {{"-usr"}, 0x0B00, 0x0300, "COM1: -rts -crlf -noedit in=50%"},
      {{"+usr", "-crlf"}, 0x0000, 0x0000, "COM1: -rts -crlf -noedit in=50%"},
      {{"usr=5"}, 0x0000, 0x0D00, "COM1: -rts -crlf -noedit usr=5 in=50%"},
      {{"usr=2"}, 0x0D00, 0x0A00, "COM1: -rts -crlf -noedit usr=2 in=50%"},  // replaces
      {{"usr=0"}, 0x0700, 0x0800, "COM1: -rts -crlf -noedit usr=0 in=50%"},
      {{"usr=+7"}, 0x0000, 0x0F00, "COM1: -rts -crlf -noedit usr=7 in=50%"},
      // Bit 13 and bits 7..0 are never touched.
      {{"+noedit", "-noedit", "+crlf", "-crlf", "+rts", "-rts", "+usr", "-usr", "usr=1"},
       0x20FF, 0x29FF, "COM1: -rts -crlf -noedit usr=1 in=50%"},
  };
  for (const Row& row : rows) {
    FakeDriver d;
    d.record = base_record();
    set_tty(d.record, row.before);
    std::vector<const char*> args{"COM1"};
    args.insert(args.end(), row.words.begin(), row.words.end());
    const Outcome o = run_portopt(args, d);
    const std::string label = row.words[0];
    EXPECT_EQ(o.status, 0) << label;
    EXPECT_EQ(o.output, row.summary_head + usual_tail) << label;
    ASSERT_TRUE(o.written) << label;
    // The expected record is built from the base, not from what was written, so a stray change to
    // another byte fails the comparison.
    Record expected = base_record();
    expected[portopt::offset::eot] = 0x00;
    set_tty(expected, row.after);
    EXPECT_EQ(*o.written, expected) << label;
    // The row "+rts" "-rts" ends with the switches it began with and still writes. The option
    // words decide on the write, not a difference in the record.
    EXPECT_EQ(services_called(o), (std::vector<std::uint8_t>{0x06, 0x12, 0x12, 0x0C, 0x04}))
        << label;
  }
}

// For in=n both buffers are taken as one area and split again. With 8 + 8 units, in=25 gives 16 x
// 25 / 100 = 4 for input and leaves 12 for output, which starts right behind at 0 + 4. Each side
// keeps at least one unit, so in=0 gives 1 and 15, and in=100 gives 15 and 1.
TEST(PortoptOptions, ValueWords) {
  using Fields = std::vector<std::pair<std::size_t, std::uint8_t>>;
  namespace off = portopt::offset;
  struct Row {
    std::vector<const char*> words;
    Fields setup;    // changes to the base record before the run
    Fields changed;  // changes the written record shows, eot aside
    std::string summary;
  };
  // The summary works the percentage out from the stored sizes, not from the typed number: in=33
  // stores 5 of 16 units and shows 31%, and in=0 shows 6%, padded to two places. For len, reading
  // stops at the first character that is no digit, so "12x" gives 12 and "abc" gives 0.
  const std::vector<Row> rows = {
      {{"eot1=1b", "eot2=D"}, {{off::up, 0}, {off::down, 0}}, {{off::up, 0x1B}, {off::down, 0x0D}},
       "COM1: -rts -crlf -noedit in=50%" + usual_tail},
      {{"EOT1=A", "eot2=fF"}, {}, {{off::up, 0x0A}, {off::down, 0xFF}},
       "COM1: -rts -crlf -noedit in=50%  eot1=0a(hex) eot2=ff(hex) len=80(dec)"},
      {{"eot1=0"}, {}, {{off::up, 0x00}},
       "COM1: -rts -crlf -noedit in=50%  eot1=00(hex) eot2=0d(hex) len=80(dec)"},
      {{"len=255"}, {}, {{off::escape, 255}},
       "COM1: -rts -crlf -noedit in=50%  eot1=1b(hex) eot2=0d(hex) len=255(dec)"},
      {{"len=0"}, {}, {{off::escape, 0}},
       "COM1: -rts -crlf -noedit in=50%  eot1=1b(hex) eot2=0d(hex) len=0(dec)"},
      {{"len=abc"}, {}, {{off::escape, 0}},
       "COM1: -rts -crlf -noedit in=50%  eot1=1b(hex) eot2=0d(hex) len=0(dec)"},
      {{"len=12x"}, {}, {{off::escape, 12}},
       "COM1: -rts -crlf -noedit in=50%  eot1=1b(hex) eot2=0d(hex) len=12(dec)"},
      {{"LEN=+7"}, {}, {{off::escape, 7}},
       "COM1: -rts -crlf -noedit in=50%  eot1=1b(hex) eot2=0d(hex) len=7(dec)"},
      {{"len=-0"}, {}, {{off::escape, 0}},
       "COM1: -rts -crlf -noedit in=50%  eot1=1b(hex) eot2=0d(hex) len=0(dec)"},
      {{"in=25"}, {}, {{off::inb1, 0}, {off::num_in, 4}, {off::outb1, 4}, {off::num_out, 12}},
       "COM1: -rts -crlf -noedit in=25%" + usual_tail},
      {{"in=33"}, {}, {{off::inb1, 0}, {off::num_in, 5}, {off::outb1, 5}, {off::num_out, 11}},
       "COM1: -rts -crlf -noedit in=31%" + usual_tail},
      // The share is cut, not rounded: 16 x 35% = 5.6 units gives 5, 32 x 36% = 11.52 gives 11.
      {{"in=35"}, {}, {{off::inb1, 0}, {off::num_in, 5}, {off::outb1, 5}, {off::num_out, 11}},
       "COM1: -rts -crlf -noedit in=31%" + usual_tail},
      {{"in=36"}, {{off::num_in, 16}, {off::outb1, 16}, {off::num_out, 16}},
       {{off::inb1, 0}, {off::num_in, 11}, {off::outb1, 11}, {off::num_out, 21}},
       "COM1: -rts -crlf -noedit in=34%" + usual_tail},
      {{"in=0"}, {}, {{off::num_in, 1}, {off::outb1, 1}, {off::num_out, 15}},
       "COM1: -rts -crlf -noedit in= 6%" + usual_tail},
      {{"in=100"}, {}, {{off::num_in, 15}, {off::outb1, 15}, {off::num_out, 1}},
       "COM1: -rts -crlf -noedit in=94%" + usual_tail},
      // The input buffer starts at the lower of the two old starts.
      {{"in=50"},
       {{off::inb1, 40}, {off::num_in, 10}, {off::outb1, 30}, {off::num_out, 10}},
       {{off::inb1, 30}, {off::num_in, 10}, {off::outb1, 40}, {off::num_out, 10}},
       "COM1: -rts -crlf -noedit in=50%" + usual_tail},
      {{"in=50"}, {{off::num_in, 1}, {off::num_out, 1}}, {{off::outb1, 1}},
       "COM1: -rts -crlf -noedit in=50%" + usual_tail},
      // A total above 255 that still fits each field.
      {{"in=50"}, {{off::num_in, 250}, {off::num_out, 150}, {off::outb1, 250}},
       {{off::num_in, 200}, {off::outb1, 200}, {off::num_out, 200}},
       "COM1: -rts -crlf -noedit in=50%" + usual_tail},
  };
  for (const Row& row : rows) {
    FakeDriver d;
    d.record = base_record();
    for (const auto& [at, value] : row.setup) d.record[at] = value;
    // Order matters: the setup bytes go in first, then the cleared eot, then the row's changes.
    // Bytes that a row does not list must come back as they were before the run.
    Record expected = d.record;
    expected[off::eot] = 0x00;
    for (const auto& [at, value] : row.changed) expected[at] = value;
    std::vector<const char*> args{"COM1"};
    args.insert(args.end(), row.words.begin(), row.words.end());
    const Outcome o = run_portopt(args, d);
    const std::string label = row.words[0];
    EXPECT_EQ(o.status, 0) << label;
    EXPECT_EQ(o.output, row.summary) << label;
    ASSERT_TRUE(o.written) << label;
    EXPECT_EQ(*o.written, expected) << label;
  }
}

// --- refused words: a message, its status, and nothing written ---

TEST(PortoptOptions, RefusedWordsWriteNothing) {
  using Fields = std::vector<std::pair<std::size_t, std::uint8_t>>;
  namespace off = portopt::offset;
  // Each row ends in a refusal. The setup has a default so that rows needing only the base record
  // can leave it out.
  struct Row {
    std::vector<const char*> words;
    std::string output;
    int status;
    Fields setup = {};
  };
  const std::string unknown = "\a - Unknown option\n";
  const std::string hex = "\a - Invalid hex number\n";
  const std::string length = "\a - Length must be 255 or less\n";
  const std::string share = "\aInvalid in buffer percentage specified\n";
  const std::string mode = "\aInvalid user mode ( 0-7 )\n";
  // The word in a message is cut to nine characters. A hex message starts at the digit that
  // failed, so "1z" reports "z", while three digits are too many and are reported whole. "len="
  // "5" fails on the 5, because the blank ends the first word and leaves the 5 as an option of its
  // own. Numbers are checked at full width: 65636 is 65536 + 100 and 65541 is 65536 + 5, and both
  // would pass if cut to 16 bits.
  const std::vector<Row> rows = {
      {{"+fast"}, "+fast" + unknown, 5},
      {{"+rts", "+foo"}, "+foo" + unknown, 5},
      {{"+u"}, "+u" + unknown, 5},
      {{"-verylongoption"}, "-verylong" + unknown, 5},
      {{"len=", "5"}, "5" + unknown, 5},
      {{"COM2"}, "COM2" + unknown, 5},
      {{"eot1=123"}, "123" + hex, 6},
      {{"eot1=zz"}, "zz" + hex, 6},
      {{"eot1=1z"}, "z" + hex, 6},
      {{"eot1=1Z"}, "z" + hex, 6},      // lowered in place before the message
      {{"eot2=A23"}, "a23" + hex, 6},   // the first digit was lowered on reading it
      {{"eot1="}, hex, 6},              // a blank after "=": an empty word
      {{"eot2=G"}, "g" + hex, 6},
      {{"len=256"}, "256" + length, 7},
      {{"len=-1"}, "-1" + length, 7},
      {{"len=65536"}, "65536" + length, 7},  // no wrap back into range
      {{"len=99999999999"}, "999999999" + length, 7},
      {{"in=101"}, share, 8},
      {{"in=-1"}, share, 8},
      {{"in=65636"}, share, 8},
      {{"in=25"}, share, 8, {{off::num_in, 1}, {off::num_out, 0}}},
      {{"in=25"}, share, 8, {{off::num_in, 0}, {off::num_out, 0}}},
      // The new boundaries would not fit their byte fields.
      {{"in=25"}, share, 8, {{off::num_in, 200}, {off::num_out, 200}}},
      {{"in=99"}, share, 8, {{off::inb1, 220}, {off::num_in, 30}, {off::outb1, 250},
                             {off::num_out, 30}}},
      {{"usr=8"}, mode, 9},
      {{"usr=-1"}, mode, 9},
      {{"usr=65541"}, mode, 9},
      {{"+rts", "usr=9", "+crlf"}, mode, 9},
  };
  for (const Row& row : rows) {
    FakeDriver d;
    d.record = base_record();
    for (const auto& [at, value] : row.setup) d.record[at] = value;
    std::vector<const char*> args{"COM1"};
    args.insert(args.end(), row.words.begin(), row.words.end());
    const Outcome o = run_portopt(args, d);
    const std::string label = row.words.back();
    EXPECT_EQ(o.output, row.output) << label;
    EXPECT_EQ(o.status, row.status) << label;
    // Words are applied to the program's copy, and the write comes only after all of them have
    // passed. So even "+rts" before a bad "usr=9" leaves just the identification and the read.
    EXPECT_EQ(services_called(o), (std::vector<std::uint8_t>{0x06, 0x12})) << label;
    EXPECT_EQ(o.calls[1].in.cx, port_record::read_cx) << label;
    EXPECT_FALSE(o.written) << label;
  }
}

// --- the summary ---

TEST(PortoptSummary, PiecesAndRounding) {
  namespace off = portopt::offset;
  // Here the record starts out all zero instead of from base_record, and each row supplies every
  // field that the summary prints.
  struct Row {
    const char* port;
    std::uint16_t tty;
    std::uint8_t num_in, num_out, up, down, escape;
    std::string output;
  };
  // D000h has bits 15, 14 and 12 set but not bit 11, so all three switches show a plus and no usr=
  // appears. The share is rounded to the nearest percent: 5 of 16 is 31.25 and prints 31. With
  // both sizes zero there is no total to divide by, and the result is 0%.
  const std::vector<Row> rows = {
      {"COM1", 0x1000, 4, 12, 0x1B, 0x0D, 80,
       "COM1: +rts -crlf -noedit in=25%  eot1=1b(hex) eot2=0d(hex) len=80(dec)"},
      {"COM1", 0x0B00, 4, 12, 0x1B, 0x0D, 80,
       "COM1: -rts -crlf -noedit usr=3 in=25%  eot1=1b(hex) eot2=0d(hex) len=80(dec)"},
      {"COM12", 0xD000, 5, 11, 0x00, 0xFF, 255,
       "COM12: +rts +crlf +noedit in=31%  eot1=00(hex) eot2=ff(hex) len=255(dec)"},
      {"COM1", 0x0000, 1, 7, 0, 0, 0,  // 12.5 rounds up
       "COM1: -rts -crlf -noedit in=13%  eot1=00(hex) eot2=00(hex) len=0(dec)"},
      {"COM1", 0x0000, 255, 0, 0, 0, 0,
       "COM1: -rts -crlf -noedit in=100%  eot1=00(hex) eot2=00(hex) len=0(dec)"},
      {"COM1", 0x0000, 0, 0, 0, 0, 0,  // no buffers at all
       "COM1: -rts -crlf -noedit in= 0%  eot1=00(hex) eot2=00(hex) len=0(dec)"},
  };
  for (const Row& row : rows) {
    FakeDriver d;
    set_tty(d.record, row.tty);
    d.record[off::num_in] = row.num_in;
    d.record[off::num_out] = row.num_out;
    d.record[off::up] = row.up;
    d.record[off::down] = row.down;
    d.record[off::escape] = row.escape;
    const Outcome o = run_portopt({row.port}, d);
    EXPECT_EQ(o.status, 0) << row.output;
    EXPECT_EQ(o.output, row.output);
    EXPECT_EQ(services_called(o), (std::vector<std::uint8_t>{0x06, 0x12})) << row.output;
  }
}

// --- the dump ---

const std::string full_dump =
    "\n"
    "device=          a0\toptions=         a2a1\tpage=            a3\n"
    "type=            a4\tbreak=           a5\tescape=          a6\n"
    "rubout=          a7\tcancel=          a8\teot=             00\n"
    "up=              aa\tright=           ab\tdown=            ac\n"
    "left=            ad\thome=            ae\tclear=           af\n"
    "function=        b0\tinsert=          b1\tdelete=          b2\n"
    "row=             b3\tcol=             b4\tbaud=            b6b5\n"
    "parity=          b7\tstop_bits=       b8\tdata_bits=       b9\n"
    "tty_options=     bbba\tin=              bdbc\tout=             bfbe\n"
    "mdm_port_status= c1c0\tout_xon_xoff=    c3c2\tin_xon_xoff=     c5c4\n"
    "line_status=     c6\tcount=           c8c7\tinb1=            c9\n"
    "num_in=          ca\toutb1=           cb\tnum_out=         cc\n"
    "misc=            cd\tres[0]=          ce\tres[1]=          cf\n"
    "res[2]=          d0\tres[3]=          d1\tres[4]=          d2\n"
    "res[5]=          d3\tres[6]=          d4\tres[7]=          d5\n"
    "res[8]=          d6\tres[9]=          d7\t\n";

// Every byte holds A0h plus its own offset, so each dumped value tells where it was read from, and
// swapped or shifted fields show at once. A word prints its higher byte first: options, at offsets
// 1 and 2, reads a2a1.
Record counting_record() {
  Record r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(0xA0 + i);
  return r;
}

TEST(PortoptDump, VerboseAloneDumpsTheCopyAndWritesNothing) {
  for (const char* word : {"+v", "+V", "+verbose"}) {
    FakeDriver d;
    d.record = counting_record();
    const Outcome o = run_portopt({"COM1", word}, d);
    EXPECT_EQ(o.status, 0) << word;
    // The summary follows from the same bytes. The tty_options word BBBAh has bits 15, 12 and 11
    // set, bit 14 clear and 3 as its mode number. The buffer sizes are CAh and CCh, 202 of 406
    // units, or 49.75%, printed as 50%. The dump shows eot as 00 instead of a9, because it is
    // cleared in the copy even when nothing is written.
    EXPECT_EQ(o.output,
              "COM1: +rts -crlf +noedit usr=3 in=50%  eot1=aa(hex) eot2=ac(hex) len=166(dec)" +
                  full_dump)
        << word;
    EXPECT_EQ(services_called(o), (std::vector<std::uint8_t>{0x06, 0x12})) << word;
    EXPECT_FALSE(o.written) << word;
  }
}

// The +v stands first, yet its dump must already show the effect of the later +rts. The dump is
// therefore made from the finished copy and not when the word is met.
TEST(PortoptDump, VerboseWithAChangeWritesThenDumpsTheChangedCopy) {
  FakeDriver d;
  d.record = base_record();
  d.record[portopt::offset::options] = 0x00;  // the byte at the higher offset prints first
  d.record[portopt::offset::options + 1] = 0x80;
  const Outcome o = run_portopt({"COM1", "+v", "+rts"}, d);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(services_called(o), (std::vector<std::uint8_t>{0x06, 0x12, 0x12, 0x0C, 0x04}));
  ASSERT_TRUE(o.written);
  EXPECT_EQ(tty_of(*o.written), 0x1000);
  const std::string head = "COM1: +rts -crlf -noedit in=50%" + usual_tail + "\n";
  // This has to stop the test on failure, since substr throws when the output is shorter than the
  // expected head.
  ASSERT_EQ(o.output.rfind(head, 0), 0U) << o.output;
  const std::string dump = o.output.substr(head.size());
  EXPECT_EQ(dump.rfind("device=          00\toptions=         8000\tpage=            00\n", 0),
            0U)
      << dump;
  // The base record holds 55h in eot, so 00 here proves that the dump comes from the changed copy
  // and not from the record as read.
  EXPECT_NE(dump.find("\teot=             00\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("tty_options=     1000\tin=              0000\t"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("\nnum_in=          08\toutb1=           08\tnum_out=         08\n"),
            std::string::npos)
      << dump;
}

}  // namespace
}  // namespace zvx
