// Discovery, the port list, the menu loop, the port prompt and the end of input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_driver.h"
#include "services/port_services.h"

namespace zvx::svcmenu::testing {
namespace {

const std::string menu =
    "\n\t\tChoose one of the following options:\n\n"
    "\t\t\tA.......Extended Port Initialization\n"
    "\t\t\tB.......Output Character\n"
    "\t\t\tC.......Receive Character\n"
    "\t\t\tD.......Return Port Status\n"
    "\t\t\tE.......Set Protocol\n"
    "\t\t\tF.......Break Modem Connection\n"
    "\t\t\tG.......Flush Buffers\n"
    "\t\t\tH.......Input Queue Check\n"
    "\t\t\tI.......Register a Port\n"
    "\t\t\tJ.......String Output\n"
    "\t\t\tK.......String Input\n"
    "\t\t\tL.......Lower/Raise DTR & RTS\n"
    "\t\t\tQ.......Quit\n";

std::set<int> range(int first, int last) {
  std::set<int> s;
  for (int p = first; p <= last; ++p) s.insert(p);
  return s;
}

std::string numbers(int first, int last) {
  std::string s;
  for (int p = first; p <= last; ++p) s += std::to_string(p) + " ";
  return s;
}

int occurrences(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

TEST(Discovery, ListsTheBoardPortsThenPausesAndQuits) {
  struct Row {
    const char* name;
    std::set<int> ports;
    std::string list;
  };
  const std::vector<Row> rows = {
      {"ports 3 to 5", {3, 4, 5}, "3 Zorvaplex ports found. They are numbered as follows:\n3 4 5 "},
      {"ports 0 to 19", range(0, 19),
       "20 Zorvaplex ports found. They are numbered as follows:\n" + numbers(0, 15) + "\n" +
           numbers(16, 19)},
      {"ports 0 to 40", range(0, 40),
       "41 Zorvaplex ports found. They are numbered as follows:\n" + numbers(0, 15) + "\n" +
           numbers(16, 32) + "\n" + numbers(33, 40)},
      {"ports 7 and 255",
       {7, 255},
       "2 Zorvaplex ports found. They are numbered as follows:\n7 255 "},
  };
  for (const Row& r : rows) {
    FakeDriver driver;
    driver.board_ports = r.ports;
    const Session s = run_menu(driver, "kq\n");
    EXPECT_EQ(s.status, 0) << r.name;
    EXPECT_EQ(s.output, r.list + "\nPress any key to continue...\n" + "\n" + menu) << r.name;
    // One clear for the menu, one for Quit.
    EXPECT_EQ(s.clears, 2) << r.name;
    const std::vector<Regs> identify = s.calls_of(service::identify_port);
    ASSERT_EQ(identify.size(), 256u) << r.name;
    for (int p = 0; p < 256; ++p) EXPECT_EQ(identify[p].dx, p) << r.name;
    EXPECT_EQ(s.calls.size(), 256u) << r.name;
  }
}

TEST(Discovery, NoBoardPortEndsWithStatusOneAndNothingElse) {
  struct Row {
    const char* name;
    std::set<int> ports;
    std::uint8_t version;
  };
  const std::vector<Row> rows = {
      {"no port at all", {}, 20},
      {"driver level too low", {0, 1, 2}, 16},
      {"driver level too high", {0, 1, 2}, 30},
  };
  for (const Row& r : rows) {
    FakeDriver driver;
    driver.board_ports = r.ports;
    driver.version = r.version;
    const Session s = run_menu(driver, "kq\n");
    EXPECT_EQ(s.status, 1) << r.name;
    EXPECT_EQ(s.output, "No Zorvaplex ports found\n") << r.name;
    EXPECT_EQ(s.clears, 0) << r.name;
    EXPECT_EQ(s.calls.size(), 256u) << r.name;
  }
}

TEST(MenuLoop, AnswersChooseByTheirFirstCharacter) {
  struct Row {
    const char* answer;
    int menus;         // times the menu is shown
    bool port_prompt;  // dialog A started
  };
  // After the answer, "q" quits from the menu; a dialog ends at the end of the input.
  const std::vector<Row> rows = {
      {"a\n", 1, true},  {"A\n", 1, true},   {"add\n", 1, true}, {"q\n", 1, false},
      {"Q\n", 1, false}, {" a\n", 2, false}, {"\n", 2, false},   {"x\n", 2, false},
      {"1\n", 2, false}, {"R\n", 2, false},
  };
  for (const Row& r : rows) {
    FakeDriver driver;
    const Session s = run_menu(driver, std::string("k") + r.answer + "q\n");
    EXPECT_EQ(s.status, 0) << r.answer;
    EXPECT_EQ(occurrences(s.output, menu), r.menus) << r.answer;
    EXPECT_EQ(occurrences(s.output, "Enter a port number between 3 and 5:"), r.port_prompt ? 2 : 0)
        << r.answer;
    // A refused menu answer gives no message; in dialog A the "q" is a port answer without a
    // number, refused once before the input ends.
    EXPECT_EQ(occurrences(s.output, "Illegal port value!!!"), r.port_prompt ? 1 : 0) << r.answer;
  }
}

TEST(MenuLoop, EveryLetterRunsItsServiceAndPauses) {
  struct Row {
    const char* script;  // the letter and the dialog's answers after the port
    std::uint8_t code;   // the service it calls last
  };
  const std::vector<Row> rows = {
      {"a\n4\n9600\ne\n7\n1\n", service::ext_port_init},
      {"b\n4\nx\n", service::output_char},
      {"c\n4\n", service::receive_char},
      {"d\n4\n", service::port_status},
      {"e\n4\nn\n", service::set_protocol},
      {"f\n4\n0\n", service::send_break},
      {"g\n4\n", service::flush_buffers},
      {"h\n4\n", service::input_count},
      {"i\n4\n", service::register_port},
      {"j\n4\nab\r", service::string_output},
      {"k\n4\n3\n", service::string_input},
      {"l\n4\n1\n1\n", service::set_dtr_rts},
  };
  for (const Row& r : rows) {
    FakeDriver driver;
    driver.incoming = "xyz";
    const Session s = run_menu(driver, std::string("k") + r.script + "kq\n");
    EXPECT_EQ(s.status, 0) << r.script;
    ASSERT_GT(s.calls.size(), 256u) << r.script;
    EXPECT_EQ(s.calls.back().in.ah(), r.code) << r.script;
    EXPECT_EQ(s.calls.back().in.dx, 4) << r.script;
    EXPECT_EQ(occurrences(s.output, "Press any key to continue...\n"), 2) << r.script;
    EXPECT_EQ(occurrences(s.output, menu), 2) << r.script;
    // Menu, dialog, menu again, Quit.
    EXPECT_EQ(s.clears, 4) << r.script;
  }
}

TEST(PortPrompt, TakesAnyNumberWithinTheBounds) {
  struct Row {
    const char* name;
    std::string script;  // after the first key
    int refusals;
    std::vector<int> ports;  // DX of each Return Port Status call
  };
  const std::vector<Row> rows = {
      {"5 is no board port but lies within", "d\n5\nkq\n", 0, {5}},
      {"the bounds themselves", "d\n2\nkd\n9\nkq\n", 0, {2, 9}},
      {"1 and 10 are refused", "d\n1\n10\n-3\n5\nkq\n", 3, {5}},
      {"no number before any port", "d\nabc\n\n9\nkq\n", 2, {9}},
      {"no number keeps the previous port", "d\n5\nkd\nabc\nkq\n", 0, {5, 5}},
      {"a blank and a sign before the digits", "d\n  +6 ports\nkq\n", 0, {6}},
      {"65538 wraps to 2", "d\n65538\nkq\n", 0, {2}},
      // 79 characters make one answer; the rest of the line is read by what follows (the
      // pause takes a blank, the menu refuses the blanks left), so nothing overflows.
      {"an answer longer than the line", "d\n4" + std::string(150, ' ') + "\nq\n", 0, {4}},
  };
  for (const Row& r : rows) {
    FakeDriver driver;
    driver.board_ports = {2, 9};
    const Session s = run_menu(driver, "k" + r.script);
    EXPECT_EQ(s.status, 0) << r.name;
    EXPECT_EQ(occurrences(s.output, "\nIllegal port value!!!\n"), r.refusals) << r.name;
    std::vector<int> got;
    for (const Regs& c : s.calls_of(service::port_status)) got.push_back(c.dx);
    EXPECT_EQ(got, r.ports) << r.name;
  }
}

TEST(PortPrompt, RefusalTextAndPromptAgain) {
  FakeDriver driver;
  driver.board_ports = {2, 9};
  const Session s = run_menu(driver, "kd\n10\n2\nkq\n");
  const std::string dialog =
      "Enter a port number between 2 and 9:"
      "\nIllegal port value!!!\n"
      "Enter a port number between 2 and 9:"
      "Return value is 0X6000 (TH_EMPTY TS_EMPTY )\n"
      "Press any key to continue...\n";
  EXPECT_NE(s.output.find(menu + dialog + menu), std::string::npos) << s.output;
}

TEST(EndOfInput, EndsAsQuitWhereverItWaits) {
  struct Row {
    const char* name;
    std::string input;
    int clears;  // the last one is the Quit's
  };
  const std::vector<Row> rows = {
      {"at the first pause", "", 1},
      {"at the menu", "k", 2},
      {"at the port prompt", "ka\n", 3},
      {"after a refused port", "ka\n77\n", 3},
      {"at the parity", "ka\n4\n9600\nx\n", 3},
      {"at the data bits", "ka\n4\n9600\ne\n6\n", 3},
      {"at the stop bits", "ka\n4\n9600\ne\n7\n", 3},
      {"at the protocol", "ke\n4\nz\n", 3},
      {"at the XOFF answer", "ke\n4\nx\n11\n", 3},
      {"in the string keys", "kj\n4\nabc", 3},
      {"at the DTR state", "kl\n4\n7\n", 3},
      {"at the RTS state", "kl\n4\n1\n", 3},
      {"at the pause after a dialog", "kd\n4\n", 3},
      {"in a line without its end", "kd\n4", 3},
  };
  for (const Row& r : rows) {
    FakeDriver driver;
    const Session s = run_menu(driver, r.input);
    EXPECT_EQ(s.status, 0) << r.name;
    EXPECT_EQ(s.clears, r.clears) << r.name;
  }
}

}  // namespace
}  // namespace zvx::svcmenu::testing
