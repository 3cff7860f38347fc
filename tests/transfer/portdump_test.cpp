// portdump on the test PC: a scripted port whose characters arrive in bursts between key
// polls, with its data-waiting flag answering from driver memory on the bus.
#include "transfer/portdump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/test_pc.h"
#include "services/port_services.h"

namespace zvx {
namespace {

constexpr FarPtr flag_at{0xA012, 0x0034};  // somewhere in the driver's memory
constexpr std::uint8_t flag_set = 0x5A;    // any non-zero value means data waits
constexpr std::uint8_t garbage_al = 0x41;  // AL on a time-out: bit 7 clear, not a character

struct Burst {
  int after_polls;  // the characters are there once the console was polled this often
  std::string bytes;
};

struct Script {
  std::vector<Burst> bursts;
  std::set<int> timeouts;   // receive_char calls (1-based) that time out
  int key_after_polls = 0;  // 0: no key from the start
  int key_at_receive = 0;   // the key is pressed while this receive_char call is served
  bool refuse_register = false;
};

// A port of the driver: its input queue, the flag byte, and services 02h, 03h and 0Dh.
class FakePort final : public BusDevice {
 public:
  FakePort(TestPc& pc, Script script) : pc_(pc), script_(std::move(script)) {
    pc_.key_after_polls(script_.key_after_polls);
    pc_.attach(this);
    pc_.set_handler(
        [this](const Regs& in, Regs& out, SegRegs& seg, CallBytes&) { serve(in, out, seg); });
  }
  ~FakePort() override { pc_.detach(this); }

  bool read(std::uint32_t linear, std::uint8_t& value) override {
    if (linear != flag_at.linear()) return false;
    arrive();
    ++flag_reads;
    value = queue_.size() > taken_ ? flag_set : 0;
    return true;
  }
  bool write(std::uint32_t linear, std::uint8_t) override {
    if (linear != flag_at.linear()) return false;
    ++flag_writes;
    return true;
  }

  int flag_reads = 0;
  int flag_writes = 0;
  int receive_calls = 0;
  int status_calls = 0;
  int register_calls = 0;
  std::set<std::uint16_t> ports;  // every DX seen

 private:
  void arrive() {
    while (next_burst_ < script_.bursts.size() &&
           pc_.kbhit_polls() >= script_.bursts[next_burst_].after_polls) {
      queue_ += script_.bursts[next_burst_++].bytes;
    }
    // A program that never stops asking would otherwise hang the test.
    if (pc_.kbhit_polls() > 10000 || receive_calls > 1000000) pc_.end(99);
  }

  void serve(const Regs& in, Regs& out, SegRegs& seg) {
    arrive();
    ports.insert(in.dx);
    const bool waiting = queue_.size() > taken_;
    switch (in.ah()) {
      case service::identify_port:
        out.ax = 0x8015;  // a board port of driver level 21
        break;
      case service::register_port:
        ++register_calls;
        seg.es = script_.refuse_register ? 0 : flag_at.segment;
        out.bx = script_.refuse_register ? 0 : flag_at.offset;
        break;
      case service::port_status:
        ++status_calls;
        out.ax = status::th_empty | status::ts_empty | status::cts | status::dsr |
                 (waiting ? status::data_ready : 0);
        break;
      case service::receive_char:
        ++receive_calls;
        if (receive_calls == script_.key_at_receive) pc_.key_after_polls(pc_.kbhit_polls() + 1);
        if (!waiting || script_.timeouts.count(receive_calls) != 0) {
          out.ax = status::timeout | status::th_empty | garbage_al;
        } else {
          out.ax = static_cast<std::uint16_t>(status::th_empty |
                                              static_cast<std::uint8_t>(queue_[taken_++]));
        }
        break;
      default:
        ADD_FAILURE() << "unexpected service " << int{in.ah()};
    }
  }

