// lineconf on the test PC: a fake driver answers 06h, 0Ch, 04h and 05h for one port and the
// gate records every register block the program loads. Each row gives the command line, the
// port's answers, the exact blocks that must reach INT 14H, the output and the status.
#include "lineconf/lineconf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/test_pc.h"
#include "services/port_services.h"
#include "tests/lineconf/expected_text.h"

namespace zvx {
// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in the namespace of Regs. Without it a mismatch in the recorded calls would show as raw
// bytes instead of named registers.
void PrintTo(const Regs& r, std::ostream* os) {
  char text[80];
  // Four hex digits a register make 49 characters and the terminator, well inside the 80; snprintf
  // would cut a longer text, not overrun it.
  std::snprintf(text, sizeof text, "{AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X}", r.ax, r.bx,
                r.cx, r.dx, r.si, r.di);
  *os << text;
}
}  // namespace zvx

namespace {

using zvx::Regs;
using zvx::TestPc;

// What the driver answers for the port.
struct FakePort {
  // Bit 7 alone decides: the rows in PortCheck have 7Fh refused and C0h accepted.
  std::uint8_t identify_ah = 0x80;  // bit 7: a board port
  // Goes out in AL of the 06h answer. 11 is the lowest level accepted and 10 is refused; the byte
  // counts as unsigned, so 255 passes.
  std::uint8_t version = 20;
  std::uint8_t settings_ah = 0x00;  // FFh: not a valid port
  // Bits 1..0 are the data bits less 5, bit 2 set means 2 stop bits, and bits 4..3 are the parity:
  // 00 none, 01 odd, 11 even. So 03h is 8 data bits, no parity, 1 stop bit, and 0Eh is 7 data
  // bits, odd, 2 stop bits.
  std::uint8_t line_control = 0x03;
  std::uint32_t baud = 9600;
  std::optional<std::uint16_t> settings_dx;  // DX as 0Ch hands it back; unchanged when empty
};

// The status word 04h answers with; the program must not care.
constexpr std::uint16_t init_status = 0x6030;

void install(TestPc& pc, const FakePort& port) {
  // The port is captured by value, so the handler doesn't depend on the caller's FakePort staying
  // alive.
  pc.set_handler([port](const Regs& in, Regs& out, zvx::SegRegs&, zvx::CallBytes&) {
    // The answers don't depend on DX: a call with the wrong port number gets the same reply, and
    // only the comparison of the recorded blocks shows the mistake.
    switch (in.ah()) {
      case zvx::service::identify_port:
        out.set_ah(port.identify_ah);
        out.set_al(port.version);
        break;
      case zvx::service::read_port_settings:
        out.set_ah(port.settings_ah);
        out.set_al(port.line_control);
        // The rate is split over two registers, low word in BX and high word in CX: 115200 is
        // 1C200h, so BX=C200h and CX=0001h.
        out.bx = static_cast<std::uint16_t>(port.baud & 0xFFFFu);
        out.cx = static_cast<std::uint16_t>(port.baud >> 16);
        if (port.settings_dx) out.dx = *port.settings_dx;
        break;
      case zvx::service::ext_port_init:
        // Replaces AH as well as AL, so a 05h block that failed to load both halves of AX again
        // would carry 60h or 30h into the record.
        out.ax = init_status;
        break;
      case zvx::service::set_protocol:
        out.set_ah(0x00);
        break;
      default:
        break;
    }
  });
}

// The blocks the program must load, unlisted registers zero.
Regs identify(std::uint16_t dx) {
  // Regs is filled in the order AX, BX, CX, DX. DX is the port number counted from 0, so COM2 is
  // 1. The registers left out are compared too: a stray value in SI or DI fails the row.
  return Regs{0x0600, 0, 0, dx};
}
Regs read_settings(std::uint16_t dx) {
  return Regs{0x0C00, 0, 0, dx};
}
Regs init(std::uint8_t al, std::uint16_t bx, std::uint16_t cx, std::uint16_t dx) {
  // AL is the new line control byte; BX and CX are the low and high words of the rate, the same
  // split as in the 0Ch answer.
  return Regs{static_cast<std::uint16_t>(0x0400 | al), bx, cx, dx};
}
// 05h starts from the block 04h returned, so AX came back as the status word and CX as sent.
Regs set_protocol(std::uint8_t al, std::uint8_t onkey, std::uint8_t offkey, std::uint16_t cx,
                  std::uint16_t dx) {
  // The on key goes in BL and the off key in BH: keys 11h and 13h give BX=1311h. Swapping the two
  // arguments would still compile, so keep their order in new rows.
  return Regs{static_cast<std::uint16_t>(0x0500 | al),
              static_cast<std::uint16_t>((offkey << 8) | onkey), cx, dx};
}

struct Outcome {
  int status;
  std::string output;
  std::vector<Regs> calls;
};

// Each run gets a TestPc of its own, so no output or recorded call carries over from one row to
// the next.
Outcome run_lineconf(const std::vector<std::string>& args, const FakePort& port) {
  TestPc pc;
  install(pc, port);
  std::vector<const char*> argv;
  // These pointers borrow from the strings in args, which must stay alive and unchanged until the
  // program has run.
  for (const std::string& a : args) argv.push_back(a.c_str());
  // Made after the loop has finished, because a later push_back could move the array this points
  // into. No program name comes first: element 0 is already the first argument.
  const zvx::Args view(argv.data(), argv.size());
  Outcome o;
  o.status = zvx::run_program(pc, [&] { return zvx::lineconf::run(pc, view); });
  o.output = pc.output();
  // Keeps the registers as the program sent them, not the driver's answers, in the order of the
  // calls.
  for (const TestPc::Call& c : pc.calls()) o.calls.push_back(c.in);
  return o;
}

using zvx::lineconf_text::report;
using zvx::lineconf_text::usage;

// Rows are brace-initialised, so the order of the fields matters. An empty pair of braces for the
// port means FakePort's defaults: a valid board port at 9600, 8N1.
struct Case {
  const char* name;
  std::vector<std::string> args;
  FakePort port;
  std::vector<Regs> calls;
  std::string output;
  int status;
};

// EXPECT rather than ASSERT lets the remaining rows run after a failure, and the trace puts the
// row's name in the message.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_lineconf(c.args, c.port);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.calls, c.calls);
  }
}

