// loopcheck in-process on the test PC: a scripted port driver answers 06h, 0Eh and 0Fh and
// moves the test PC's clock on by a set number of ticks inside each call, so every tick count
// the program reads is known exactly.
#include "loopcheck/loopcheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/core/config.h"
#include "platform/test_pc.h"
#include "services/port_services.h"
#include "tests/support/in_process_driver.h"

namespace zvx::loopcheck {
namespace {

// What the scripted driver does in one 0Eh or 0Fh call: move the clock on and report a count
// (negative: the whole CX).
struct Answer {
  // Zero leaves the clock where it is, which is how calls that begin and end within one tick are
  // scripted.
  std::uint16_t ticks = 0;
  // The sign decides: a negative value means a whole packet, while 0 is a real answer of no
  // characters. To have the program see -1, script 0xFFFF, which is positive in an int.
  int count = -1;
};
// `cycle` is how many calls of this service the port had before (0 in the first cycle).
using Script = std::function<Answer(std::uint8_t code, std::uint16_t port, int cycle)>;

// The default script: no time passes and the packet is whole. A port using it shows ------ unless
// another port's call moves the clock between its write and its read.
Answer instant(std::uint8_t, std::uint16_t, int) {
  return {};
}

// Answers the calls of a TestPc. Identification is a table lookup that takes no time and is not
// counted; the other calls go through `script` and are counted per service and port. Both settings
// are read at call time, so a change made after install() still takes effect.
class ScriptedDriver {
 public:
  // AX that 06h returns per port; a port not listed answers AX 0 (not a board port).
  std::map<std::uint16_t, std::uint16_t> identify;
  Script script = instant;

  // The default AX passes detection: its top bit is set and its low byte, the level, is 14h = 20,
  // inside the accepted 17 to 29.
  void board_ports(std::uint16_t first, std::uint16_t count, std::uint16_t ax = 0x8014) {
    // The sum is computed as an int while p has 16 bits, so first + count must not exceed 65535;
    // beyond that p would wrap to 0 and never reach it. port_run() has the same limit.
    for (std::uint16_t p = first; p < first + count; ++p) identify[p] = ax;
  }

  // The handler keeps a pointer to this object and a reference to pc, so both must stay alive and
  // in place while the program runs.
  void install(TestPc& pc) {
    pc.set_handler([this, &pc](const Regs& in, Regs& out, SegRegs&, CallBytes&) {
      // Returns before the counter, so calls() gives 0 for 06h however often it was made;
      // ports_called() is the way to see the probes.
      if (in.ah() == service::identify_port) {
        auto it = identify.find(in.dx);
        out.ax = it == identify.end() ? 0 : it->second;
        return;
      }
      // A missing counter is created as 0 and the increment is postfix, so the first call hands
      // the script cycle 0. Writes and reads are counted apart, so both calls of a port in one
      // cycle carry the same number.
      const int cycle = calls_[{in.ah(), in.dx}]++;
      const Answer a = script(in.ah(), in.dx, cycle);
      // The clock moves before the call returns, so the whole duration falls between the program's
      // tick reads before and after it.
      pc.advance_ticks(a.ticks);
      // A whole answer repeats the requested CX, so a script need not know the packet size. The
      // cast keeps 16 bits: 0xFFFF arrives as FFFFh.
      out.ax = a.count < 0 ? in.cx : static_cast<std::uint16_t>(a.count);
    });
  }

