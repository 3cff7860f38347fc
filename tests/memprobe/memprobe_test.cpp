// memprobe on the test PC, with a small board model on the bus: its window register at a
// base port and a RAM window at a segment, plus hooks that make chosen bytes read back
// something else than was written.
#include "memprobe/memprobe.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/test_pc.h"

namespace zvx {
namespace {

using Event = TestPc::BusEvent;
using Kind = TestPc::BusEvent::Kind;

// The window is off until the program writes the on value to the base port, and only then do reads
// and writes in the window get an answer. Scripted offsets bypass the RAM; the other offsets
// behave as plain memory.
class BoardModel final : public BusDevice {
 public:
  // A segment counts 16-byte paragraphs, so D000h becomes linear address D0000h. `window_size` is
  // in bytes and needs 32 bits, because the full 64 KB window is 10000h.
  BoardModel(std::uint16_t base, std::uint16_t segment, std::uint32_t window_size)
      : base_(base), start_(static_cast<std::uint32_t>(segment) << 4), size_(window_size) {
    // The tests rely on this zero: a byte still 00 after a run was never written, since the
    // patterns are AAh and 55h.
    ram_.fill(0x00);
  }

  // Reads of `offset` give these values one after another, the last one from then on;
  // writes to it are lost.
  void script(std::uint16_t offset, std::vector<std::uint8_t> reads) {
    // The position starts at 0, so the program's first read of this offset gets the first value.
    scripts_[offset] = Script{std::move(reads), 0};
  }
  void stuck(std::uint16_t offset, std::uint8_t value) { script(offset, {value}); }

  // Returns false and leaves `value` alone when the board does not answer.
  bool read(std::uint32_t linear, std::uint8_t& value) override {
    // Noted before decoding, so an access outside the adapter area counts even while the window is
    // off.
    note_stray(linear);
    if (!decodes(linear)) return false;
    const auto offset = static_cast<std::uint16_t>(linear - start_);
    auto it = scripts_.find(offset);
    if (it == scripts_.end()) {
      value = ram_[offset];
    } else {
      Script& s = it->second;
      // With {00h, 5Ah} the first read gives 00h and every later one 5Ah. The position moves on
      // with each bus read, so the number of reads the program makes decides what it sees.
      value = s.reads[s.next < s.reads.size() ? s.next : s.reads.size() - 1];
      ++s.next;
    }
    return true;
  }
  bool write(std::uint32_t linear, std::uint8_t value) override {
    note_stray(linear);
    if (!decodes(linear)) return false;
    const auto offset = static_cast<std::uint16_t>(linear - start_);
    // A write to a scripted offset is still answered, since the board decodes the address, but the
    // value is dropped and the script stays in charge of what reads give.
    if (!scripts_.contains(offset)) ram_[offset] = value;
    return true;
  }
  void out(std::uint16_t port, std::uint8_t value) override {
    // Only the base port switches the window; the write to base + 2 that expected_traffic lists
    // has no effect here. Any value other than the on value switches the window off.
    if (port == base_) window_on_ = value == memprobe::window_on;
  }

  [[nodiscard]] bool window_on() const { return window_on_; }
  // Looks straight into the RAM without going over the bus, so it adds nothing to the log, uses up
  // no scripted value and works with the window off. For a scripted offset it does not show what
  // the program read.
  [[nodiscard]] std::uint8_t ram(std::uint16_t offset) const { return ram_[offset]; }
  // Accesses that reached the bus outside the adapter area.
  [[nodiscard]] const std::vector<std::uint32_t>& strays() const { return strays_; }

 private:
  struct Script {
    std::vector<std::uint8_t> reads;
    std::size_t next;
  };
  bool decodes(std::uint32_t linear) const {
    // The lower bound must be tested first: the subtraction is unsigned and would wrap for an
    // address below the window. With start D0000h and size 2000h, D1FFFh is decoded and D2000h is
    // not.
    return window_on_ && linear >= start_ && linear - start_ < size_;
  }
  void note_stray(std::uint32_t linear) {
    // The end is exclusive: an access at `adapter_area_end` itself is already a stray.
    if (linear < adapter_area_start || linear >= adapter_area_end) strays_.push_back(linear);
  }