FakePort port_with(std::uint8_t line_control, std::uint32_t baud) {
  FakePort p;
  p.line_control = line_control;
  p.baud = baud;
  return p;
}

// Arguments without a digit give the usage text and no INT 14H call. A port number without
// settings gives the report, which takes 06h and then 0Ch and never loads 04h. Refusals end with
// status 255, usage and report with 0.
TEST(Lineconf, UsageAndReport) {
  FakePort refused_for_status;
  refused_for_status.identify_ah = 0x00;
  FakePort invalid_settings;
  invalid_settings.settings_ah = 0xFF;
  check({
      {"no arguments", {}, {}, {}, usage, 0},
      {"COM alone", {"COM"}, {}, {}, usage, 0},
      {"/?", {"/?"}, {}, {}, usage, 0},
      {"letters and signs", {"com", "x,n", ":"}, {}, {}, usage, 0},
      {"COM2", {"COM2"}, {}, {identify(1), read_settings(1)}, report(2, "9600", "None", 8, 1), 0},
      {"COM2:", {"COM2:"}, {}, {identify(1), read_settings(1)}, report(2, "9600", "None", 8, 1), 0},
      {"2", {"2"}, {}, {identify(1), read_settings(1)}, report(2, "9600", "None", 8, 1), 0},
      {"port2 and a word",
       {"port2", "x"},
       {},
       {identify(1), read_settings(1)},
       report(2, "9600", "None", 8, 1),
       0},
      {"odd, 7, 2 stop bits",
       {"COM1"},
       port_with(0x0E, 19200),
       {identify(0), read_settings(0)},
       report(1, "19200", "Odd", 7, 2),
       0},
      {"even",
       {"COM1"},
       port_with(0x1B, 2400),
       {identify(0), read_settings(0)},
       report(1, "2400", "Even", 8, 1),
       0},
      {"parity bits 10 have no name",
       {"COM1"},
       port_with(0x13, 9600),
       {identify(0), read_settings(0)},
       report(1, "9600", "", 8, 1),
       0},
      {"5 data bits",
       {"COM1"},
       port_with(0x04, 300),
       {identify(0), read_settings(0)},
       report(1, "300", "None", 5, 2),
       0},
      {"bits 7..5 ignored",
       {"COM1"},
       port_with(0xE1, 1200),
       {identify(0), read_settings(0)},
       report(1, "1200", "None", 6, 1),
       0},
      {"rate above 65535",
       {"COM1"},
       port_with(0x03, 115200),
       {identify(0), read_settings(0)},
       report(1, "115200", "None", 8, 1),
       0},
      {"rate printed signed",
       {"COM1"},
       port_with(0x03, 0xFFFFFFFFu),
       {identify(0), read_settings(0)},
       report(1, "-1", "None", 8, 1),
       0},
      {"refused before the report",
       {"COM3"},
       refused_for_status,
       {identify(2)},
       "ERROR: COM3: is not an Zorvaplex Port\n",
       255},
      {"0Ch refuses the report",
       {"COM2"},
       invalid_settings,
       {identify(1), read_settings(1)},
       "ERROR: Invalid Zorvaplex port setting COM2:\n",
       255},
  });
}

