// The dialogs A to L: their prompts, the registers each service call loads and what is shown.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "services/port_services.h"

namespace zvx::svcmenu::testing {
namespace {

const std::string port_prompt = "Enter a port number between 3 and 5:";
const std::string no_bits = " )\n";

struct Row {
  const char* name;
  std::string script;  // after the first key: letters, port 4 and answers; a key and q follow
  std::function<void(FakeDriver&)> setup;
  // The last dialog's output: one piece is the whole text; several appear in order, the first
  // at its start and the last at its end.
  std::vector<std::string> output;
  std::uint8_t code = 0;  // the service whose calls are checked
  int calls = -1;         // how many calls of it, when given
  std::optional<std::uint8_t> al = {};
  std::optional<std::uint16_t> bx = {};
  std::optional<std::uint16_t> cx = {};
  std::optional<std::string> sent = {};  // what String Output handed over
};

void check_output(const Row& r, const std::string& got) {
  if (r.output.empty()) return;  // the row checks registers only
  if (r.output.size() == 1) {
    EXPECT_EQ(got, r.output[0]) << r.name;
    return;
  }
  EXPECT_EQ(got.rfind(r.output.front(), 0), 0u) << r.name << "\n" << got.substr(0, 200);
  std::size_t at = 0;
  for (const std::string& piece : r.output) {
    at = got.find(piece, at);
    ASSERT_NE(at, std::string::npos) << r.name << ": missing " << piece;
    at += piece.size();
  }
  const std::string& last = r.output.back();
  ASSERT_GE(got.size(), last.size()) << r.name;
  EXPECT_EQ(got.substr(got.size() - last.size()), last) << r.name;
}

void run_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    FakeDriver driver;
    if (r.setup) r.setup(driver);
    const Session s = run_menu(driver, "k" + r.script + "kq\n");
    EXPECT_EQ(s.status, 0) << r.name;
    check_output(r, last_dialog_output(s.output, port_prompt));
    EXPECT_EQ(s.null_reads, 0) << r.name;
    if (r.code == 0) continue;
    const std::vector<Regs> calls = s.calls_of(r.code);
    if (r.calls >= 0) {
      EXPECT_EQ(static_cast<int>(calls.size()), r.calls) << r.name;
    }
    if (calls.empty()) {
      EXPECT_FALSE(r.al || r.bx || r.cx) << r.name << ": no call to check";
      continue;
    }
    const Regs& last = calls.back();
    EXPECT_EQ(last.dx, 4) << r.name;
    EXPECT_EQ(last.al(), r.al.value_or(last.al())) << r.name;
    EXPECT_EQ(last.bx, r.bx.value_or(last.bx)) << r.name;
    EXPECT_EQ(last.cx, r.cx.value_or(last.cx)) << r.name;
    EXPECT_EQ(driver.sent, r.sent.value_or(driver.sent)) << r.name;
  }
}