  // A port that was never called gives 0, and looking it up adds no entry.
  [[nodiscard]] int calls(std::uint8_t code, std::uint16_t port) const {
    auto it = calls_.find({code, port});
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  // Nothing resets these counters; a new ScriptedDriver for each case is what starts the cycle
  // numbers at 0 again.
  std::map<std::pair<std::uint8_t, std::uint16_t>, int> calls_;
};

// Runs the whole program on `pc` and returns its exit code. `words` holds the arguments alone,
// without a program name; argv only borrows the strings, which last until the run is over.
int run_loopcheck(TestPc& pc, Loopcheck& program, const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  return run_program(pc, [&] { return program.run(Args(argv.data(), argv.size())); });
}

// Text expected at one place of the screen, with row and column counted from 1.
struct Text {
  int row;
  int col;
  std::string text;
};

// Compares exactly as many cells as the expected text is long. Trailing spaces are therefore part
// of the check, and whatever stands further right is ignored.
void expect_screen(const TestPc& pc, const std::vector<Text>& texts, const std::string& label) {
  for (const Text& t : texts) {
    EXPECT_EQ(pc.screen_text(t.row, t.col, static_cast<int>(t.text.size())), t.text)
        << label << ": row " << t.row << ", column " << t.col;
  }
}

// Keeps the order and any repeats, so a comparison with port_run() also shows that no port was
// left out, called twice or called out of turn.
std::vector<std::uint16_t> ports_called(const TestPc& pc, std::uint8_t code) {
  std::vector<std::uint16_t> ports;
  for (const TestPc::Call& c : pc.calls()) {
    if (c.in.ah() == code) ports.push_back(c.in.dx);
  }
  return ports;
}

// The second argument is a count, not an end: port_run(100, 28) is 100 to 127.
std::vector<std::uint16_t> port_run(std::uint16_t first, std::uint16_t count) {
  std::vector<std::uint16_t> ports;
  for (std::uint16_t p = first; p < first + count; ++p) ports.push_back(p);
  return ports;
}

constexpr const char* usage_text =
    "USE: loopcheck [l=packetsize] [s=startPort#] [f=endPort#] [-p] [-w]\n"
    "\t\t\t   -p = stop on error, -w for 50 line screen mode\n";

// --- the command line ---

TEST(LoopcheckArguments, FillTheSettings) {
  struct Case {
    std::vector<std::string> args;
    LoopSettings expected;
  };
  const LoopSettings d;  // the defaults: 1024, 0, 0, 0, 25, 64, 16
  // Builds the expected record from the defaults, so a case names only the fields its words change
  // and the others are checked to be untouched.
  auto with = [&](auto change) {
    LoopSettings s = d;
    change(s);
    return s;
  };
  auto packet = [&](std::uint16_t n) { return with([n](LoopSettings& s) { s.packet_size = n; }); };
  // What -w changes as a set. The two cases that combine it with l= show that the order of the
  // words does not matter.
  const LoopSettings wide = with([](LoopSettings& s) {
    s.screen_rows = 50;
    s.detect_limit = 128;
    s.column_height = 32;
  });
  // Numbers are reduced modulo 65536 before they are checked: 70000 becomes 4464 and is accepted,
  // while -1 becomes 65535, which is above 5120 and so gives 5120, as 0 and text without digits
  // do. end_port is one past the last port: f=7 stores 8, and f=-1 stores 65535 + 1 = 0, the
  // default. Switches match by their first letter, in lower case only; a later word replaces an
  // earlier one, and unknown words are ignored silently.
  const std::vector<Case> cases = {
      {{}, d},
      {{"l=0"}, packet(5120)},
      {{"l=5121"}, packet(5120)},
      {{"l=-1"}, packet(5120)},
      {{"l=abc"}, packet(5120)},
      {{"l=5120"}, packet(5120)},
      {{"l=1"}, packet(1)},
      {{"l=70000"}, packet(4464)},
      {{"l=65537"}, packet(1)},
      {{"l= \t+12xyz"}, packet(12)},
      {{"l=" + std::string(1000, '0') + "77"}, packet(77)},
      {{"l=" + std::string(1000, '9')}, packet(5120)},  // 999...9 mod 65536 is 16383
      {{"l=100", "l=200"}, packet(200)},
      {{"L=100"}, d},
      {{"-W"}, d},
      {{"S=5", "F=9"}, d},
      {{"-pause"}, with([](LoopSettings& s) { s.stop_on_short_read = 1; })},
      {{"-wide"}, wide},
      {{"-w", "l=100"}, with([&](LoopSettings& s) {
         // This replaces the whole record, so the packet size has to be set after it.
         s = wide;
         s.packet_size = 100;
       })},
      {{"l=100", "-w"}, with([&](LoopSettings& s) {
         s = wide;
         s.packet_size = 100;
       })},
      {{"s=4", "f=7"}, with([](LoopSettings& s) {
         s.start_port = 4;
         s.end_port = 8;
       })},
      {{"f=-1"}, d},
      {{"f=65535"}, d},
      {{"s=-1"}, with([](LoopSettings& s) { s.start_port = 65535; })},
      {{"s=3", "s=9"}, with([](LoopSettings& s) { s.start_port = 9; })},
      {{"", "x", "l", "=5", "-", "p=3", "-q"}, d},
  };
  for (const Case& c : cases) {
    TestPc pc;
    Loopcheck program(pc);
    std::vector<const char*> argv;
    for (const std::string& w : c.args) argv.push_back(w.c_str());
    // Only the parser runs here. The port range is judged later, which is why s=-1 can be stored
    // as 65535 in this test and is refused in the next one.
    program.parse_arguments(Args(argv.data(), argv.size()));
    const LoopSettings& got = program.loop_settings;
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(got.packet_size, c.expected.packet_size) << label;
    EXPECT_EQ(got.start_port, c.expected.start_port) << label;
    EXPECT_EQ(got.end_port, c.expected.end_port) << label;
    EXPECT_EQ(got.stop_on_short_read, c.expected.stop_on_short_read) << label;
    EXPECT_EQ(got.screen_rows, c.expected.screen_rows) << label;
    EXPECT_EQ(got.detect_limit, c.expected.detect_limit) << label;
    EXPECT_EQ(got.column_height, c.expected.column_height) << label;
    EXPECT_TRUE(pc.output().empty()) << label;
  }
}

// Every run that ends before the screen is touched: the usage text and the refusals.
TEST(LoopcheckArguments, EndBeforeTheScreen) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // The mixed cases fix the order of the checks. The usage text wins wherever ? stands, even over
  // s=200; the start port is judged before the last port, so s=-1 with f=3 reports 65535;
  // detection comes after both. f=0 is a real last port, stored as 1, so with s=5 it is refused
  // and does not start a detection.
  const std::vector<Case> cases = {
      {{"?"}, usage_text},
      {{"?junk"}, usage_text},
      {{"-w", "l=100", "?"}, usage_text},
      {{"s=200", "?", "f=3"}, usage_text},
      {{"s=128"}, "ERROR start port 128 is above 127, the last port that can be tested\n"},
      {{"s=-1", "f=3"}, "ERROR start port 65535 is above 127, the last port that can be tested\n"},
      {{"s=5", "f=4"}, "ERROR last port 4 is below start port 5\n"},
      {{"s=5", "f=0"}, "ERROR last port 0 is below start port 5\n"},
      {{}, "ERROR no Zorvaplex ports detected\n"},
      {{"s=3", "-w"}, "ERROR no Zorvaplex ports detected\n"},
  };
  for (const Case& c : cases) {
    TestPc pc;
    ScriptedDriver driver;  // no board ports at all
    driver.install(pc);
    Loopcheck program(pc);
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    // The usage text and the refusals share exit code 255; the runs that reach the screen return
    // 0.
    EXPECT_EQ(run_loopcheck(pc, program, c.args), 255) << label;
    EXPECT_EQ(pc.output(), c.output) << label;
    EXPECT_EQ(pc.clear_count(), 0) << label;
    EXPECT_EQ(pc.screen_row(1), std::string(80, ' ')) << label;
    // Identification calls are allowed here, since the last two cases must probe to learn that
    // there is no port.
    EXPECT_TRUE(ports_called(pc, service::string_output).empty()) << label;
    EXPECT_EQ(pc.kbhit_polls(), 0) << label;
  }
}

// --- detection ---

TEST(LoopcheckDetection, FindsTheRunOfBoardPorts) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(ScriptedDriver&)> board;
    std::uint16_t end_port;
    // The 06h calls expected, in order, including the failing one that ended the search.
    std::vector<std::uint16_t> probed;
  };
  // Detection probes upward from the start port and stops at the first failure, so ports 0-9 take
  // 11 probes and port 11, behind the gap, is not found. A port passes with the top bit of AX set
  // and a level of 17 to 29. The search also ends after 64 ports (128 with -w) or at port 127, and
  // then no failing probe follows: from 100 it makes 128 - 100 = 28 calls. A last port given by f=
  // replaces the search, but f=-1 stores 0 and so still detects.
  const std::vector<Case> cases = {
      {"0-9 usable, 11 too",
       {},
       [](ScriptedDriver& d) {
         d.board_ports(0, 10);
         d.board_ports(11, 5);
       },
       10,
       port_run(0, 11)},
      {"70 usable", {}, [](ScriptedDriver& d) { d.board_ports(0, 70); }, 64, port_run(0, 64)},
      {"70 usable, -w",
       {"-w"},
       [](ScriptedDriver& d) { d.board_ports(0, 70); },
       70,
       port_run(0, 71)},
      {"from 100, cut at 127",
       {"s=100"},
       [](ScriptedDriver& d) { d.board_ports(0, 255); },
       128,
       port_run(100, 28)},
      {"from 127 alone",
       {"s=127", "-w"},
       [](ScriptedDriver& d) { d.board_ports(0, 255); },
       128,
       port_run(127, 1)},
      {"f= probes nothing", {"s=4", "f=7"}, [](ScriptedDriver&) {}, 8, {}},
      {"f= past 127 is cut", {"s=120", "f=300"}, [](ScriptedDriver&) {}, 128, {}},
      {"f=-1 detects",
       {"s=2", "f=-1"},
       [](ScriptedDriver& d) { d.board_ports(2, 3); },
       5,
       port_run(2, 4)},
      {"level 17", {}, [](ScriptedDriver& d) { d.identify[0] = 0x8011; }, 1, port_run(0, 2)},
      {"level 29", {}, [](ScriptedDriver& d) { d.identify[0] = 0x801D; }, 1, port_run(0, 2)},
      {"level 16 then good ports",
       {},
       [](ScriptedDriver& d) {
         d.board_ports(0, 5);
         d.identify[2] = 0x8010;
       },
       2,
       port_run(0, 3)},
      {"level 30",
       {},
       [](ScriptedDriver& d) {
         d.board_ports(0, 5);
         d.identify[3] = 0x801E;
       },
       3,
       port_run(0, 4)},
      {"level 200 (unsigned)",
       {},
       [](ScriptedDriver& d) {
         d.board_ports(0, 5);
         d.identify[1] = 0x80C8;
       },
       1,
       port_run(0, 2)},
      {"bit 7 clear",
       {},
       [](ScriptedDriver& d) {
         d.board_ports(0, 5);
         d.identify[4] = 0x7F14;
       },
       4,
       port_run(0, 5)},
  };
  for (const Case& c : cases) {
    TestPc pc;
    ScriptedDriver driver;
    c.board(driver);
    driver.install(pc);
    // The key is there at the first poll, so no cycle runs and the recorded calls are those of
    // detection alone, as the last check of the loop requires.
    pc.key_after_polls(1);
    Loopcheck program(pc);
    EXPECT_EQ(run_loopcheck(pc, program, c.args), 0) << c.name;
    EXPECT_EQ(program.loop_settings.end_port, c.end_port) << c.name;
    EXPECT_EQ(ports_called(pc, service::identify_port), c.probed) << c.name;
    for (const TestPc::Call& call : pc.calls()) EXPECT_EQ(call.in.ah(), service::identify_port);
  }
}

