// The platform pieces programs rely on, on the test PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/decimal.h"
#include "platform/test_pc.h"
#include "services/port_services.h"

namespace zvx {
namespace {

// `size` must not exceed the 128 bytes of the local buffer. Each line is copied into the vector
// before the next read overwrites that buffer, and input that is empty from the start gives an
// empty vector.
std::vector<std::string> read_all_lines(TestPc& pc, int size) {
  std::vector<std::string> lines;
  char buffer[128];
  while (pc.read_line(buffer, size) != nullptr) lines.emplace_back(buffer);
  return lines;
}

TEST(LineRead, HasTheSemanticsOfTheCLineRead) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::string hundred(100, 'x');
  const std::string seventy_nine(79, 'y');
  // With a size of 80 a read returns at most 79 characters and the terminator. So 100 x's split
  // into 79 and 21, 78 z's still fit with their line end, and 79 y's fill the buffer and leave the
  // line end to come back as a line of its own.
  const std::vector<Case> cases = {
      {"abc\n", {"abc\n"}},
      {"\n", {"\n"}},
      {hundred + "\n", {std::string(79, 'x'), std::string(21, 'x') + "\n"}},
      {seventy_nine + "\n", {seventy_nine, "\n"}},
      {std::string(78, 'z') + "\n", {std::string(78, 'z') + "\n"}},
      {"no line end", {"no line end"}},
      {"a\nb\n", {"a\n", "b\n"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    TestPc pc;
    pc.set_input(c.input);
    EXPECT_EQ(read_all_lines(pc, 80), c.lines) << c.input;
  }
}

// The keys and the line read take from one position in the input: after 'k' the line starts at
// "12". Only getche echoes, so the output holds "z" and not "kz".
TEST(LineRead, KeysAndLinesShareStandardInput) {
  TestPc pc;
  pc.set_input("k12\nz");
  EXPECT_EQ(pc.getch(), 'k');
  char buffer[80];
  ASSERT_NE(pc.read_line(buffer, 80), nullptr);
  EXPECT_STREQ(buffer, "12\n");
  EXPECT_EQ(pc.getche(), 'z');
  EXPECT_EQ(pc.output(), "z");
  EXPECT_EQ(pc.getch(), Stream::end_of_input);
}

std::string read_text(TestPc& pc, const std::string& bytes) {
  pc.put_file("in.txt", bytes);
  auto s = pc.open_file("in.txt", false);
  std::string out;
  // `c` stays an int until it has been compared, so that a byte FFh in the file is not confused
  // with the end of input. One of the cases below holds that byte.
  for (int c = s->get(); c != Stream::end_of_input; c = s->get()) out += static_cast<char>(c);
  return out;
}

TEST(DosTextFile, ReadingTranslatesCrLfAndStopsAtCtrlZ) {
  struct Case {
    std::string file, read;
  };
  // 4095 characters and the CR make 4096 bytes. The case depends on that read size: with another
  // one it would still pass but no longer split the pair.
  std::string boundary(4095, 'a');
  boundary += "\r\nb";  // the CR ends one read of the file and the LF starts the next
  // Only a CR directly before an LF is dropped, so CR CR LF keeps its first CR and a CR at the
  // very end stays. The literal after \x1a is split because the hex escape would otherwise take in
  // the "cd", and the NUL case gives its length because the NUL would end the string.
  const std::vector<Case> cases = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"lone\rcr\r", "lone\rcr\r"},
      {"\r\r\n", "\r\n"},
      {"ab\x1a" "cd\r\n", "ab"},
      {"\x1a", ""},
      {"bare\nlf", "bare\nlf"},
      {std::string("\0\xff", 2), std::string("\0\xff", 2)},
      {boundary, std::string(4095, 'a') + "\nb"},
  };
  for (const auto& c : cases) {
    TestPc pc;
    EXPECT_EQ(read_text(pc, c.file), c.read) << c.file;
  }
}

TEST(DosTextFile, WritingStoresLfAsCrLf) {
  TestPc pc;
  {
    auto s = pc.open_file("out.txt", true);
    ASSERT_TRUE(s);
    // A CR already in the text gets no special treatment: "b\r\n" is stored as b CR CR LF, because
    // the LF brings its own CR.
    const std::string text = "a\nb\r\n\n";
    EXPECT_TRUE(s->write(text.data(), text.size()));
    EXPECT_TRUE(s->close());
  }
  EXPECT_EQ(pc.file("out.txt"), std::string("a\r\nb\r\r\n\r\n"));
}

TEST(DosTextFile, AFailedWriteIsReported) {
  TestPc pc;
  pc.fail_writes_after("full.txt", 10);
  auto s = pc.open_file("full.txt", true);
  ASSERT_TRUE(s);
  const std::string text(100, 'q');
  s->write(text.data(), text.size());  // buffered: the failure may show only at the flush
  // The result of the close is the one that counts, since it comes after everything buffered has
  // been tried. Of the 100 bytes the first 10 stay in the file.
  EXPECT_FALSE(s->close());
  EXPECT_EQ(pc.file("full.txt")->size(), 10u);
}

TEST(DosTextFile, OpeningEmptyOrMissingNamesFails) {
  TestPc pc;
  EXPECT_EQ(pc.open_file("", true), nullptr);
  EXPECT_EQ(pc.open_file("", false), nullptr);
  EXPECT_EQ(pc.open_file("missing.txt", false), nullptr);
  EXPECT_NE(pc.open_file("new.txt", true), nullptr);
}

TEST(TickWord, FollowsTheClockAndWraps) {
  struct Case {
    std::uint64_t ticks;
    std::uint16_t low, high;
  };
  // The two words are the halves of one 32-bit count: the last tick of the day is 1800AFh, or
  // 1573039, and the next one sets both halves back to zero.
  const std::vector<Case> cases = {
      {0, 0, 0},
      {1, 1, 0},
      {65535, 0xFFFF, 0},
      {65536, 0x0000, 1},
      {65537, 0x0001, 1},
      {ticks_per_day - 1, 0x00AF, 0x0018},
      {ticks_per_day, 0, 0},  // midnight
  };
  for (const auto& c : cases) {
    TestPc pc;
    pc.set_ticks(c.ticks);
    EXPECT_EQ(pc.peekw(FarPtr{0x0040, 0x006C}), c.low) << c.ticks;
    EXPECT_EQ(pc.peekw(FarPtr{0x0040, 0x006E}), c.high) << c.ticks;
    // 0000:046C and 0040:006C are the same linear address, 0046Ch, so the byte read must give the
    // low half of the same word.
    EXPECT_EQ(pc.peekb(FarPtr{0x0000, 0x046C}), c.low & 0xFF) << c.ticks;
  }
}

TEST(TickWord, AdvancesAboutEighteenTimesASecond) {
  TestPc pc;
  pc.set_clock_ns(0);
  pc.advance_clock_ns(1'000'000'000);
  // The rate is a little over 18 ticks a second, and the started tick does not count.
  EXPECT_EQ(pc.peekw(FarPtr{0x0040, 0x006C}), 18);
  // 65535 and two more ticks make 65537, which leaves 1 in the low word.
  pc.set_ticks(65535);
  pc.advance_ticks(2);
  EXPECT_EQ(pc.peekw(FarPtr{0x0040, 0x006C}), 1);
  // A tick starts at ns_at_tick: one nanosecond earlier is still the tick before.
  pc.set_clock_ns(ns_at_tick(1000) - 1);
  EXPECT_EQ(pc.peekw(FarPtr{0x0040, 0x006C}), 999);
}

TEST(MemoryMap, UnmappedAddressesAreAnOpenBus) {
  TestPc pc;
  std::uint8_t buffer[4] = {1, 2, 3, 4};
  const FarPtr where = pc.place(buffer, sizeof buffer);
  EXPECT_EQ(pc.peekb(where.plus(2)), 3);
  pc.pokeb(where.plus(3), 9);
  EXPECT_EQ(buffer[3], 9);
  const std::vector<FarPtr> nowhere = {
      where.plus(4),  FarPtr{0x0000, 0x0000}, FarPtr{0xD000, 0x0000},
      FarPtr{0xFFFF, 0xFFFF}, FarPtr{0x9F00, 0x0001}, FarPtr{0x0040, 0x0010}};
  for (const FarPtr& p : nowhere) {
    // The write comes first so that the read shows it was dropped: an address that kept the byte
    // would give 12h, not FFh.
    pc.pokeb(p, 0x12);
    EXPECT_EQ(pc.peekb(p), 0xFF) << std::hex << p.packed();
  }
  EXPECT_EQ(buffer[0], 1);
}

// One byte more than 64 KB cannot be reached from one segment, whatever space is free. The same
// array may be placed again and again, each time at new addresses.
TEST(MemoryMap, PlaceRefusesWhatDoesNotFit) {
  TestPc pc;
  static std::uint8_t big[0x10000];
  EXPECT_THROW(pc.place(big, sizeof big + 1), std::length_error);
  // Conventional memory holds eight 64 KB buffers from 1000h:0000 below the driver's area.
  for (int i = 0; i < 8; ++i) pc.place(big, sizeof big);
  // The eight buffers take linear 10000h to 8FFFFh, so a ninth would need everything from 90000h
  // to 9FFFFh.
  EXPECT_THROW(pc.place(big, sizeof big), std::length_error);
}

// The device answers at a single address and returns false elsewhere, which leaves the read to the
// open bus. It is declared before the PC, so it outlives the PC it is attached to.
TEST(MemoryMap, DevicesAnswerAndTheAdapterAreaIsLogged) {
  struct Rom : BusDevice {
    bool read(std::uint32_t linear, std::uint8_t& v) override {
      if (linear != 0xD0000) return false;
      v = 0x42;
      return true;
    }
    bool write(std::uint32_t linear, std::uint8_t) override { return linear == 0xD0000; }
    // The port goes above the low byte and the value into it, so port 300h with 40h reads as
    // 30040h.
    void out(std::uint16_t port, std::uint8_t v) override { last_out = (port << 8) | v; }
    unsigned last_out = 0;
  } rom;
  TestPc pc;
  pc.attach(&rom);
  EXPECT_EQ(pc.peekb(FarPtr{0xD000, 0}), 0x42);
  EXPECT_EQ(pc.peekb(FarPtr{0xD000, 1}), 0xFF);
  pc.pokeb(FarPtr{0xC800, 0}, 7);
  pc.outp(0x300, 0x40);
  EXPECT_EQ(rom.last_out, 0x30040u);
  using K = TestPc::BusEvent::Kind;
  // Accesses are logged in order with linear addresses, whether or not a device answered: the read
  // at D0001h gave FFh and the write at C8000h was taken by nobody. The read after the detach
  // comes after this comparison, so it is not listed.
  const std::vector<TestPc::BusEvent> expected = {
      {K::read, 0xD0000, 0x42}, {K::read, 0xD0001, 0xFF}, {K::write, 0xC8000, 7}, {K::out, 0x300, 0x40}};
  EXPECT_EQ(pc.bus_log(), expected);
  pc.detach(&rom);
  EXPECT_EQ(pc.peekb(FarPtr{0xD000, 0}), 0xFF);
}

TEST(TextScreen, ClipsPastTheLastColumnAndRow) {
  TestPc pc;
  pc.set_rows(25);
  pc.clear();
  pc.move_to(1, 78);
  pc.write("abcdef");
  // The text starts in column 78, so column 77 is still blank and only "abc" fits up to column 80.
  // The blank row 2 shows that "def" did not wrap.
  EXPECT_EQ(pc.screen_text(1, 77, 4), " abc");
  EXPECT_EQ(pc.screen_row(2), std::string(80, ' '));
  pc.move_to(26, 1);
  pc.write("hidden");
  // Row 26 can be looked at only once there are 50 rows. Its blanks show that the text was dropped
  // when written and not kept for later.
  pc.set_rows(50);
  EXPECT_EQ(pc.screen_text(26, 1, 6), "      ");
  pc.move_to(50, 20);
  pc.write("<bottom>");
  EXPECT_EQ(pc.screen_text(50, 20, 8), "<bottom>");
  pc.move_to(24, 1);
  pc.write("Done\nnext");
  EXPECT_EQ(pc.screen_text(24, 1, 4), "Done");
  EXPECT_EQ(pc.screen_text(25, 1, 4), "next");
  pc.clear();
  EXPECT_EQ(pc.screen_text(25, 1, 4), "    ");
  // Only the two calls of clear count; changing the number of rows adds none.
  EXPECT_EQ(pc.clear_count(), 2);
}

// end() must not return. If it did, the check for a negative depth would stop the recursion and
// "never" would be printed six times, so the test would fail instead of running on.
void descend(Pc& pc, int depth) {
  if (depth < 0) return;
  if (depth == 0) pc.end(7);
  descend(pc, depth - 1);
  pc.printf("never");
}

TEST(Ending, EndUnwindsFromAnyDepthWithItsStatus) {
  TestPc pc;
  pc.printf("before %d", 1);
  const int status = run_program(pc, [&] {
    descend(pc, 5);
    return 0;
  });
  // The status is the 7 given to end(), not the 0 the program would have returned, and what was
  // printed before stays in the output.
  EXPECT_EQ(status, 7);
  EXPECT_EQ(pc.output(), "before 1");
}

TEST(Gate, WithoutAHandlerRegistersComeBackAsTheyWent) {
  TestPc pc;
  Regs in;
  in.ax = 0x0601;
  in.dx = 3;
  Regs out;
  SegRegs seg;
  seg.es = 0x1234;
  pc.int86x(0x14, in, out, seg);
  EXPECT_EQ(out, in);
  EXPECT_EQ(seg.es, 0x1234);
  pc.int86x(0x21, in, out, seg);  // no other vector is served, nor recorded
  // The call to vector 21h leaves no entry, so the single one is the call to 14h, with the
  // registers and ES as they went in.
  ASSERT_EQ(pc.calls().size(), 1u);
  EXPECT_EQ(pc.calls()[0].in.ax, 0x0601);
  EXPECT_EQ(pc.calls()[0].es, 0x1234);
}

// The gate moves the caller memory the registers name, and only that: a driver is handed the
// bytes the service reads (as the bus has them, past the end of a buffer too) and whatever it
// gives back is written no further than the service may write.
TEST(Gate, MovesTheCallerMemoryTheRegistersNameAndNoMore) {
  struct Row {
    const char* name;
    std::uint8_t ah;
    std::uint16_t bx, cx, si;
    std::string reads;      // what the driver is handed
    std::size_t written;    // bytes of the driver's 0xEE that land at the buffer
  };
  // The buffer holds 00h, 01h, ... up to 40h, and 40h from there on.
  std::string hundred;
  // This pattern must match the fill of `buffer` in the loop below, because the expected bytes are
  // cut from it.
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>(std::min(i, 0x40));
  const std::string start = hundred.substr(0, 10);
  const std::string record = hundred.substr(0, port_record::size);
  const std::uint16_t at = 0;  // the buffer's offset: a placed buffer is segment:0000
  // In the rows with 0700h in SI that register points away from the buffer, so a gate that used
  // the wrong register would hand over other bytes. With CX 110 the last ten bytes lie past the
  // 100-byte buffer and read as FFh, although `after` is placed next. The status query points
  // every register at the buffer and still moves nothing.
  const Row rows[] = {
      {"String Output reads CX at ES:BX", service::string_output, at, 10, 0x0700, start, 0},
      {"past its buffer, as the bus has it", service::string_output, at, 110, 0x0700,
       hundred + std::string(10, '\xFF'), 0},
      {"String Input writes at most CX", service::string_input, at, 20, 0x0700, "", 20},
      {"a record written from ES:SI", service::port_record_access, port_record::access_bx,
       port_record::write_cx, at, record, 0},
      {"a record read into ES:SI", service::port_record_access, port_record::access_bx,
       port_record::read_cx, at, "", 56},
      {"no record without BX 8000h", service::port_record_access, 0, port_record::read_cx, at,
       "", 0},
      {"a status query moves nothing", service::port_status, at, 50, at, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestPc pc;
    std::array<std::uint8_t, 100> buffer{};
    std::array<std::uint8_t, 300> after{};
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      buffer[i] = static_cast<std::uint8_t>(std::min<std::size_t>(i, 0x40));
    }
    after.fill(0x33);
    const FarPtr where = pc.place(buffer.data(), buffer.size());
    pc.place(after.data(), after.size());
    std::string handed;
    pc.set_handler([&](const Regs&, Regs&, SegRegs&, CallBytes& bytes) {
      handed.assign(bytes.reads.begin(), bytes.reads.end());
      // The handler always gives back 400 bytes, more than any row allows, so the limit must come
      // from the gate.
      bytes.writes.assign(400, 0xEE);
    });
    Regs in;
    in.set_ah(row.ah);
    ASSERT_EQ(where.offset, at);
    in.bx = row.bx;
    in.cx = row.cx;
    in.si = row.si;
    Regs out;
    SegRegs seg;
    seg.es = where.segment;
    pc.int86x(port_interrupt, in, out, seg);
    EXPECT_EQ(handed, row.reads);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      // For String Input with CX 20, bytes 0 to 19 turn into EEh and byte 20 still holds 14h. Rows
      // that write nothing must find the whole pattern untouched.
      ASSERT_EQ(buffer[i], i < row.written ? 0xEE : std::min<std::size_t>(i, 0x40)) << i;
    }
    for (const std::uint8_t b : after) ASSERT_EQ(b, 0x33);
  }
}

}  // namespace
}  // namespace zvx

namespace zvx {
namespace {

TEST(DecimalWord, ReadsAsTheCLibraryIntoSixteenBits) {
  struct Case {
    const char* text;
    std::uint16_t value;
  };
  // Values wrap into the word instead of stopping at its limits: 70000 - 65536 is 4464, and -32768
  // becomes 8000h. Leading blanks and one sign are accepted, but a blank after the sign ends the
  // number before any digit, which gives 0.
  const Case cases[] = {
      {"1024", 1024},  {" \t42x", 42},  {"+7", 7},          {"-1", 0xFFFF},     {"70000", 4464},
      {"abc", 0},      {"", 0},         {"- 5", 0},         {"65536", 0},       {"-32768", 0x8000},
      // A digit run of any length is kept modulo 65536: 10^20 is a multiple of 65536.
      {"100000000000000000000", 0},     {"100000000000000000001", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal_word(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace zvx