std::string times(const std::string& text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

const std::string parity_prompt = "Parity (O/E/N): ";
const std::string data_prompt = "Data Bits (7/8): ";
const std::string stop_prompt = "Stop Bits (1/2): ";
const std::string init_result = "Return value is 0X6000 (TH_EMPTY TS_EMPTY )\n";

TEST(Dialogs, ExtendedPortInitialization) {
  // clang-format off
  run_rows({
      {"9600, e, 7, 1",
       "a\n4\n9600\ne\n7\n1\n",
       {},
       {"Baud Rate: " + parity_prompt + data_prompt + stop_prompt + init_result},
       service::ext_port_init,
       1,
       0x1A,
       0x2580,
       0x0000},
      {"19200, E, 8, 2",
       "a\n4\n19200\nE\n8\n2\n",
       {},
       {},
       service::ext_port_init,
       1,
       0x1F,
       0x4B00,
       0x0000},
      {"answers outside the sets ask again",
       "a\n4\n115200\nx\n\nO\n5\n-7\n8\n3\n0\n2\n",
       {},
       {"Baud Rate: " + times(parity_prompt, 3) + times(data_prompt, 3) + times(stop_prompt, 3) +
        init_result},
       service::ext_port_init,
       1,
       0x0F,
       0xC200,
       0x0001},
      {"1500000, N, 8, 1",
       "a\n4\n1500000\nn\n8\n1\n",
       {},
       {},
       service::ext_port_init,
       1,
       0x03,
       0xE360,
       0x0016},
      {"the first baud without a number is 0",
       "a\n4\n\nn\n8\n1\n",
       {},
       {},
       service::ext_port_init,
       1,
       0x03,
       0x0000,
       0x0000},
      {"a baud without a number keeps the last",
       "a\n4\n300\no\n8\n1\nka\n4\nfast\nn\n7\n1\n",
       {},
       {},
       service::ext_port_init,
       2,
       0x02,
       0x012C,
       0x0000},
      {"a baud past 32 bits wraps",
       "a\n4\n4294967297\nn\n7\n1\n",
       {},
       {},
       service::ext_port_init,
       1,
       0x02,
       0x0001,
       0x0000},
      // 79 digits make the baud answer; the other two pieces of the line are parity answers.
      {"an overlong baud answer",
       "a\n4\n" + std::string(200, '1') + "\ne\n7\n1\n",
       {},
       {"Baud Rate: " + times(parity_prompt, 3) + data_prompt + stop_prompt + init_result},
       service::ext_port_init,
       1,
       0x1A,
       0x71C7,
       0xC71C},
  });
  // clang-format on
}

// Rows with the empty result fields for the dialogs that only check output.
Row shows(const char* name, std::string script, std::function<void(FakeDriver&)> setup,
          std::string output, std::uint8_t code, std::optional<std::uint8_t> al = {},
          std::optional<std::uint16_t> bx = {}, int calls = 1) {
  return Row{name, std::move(script), std::move(setup), {std::move(output)}, code, calls, al, bx};
}

TEST(Dialogs, CharacterAndStatus) {
  const auto receives = [](std::uint16_t ax) { return [ax](FakeDriver& d) { d.receive_ax = ax; }; };
  // clang-format off
  run_rows({
      shows("B sends the first character", "b\n4\nxyz\n", {}, "Character to send: " + init_result,
            service::output_char, 'x'),
      shows("B with an empty answer sends a newline", "b\n4\n\n", {},
            "Character to send: " + init_result, service::output_char, 0x0A),
      shows("C printable", "c\n4\n", receives(0x6141),
            "Character is :A: 0X41/065\nReturn value is 0X6100 (DATA_READY TH_EMPTY TS_EMPTY )\n",
            service::receive_char),
      shows("C a control character", "c\n4\n", receives(0x6107),
            "Character is 0X07/007\nReturn value is 0X6100 (DATA_READY TH_EMPTY TS_EMPTY )\n",
            service::receive_char),
      shows("C above 7Eh in lower-case hex", "c\n4\n", receives(0x61E9),
            "Character is 0Xe9/233\nReturn value is 0X6100 (DATA_READY TH_EMPTY TS_EMPTY )\n",
            service::receive_char),
      shows("C DEL", "c\n4\n", receives(0x617F),
            "Character is 0X7f/127\nReturn value is 0X6100 (DATA_READY TH_EMPTY TS_EMPTY )\n",
            service::receive_char),
      shows("C timeout", "c\n4\n", receives(0x80FF),
            "Timeout occurred in Rx Character\nReturn value is 0X8000 (TIMEOUT )\n",
            service::receive_char),
      shows("C with a clear line status", "c\n4\n", receives(0x0020),
            "Character is : : 0X20/032\nReturn value is 0X0\n", service::receive_char),
      shows(
          "D shows the status word", "d\n4\n", [](FakeDriver& d) { d.status_word = 0x61B0; },
          "Return value is 0X61B0 (DATA_READY TH_EMPTY TS_EMPTY CTS DSR CD )\n",
          service::port_status),
  });
  // clang-format on
}

TEST(Dialogs, SetProtocol) {
  const std::string type = "Enter Protocol type (N/X/C): ";
  const std::string on = "Enter XON Character (in hex): ";
  const std::string off = "Enter XOFF Character (in hex): ";
  // clang-format off
  run_rows({
      shows("N passes the default characters", "e\n4\nn\n", {}, type + "Return value is 0X0\n",
            service::set_protocol, 0x00, 0x1311),
      shows(
          "C after refused answers; AH is not decoded", "e\n4\n\nq\nC\n",
          [](FakeDriver& d) { d.protocol_ah = 0x81; }, times(type, 3) + "Return value is 0X81\n",
          service::set_protocol, 0x08, 0x1311),
      shows("X asks both characters", "e\n4\nx\n1b\n0x1D\n", {},
            type + on + off + "Return value is 0X0\n", service::set_protocol, 0x03, 0x1D1B),
      shows("X passes the low 8 bits", "e\n4\nX\n1FF\n123\n", {},
            type + on + off + "Return value is 0X0\n", service::set_protocol, 0x03, 0x23FF),
      shows("X without numbers keeps the last answers", "e\n4\nx\n1b\n1d\nke\n4\nX\nzz\n\n", {},
            type + on + off + "Return value is 0X0\n", service::set_protocol, 0x03, 0x1D1B, 2),
      shows("N passes the last X answers", "e\n4\nx\n1b\n1d\nke\n4\nn\n", {},
            type + "Return value is 0X0\n", service::set_protocol, 0x00, 0x1D1B, 2),
  });
  // clang-format on
}

TEST(Dialogs, BreakFlushAndQueue) {
  const std::string ask = "Enter break duration (in timer ticks) or 0 for default of 9: ";
  const auto waiting = [](std::uint16_t n) { return [n](FakeDriver& d) { d.input_counts = {n}; }; };
  // clang-format off
  run_rows({
      shows("F 0 asks the default", "f\n4\n0\n", {}, ask, service::send_break, 0, 9),
      shows("F 25", "f\n4\n25\n", {}, ask, service::send_break, 1, 25),
      shows("F without a number is 0", "f\n4\n\n", {}, ask, service::send_break, 0, 9),
      shows("F -1 is FFFFh ticks", "f\n4\n-1\n", {}, ask, service::send_break, 1, 0xFFFF),
      shows("G prints nothing", "g\n4\n", {}, "", service::flush_buffers),
      shows("H", "h\n4\n", waiting(5), "Number of characters waiting is 5\n", service::input_count),
      shows("H signed", "h\n4\n", waiting(0xFFFE), "Number of characters waiting is -2\n",
            service::input_count),
  });
  // clang-format on
}

TEST(Dialogs, RegisterPort) {
  // clang-format off
  run_rows({
      shows(
          "a character waits", "i\n4\n", [](FakeDriver& d) { d.flag_value = 1; },
          "Register port flag is at D000:0010\nCharacter waiting\n", service::register_port),
      shows(
          "the buffer is empty", "i\n4\n", [](FakeDriver& d) { d.flag_value = 0; },
          "Register port flag is at D000:0010\nBuffer empty\n", service::register_port),
      // The null address is never read (the table checks every row for reads at 0000:0000).
      shows(
          "refused", "i\n4\n",
          [](FakeDriver& d) {
            d.flag_address = FarPtr{0, 0};
            d.flag_value = 1;
          },
          "Register port flag is at 0000:0000\nPort not registered\n", service::register_port),
  });
  // clang-format on
}

TEST(Dialogs, StringOutput) {
  const std::string head = "Enter the string to be sent\n";
  const std::string x80(80, 'x');
  // clang-format off
  run_rows({
      {"abc and Enter",
       "j\n4\nabc\r",
       {},
       {head + "abc\r\nString is :abc:Return value is 0X3 (DELTA_CTS DELTA_DSR )\n"},
       service::string_output,
       1,
       {},
       {},
       3,
       std::string("abc")},
      {"Enter as a newline",
       "j\n4\nabc\n",
       {},
       {head + "abc\n\nString is :abc:Return value is 0X3 (DELTA_CTS DELTA_DSR )\n"},
       service::string_output,
       1,
       {},
       {},
       3,
       std::string("abc")},
      {"80 characters go at once",
       "j\n4\n" + x80,
       {},
       {head + x80 + "\nString is :" + x80 + ":Return value is 0X50 (CTS RI )\n"},
       service::string_output,
       1,
       {},
       {},
       80,
       x80},
      {"Enter alone sends nothing",
       "j\n4\n\r",
       {},
       {head + "\r\nString is ::Return value is 0X0\n"},
       service::string_output,
       1,
       {},
       {},
       0,
       std::string()},
      {"a backspace is stored",
       "j\n4\nab\bc\r",
       {},
       {head + "ab\bc\r\nString is :ab\bc:Return value is 0X4 (DELTA_RI )\n"},
       service::string_output,
       1,
       {},
       {},
       4,
       std::string("ab\bc")},
  });
  // clang-format on
}

TEST(Dialogs, StringInput) {
  const std::string ask = "Enter number of characters to receive, or 0 to receive until empty:";
  const std::string most =
      "Return value is 0X3FF (DATA_READY OVR_ERROR DELTA_CTS DELTA_DSR "
      "DELTA_RI DELTA_CD CTS DSR RI CD )\n";
  const auto incoming = [](std::string bytes, std::vector<std::uint16_t> counts = {}) {
    return [bytes, counts](FakeDriver& d) {
      d.incoming = bytes;
      d.input_counts = counts;
    };
  };
  // clang-format off
  run_rows({
      {"0 on an empty queue shows the earlier result",
       "b\n4\nx\nkk\n4\n0\n",
       {},
       {ask + init_result},
       service::string_input,
       0},
      {"0 on an empty queue before any result",
       "k\n4\n0\n",
       {},
       {ask + "Return value is 0X0\n"},
       service::string_input,
       0},
      {"until empty reads while characters wait",
       "k\n4\n0\n",
       incoming("HELLOabc", {5, 3, 0}),
       {ask + "5 bytes to read\n0000: 48 45 4C 4C 4F HELLO\n3 bytes to read\n"
              "0000: 61 62 63 abc\nReturn value is 0X3 (DELTA_CTS DELTA_DSR )\n"},
       service::string_input,
       2,
       {},
       {},
       3},
      {"until empty caps each read",
       "k\n4\n0\n",
       incoming(std::string(1500, 'Q'), {1500, 477, 0}),
       {ask + "1023 bytes to read\n0000: 51", "\n477 bytes to read\n0000: 51",
        "Return value is 0X1DD (DATA_READY DELTA_CTS DELTA_RI DELTA_CD CTS RI CD )\n"},
       service::string_input,
       2,
       {},
       {},
       477},
      {"2000 reads 1023 once",
       "k\n4\n2000\n",
       incoming(std::string(2000, 'Z'), {977}),
       {ask + "1023 bytes to read\n0000: 5A 5A 5A", "\n03F0: 5A",
        std::string(15, 'Z') + "\n" + most},
       service::string_input,
       1,
       {},
       {},
       1023},
      {"-5 reads 1023",
       "k\n4\n-5\n",
       incoming("abc"),
       {ask + "1023 bytes to read\n0000: 61 62 63 00 00", "03F0: 00",
        "\nReturn value is 0X3 (DELTA_CTS DELTA_DSR )\n"},
       service::string_input,
       1,
       {},
       {},
       1023},
      {"the requested count is shown, stored or not",
       "k\n4\n4\n",
       incoming("hi"),
       {ask + "4 bytes to read\n0000: 68 69 00 00 hi..\nReturn value is 0X2 (DELTA_DSR )\n"},
       service::string_input,
       1,
       {},
       {},
       4},
      {"older bytes stay behind a shorter read",
       "k\n4\n5\nkk\n4\n5\n",
       incoming("HELLOJ"),
       {ask + "5 bytes to read\n0000: 4A 45 4C 4C 4F JELLO\nReturn value is 0X1 (DELTA_CTS )\n"},
       service::string_input,
       2,
       {},
       {},
       5},
  });
  // clang-format on
}

TEST(Dialogs, LowerRaiseDtrRts) {
  const std::string dtr = "Enter DTR state (0/1): ";
  const std::string rts = "Enter RTS state (0/1): ";
  // clang-format off
  run_rows({
      shows("DTR 2 then 1, RTS 0", "l\n4\n2\n1\n0\n", {}, dtr + dtr + rts, service::set_dtr_rts,
            0x01),
      shows("no number and -1 ask again", "l\n4\nabc\n1\n-1\n1\n", {}, dtr + dtr + rts + rts,
            service::set_dtr_rts, 0x03),
      shows("DTR 0, RTS 1", "l\n4\n0\n1\n", {}, dtr + rts, service::set_dtr_rts, 0x02),
  });
  // clang-format on
}

}  // namespace
}  // namespace zvx::svcmenu::testing