// The number typed is lowered by one for DX: COM32767 asks for 7FFEh, and COM0 wraps to FFFFh and
// is left for the driver to refuse. From 32768 up the program refuses by itself, with no call
// made.
TEST(Lineconf, PortCheck) {
  auto port = [](std::uint8_t ah, std::uint8_t version) {
    FakePort p;
    p.identify_ah = ah;
    p.version = version;
    return p;
  };
  // 9600 is 2580h. The 03h is the port's own line control byte, read by 0Ch and sent back
  // unchanged because the command line gives the rate alone.
  const std::vector<Regs> applied = {identify(2), read_settings(2), init(0x03, 0x2580, 0, 2)};
  check({
      {"bit 7 clear",
       {"COM3:9600"},
       port(0x7F, 20),
       {identify(2)},
       "ERROR: COM3: is not an Zorvaplex Port\n",
       255},
      {"level 10",
       {"COM3:9600"},
       port(0x80, 10),
       {identify(2)},
       "ERROR: COM3: is not an Zorvaplex Port\n",
       255},
      {"level 11", {"COM3:9600"}, port(0x80, 11), applied, "", 0},
      {"level 255 is unsigned", {"COM3:9600"}, port(0xC0, 255), applied, "", 0},
      {"COM0 asks port number FFFFh",
       {"COM0:9600"},
       port(0x00, 20),
       {identify(0xFFFF)},
       "ERROR: COM0: is not an Zorvaplex Port\n",
       255},
      {"leading zeros",
       {"COM003"},
       port(0x00, 20),
       {identify(2)},
       "ERROR: COM3: is not an Zorvaplex Port\n",
       255},
      {"highest number",
       {"COM32767"},
       port(0x00, 20),
       {identify(0x7FFE)},
       "ERROR: COM32767: is not an Zorvaplex Port\n",
       255},
      // A number past 16 bits must not wrap onto COM1.
      {"beyond 16 bits",
       {"COM65537:9600"},
       {},
       {},
       "ERROR: COM65537: is not an Zorvaplex Port\n",
       255},
      {"beyond the signed range",
       {"COM0032768"},
       {},
       {},
       "ERROR: COM32768: is not an Zorvaplex Port\n",
       255},
      {"parse errors come after the check",
       {"COM3:9600,q"},
       port(0x00, 20),
       {identify(2)},
       "ERROR: COM3: is not an Zorvaplex Port\n",
       255},
  });
}

