// svcmenu on the driver core in-process: the dialogs against real queues, loops and timeouts
// on the default board (ports 0 to 7 looped back, 8 and 9 a null-modem pair), on a virtual
// clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_pc.h"
#include "svcmenu/svcmenu.h"
#include "tests/support/in_process_driver.h"

namespace zvx::svcmenu {
namespace {

TEST(SvcmenuOnTheCore, DialogsAgainstTheDefaultBoard) {
  struct Row {
    const char* name;
    std::string script;                 // after the first key; a key and q follow
    std::vector<std::string> expected;  // in this order in standard output
  };
  const std::vector<Row> rows = {
      {"the list",
       "",
       {"10 Zorvaplex ports found. They are numbered as follows:\n0 1 2 3 4 5 6 7 8 9 \n"}},
      {"B then C on a looped port",
       "b\n0\nZ\nkc\n0\n",
       {"Character to send: Return value is 0X", "Character is :Z: 0X5A/090\nReturn value is 0X"}},
      {"C on a quiet port times out",
       "c\n1\n",
       {"Timeout occurred in Rx Character\nReturn value is 0X", "TIMEOUT )\n"}},
      {"the pair: 8 sends, 9 receives", "b\n8\n~\nkc\n9\n", {"Character is :~: 0X7E/126\n"}},
      {"J then K reads the string back",
       "j\n2\nhello\rkk\n2\n5\n",
       {"String is :hello:Return value is 0X5 (DELTA_CTS DELTA_RI )\n",
        "5 bytes to read\n0000: 68 65 6C 6C 6F hello\nReturn value is 0X5 (DELTA_CTS DELTA_RI "
        ")\n"}},
      {"K until empty after the characters arrived",
       "j\n3\nabc\rkc\n4\nkk\n3\n0\n",
       {"Timeout occurred", "3 bytes to read\n0000: 61 62 63 abc\nReturn value is 0X3 "}},
      {"H counts what waits",
       "j\n5\nabcd\rkc\n6\nkh\n5\n",
       {"Number of characters waiting is 4\n"}},
      {"I on a quiet port", "i\n7\n", {"Register port flag is at ", "\nBuffer empty\n"}},
      {"I with characters waiting",
       "b\n7\nx\nkc\n6\nki\n7\n",
       {"Register port flag is at ", "\nCharacter waiting\n"}},
  };
  for (const Row& r : rows) {
    TestPc pc;
    driver::InProcessDriver core(pc);
    pc.set_input("k" + r.script + "kq\n");
    const int status = run_program(pc, [&] { return run(pc, {}); });
    EXPECT_EQ(status, 0) << r.name;
    const std::string out = pc.output();
    std::size_t at = 0;
    for (const std::string& piece : r.expected) {
      at = out.find(piece, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << r.name << ": missing " << piece << "\n" << out;
        break;
      }
      at += piece.size();
    }
  }
}

}  // namespace
}  // namespace zvx::svcmenu
