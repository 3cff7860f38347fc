// A small program on the host PC for host_pc_test:
//   probe keys     prints "start", reads a line, then polls the key test until a key waits (or
//                  a stop signal arrives), prints "end" and ends with status 0
//   probe key-test one key test, printing its answer
//   probe prints   prints 50 short lines, a key test after each and no flush, then "end"
//   probe gone     port 0's answers before and after the driver goes away
//   probe int14    raises INT 14H for port 0 with AH 02h, 03h, 05h, 06h, 0Ah and 0Ch and prints
//                  the AX that came back, and DX
//   probe screen   writes a clipped text on the screen
#include <cstring>
#include <poll.h>

#include "platform/host_main.h"

namespace {

int probe(zvx::Pc& pc, zvx::Args args) {
  const char* mode = args.empty() ? "" : args[0];
  if (std::strcmp(mode, "keys") == 0) {
    pc.printf("start\n");
    char line[80];
    if (pc.read_line(line, sizeof line) == nullptr) return 3;
    bool announced = false;
    while (!pc.kbhit()) {
      if (!announced) {
        pc.printf("raw\n");
        pc.standard_output().flush();
        announced = true;
      }
      ::poll(nullptr, 0, 5);  // the program's own pacing between key tests
    }
    pc.printf("end\n");
    return 0;
  }
  if (std::strcmp(mode, "prints") == 0) {
    // Only printing between key tests: no terminal, driver or tick, and less than a buffer.
    for (int i = 0; i < 50; ++i) {
      pc.printf("line %d\n", i);
      if (pc.kbhit()) return 3;
    }
    pc.printf("end\n");
    return 0;
  }
  if (std::strcmp(mode, "key-test") == 0) {
    const bool key = pc.kbhit();
    pc.printf("key test %d\n", key ? 1 : 0);
    return 0;
  }
  if (std::strcmp(mode, "gone") == 0) {
    // Port 0's answers before and after the driver goes away (the test stops it while the
    // probe waits for a line).
    auto call = [&](std::uint8_t service, std::uint16_t& bx, std::uint16_t& es) {
      zvx::Regs in, out;
      in.ax = static_cast<std::uint16_t>(service << 8);
      zvx::SegRegs seg;
      pc.int86x(0x14, in, out, seg);
      bx = out.bx;
      es = seg.es;
      return out.ax;
    };
    std::uint16_t bx = 0, es = 0;
    pc.printf("before 06h=%04X\n", call(0x06, bx, es));
    pc.standard_output().flush();
    char line[80];
    if (pc.read_line(line, sizeof line) == nullptr) return 3;
    const unsigned identify = call(0x06, bx, es);
    const unsigned status = call(0x03, bx, es);
    const unsigned waiting = call(0x0A, bx, es);
    const unsigned input = call(0x0F, bx, es);
    call(0x0D, bx, es);
    pc.printf("after 06h=%04X 03h=%04X 0Ah=%04X 0Fh=%04X 0Dh=%04X:%04X flag=%02X window=%02X\n",
              identify, status, waiting, input, es, bx, pc.peekb(zvx::FarPtr{0x9F00, 0}),
              pc.peekb(zvx::FarPtr{0xD000, 0}));
    return 0;
  }
  if (std::strcmp(mode, "int14") == 0) {
    zvx::Regs out;
    for (const std::uint8_t service : {0x02, 0x03, 0x05, 0x06, 0x0A, 0x0C}) {
      zvx::Regs in;
      in.ax = static_cast<std::uint16_t>(service << 8);
      in.dx = 0;
      zvx::SegRegs seg;
      pc.int86x(0x14, in, out, seg);
      pc.printf("%02Xh=%04X ", service, out.ax);
    }
    pc.printf("DX=%04X\n", out.dx);
    return 0;
  }
  if (std::strcmp(mode, "screen") == 0) {
    pc.set_rows(25);
    pc.clear();
    pc.move_to(1, 78);
    pc.write("abcdef");
    pc.move_to(25, 1);
    pc.write("Done\n");
    return 0;
  }
  pc.printf("unknown mode\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return zvx::host_main(argc, argv, probe, {"host_pc_probe"}); }