  std::uint16_t base_;
  std::uint32_t start_;
  std::uint32_t size_;
  bool window_on_ = false;
  // Has an entry for every 16-bit offset, so indexing with a uint16_t cannot leave the array, even
  // when the window is smaller.
  std::array<std::uint8_t, 0x10000> ram_{};
  std::map<std::uint16_t, Script> scripts_;
  std::vector<std::uint32_t> strays_;
};

struct Outcome {
  int status;
  std::string output;
};

// Runs memprobe in this process on the given PC. Boards must be attached before the call, and the
// bus log can be read from `pc` afterwards.
Outcome run_memprobe(TestPc& pc, const std::vector<const char*>& args) {
  const int status = run_program(pc, [&] { return memprobe::run(pc, Args(args)); });
  return Outcome{status, pc.output()};
}

const std::string banner = "ZVX Zorvaplex Memory Test Utility Ver[0.00]\n\n";
const std::string usage =
    "Usage:\nmemprobe a=memory_seg p=port n=num_k_bytes_to_test (default=8k)\n"
    "a=\t\t:Valid range C800h <-> F000\n"
    "p=\t\t:Valid range 100h <-> 3FC, must be evenly divisible by 4\n"
    "n=\t\t:Valid quantities 8,32,64\n"
    "Use 8k for Zorvaplex-KV300\nUse 64k for Zorvaplex\n"
    "Example: memprobe a=d000 p=300 n=64\n";
// Counts 69 characters with its newline; the last test checks the dump line's columns against it.
const std::string header = "|------------------- H E X ---------------------|--- A S C I I ----|\n";
const std::string legend =
    "\nLegend:\n"
    "-Random values indicates memory used by another device, i.e. SCSI or Network\n"
    "-All FF indicates the command line arguments don't match the hardware settings\n"
    " on the Zorvaplex-(KV300). Or...\n"
    "-That the memory is unavailable for the ISA bus due to Shadow RAM and/or\n"
    " Plug and Play settings in the CMOS setup.\n";

// Reads are compared by address only; what they gave is the board's business.
std::vector<Event> comparable(std::vector<Event> log) {
  // The log is a copy, so the PC's own log keeps its values. Write and out events keep theirs for
  // the comparison, because there the value is the program's doing.
  for (Event& e : log) {
    if (e.kind == Kind::read) e.value = 0;
  }
  return log;
}

// The bus traffic of a test: registers on, then each pattern pass (writes, then reads up to
// and including a failing byte), the dump's three reads per byte, and the window off.
struct Traffic {
  // The register port; the setup also writes to base + 2.
  std::uint16_t base;
  std::uint16_t segment;
  // The number of bytes tested, which is also the distance from the first address to the end
  // address printed. For n=8 it is 1FFFh: the output says d0000 -> d1fff and the last byte touched
  // is D1FFEh.
  std::uint16_t size;
  int failing_pass = -1;  // 0 for AAh, 1 for 55h, -1 when both pass
  // Counted from the tested segment, and used only when `failing_pass` is 0 or 1.
  std::uint16_t failing_offset = 0;
};

// Builds the complete log in bus order, reads with value 0 as comparable() leaves them. The caller
// compares for equality, so an extra, absent or swapped access fails the test.
std::vector<Event> expected_traffic(const Traffic& t) {
  const std::uint32_t start = static_cast<std::uint32_t>(t.segment) << 4;
  std::vector<Event> log;
  // The sum is computed as an int, so base FFFCh gives FFFEh without wrapping.
  log.push_back({Kind::out, static_cast<std::uint32_t>(t.base + 2), 0x00});
  log.push_back({Kind::out, t.base, 0x40});
  const std::uint8_t patterns[] = {0xAA, 0x55};
  for (int pass = 0; pass < 2; ++pass) {
    // The whole range is written before the first byte is read back, so a pass also notices a byte
    // disturbed by a later write.
    for (std::uint32_t i = 0; i < t.size; ++i)
      log.push_back({Kind::write, start + i, patterns[pass]});
    // The failing byte itself has been read, hence the + 1: a failure at offset 2000h means 2001h
    // comparison reads.
    const std::uint32_t last = pass == t.failing_pass ? t.failing_offset + 1u : t.size;
    for (std::uint32_t i = 0; i < last; ++i) log.push_back({Kind::read, start + i, 0});
    if (pass == t.failing_pass) {
      // The dump shows 16 bytes but stops at the end of the tested range. With size 1FFFh and a
      // failure at 1FFCh, three bytes are left.
      const std::uint32_t k = std::min<std::uint32_t>(16, t.size - t.failing_offset);
      for (std::uint32_t i = 0; i < k; ++i) {
        // One read each for the character, the high digit and the low digit, all for one byte
        // before the next byte is read.
        for (int r = 0; r < 3; ++r) log.push_back({Kind::read, start + t.failing_offset + i, 0});
      }
      // A failure ends the test, so after a failed AAh pass the 55h pattern is never written.
      break;
    }
  }
  // Expected after a failure as well as after a pass, and only once the dump is done, since the
  // dump needs the window on.
  log.push_back({Kind::out, t.base, 0x00});
  return log;
}

// --- arguments that end the run before the board is touched ---

TEST(MemprobeTest, RefusalsEndWithStatusZeroAndTouchNothing) {
  struct Row {
    // Arguments are taken in order and the first unknown or help argument ends the run: P=300
    // before help gives the unknown-parameter line, not the usage. Segment and port are checked
    // once all arguments are taken, the segment first, so a=c7ff with p=301 names only the
    // segment.
    std::vector<const char*> args;
    // Everything printed after the banner. The unknown-parameter line stands alone, while a bad
    // segment or port is followed by the usage.
    std::string after_banner;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {{}, usage},
      {{"a=d000"}, usage},
      {{"p=300"}, usage},
      {{"a=d000", "p=300", "help"}, usage},
      {{"hi", "a=d000", "p=300"}, usage},
      {{"a=d000", "?x"}, usage},
      {{"a=d000", "p=300", "/?"}, usage},
      {{"-h", "a=d000"}, usage},
      {{"-hx", "p=300"}, usage},
      {{"a=d000", "p=300", "n=64", "h"}, usage},
      {{"A=d000", "p=300"}, "Unknown paramter A=d000\n"},
      {{"a=d000", "x=1"}, "Unknown paramter x=1\n"},
      {{"a=d000", "P=300", "help"}, "Unknown paramter P=300\n"},
      {{"a=d000", "p=300", "N=8"}, "Unknown paramter N=8\n"},
      {{"a=d000", "p=300", ""}, "Unknown paramter \n"},
      {{"/h", "a=d000"}, "Unknown paramter /h\n"},
      {{"a=C7FF", "p=300"}, "Invalid segment address c7ff!!\n\n" + usage},
      {{"a=F000", "p=300"}, "Invalid segment address f000!!\n\n" + usage},
      {{"a=0", "p=300"}, "Invalid segment address 0!!\n\n" + usage},
      {{"a=0xd000", "p=300"}, "Invalid segment address 0!!\n\n" + usage},
      {{"a=", "p=300"}, "Invalid segment address 0!!\n\n" + usage},
      {{"a=c7ff", "p=301"}, "Invalid segment address c7ff!!\n\n" + usage},
      {{"a=d000", "p=301"}, "Invalid port address 301, not divisible by 4!!\n\n" + usage},
      {{"a=d000", "p=302"}, "Invalid port address 302, not divisible by 4!!\n\n" + usage},
      {{"a=d000", "p=12345"}, "Invalid port address 2345, not divisible by 4!!\n\n" + usage},
      {{"n=16", "a=d000", "p=3"},
       "Defaulting to 8k\nInvalid port address 3, not divisible by 4!!\n\n" + usage},
      // A later value replaces an earlier one.
      {{"a=d000", "p=300", "a=c000"}, "Invalid segment address c000!!\n\n" + usage},
      {{"a=d000", "p=300", "p=303"}, "Invalid port address 303, not divisible by 4!!\n\n" + usage},
      // Without a segment or a port there is nothing to test.
      {{"p=300", "n=8"}, usage},
      {{"a=d000", "n=8"}, usage},
      {{"n=8", "n=64"}, usage},
      {{"a=c7ff", "n=8"}, "Invalid segment address c7ff!!\n\n" + usage},
      // The tested bytes must stay inside the adapter area, which ends at EFFFFh.
      {{"a=EFFF", "p=300"}, "Invalid segment address efff!!\n\n" + usage},
      {{"a=EE01", "p=300", "n=8"}, "Invalid segment address ee01!!\n\n" + usage},
      {{"a=E801", "p=300", "n=32"}, "Invalid segment address e801!!\n\n" + usage},
      {{"a=E001", "p=300", "n=64"}, "Invalid segment address e001!!\n\n" + usage},
      {{"a=EE01", "p=300", "n=7"},
       "Defaulting to 8k\nInvalid segment address ee01!!\n\n" + usage},
  };
  // clang-format on
  for (const Row& row : rows) {
    // Names the row in a failure message by its command line.
    std::string label;
    for (const char* a : row.args) label += std::string(a) + " ";
    SCOPED_TRACE(label);
    TestPc pc;
    BoardModel board(0x300, 0xD000, 0x10000);
    pc.attach(&board);
    const Outcome got = run_memprobe(pc, row.args);
    EXPECT_EQ(got.output, banner + row.after_banner);
    // A refusal is not a failed memory test; status 1 is kept for those.
    EXPECT_EQ(got.status, 0);
    // The log holds port writes too, so this also shows that the window was never switched on.
    EXPECT_TRUE(pc.bus_log().empty());
  }
}

// Parsing stops at the first character that is not a hex digit, so D000h gives D000h, 12g4 gives
// 12h and 0xd000 gives 0. Higher digits fall off the top: fedcba98 leaves BA98h.
TEST(MemprobeTest, HexadecimalValuesKeepTheirLastFourDigits) {
  struct Row {
    const char* text;
    std::uint16_t value;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"d000", 0xD000}, {"D000h", 0xD000}, {"1d000", 0xD000}, {"fedcba98", 0xBA98},
      {"0xd000", 0x0000}, {"", 0x0000},     {"3Fc", 0x03FC},    {"12g4", 0x0012},
      {"ffff", 0xFFFF},   {"00000300", 0x0300},
  };
  // clang-format on
  for (const Row& row : rows) {
    EXPECT_EQ(memprobe::parse_hex(row.text), row.value) << row.text;
  }
  EXPECT_EQ(memprobe::hex_digit(0x0A), 'A');
  // Only the low four bits count, so the caller need not mask them: 39h gives '9' and FFh gives
  // 'F'. Letters come out in upper case, unlike the addresses in the messages.
  EXPECT_EQ(memprobe::hex_digit(0x39), '9');
  EXPECT_EQ(memprobe::hex_digit(0xFF), 'F');
}

// --- passed tests ---

TEST(MemprobeTest, PassedTestsTouchEveryTestedByteInOrder) {
  struct Row {
    std::vector<const char*> args;
    std::uint16_t base;
    std::uint16_t segment;
    // The byte count expected from the n argument: 1FFFh for 8 or none, 7FFFh for 32, FFFFh for
    // 64, and 2000h for a value that is defaulted. The figure in the testing line is this count in
    // thousands, rounded down: 65535 prints as 65k.
    std::uint16_t size;
    std::string after_banner;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {{"a=d000", "p=300"}, 0x300, 0xD000, 0x1FFF,
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d1fff, port 300 Passed!!\n"},
      {{"a=d000", "p=300", "n=8"}, 0x300, 0xD000, 0x1FFF,
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d1fff, port 300 Passed!!\n"},
      {{"a=d000", "p=300", "n=32"}, 0x300, 0xD000, 0x7FFF,
       "Testing 32k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d7fff, port 300 Passed!!\n"},
      {{"n=64", "p=300", "a=d000"}, 0x300, 0xD000, 0xFFFF,
       "Testing 65k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> dffff, port 300 Passed!!\n"},
      {{"a=d000", "p=300", "n=16"}, 0x300, 0xD000, 0x2000,
       "Defaulting to 8k\n"
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d2000, port 300 Passed!!\n"},
      {{"n=abc", "a=d000", "p=300"}, 0x300, 0xD000, 0x2000,
       "Defaulting to 8k\n"
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d2000, port 300 Passed!!\n"},
      {{"a=d000", "p=300", "n=99999999999999999999"}, 0x300, 0xD000, 0x2000,
       "Defaulting to 8k\n"
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d2000, port 300 Passed!!\n"},
      {{"a=d000", "p=300", "n= \t+32k"}, 0x300, 0xD000, 0x7FFF,
       "Testing 32k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d7fff, port 300 Passed!!\n"},
      {{"a=1d000", "p=300"}, 0x300, 0xD000, 0x1FFF,
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d1fff, port 300 Passed!!\n"},
      {{"a=D000h", "p=300h"}, 0x300, 0xD000, 0x1FFF,
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d1fff, port 300 Passed!!\n"},
      {{"a=C800", "p=300"}, 0x300, 0xC800, 0x1FFF,
       "Testing 08k of Memory at c8000, port 300\n"
       "\nMemory test at c8000 -> c9fff, port 300 Passed!!\n"},
      {{"a=EE00", "p=300"}, 0x300, 0xEE00, 0x1FFF,
       "Testing 08k of Memory at ee000, port 300\n"
       "\nMemory test at ee000 -> effff, port 300 Passed!!\n"},
      {{"a=e000", "p=300", "n=64"}, 0x300, 0xE000, 0xFFFF,
       "Testing 65k of Memory at e0000, port 300\n"
       "\nMemory test at e0000 -> effff, port 300 Passed!!\n"},
      {{"a=d000", "p=0"}, 0x000, 0xD000, 0x1FFF,
       "Testing 08k of Memory at d0000, port 000\n"
       "\nMemory test at d0000 -> d1fff, port 000 Passed!!\n"},
      {{"a=d000", "p=4"}, 0x004, 0xD000, 0x1FFF,
       "Testing 08k of Memory at d0000, port 004\n"
       "\nMemory test at d0000 -> d1fff, port 004 Passed!!\n"},
      {{"a=d000", "p=ffc"}, 0xFFC, 0xD000, 0x1FFF,
       "Testing 08k of Memory at d0000, port ffc\n"
       "\nMemory test at d0000 -> d1fff, port ffc Passed!!\n"},
      {{"a=d000", "p=fffc"}, 0xFFFC, 0xD000, 0x1FFF,
       "Testing 08k of Memory at d0000, port fffc\n"
       "\nMemory test at d0000 -> d1fff, port fffc Passed!!\n"},
      {{"a=c000", "p=301", "a=d000", "p=300"}, 0x300, 0xD000, 0x1FFF,
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d1fff, port 300 Passed!!\n"},
  };
  // clang-format on
  for (const Row& row : rows) {
    std::string label;
    for (const char* a : row.args) label += std::string(a) + " ";
    SCOPED_TRACE(label);
    TestPc pc;
    // The window is the full 64 KB whatever size is tested, so it is memprobe and not the board
    // that ends the accesses.
    BoardModel board(row.base, row.segment, 0x10000);
    pc.attach(&board);
    const Outcome got = run_memprobe(pc, row.args);
    EXPECT_EQ(got.output, banner + row.after_banner);
    EXPECT_EQ(got.status, 0);
    // The traffic's failing pass stays at -1, so both passes are expected in full. For 1FFFh bytes
    // that makes 4 * 8191 accesses to memory and 3 to ports, 32767 events in all.
    EXPECT_TRUE(comparable(pc.bus_log()) == expected_traffic({row.base, row.segment, row.size}));
    EXPECT_FALSE(board.window_on());
    EXPECT_TRUE(board.strays().empty());
    // The last byte written holds the second pattern; the one past the tested range is
    // never touched.
    EXPECT_EQ(board.ram(static_cast<std::uint16_t>(row.size - 1)), 0x55);
    // The 64 KB rows skip this check; the log comparison above still covers their end.
    if (row.size < 0xFFFF) {
      EXPECT_EQ(board.ram(row.size), 0x00);
    }
  }
}

// --- failed tests ---

struct Fault {
  // Counted from the start of the board's window, not from the segment memprobe is told to test.
  std::uint16_t offset;
  // The first value answers the comparison in the AAh pass. A lone AAh passes there and fails in
  // the 55h pass, and the dump then shows AA among bytes of 55.
  std::vector<std::uint8_t> reads;
};

TEST(MemprobeTest, FailedTestsDumpTheWindowAsItReadsNow) {
  struct Row {
    const char* name;
    std::vector<const char*> args;
    // Kept apart from the traffic's segment so that a row can place the board somewhere other than
    // where memprobe looks.
    std::uint16_t board_segment;
    // In bytes. With 2000h and n=64 the test runs off the window and fails at offset 2000h.
    std::uint32_t board_window;
    // For {00h, 7Ah, 31h, 2Fh} the comparison takes 00h and fails, then the dump takes 'z' as the
    // character, 3 from 31h and F from 2Fh, and prints 3F with a z. The row with seventeen entries
    // puts a Q just past the sixteen dumped bytes, where it must not show up.
    std::vector<Fault> faults;
    // Also supplies the base port for the board model.
    Traffic traffic;
    std::string after_banner;
  };
  const std::string ff16 = "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF * ................ *\n";
  // clang-format off
  const std::vector<Row> rows = {
      {"window not at the named segment: all FF",
       {"a=c800", "p=300"}, 0xD000, 0x10000, {},
       {0x300, 0xC800, 0x1FFF, 0, 0x0000},
       "Testing 08k of Memory at c8000, port 300\n"
       "\nMemory test at c8000 -> c9fff, port 300 Failed at c8000!!\n\n"
       "Contents of this address are:\n" + header + ff16 + legend},
      {"window smaller than the test",
       {"a=d000", "p=300", "n=64"}, 0xD000, 0x2000, {},
       {0x300, 0xD000, 0xFFFF, 0, 0x2000},
       "Testing 65k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> dffff, port 300 Failed at d2000!!\n\n"
       "Contents of this address are:\n" + header + ff16 + legend},
      {"three bytes from the end",
       {"a=d000", "p=300"}, 0xD000, 0x10000, {{0x1FFC, {0x41}}},
       {0x300, 0xD000, 0x1FFF, 0, 0x1FFC},
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d1fff, port 300 Failed at d1ffc!!\n\n"
       "Contents of this address are:\n" + header + "41 AA AA * A.. *\n" + legend},
      {"last byte of a defaulted size",
       {"a=d000", "p=300", "n=16"}, 0xD000, 0x10000, {{0x1FFF, {0x00}}},
       {0x300, 0xD000, 0x2000, 0, 0x1FFF},
       "Defaulting to 8k\n"
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d2000, port 300 Failed at d1fff!!\n\n"
       "Contents of this address are:\n" + header + "00 * . *\n" + legend},
      {"bit stuck high: the 55h pass fails",
       {"a=e000", "p=300", "n=32"}, 0xE000, 0x10000, {{0x0100, {0xAA}}},
       {0x300, 0xE000, 0x7FFF, 1, 0x0100},
       "Testing 32k of Memory at e0000, port 300\n"
       "\nMemory test at e0000 -> e7fff, port 300 Failed at e0100!!\n\n"
       "Contents of this address are:\n" + header +
       "AA 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 * .UUUUUUUUUUUUUUU *\n" + legend},
      {"byte changed after the comparison shows its new value",
       {"a=d000", "p=300"}, 0xD000, 0x10000, {{0x0010, {0x00, 0x5A}}},
       {0x300, 0xD000, 0x1FFF, 0, 0x0010},
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d1fff, port 300 Failed at d0010!!\n\n"
       "Contents of this address are:\n" + header +
       "5A AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA * Z............... *\n" + legend},
      {"character, high digit and low digit are read one after another",
       {"a=d000", "p=300"}, 0xD000, 0x10000, {{0x0000, {0x00, 0x7A, 0x31, 0x2F}}},
       {0x300, 0xD000, 0x1FFF, 0, 0x0000},
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d1fff, port 300 Failed at d0000!!\n\n"
       "Contents of this address are:\n" + header +
       "3F AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA * z............... *\n" + legend},
      {"only ASCII letters and digits show as themselves",
       {"a=d000", "p=300"}, 0xD000, 0x10000,
       {{0, {'/'}}, {1, {'0'}}, {2, {'9'}}, {3, {':'}}, {4, {'@'}}, {5, {'A'}}, {6, {'Z'}},
        {7, {'['}}, {8, {'`'}}, {9, {'a'}}, {10, {'z'}}, {11, {'{'}}, {12, {0x7F}},
        {13, {0xC1}}, {14, {' '}}, {15, {0xFF}}, {16, {'Q'}}},
       {0x300, 0xD000, 0x1FFF, 0, 0x0000},
       "Testing 08k of Memory at d0000, port 300\n"
       "\nMemory test at d0000 -> d1fff, port 300 Failed at d0000!!\n\n"
       "Contents of this address are:\n" + header +
       "2F 30 39 3A 40 41 5A 5B 60 61 7A 7B 7F C1 20 FF * .09..AZ..az..... *\n" + legend},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestPc pc;
    BoardModel board(row.traffic.base, row.board_segment, row.board_window);
    // The scripts must be in place before the run, because the first read of an offset already
    // takes a value from them.
    for (const Fault& f : row.faults) board.script(f.offset, f.reads);
    pc.attach(&board);
    const Outcome got = run_memprobe(pc, row.args);
    EXPECT_EQ(got.output, banner + row.after_banner);
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(comparable(pc.bus_log()) == expected_traffic(row.traffic));
    // The failure path has to switch the window off as well, or the board would go on answering at
    // those addresses.
    EXPECT_FALSE(board.window_on());
    EXPECT_TRUE(board.strays().empty());
  }
}

// Nothing answers at C8000h, so the failure comes at the first byte and the dump has its full
// sixteen columns; a shorter dump would move the asterisks to the left.
TEST(MemprobeTest, DumpLineLinesUpUnderTheHeader) {
  TestPc pc;
  BoardModel board(0x300, 0xD000, 0x10000);
  pc.attach(&board);
  const std::vector<const char*> args = {"a=c800", "p=300"};
  const std::string out = run_memprobe(pc, args).output;
  const std::size_t at = out.find(header);
  // Stops here if there was no dump, since the positions below are computed from `at`.
  ASSERT_NE(at, std::string::npos);
  // The header ends with its newline, so the dump line starts right after it; the line's own
  // newline is left out.
  const std::string line =
      out.substr(at + header.size(), out.find('\n', at + header.size()) - (at + header.size()));
  // Sixteen times "XX " is 48, then "* ", sixteen characters and " *" make 68. The header is one
  // longer because its newline is counted. Both sizes are asserted first, so the indexes below
  // stay in range.
  ASSERT_EQ(line.size(), 68u);
  ASSERT_EQ(header.size(), 69u);
  EXPECT_EQ(header[48], '|');
  EXPECT_EQ(line[48], '*');
  EXPECT_EQ(header[67], '|');
  EXPECT_EQ(line[67], '*');
}

}  // namespace
}  // namespace zvx