  TestPc& pc_;
  Script script_;
  std::string queue_;
  std::size_t taken_ = 0;
  std::size_t next_burst_ = 0;
};

int run_dump(TestPc& pc, const std::vector<const char*>& args) {
  return run_program(pc, [&] { return portdump::run(pc, Args(args.data(), args.size())); });
}

const std::string usage =
    "Usage: portdump <p=port_number> <f=file_name> +p\n"
    "portdump uses INT 14H calls to collect data from a serial\n"
    "port and sends it to the named file. If no file is named,\n"
    " data is sent to stdout. If the +p (poll) switch is used,\n"
    "portdump polls using INT 14H status calls rather than register\n"
    "port calls. portdump continues to read chars from the port until\n"
    "a key is pressed. See also portfeed.\n";

// Every way the command line or the opening can end the run before any port is touched.
TEST(PortDump, RefusesBeforeTouchingThePort) {
  struct Case {
    std::vector<const char*> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{}, usage},
      {{"p=3", "f="}, "Cannot open  for writing\n"},
      {{"p=3", "x"}, "Unknown argument :x:\n"},
      {{"P=3"}, "Unknown argument :P=3:\n"},
      {{"F=out.txt"}, "Unknown argument :F=out.txt:\n"},
      {{""}, "Unknown argument ::\n"},
      {{"p"}, "Unknown argument :p:\n"},
      {{"-p"}, "Unknown argument :-p:\n"},
      // Every argument is read before the file is opened: none is created here.
      {{"f=out.txt", "+p", "zz"}, "Unknown argument :zz:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TestPc pc;
    FakePort port(pc, {});
    EXPECT_EQ(run_dump(pc, c.args), 1);
    EXPECT_EQ(pc.output(), c.output);
    EXPECT_TRUE(pc.calls().empty());
    EXPECT_EQ(pc.kbhit_polls(), 0);
    EXPECT_FALSE(pc.file("out.txt").has_value());
  }
}

// The registration is refused after the file was created and emptied; the message names the
// port as the driver saw it, the "p=" number wrapped to 16 bits.
TEST(PortDump, RegistrationRefusedAfterTheFileWasCreated) {
  struct Case {
    const char* port_arg;
    std::int16_t port;
  };
  const std::vector<Case> cases = {
      {"p=7", 7},     {"p=0", 0},        {"p= \t42", 42},     {"p=+5", 5},
      {"p=-1", -1},   {"p=12ab", 12},    {"p=abc", 0},        {"p=", 0},
      {"p=--1", 0},   {"p=- 1", 0},      {"p=\n5", 0},        {"p=65535", -1},
      {"p=65536", 0}, {"p=70000", 4464}, {"p=4294967298", 2}, {"p=99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_arg);
    TestPc pc;
    pc.put_file("out.txt", "old contents");
    Script script;
    script.refuse_register = true;
    FakePort port(pc, script);
    EXPECT_EQ(run_dump(pc, {"f=out.txt", c.port_arg}), 1);
    EXPECT_EQ(pc.output(), "Unable to register port " + std::to_string(c.port) + "\n");
    EXPECT_EQ(pc.file("out.txt"), "");
    ASSERT_EQ(pc.calls().size(), 1u);
    EXPECT_EQ(pc.calls()[0].in.ah(), service::register_port);
    EXPECT_EQ(pc.calls()[0].in.dx, static_cast<std::uint16_t>(c.port));
    EXPECT_EQ(pc.kbhit_polls(), 0);
  }
}

TEST(PortDump, ReceivesUntilAKeyBetweenBursts) {
  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  struct Case {
    const char* name;
    std::vector<const char*> args;
    Script script;
    std::string output;               // standard output
    std::optional<std::string> file;  // out.txt, when named
    int receive_calls;
    int polls;
  };
  const std::vector<Case> cases = {
      {"key before any data", {"p=2"}, {{{1, "late"}}, {}, 1}, "\n0 bytes received\n", {}, 0, 1},
      {"key before any data, poll mode",
       {"+p", "f=out.txt"},
       {{{1, "late"}}, {}, 1},
       "\n0 bytes received\n",
       "",
       0,
       1},
      {"+p alone: port 0, standard output",
       {"+p"},
       {{{1, "hi"}}, {}, 2},
       "hi\n2 bytes received\n",
       {},
       2,
       2},
      {"bursts between polls",
       {"p=1", "f=out.txt"},
       {{{1, "ab"}, {3, "cd"}, {3, "e"}}, {}, 5},
       "\n5 bytes received\n",
       "abcde",
       5,
       5},
      {"bursts between polls, poll mode",
       {"p=1", "f=out.txt", "+p"},
       {{{1, "ab"}, {3, "cd"}, {3, "e"}}, {}, 5},
       "\n5 bytes received\n",
       "abcde",
       5,
       5},
      {"time-out counts nothing",
       {"f=out.txt"},
       {{{1, "abc"}}, {2}, 2},
       "Timeout occurred in receive_char()\n\n3 bytes received\n",
       "abc",
       4,
       2},
      {"time-out counts nothing, poll mode",
       {"f=out.txt", "+p"},
       {{{1, "abc"}}, {1, 3}, 2},
       "Timeout occurred in receive_char()\nTimeout occurred in receive_char()\n"
       "\n3 bytes received\n",
       "abc",
       5,
       2},
      {"time-out among data on standard output",
       {"p=0"},
       {{{1, "ab"}}, {2}, 2},
       "aTimeout occurred in receive_char()\nb\n2 bytes received\n",
       {},
       3,
       2},
      {"high bytes kept",
       {"f=out.txt"},
       {{{1, high}}, {}, 2},
       "\n128 bytes received\n",
       high,
       128,
       2},
      {"high bytes kept, poll mode",
       {"f=out.txt", "+p"},
       {{{1, high}}, {}, 2},
       "\n128 bytes received\n",
       high,
       128,
       2},
      {"LF stored as CR LF in a named file",
       {"f=out.txt"},
       {{{1, "a\nb\r\n"}}, {}, 2},
       "\n5 bytes received\n",
       "a\r\nb\r\r\n",
       5,
       2},
      {"standard output untranslated",
       {"+p"},
       {{{1, std::string("a\nb\r\n\x1a\0", 7)}}, {}, 2},
       std::string("a\nb\r\n\x1a\0", 7) + "\n7 bytes received\n",
       {},
       7,
       2},
      // The key comes while the 1000 characters stream in: they are all taken first.
      {"data without pause holds the run past the key",
       {"f=out.txt"},
       {{{1, std::string(1000, 'x')}}, {}, 0, 10},
       "\n1000 bytes received\n",
       std::string(1000, 'x'),
       1000,
       2},
      {"data without pause, poll mode",
       {"f=out.txt", "+p"},
       {{{1, std::string(1000, 'x')}}, {}, 0, 10},
       "\n1000 bytes received\n",
       std::string(1000, 'x'),
       1000,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPc pc;
    FakePort port(pc, c.script);
    EXPECT_EQ(run_dump(pc, c.args), 0);
    EXPECT_EQ(pc.output(), c.output);
    EXPECT_EQ(pc.file("out.txt"), c.file);
    EXPECT_EQ(port.receive_calls, c.receive_calls);
    EXPECT_EQ(pc.kbhit_polls(), c.polls);
    EXPECT_EQ(port.flag_writes, 0);
    const bool poll_mode =
        std::find(c.args.begin(), c.args.end(), std::string("+p")) != c.args.end();
    // Every test of data waiting asks afresh: the flag's byte in register mode, service 03h
    // in poll mode; one test per character taken and one that ends each burst.
    const int tests = c.receive_calls + c.polls - 1;
    if (poll_mode) {
      EXPECT_EQ(port.register_calls, 0);
      EXPECT_EQ(port.flag_reads, 0);
      EXPECT_EQ(port.status_calls, tests);
    } else {
      EXPECT_EQ(port.register_calls, 1);
      EXPECT_EQ(port.status_calls, 0);
      EXPECT_EQ(port.flag_reads, tests);
    }
    const auto port_arg =
        std::find_if(c.args.begin(), c.args.end(), [](const char* a) { return a[0] == 'p'; });
    const std::uint16_t expected_port = port_arg == c.args.end() ? 0 : (*port_arg)[2] - '0';
    for (std::uint16_t dx : port.ports) EXPECT_EQ(dx, expected_port);
  }
}

// A write that fails ends the run at once with status 1; nothing passes for a success.
TEST(PortDump, FailedWriteEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::size_t data_size;
    std::string output;
  };
  const std::vector<Case> cases = {
      // More than a buffer's worth: the failure shows while the data still comes in.
      {"file full during the run", {"f=out.txt"}, 10000, "Cannot write to out.txt\n"},
      // Less than a buffer's worth: the failure shows when the file is closed.
      {"file full at the close",
       {"f=out.txt"},
       100,
       "\n100 bytes received\nCannot write to out.txt\n"},
      {"file full during the run, poll mode",
       {"f=out.txt", "+p"},
       10000,
       "Cannot write to out.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPc pc;
    pc.fail_writes_after("out.txt", 10);
    FakePort port(pc, {{{1, std::string(c.data_size, 'y')}}, {}, 2});
    EXPECT_EQ(run_dump(pc, c.args), 1);
    EXPECT_EQ(pc.output(), c.output);
    EXPECT_EQ(pc.file("out.txt"), std::string(10, 'y'));
    // The run stops at the failed write rather than taking characters it cannot keep.
    EXPECT_LT(port.receive_calls, static_cast<int>(c.data_size) + 1);
  }
}

// With no driver the interrupt comes back as it went: neither mode may take that for data.
TEST(PortDump, NoDriverEndsWithStatusOne) {
  struct Case {
    std::vector<const char*> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"p=3", "f=out.txt"}, "Unable to register port 3\n"},
      {{"p=3", "f=out.txt", "+p"}, "Port 3 is not a Zorvaplex port\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TestPc pc;
    pc.key_after_polls(2);
    EXPECT_EQ(run_dump(pc, c.args), 1);
    EXPECT_EQ(pc.output(), c.output);
    EXPECT_EQ(pc.file("out.txt"), "");
    EXPECT_EQ(pc.kbhit_polls(), 0);
  }
}

// Standard output that carries the data and is no terminal (a capture: portdump p=0 > file)
// gets the data alone; the time-out, the count and the failures go to the message stream.
// A named file leaves the messages on standard output.
class Collected final : public RawFile {
 public:
  explicit Collected(std::string& text) : text_(text) {}
  long read(std::uint8_t*, std::size_t) override { return -1; }
  bool write(const std::uint8_t* b, std::size_t n) override {
    text_.append(reinterpret_cast<const char*>(b), n);
    return true;
  }
  bool close() override { return true; }

 private:
  std::string& text_;
};

TEST(PortDump, ACaptureOnStandardOutputHoldsTheDataAlone) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    Script script;
    std::string output;    // standard output
    std::string messages;  // the message stream
    int status;
  };
  const std::vector<Case> cases = {
      {"time-out among the data", {"p=0"}, {{{1, "ab"}}, {2}, 2}, "ab",
       "Timeout occurred in receive_char()\n\n2 bytes received\n", 0},
      {"poll mode", {"+p"}, {{{1, "a\nb"}}, {}, 2}, "a\nb", "\n3 bytes received\n", 0},
      {"refused registration", {"p=0"}, {{}, {}, 1, 0, true}, "", "Unable to register port 0\n", 1},
      {"a named file: messages on standard output", {"f=out.txt"}, {{{1, "ab"}}, {2}, 2},
       "Timeout occurred in receive_char()\n\n2 bytes received\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPc pc;
    FakePort port(pc, c.script);
    std::string messages;
    Stream errors(std::make_unique<Collected>(messages), TextMode::binary);
    const int status = run_program(pc, [&] {
      portdump::PortDump program(pc);
      program.messages = &errors;
      program.run(Args(c.args.data(), c.args.size()));
      return 0;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(pc.output(), c.output);
    EXPECT_EQ(messages, c.messages);
  }
}

TEST(PortDump, FailedStandardOutputEndsWithStatusOne) {
  for (const char* mode : {"p=0", "+p"}) {
    SCOPED_TRACE(mode);
    TestPc pc;
    pc.fail_output_after(10);
    FakePort port(pc, {{{1, std::string(10000, 'z')}}, {}, 2});
    EXPECT_EQ(run_dump(pc, {mode}), 1);
    EXPECT_EQ(pc.output(), std::string(10, 'z'));
    EXPECT_LT(port.receive_calls, 10000);
  }
}

}  // namespace
}  // namespace zvx