TEST(LoopcheckDetection, FirstPortFailingRefusesBeforeTheScreen) {
  TestPc pc;
  ScriptedDriver driver;
  driver.board_ports(1, 10);  // port 0 is not a board port; 1 onwards would pass
  driver.install(pc);
  Loopcheck program(pc);
  EXPECT_EQ(run_loopcheck(pc, program, {}), 255);
  EXPECT_EQ(pc.output(), "ERROR no Zorvaplex ports detected\n");
  // One probe only: detection does not move on to look for a later start.
  EXPECT_EQ(ports_called(pc, service::identify_port), std::vector<std::uint16_t>{0});
  EXPECT_EQ(pc.clear_count(), 0);
}

// --- the title screen ---

std::string padded(std::vector<std::pair<int, std::string>> pieces) {
  // Columns count from 1, hence the col - 1. Each piece overwrites as many cells as it has
  // characters, so the row stays 80 wide only while no piece runs past column 80.
  std::string row(80, ' ');
  for (const auto& [col, text] : pieces)
    row.replace(static_cast<std::size_t>(col - 1), text.size(), text);
  return row;
}

TEST(LoopcheckTitleScreen, DrawsBothGeometries) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int rows;
    std::map<int, std::string> screen;  // whole rows
    // Expected for the writes and for the reads alike, with the ports whose cells lie off the
    // screen included.
    std::vector<std::uint16_t> measured;
  };
  const std::string title = padded({{25, "Loopcheck v0.03"}, {50, "Packet Size = 1024"}});
  // One cycle runs, within one tick: the time lines stand right behind their labels.
  const std::string zero_line = "      0.00mS (      0.00/      0.00)";
  // Both labels are 27 characters long, so the figures start in column 28.
  const std::string write_label = padded({{1, "Average String Write Time ="}, {28, zero_line}});
  const std::string read_label = padded({{1, "Average String Read Time  ="}, {28, zero_line}});
  const std::string heading = "#   CPS   OK";
  const std::string blank(80, ' ');
  // Ports fill a column downward from row 5, then go on in the next: 16 to a column in 25 rows, 32
  // with -w. With s=4 f=20, port 20 is the 17th, so it moves to row 5, column 17; with -w it stays
  // in the first column at row 5 + 16 = 21.
  const std::vector<Case> cases = {
      {"16 ports",
       {"f=15"},
       25,
       {{1, title},
        {2, write_label},
        {3, read_label},
        {4, padded({{1, heading}})},
        {5, padded({{1, "000"}})},
        {20, padded({{1, "015"}})},
        {21, blank},
        {25, padded({{20, "<HIT ANY KEY TO QUIT>"}})}},
       port_run(0, 16)},
      {"17 ports",
       {"s=4", "f=20"},
       25,
       {{4, padded({{1, heading}, {17, heading}})},
        {5, padded({{1, "004"}, {17, "020"}})},
        {6, padded({{1, "005"}})},
        {20, padded({{1, "019"}})}},
       port_run(4, 17)},
      {"17 ports, -w",
       {"-w", "s=4", "f=20", "l=77"},
       50,
       {{1, padded({{25, "Loopcheck v0.03"}, {50, "Packet Size = 77"}})},
        {4, padded({{1, heading}})},
        {5, padded({{1, "004"}})},
        {21, padded({{1, "020"}})},
        {22, blank},
        {25, blank},
        {50, padded({{20, "<HIT ANY KEY TO QUIT>"}})}},
       port_run(4, 17)},
      {"128 ports, -w: the fourth column is clipped but measured",
       {"-w", "f=127"},
       50,
       {{4, padded({{1, heading}, {33, heading}, {65, heading}})},
        {5, padded({{1, "000"}, {33, "032"}, {65, "064"}})},
        {36, padded({{1, "031"}, {33, "063"}, {65, "095"}})},
        {37, blank}},
       port_run(0, 128)},
      {"100 ports in 25 rows: the sixth column starts past 80",
       {"f=99"},
       25,
       {{4, padded({{1, heading}, {17, heading}, {33, heading}, {49, heading}, {65, heading}})},
        {5, padded({{1, "000"}, {17, "016"}, {33, "032"}, {49, "048"}, {65, "064"}})}},
       port_run(0, 100)},
  };
  for (const Case& c : cases) {
    TestPc pc;
    ScriptedDriver driver;
    // No board ports are needed, because each case gives f= and so skips detection.
    driver.install(pc);
    pc.key_after_polls(2);  // one cycle, so every port's calls are seen
    Loopcheck program(pc);
    EXPECT_EQ(run_loopcheck(pc, program, c.args), 0) << c.name;
    EXPECT_EQ(pc.clear_count(), 1) << c.name;
    // Bound by value, because the expected text is edited below while the case itself is const.
    for (auto [row, text] : c.screen) {
      if (row == 25) text.replace(0, 4, "Done");  // written at the end, after the prompt
      // The tallest column, 32 ports from row 5, ends at row 36. Row 25 lies inside this range, so
      // it too is compared only at the column starts; the whole "Done" is checked after the loop.
      if (row >= 5 && row <= 36) {
        // The cells carry this cycle's rate fields too; compare the port numbers only.
        for (int col = 1; col <= 80; col += program.loop_settings.column_height) {
          EXPECT_EQ(pc.screen_text(row, col, 3), text.substr(static_cast<std::size_t>(col - 1), 3))
              << c.name << ": row " << row << ", column " << col;
        }
        continue;
      }
      EXPECT_EQ(pc.screen_row(row), text) << c.name << ": row " << row;
    }
    EXPECT_EQ(ports_called(pc, service::string_output), c.measured) << c.name;
    EXPECT_EQ(ports_called(pc, service::string_input), c.measured) << c.name;
    // The 50-row mode is given back when a key ends the run, and "Done" goes to row 25 in both
    // geometries.
    EXPECT_EQ(pc.rows(), 25) << c.name;
    EXPECT_EQ(pc.screen_text(25, 1, 4), "Done") << c.name;
  }
}