// A field changes its own bits and leaves the rest as 0Ch read them: o,7,2 on E3h gives EEh, with
// bits 7..5 kept, and n on 1Bh gives 03h. Words act like their first character, so EVEN is e and
// 8bit is 8. The 05h call is made only when a protocol field is given.
TEST(Lineconf, Settings) {
  FakePort dx_moved = port_with(0x03, 9600);
  // A DX that differs from the port number shows which later call loads it again: 04h goes out
  // with 0042h, 05h with port number 0.
  dx_moved.settings_dx = 0x0042;
  // Rates are taken modulo 2^32: 4294968496 less 4294967296 is 1200. The value 4294967295 means
  // keep, so that row sends the port's own 19200, 4B00h, while its e still turns 03h into 1Bh.
  check({
      {"COM2:9600 keeps the byte",
       {"COM2:9600"},
       port_with(0x1B, 2400),
       {identify(1), read_settings(1), init(0x1B, 0x2580, 0, 1)},
       "",
       0},
      {"COM2 9600 is the same",
       {"COM2", "9600"},
       port_with(0x1B, 2400),
       {identify(1), read_settings(1), init(0x1B, 0x2580, 0, 1)},
       "",
       0},
      {"e,7,2,x",
       {"COM1:9600,e,7,2,x"},
       port_with(0x03, 2400),
       {identify(0), read_settings(0), init(0x1E, 0x2580, 0, 0),
        set_protocol(0x03, 0x11, 0x13, 0, 0)},
       "",
       0},
      {"none,8,1,p",
       {"COM1:9600,none,8,1,p"},
       port_with(0x1E, 2400),
       {identify(0), read_settings(0), init(0x03, 0x2580, 0, 0),
        set_protocol(0x04, 0x65, 0x67, 0, 0)},
       "",
       0},
      {"n clears parity only",
       {"COM1:9600,n"},
       port_with(0x1B, 9600),
       {identify(0), read_settings(0), init(0x03, 0x2580, 0, 0)},
       "",
       0},
      {"bits 7..5 kept",
       {"COM1:9600,o,7,2"},
       port_with(0xE3, 9600),
       {identify(0), read_settings(0), init(0xEE, 0x2580, 0, 0)},
       "",
       0},
      {"upper case and words",
       {"com4:1200,EVEN,8bit,1,XON"},
       port_with(0x02, 9600),
       {identify(3), read_settings(3), init(0x1B, 1200, 0, 3),
        set_protocol(0x03, 0x11, 0x13, 0, 3)},
       "",
       0},
      {"C and N send no keys",
       {"COM1:9600,n,8,1,c"},
       port_with(0x03, 9600),
       {identify(0), read_settings(0), init(0x03, 0x2580, 0, 0), set_protocol(0x08, 0, 0, 0, 0)},
       "",
       0},
      {"protocol none",
       {"COM1:9600,n,8,1,n"},
       port_with(0x03, 9600),
       {identify(0), read_settings(0), init(0x03, 0x2580, 0, 0), set_protocol(0x00, 0, 0, 0, 0)},
       "",
       0},
      {"blank-separated form sets parity only",
       {"COM1:", "9600", "n", "8", "1"},
       port_with(0x1F, 2400),
       {identify(0), read_settings(0), init(0x07, 0x2580, 0, 0)},
       "",
       0},
      {"tab between rate and parity",
       {"COM1:9600\te,7"},
       port_with(0x03, 2400),
       {identify(0), read_settings(0), init(0x1A, 0x2580, 0, 0)},
       "",
       0},
      {"blanks next to commas",
       {"COM1:9600,", "e,", "7,", "2"},
       port_with(0x03, 2400),
       {identify(0), read_settings(0), init(0x1E, 0x2580, 0, 0)},
       "",
       0},
      {"empty fields at the end",
       {"COM1:9600,e,,"},
       port_with(0x03, 2400),
       {identify(0), read_settings(0), init(0x1B, 0x2580, 0, 0)},
       "",
       0},
      {"rate 65536",
       {"COM1:65536"},
       port_with(0x03, 9600),
       {identify(0), read_settings(0), init(0x03, 0x0000, 0x0001, 0)},
       "",
       0},
      {"rate 115200",
       {"COM1:115200"},
       port_with(0x03, 9600),
       {identify(0), read_settings(0), init(0x03, 0xC200, 0x0001, 0)},
       "",
       0},
      {"rate 1500000",
       {"COM1:1500000"},
       port_with(0x03, 9600),
       {identify(0), read_settings(0), init(0x03, 0xE360, 0x0016, 0)},
       "",
       0},
      {"rate 4000000",
       {"COM1:4000000"},
       port_with(0x03, 9600),
       {identify(0), read_settings(0), init(0x03, 0x0900, 0x003D, 0)},
       "",
       0},
      {"rate equal to the keep marker",
       {"COM1:4294967295,e"},
       port_with(0x03, 19200),
       {identify(0), read_settings(0), init(0x1B, 0x4B00, 0, 0)},
       "",
       0},
      {"rate modulo 2^32",
       {"COM1:4294968496"},
       port_with(0x03, 19200),
       {identify(0), read_settings(0), init(0x03, 1200, 0, 0)},
       "",
       0},
      {"DX not loaded again for 04h",
       {"COM1:9600,n,8,1,x"},
       dx_moved,
       {identify(0), read_settings(0), init(0x03, 0x2580, 0, 0x0042),
        set_protocol(0x03, 0x11, 0x13, 0, 0)},
       "",
       0},
  });
}

