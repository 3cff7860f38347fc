// memprobe on the driver core's board in-process: the board's own decoding of its register
// and of its window, with the RAM it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memprobe/memprobe.h"
#include "platform/test_pc.h"
#include "tests/support/in_process_driver.h"

namespace zvx {
namespace {

struct Row {
  const char* name;
  driver::BoardConfig board;  // {} is the default board: 300h, D000h, 64 KB
  std::vector<const char*> args;
  int status;
  const char* verdict;  // the line after the testing line, up to its "!!"
};

TEST(MemprobeCoreTest, BoardWindowAsTheDriverServesIt) {
  const std::vector<Row> rows = {
      {"default board, whole window",
       {},
       {"a=d000", "p=300", "n=64"},
       0,
       "Memory test at d0000 -> dffff, port 300 Passed!!"},
      {"registers elsewhere",
       {},
       {"a=d000", "p=304"},
       1,
       "Memory test at d0000 -> d1fff, port 304 Failed at d0000!!"},
      {"window elsewhere",
       {},
       {"a=c800", "p=300"},
       1,
       "Memory test at c8000 -> c9fff, port 300 Failed at c8000!!"},
      {"8 KB window tested as 64 KB",
       {0x300, 0xD000, 8},
       {"a=d000", "p=300", "n=64"},
       1,
       "Memory test at d0000 -> dffff, port 300 Failed at d2000!!"},
      {"8 KB window tested as 8 KB",
       {0x300, 0xD000, 8},
       {"a=d000", "p=300", "n=8"},
       0,
       "Memory test at d0000 -> d1fff, port 300 Passed!!"},
      {"32 KB window high in the adapter area",
       {0x2A0, 0xE800, 32},
       {"a=e800", "p=2a0", "n=32"},
       0,
       "Memory test at e8000 -> effff, port 2a0 Passed!!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestPc pc;
    driver::DriverConfig config = driver::DriverConfig::default_board();
    config.board = row.board;
    driver::InProcessDriver board(pc, config);
    const int status = run_program(pc, [&] { return memprobe::run(pc, Args(row.args)); });
    const std::string out = pc.output();
    EXPECT_EQ(status, row.status);
    EXPECT_NE(out.find(std::string("\n") + row.verdict + "\n"), std::string::npos) << out;
    EXPECT_FALSE(board.core().board().window_on());
    if (row.status == 0) {
      // The second pattern stays in the board's RAM after the window is switched off.
      EXPECT_EQ(board.board_ram()[0], 0x55);
    }
  }
}

}  // namespace
}  // namespace zvx