TEST(LoopcheckTitleScreen, CellPositions) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
    int row;
    int column;
  };
  // With n = port - start port, the row is 5 + n % 16 and the column 1 + n / 16 * 16, with 32 in
  // place of 16 under -w. Port 90 with s=10 has n = 80: row 5, column 81. Port 127 with -w gives
  // row 5 + 31 = 36, column 1 + 96 = 97. Positions past column 80 are returned unclipped.
  const std::vector<Case> cases = {
      {{"s=4", "f=7"}, 4, 5, 1},      {{"s=4", "f=7"}, 7, 8, 1},     {{"f=20"}, 16, 5, 17},
      {{"f=20"}, 15, 20, 1},          {{"-w", "f=127"}, 31, 36, 1},  {{"-w", "f=127"}, 32, 5, 33},
      {{"-w", "f=127"}, 127, 36, 97}, {{"s=10", "f=99"}, 90, 5, 81},
  };
  for (const Case& c : cases) {
    TestPc pc;
    Loopcheck program(pc);
    std::vector<const char*> argv;
    for (const std::string& w : c.args) argv.push_back(w.c_str());
    // Must come before cell_position(), which depends on the start port and column height set
    // here.
    program.parse_arguments(Args(argv.data(), argv.size()));
    const CellPosition cell = program.cell_position(c.port);
    EXPECT_EQ(cell.row, c.row) << c.port;
    EXPECT_EQ(cell.column, c.column) << c.port;
  }
}