// With 0,e on a port at 9600, BX and CX both go out as zero instead of 2580h, so zero can't serve
// as the mark for a rate not given.
TEST(Lineconf, RateZeroIsARate) {
  // Only FFFFFFFFh keeps the port's rate; 0 is sent as typed.
  check({
      {"rate 0",
       {"COM1:0,e"},
       port_with(0x03, 9600),
       {identify(0), read_settings(0), init(0x1B, 0, 0, 0)},
       "",
       0},
  });
}

// Fields are parsed after 06h but before 0Ch, so one bad field stops the run with nothing set,
// even when the fields before it were valid. The parity message ends with a newline and the other
// three do not; the comparison is exact, so that difference counts.
TEST(Lineconf, FieldErrors) {
  const std::vector<Regs> checked = {identify(0)};
  check({
      {"x as parity",
       {"COM1:9600,x,8,1"},
       {},
       checked,
       "ERROR: Invalid parity setting \"x\"\n",
       255},
      {"q as typed", {"COM1:9600,q"}, {}, checked, "ERROR: Invalid parity setting \"q\"\n", 255},
      {"empty field steps to 8",
       {"COM1:9600,,8"},
       {},
       checked,
       "ERROR: Invalid parity setting \"8\"\n",
       255},
      {"byte above 7Fh",
       {"COM1:9600,\xe9"},
       {},
       checked,
       "ERROR: Invalid parity setting \"\xe9\"\n",
       255},
      {"9 data bits",
       {"COM1:9600,n,9"},
       {},
       checked,
       "ERROR: Invalid number of data bits setting \"9\"",
       255},
      {"3 stop bits",
       {"COM1:9600,n,8,3"},
       {},
       checked,
       "ERROR: Invalid number of stop bits setting \"3\"",
       255},
      {"z protocol",
       {"COM1:9600,n,8,1,z"},
       {},
       checked,
       "ERROR: Invalid protocol option setting \"z\"",
       255},
      {"error after valid fields",
       {"COM1:9600,e,7,2,?"},
       {},
       checked,
       "ERROR: Invalid protocol option setting \"?\"",
       255},
  });
}

// All the fields here are valid, so the run gets past parsing and it is the answer of 0Ch that
// stops it: neither 04h nor 05h may follow.
TEST(Lineconf, ApplicationRefusedBy0Ch) {
  FakePort p;
  // The fake still fills in a rate and a line control byte, so AH is the one sign that they must
  // not be used.
  p.settings_ah = 0xFF;
  check({
      {"no 04h after FFh",
       {"COM2:9600,e,7,1,x"},
       p,
       {identify(1), read_settings(1)},
       "ERROR: Invalid Zorvaplex port setting COM2:\n",
       255},
  });
}

