// memprobe as a process against a zvxd of its own: the board's registers and RAM window are
// the daemon's, reached through the host PC's memory map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e.h"

namespace zvx {
namespace {

// The tests compare complete output, so the blank line that closes the banner counts, and a
// refused run prints the banner too.
const std::string banner = "ZVX Zorvaplex Memory Test Utility Ver[0.00]\n\n";
const std::string header = "|------------------- H E X ---------------------|--- A S C I I ----|\n";
// Sixteen bytes read from addresses where no device answers. FFh is neither an ASCII letter nor a
// digit, so each byte shows as a dot on the right.
const std::string all_ff = "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF * ................ *\n";
const std::string legend =
    "\nLegend:\n"
    "-Random values indicates memory used by another device, i.e. SCSI or Network\n"
    "-All FF indicates the command line arguments don't match the hardware settings\n"
    " on the Zorvaplex-(KV300). Or...\n"
    "-That the memory is unavailable for the ISA bus due to Shadow RAM and/or\n"
    " Plug and Play settings in the CMOS setup.\n";

// Builds the complete output of a failed run whose dump reads all FF. `testing` must bring its own
// newline, because the text added after it starts with another one to make the blank line. `at`
// carries the port and the verdict together without the "!!": "304 Failed at d0000" gives "port
// 304 Failed at d0000!!".
std::string failed_where_nothing_answers(const std::string& testing, const std::string& range,
                                         const std::string& at) {
  return banner + testing + "\nMemory test at " + range + ", port " + at + "!!\n\n" +
         "Contents of this address are:\n" + header + all_ff + legend;
}

// One memprobe run: its arguments, the complete text it must print and its exit status.
struct Row {
  std::vector<std::string> args;
  std::string output;
  int status;
};

// Runs the rows in order against one daemon, each as a new memprobe process. The board state lives
// in the daemon, so whatever one row leaves behind is there for the next.
void run_rows(const e2e::Daemon& daemon, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    std::string label;
    for (const auto& a : row.args) label += a + " ";
    SCOPED_TRACE(label);
    // The daemon's environment entry is what points the new process at this daemon.
    const e2e::Result got = e2e::run(e2e::bin("memprobe"), row.args, {daemon.env()});
    EXPECT_EQ(got.output, row.output);
    EXPECT_EQ(got.status, row.status);
    // Failures and refusals are reported in the normal output too, so the error stream stays empty
    // for every row.
    EXPECT_EQ(got.error, "");
  }
}

// The last row is refused for its segment and still ends with status 0, as a passed test does, so
// only the output tells the two apart.
TEST(MemprobeE2eTest, DefaultBoardPassesWhereItsWindowIsAndNowhereElse) {
  e2e::Daemon daemon;
  // In this order: a run that leaves the window on would make the p=304 run pass.
  run_rows(daemon,
           {
               {{"a=d000", "p=300", "n=64"},
                banner + "Testing 65k of Memory at d0000, port 300\n"
                         "\nMemory test at d0000 -> dffff, port 300 Passed!!\n",
                0},
               {{"a=d000", "p=304"},
                failed_where_nothing_answers("Testing 08k of Memory at d0000, port 304\n",
                                             "d0000 -> d1fff", "304 Failed at d0000"),
                1},
               {{"a=c800", "p=300"},
                failed_where_nothing_answers("Testing 08k of Memory at c8000, port 300\n",
                                             "c8000 -> c9fff", "300 Failed at c8000"),
                1},
               {{"a=d000", "p=300"},
                banner + "Testing 08k of Memory at d0000, port 300\n"
                         "\nMemory test at d0000 -> d1fff, port 300 Passed!!\n",
                0},
               {{"a=c7ff", "p=300"},
                banner + "Invalid segment address c7ff!!\n\n" +
                    "Usage:\nmemprobe a=memory_seg p=port n=num_k_bytes_to_test (default=8k)\n"
                    "a=\t\t:Valid range C800h <-> F000\n"
                    "p=\t\t:Valid range 100h <-> 3FC, must be evenly divisible by 4\n"
                    "n=\t\t:Valid quantities 8,32,64\n"
                    "Use 8k for Zorvaplex-KV300\nUse 64k for Zorvaplex\n"
                    "Example: memprobe a=d000 p=300 n=64\n",
                0},
           });
}

// An 8 KB window at D0000 covers 2000h bytes, up to D1FFF. The 64 KB run therefore fails at D2000,
// the first address past it, while the 8 KB run never leaves the window.
TEST(MemprobeE2eTest, EightKilobyteWindowFailsWhereItEnds) {
  e2e::Daemon daemon({"--board", "300:D000:8"});
  run_rows(daemon, {
                       {{"a=d000", "p=300", "n=64"},
                        failed_where_nothing_answers("Testing 65k of Memory at d0000, port 300\n",
                                                     "d0000 -> dffff", "300 Failed at d2000"),
                        1},
                       {{"a=d000", "p=300", "n=8"},
                        banner + "Testing 08k of Memory at d0000, port 300\n"
                                 "\nMemory test at d0000 -> d1fff, port 300 Passed!!\n",
                        0},
                   });
}

TEST(MemprobeE2eTest, WithoutADriverNothingAnswersAndTheTestFails) {
  e2e::TempDir dir;
  // The socket path lies in a fresh temporary directory where nothing has created a socket.
  // memprobe must still run to its end and report the failure.
  const e2e::Result got =
      e2e::run(e2e::bin("memprobe"), {"a=d000", "p=300"}, {"ZVX_DRIVER=" + dir.file("none.sock")});
  // The output is the same as with a daemon whose board does not decode the address.
  EXPECT_EQ(got.output, failed_where_nothing_answers("Testing 08k of Memory at d0000, port 300\n",
                                                     "d0000 -> d1fff", "300 Failed at d0000"));
  EXPECT_EQ(got.status, 1);
}

}  // namespace
}  // namespace zvx