// --- the measurement ---

TEST(LoopcheckMeasurement, LoadsTheRegistersAndBuffers) {
  TestPc pc;
  std::string written;
  std::uint32_t pattern = 0;
  std::uint32_t receive = 0;
  // Plays a looped-back port: the bytes handed over with 0Eh are kept and given back on 0Fh. ES:BX
  // is the buffer in both calls, CX the count and DX the port.
  pc.set_handler([&](const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
    EXPECT_EQ(in.si, 0);
    const FarPtr buffer{seg.es, in.bx};
    if (in.ah() == service::string_output) {
      pattern = buffer.packed();
      written.assign(bytes.reads.begin(), bytes.reads.end());
    } else if (in.ah() == service::string_input) {
      receive = buffer.packed();
      bytes.writes.assign(written.begin(), written.end());
    }
    out.ax = in.cx;
  });
  // The second poll ends the run after one cycle. With f= there is no detection, so the two
  // recorded calls are that cycle's write and read.
  pc.key_after_polls(2);
  Loopcheck program(pc);
  EXPECT_EQ(run_loopcheck(pc, program, {"s=3", "f=3", "l=5120"}), 0);
  ASSERT_EQ(pc.calls().size(), 2u);
  for (const TestPc::Call& c : pc.calls()) {
    EXPECT_EQ(c.in.cx, 5120);
    EXPECT_EQ(c.in.dx, 3);
  }
  EXPECT_EQ(pc.calls()[0].in.ah(), service::string_output);
  EXPECT_EQ(pc.calls()[1].in.ah(), service::string_input);
  std::string expected;
  for (int i = 0; i < 5120; ++i) expected += static_cast<char>('a' + i % 26);
  EXPECT_EQ(written, expected);
  // The pattern repeats the alphabet, and 5119 % 26 = 23 makes the last character x.
  EXPECT_EQ(written.back(), 'x');
  // The buffers must differ: in a shared one the text would match even if the read stored nothing.
  EXPECT_NE(pattern, receive);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(program.receive_buffer), 5120), expected);
}

// A port's write takes `w` ticks and its read `r` ticks, with the counts given.
struct PortScript {
  std::uint16_t write_ticks = 0;
  std::uint16_t read_ticks = 0;
  int write_count = -1;
  int read_count = -1;
  int short_from_cycle = 0;  // the counts above apply from this cycle on; whole packets before
};