// Keys are one or two hexadecimal digits with at most one h, in either case, after them: 20 means
// 20h, not decimal 20. A key left out takes its default, 11h for on and 13h for off, but a typed 0
// is sent as 0. Blanks around a key are dropped; one inside it is an error.
TEST(Lineconf, XonXoffKeys) {
  const FakePort p = port_with(0x03, 9600);
  auto applied = [](std::uint8_t on, std::uint8_t off) {
    return std::vector<Regs>{identify(0), read_settings(0), init(0x03, 0x2580, 0, 0),
                             set_protocol(0x03, on, off, 0, 0)};
  };
  // A bad key is found at parsing, like any other bad field, so 06h is the only call.
  const std::vector<Regs> checked = {identify(0)};
  check({
      {"both keys", {"COM1:9600,n,8,1,x,1,2"}, p, applied(0x01, 0x02), "", 0},
      {"h and H", {"COM1:9600,n,8,1,x,1bh,1DH"}, p, applied(0x1B, 0x1D), "", 0},
      {"on key only", {"COM1:9600,n,8,1,X,20"}, p, applied(0x20, 0x13), "", 0},
      {"blanks around", {"COM1:9600,n,8,1,x,", "0a", ",", "ff"}, p, applied(0x0A, 0xFF), "", 0},
      {"zero keys", {"COM1:9600,n,8,1,x,0,00"}, p, applied(0x00, 0x00), "", 0},
      {"three digits",
       {"COM1:9600,n,8,1,x,123"},
       p,
       checked,
       "ERROR: Invalid Onkey setting \"123\" (one or two hexadecimal digits)\n",
       255},
      {"not hexadecimal",
       {"COM1:9600,n,8,1,x,11,1g"},
       p,
       checked,
       "ERROR: Invalid Offkey setting \"1g\" (one or two hexadecimal digits)\n",
       255},
      {"h alone",
       {"COM1:9600,n,8,1,x,h"},
       p,
       checked,
       "ERROR: Invalid Onkey setting \"h\" (one or two hexadecimal digits)\n",
       255},
      {"two h",
       {"COM1:9600,n,8,1,x,11,13hh"},
       p,
       checked,
       "ERROR: Invalid Offkey setting \"13hh\" (one or two hexadecimal digits)\n",
       255},
      {"blank inside",
       {"COM1:9600,n,8,1,x,1", "1"},
       p,
       checked,
       "ERROR: Invalid Onkey setting \"1 1\" (one or two hexadecimal digits)\n",
       255},
      {"P takes the PCTERM keys",
       {"COM1:9600,n,8,1,p"},
       p,
       {identify(0), read_settings(0), init(0x03, 0x2580, 0, 0),
        set_protocol(0x04, 0x65, 0x67, 0, 0)},
       "",
       0},
  });
}

TEST(Lineconf, SettingStringBound) {
  // 118 characters and the joining blank fill the buffer; one more is refused untouched.
  std::string fits = "COM1:9600,n,8,1,n";
  // The 17 characters of settings are padded with blanks, which change the length but not what is
  // parsed: the last n still gives protocol 00h.
  fits.resize(118, ' ');
  std::string too_long = fits + " ";
  // The limit applies to the joined string, not to one argument: sixty times two characters and a
  // blank is 180, over 119. The check comes before the port is looked at, so the refused rows
  // expect no calls, not even 06h.
  check({
      {"fits",
       {fits},
       port_with(0x03, 9600),
       {identify(0), read_settings(0), init(0x03, 0x2580, 0, 0), set_protocol(0, 0, 0, 0, 0)},
       "",
       0},
      {"one too many",
       {too_long},
       {},
       {},
       "ERROR: Setting string longer than 119 characters\n",
       255},
      {"many short arguments",
       std::vector<std::string>(60, "1,"),
       {},
       {},
       "ERROR: Setting string longer than 119 characters\n",
       255},
  });
}

}  // namespace
