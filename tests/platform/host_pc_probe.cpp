// A small program on the host PC for host_pc_test:
//   probe keys     prints "start", reads a line, then polls the key test until a key waits (or
//                  a stop signal arrives), prints "end" and ends with status 0
//   probe key-test one key test, printing its answer
//   probe int14    raises INT 14H 06h for port 0 and prints the registers that came back
//   probe screen   writes a clipped text on the screen
#include <cstring>
#include <poll.h>

#include "platform/host_pc.h"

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
  if (std::strcmp(mode, "key-test") == 0) {
    const bool key = pc.kbhit();
    pc.printf("key test %d\n", key ? 1 : 0);
    return 0;
  }
  if (std::strcmp(mode, "int14") == 0) {
    zvx::Regs in, out;
    in.ax = 0x0600;
    in.dx = 0;
    zvx::SegRegs seg;
    pc.int86x(0x14, in, out, seg);
    pc.printf("AX=%04X DX=%04X\n", out.ax, out.dx);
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

int main(int argc, char** argv) { return zvx::host_main(argc, argv, probe); }