// The map is copied into the closure, because the script outlives the argument. Ports not listed
// answer whole and take no time.
Script per_port(std::map<std::uint16_t, PortScript> ports) {
  return [ports](std::uint8_t code, std::uint16_t port, int cycle) {
    const auto it = ports.find(port);
    if (it == ports.end()) return Answer{};
    const PortScript& s = it->second;
    // Only the counts wait for this cycle; the ticks apply from the first call on.
    const bool shorted = cycle >= s.short_from_cycle;
    if (code == service::string_output) {
      return Answer{s.write_ticks, shorted ? s.write_count : -1};
    }
    return Answer{s.read_ticks, shorted ? s.read_count : -1};
  };
}

TEST(LoopcheckMeasurement, TimeLinesAndRates) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::uint16_t, PortScript> ports;
    int cycles;
    // Starts near 65535 make the count pass the 16-bit edge during a call, and the differences
    // must come out as if it had not: from 65530, 1 + 18 ticks are still 19 and give 000981.
    std::uint64_t start_tick;
    // The state after the last cycle. Least and greatest start afresh at 65535 and 0 ticks in each
    // cycle, so with all ports marked the least shows as 65535 * 54.95 = 3601148.25, while the
    // cells keep the rates and marks of the first cycle.
    std::vector<Text> screen;
    std::map<std::uint16_t, int> calls_per_port;  // 0Eh and 0Fh calls each
  };
  const std::string zero_line = "      0.00mS (      0.00/      0.00)";
  // One tick is 54.95 ms, and a time line shows the average, then the least and greatest call:
  // writes of 1 and 3 ticks average 2, shown as 109.90 (54.95/164.85). A cycle makes all its
  // writes before its reads. A port's rate is the packet size, whatever count came back, over the
  // ticks from the start of its write to the end of its read: 1024 / (2 * 0.05495) = 9318, and
  // 5120 asked for in one tick gives 93176 although 4000 were read. Zero ticks show as ------.
  const std::vector<Case> cases = {
      {"4 ticks over 2 ports, calls of 1 and 3",
       {"f=1"},
       {{0, {1, 0}}, {1, {3, 0}}},
       1,
       100,
       {{2, 28, "    109.90mS (     54.95/    164.85)"}, {3, 28, zero_line}},
       {{0, 1}, {1, 1}}},
      {"1024 characters in 2 ticks",
       {"s=5", "f=5"},
       {{5, {1, 1}}},
       1,
       0,
       {{5, 1, "005 009318  "},
        {2, 28, "     54.95mS (     54.95/     54.95)"},
        {3, 28, "     54.95mS (     54.95/     54.95)"}},
       {{5, 1}}},
      {"1024 characters in 19 ticks",
       {"f=0"},
       {{0, {0, 19}}},
       1,
       0,
       {{5, 1, "000 000981  "}},
       {{0, 1}}},
      {"5120 characters in 1 tick, short read",
       {"f=0", "l=5120"},
       {{0, {0, 1, -1, 4000}}},
       1,
       0,
       {{5, 1, "000 093176 E"}},
       {{0, 1}}},
      {"short write marks too",
       {"f=0"},
       {{0, {1, 1, 1023, -1}}},
       1,
       0,
       {{5, 1, "000 009318 E"}},
       {{0, 1}}},
      {"write and read within one tick",
       {"f=1"},
       {{1, {0, 0, -1, 12}}},
       1,
       7,
       {{5, 1, "000 ------  "}, {6, 1, "001 ------ E"}, {2, 28, zero_line}, {3, 28, zero_line}},
       {{0, 1}, {1, 1}}},
      {"the tick count passes 65535",
       {"f=0"},
       {{0, {1, 1}}},
       1,
       65535,
       {{5, 1, "000 009318  "}, {2, 28, "     54.95mS (     54.95/     54.95)"}},
       {{0, 1}}},
      {"a long wait passes 65535",
       {"f=0"},
       {{0, {1, 18}}},
       1,
       65530,
       {{5, 1, "000 000981  "}, {3, 28, "    989.10mS (    989.10/    989.10)"}},
       {{0, 1}}},
      // Port 11 comes back short in the first cycle. First cycle: writes 0-2 and 2-2, reads
      // 2-3 and 3-4; second cycle: port 10 alone, write 4-6, read 6-7.
      {"a marked port, first cycle",
       {"s=10", "f=11"},
       {{10, {2, 1}}, {11, {0, 1, -1, 1000}}},
       1,
       0,
       {{2, 28, "     54.95mS (      0.00/    109.90)"},
        {3, 28, "     54.95mS (     54.95/     54.95)"},
        {5, 1, "010 006212  "},
        {6, 1, "011 009318 E"}},
       {{10, 1}, {11, 1}}},
      {"a marked port is skipped and the averages divide by one fewer",
       {"s=10", "f=11"},
       {{10, {2, 1}}, {11, {0, 1, -1, 1000}}},
       3,
       0,
       {{2, 28, "    109.90mS (    109.90/    109.90)"},
        {3, 28, "     54.95mS (     54.95/     54.95)"},
        {5, 1, "010 006212  "},
        {6, 1, "011 009318 E"}},
       {{10, 3}, {11, 1}}},
      {"all ports marked: the cycles go on without calls",
       {"s=10", "f=11"},
       {{10, {1, 1, 0, -1}}, {11, {1, 1, -1, 0}}},
       4,
       0,
       {{2, 28, "      0.00mS (3601148.25/      0.00)"},
        {3, 28, "      0.00mS (3601148.25/      0.00)"},
        {5, 1, "010 006212 E"},
        {6, 1, "011 006212 E"}},
       {{10, 1}, {11, 1}}},
      {"-p: a short write alone goes on",
       {"f=1", "-p"},
       {{0, {1, 1, 1000, -1}}},
       2,
       0,
       {{5, 1, "000 009318 E"}, {6, 1, "001 ------  "}},
       {{0, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    TestPc pc;
    ScriptedDriver driver;
    driver.script = per_port(c.ports);
    driver.install(pc);
    pc.set_ticks(c.start_tick);
    // The keyboard is polled before each cycle, so n cycles take n + 1 polls, and the last poll
    // ends the run.
    pc.key_after_polls(c.cycles + 1);
    Loopcheck program(pc);
    EXPECT_EQ(run_loopcheck(pc, program, c.args), 0) << c.name;
    EXPECT_EQ(pc.kbhit_polls(), c.cycles + 1) << c.name;
    expect_screen(pc, c.screen, c.name);
    for (const auto& [port, n] : c.calls_per_port) {
      // The same number holds for both services, because a port with a short write is still read
      // in that cycle; skipping starts with the next one.
      EXPECT_EQ(driver.calls(service::string_output, port), n) << c.name << ": port " << port;
      EXPECT_EQ(driver.calls(service::string_input, port), n) << c.name << ": port " << port;
    }
    EXPECT_EQ(pc.output(), "") << c.name;
    EXPECT_EQ(pc.screen_text(25, 1, 4), "Done") << c.name;
  }
}

TEST(LoopcheckMeasurement, ShortReadWithPEndsTheRunAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::uint16_t, PortScript> ports;
    std::string output;
    int rows;
    std::vector<std::uint16_t> read_ports;
    std::vector<Text> screen;
  };
  // The write time line is painted between the writes and the reads, so the first case shows one
  // tick over three ports, 54.95 / 3 = 18.32, with the read line still blank. The count is printed
  // as a signed 16-bit number, so 0xFFFF appears as -1. In the last case port 0 keeps 018635 from
  // the second cycle: its own calls take no time, but port 1's one-tick write falls between them.
  const std::vector<Case> cases = {
      // No rate of the ending cycle is shown, not even for the ports read whole before.
      {"first port, first cycle",
       {"f=2", "-p"},
       {{0, {1, 1, -1, 1000}}},
       "\nOnly read = 1000 chars on port 0\n",
       25,
       {0},
       {{5, 1, "000         "}, {2, 28, "     18.32mS"}, {3, 28, "          "}}},
      {"a count read as signed, 50 rows kept",
       {"s=4", "f=6", "-p", "-w"},
       {{5, {1, 1, -1, 0xFFFF}}},
       "\nOnly read = -1 chars on port 5\n",
       50,
       {4, 5},
       {{5, 1, "004         "}, {6, 1, "005         "}, {50, 20, "<HIT ANY KEY TO QUIT>"}}},
      {"in the third cycle",
       {"f=1", "-pause"},
       {{1, {1, 1, -1, 0, 2}}},
       "\nOnly read = 0 chars on port 1\n",
       25,
       {0, 1, 0, 1, 0, 1},
       {{5, 1, "000 018635  "}}},
  };
  for (const Case& c : cases) {
    TestPc pc;
    ScriptedDriver driver;
    driver.script = per_port(c.ports);
    driver.install(pc);
    // The longest case ends in its third cycle, well before the tenth poll, so it is the short
    // read and not the key that ends the run.
    pc.key_after_polls(10);
    Loopcheck program(pc);
    EXPECT_EQ(run_loopcheck(pc, program, c.args), 0) << c.name;
    EXPECT_EQ(pc.output(), c.output) << c.name;
    // This way out leaves the screen mode as it is and writes no "Done", unlike the end by a key.
    EXPECT_EQ(pc.rows(), c.rows) << c.name;
    // The run stops at the short read itself: in the second case port 6 was written but is not
    // read.
    EXPECT_EQ(ports_called(pc, service::string_input), c.read_ports) << c.name;
    expect_screen(pc, c.screen, c.name);
    EXPECT_NE(pc.screen_text(25, 1, 4), "Done") << c.name;
  }
}

TEST(LoopcheckMeasurement, KeyAlreadyWaitingRunsNoCycle) {
  TestPc pc;
  ScriptedDriver driver;
  driver.board_ports(0, 3);
  driver.install(pc);
  pc.set_input("q");
  pc.key_after_polls(1);
  Loopcheck program(pc);
  EXPECT_EQ(run_loopcheck(pc, program, {}), 0);
  EXPECT_EQ(ports_called(pc, service::string_output), std::vector<std::uint16_t>{});
  EXPECT_EQ(pc.kbhit_polls(), 1);
  EXPECT_EQ(pc.screen_text(25, 1, 4), "Done");
  // Without a cycle the figures behind the labels stay blank, and the cell shows its port number
  // alone.
  EXPECT_EQ(pc.screen_text(2, 28, 10), std::string(10, ' '));
  EXPECT_EQ(pc.screen_text(5, 1, 12), "000         ");
  EXPECT_EQ(pc.output(), "");
  // The key that ended the loop was not read.
  EXPECT_EQ(pc.standard_input().get(), 'q');
}

// --- on the driver core, on a virtual clock ---

TEST(LoopcheckOnTheDriverCore, RatesFollowTheLineRate) {
  struct Case {
    std::string name;
    std::vector<std::string_view> driver_options;
    std::vector<std::string> args;
    std::uint16_t end_port;
    // A port's write-to-read time in whole ticks is the true time rounded down or up.
    std::set<std::string> rates;
    // Ports expected to come back short. Their rate is not compared, since `rates` describes the
    // looped-back lines.
    std::set<std::uint16_t> open_ports;
  };
  // The rates are the packet size over whole ticks of 54.95 ms. At 9600 baud 19.42 ticks are seen
  // as 19 or 20, giving 1024 / (19 * 0.05495) = 981 or 932; with l=100, 0.47 ticks are seen as
  // none or one, giving ------ or 1820. Each string includes the space behind the rate.
  const std::vector<Case> cases = {
      // 1024 characters at 11520 a second: 1.62 ticks.
      {"115200 baud", {"--port", "0-7=loop,baud=115200"}, {}, 8, {"018635 ", "009318 "}, {}},
      // 1024 characters at 960 a second: 19.42 ticks.
      {"9600 baud", {"--port", "0-7=loop,baud=9600"}, {}, 8, {"000981 ", "000932 "}, {}},
      // 100 characters at 3840 a second: 0.47 ticks.
      {"38400 baud, l=100, s=2 f=5",
       {"--port", "0-7=loop,baud=38400"},
       {"l=100", "s=2", "f=5"},
       6,
       {"------ ", "001820 "},
       {}},
      // The fastest lines: 4096 characters at 150,000 a second take 0.50 ticks, at 300,000
      // 0.25; whole ticks show them within one tick ("------") or over one (74540 a second),
      // never faster than the line.
      {"1500000 baud, l=4096",
       {"--port", "0-7=loop,baud=1500000"},
       {"l=4096"},
       8,
       {"------ ", "074540 "},
       {}},
      {"3000000 baud, l=4096",
       {"--port", "0-7=loop,baud=3000000"},
       {"l=4096"},
       8,
       {"------ ", "074540 "},
       {}},
      {"the default board: 8 and 9 a pair", {}, {}, 10, {"000981 ", "000932 "}, {}},
      {"an open port",
       {"--port", "0-2=loop,baud=115200", "--port", "3=open", "--port", "4-7=loop,baud=115200"},
       {},
       8,
       {"018635 ", "009318 "},
       {3}},
  };
  for (const Case& c : cases) {
    TestPc pc;
    std::string error;
    const auto config = driver::parse_driver_options(c.driver_options, error);
    // An ASSERT, because *config is used below and must hold a value; a failure here also leaves
    // out the remaining cases.
    ASSERT_TRUE(config.has_value()) << c.name << ": " << error;
    driver::InProcessDriver driver(pc, *config);
    pc.key_after_polls(6);  // five cycles
    Loopcheck program(pc);
    EXPECT_EQ(run_loopcheck(pc, program, c.args), 0) << c.name;
    EXPECT_EQ(program.loop_settings.end_port, c.end_port) << c.name;
    std::map<std::uint16_t, int> reads;
    // A port that was never read has no entry here, and reads[p] below then yields 0, so the
    // comparison fails for it.
    for (std::uint16_t p : ports_called(pc, service::string_input)) ++reads[p];
    for (std::uint16_t p = program.loop_settings.start_port; p < c.end_port; ++p) {
      const CellPosition cell = program.cell_position(p);
      // A cell starts with three digits and a space. These eight characters follow: six for the
      // rate, a space at index 6 and the mark at index 7, blank or E.
      const std::string field = pc.screen_text(cell.row, cell.column + 4, 8);
      if (c.open_ports.count(p) != 0) {
        EXPECT_EQ(field.substr(6), " E") << c.name << ": port " << p;
        // One read in five cycles: the first came back short, and the port was skipped from then
        // on.
        EXPECT_EQ(reads[p], 1) << c.name << ": port " << p;
      } else {
        EXPECT_EQ(c.rates.count(field.substr(0, 7)), 1u)
            << c.name << ": port " << p << " shows " << field;
        EXPECT_EQ(field[7], ' ') << c.name << ": port " << p;
        EXPECT_EQ(reads[p], 5) << c.name << ": port " << p;
      }
    }
  }
}

}  // namespace
}  // namespace zvx::loopcheck
