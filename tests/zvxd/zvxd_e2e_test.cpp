// zvxd and the gate end to end: the daemon and a client of the driver run as processes, and
// raw connections speak the wire directly where a test needs a frame no client would send.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <thread>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "services/port_services.h"
#include "sys/sys.h"
#include "tests/support/e2e.h"
#include "tests/zvxd/raw_client.h"
#include "wire/exchange.h"
#include "wire/wire.h"

namespace {

namespace e2e = zvx::e2e;
namespace wire = zvx::wire;
using namespace std::chrono_literals;
using e2e::eventually;
using e2e::exists;
using zvx::zvxd_test::RawClient;
using zvx::zvxd_test::regs_for;

using zvx::zvxd_test::gate;
using zvx::zvxd_test::ports_with_open_and;

e2e::Result zvxd(const std::vector<std::string>& args) { return e2e::run(e2e::bin("zvxd"), args); }

// What one process sets, the next one sees: the driver keeps the ports' state between runs.
TEST(ZvxdEndToEnd, CallsOfOneProcessAreSeenByTheNext) {
  e2e::Daemon d;
  struct Step {
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Step> steps = {
      {{"init", "1", "19200", "e", "7", "1"}, ""},
      {{"settings", "1"}, "AX=001A BX=4B00 CX=0000\n"},
      {{"record-set", "2", "6", "2A"}, ""},
      {{"record", "2"}, ""},
      {{"send", "8", "over the pair"}, "sent 13\n"},
      {{"recv", "9", "13"}, "received 13: over the pair\n"},
      {{"out", "300", "40", "poke", "D000", "10", "5A"}, "out\npoke\n"},
      {{"peek", "D000", "10"}, "peek 5A\n"},
      {{"out", "300", "0", "peek", "D000", "10", "peek", "C800", "0"}, "out\npeek FF\npeek FF\n"},
      // The driver memory is read-only to programs: the write is dropped.
      {{"poke", "9F00", "1", "77", "peek", "9F00", "1"}, "poke\npeek 00\n"},
  };
  for (const Step& s : steps) {
    const e2e::Result r = gate(d, s.args);
    SCOPED_TRACE(s.args[0] + " " + s.args[1]);
    ASSERT_EQ(r.status, 0) << r.output << r.error;
    EXPECT_EQ(r.error, "");
    if (s.args[0] == "record") {
      // "record hh hh ...": byte 6 as the earlier process wrote it.
      ASSERT_EQ(r.output.size(), 6 + 3 * zvx::port_record::size + 1);
      EXPECT_EQ(r.output.substr(7 + 3 * 6, 2), "2A");
    } else if (!s.output.empty()) {
      EXPECT_EQ(r.output, s.output);
    }
  }
}

// The data-waiting flag lives in the driver memory that every client maps.
TEST(ZvxdEndToEnd, DataWaitingFlagFollowsTheInputOfAnotherProcess) {
  e2e::Daemon d;
  ASSERT_EQ(gate(d, {"flag", "0"}).output, "flag 00\n");
  ASSERT_EQ(gate(d, {"send", "0", "abcd"}).output, "sent 4\n");
  EXPECT_TRUE(eventually([&] { return gate(d, {"count", "0"}).output == "count 4\n"; }));
  EXPECT_NE(gate(d, {"flag", "0"}).output, "flag 00\n");
  EXPECT_EQ(gate(d, {"recv", "0", "4", "flag", "0"}).output, "received 4: abcd\nflag 00\n");
}

TEST(ZvxdEndToEnd, PortNumbersBeyondTheBoardAreNoBoardPorts) {
  e2e::Daemon d;
  const e2e::Result r = gate(d, {"identify", "9", "identify", "10", "identify", "256",
                                 "identify", "-1", "recv", "300", "5"});
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "AX=8015");  // port 9: a board port of level 21
  for (const char* port : {"10", "256", "-1"}) {
    SCOPED_TRACE(port);
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_EQ(line.size(), 7u);
    // AH bit 7 clear: the high hex digit is 0 to 7.
    EXPECT_TRUE(line[3] >= '0' && line[3] <= '7') << line;
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "received 0: ");
}

// zvxd status shows every port of the largest boards, however long its text: the driver
// answers with figures, and the text (over 16 KB for 128 ports) is made by zvxd status.
TEST(ZvxdEndToEnd, StatusShowsEveryPortOfABoardOf128AndOf256) {
  for (const char* ports : {"0-127=loop", "0-255=loop"}) {
    SCOPED_TRACE(ports);
    e2e::Daemon d({"--port", ports});
    const e2e::Result r = zvxd({"status", "--socket", d.socket()});
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_GT(r.output.size(), 16384u);
    std::istringstream lines(r.output);
    std::string line;
    int next = 0;
    while (std::getline(lines, line)) {
      char heading[16];
      std::snprintf(heading, sizeof heading, "  %3d  loop ", next);
      if (line.rfind(heading, 0) == 0) ++next;
    }
    EXPECT_EQ(next, std::string(ports) == "0-127=loop" ? 128 : 256);
    EXPECT_TRUE(r.output.ends_with("clients connected: 1 (this one included)\n")) << r.output;
  }
}

// A call that waits holds up only its own client.
TEST(ZvxdEndToEnd, AWaitingCallDoesNotHoldUpOtherClients) {
  e2e::Daemon d(ports_with_open_and({"--receive-timeout", "600000"}));

  // Port 12 has nothing plugged in: this 0Fh waits for ten minutes of idle line.
  RawClient idle(d.socket());
  ASSERT_TRUE(idle.greeted());
  idle.send_call(regs_for(zvx::service::string_input, 12, 10), 0x1000);
  // Port 8 waits for five characters that another process sends on port 9.
  RawClient paired(d.socket());
  ASSERT_TRUE(paired.greeted());
  paired.send_call(regs_for(zvx::service::string_input, 8, 5), 0x1000);

  const e2e::Result busy = gate(d, {"init", "1", "115200", "n", "8", "1", "settings", "1",
                                    "send", "0", "xyz", "recv", "0", "3", "send", "9", "HELLO"});
  ASSERT_EQ(busy.status, 0) << busy.error;
  EXPECT_EQ(busy.output, "AX=60B0\nAX=0003 BX=C200 CX=0001\nsent 3\nreceived 3: xyz\nsent 5\n");

  std::vector<std::uint8_t> body;
  const auto h = paired.next(body);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->kind, wire::Kind::answer);
  ASSERT_EQ(body.size(), wire::regs_size + 5);
  EXPECT_EQ(wire::get_regs(body.data()).regs.ax, 5);
  EXPECT_EQ(std::string(body.begin() + wire::regs_size, body.end()), "HELLO");
  EXPECT_FALSE(idle.readable(0ms));
}

// A watch is answered exactly once: when something it saw changes, at once when that has
// happened already, or when its client ends it.
TEST(ZvxdEndToEnd, AWatchIsAnsweredOnceWhatItSawChanges) {
  e2e::Daemon d;  // ports 8 and 9 are a null-modem pair
  auto watch = [](RawClient& c, std::vector<wire::Condition> seen) {
    std::vector<std::uint8_t> body(seen.size() * wire::condition_size);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      wire::put_condition(body.data() + i * wire::condition_size, seen[i]);
    }
    ASSERT_TRUE(wire::send_frame(c.socket(), wire::Kind::watch, body));
  };
  auto woke = [](RawClient& c) {
    std::vector<std::uint8_t> body;
    const auto h = c.next(body);
    return h && h->kind == wire::Kind::woke && body.empty();
  };
  const wire::Condition flag_9_clear{wire::Condition::driver_memory, 9, 0};

  RawClient c(d.socket());
  ASSERT_TRUE(c.greeted());
  // The port's status as a query answers it, once its latches are read.
  c.send_call(regs_for(zvx::service::port_status, 9), 0);
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(c.next(body));
  c.send_call(regs_for(zvx::service::port_status, 9), 0);
  const auto h = c.next(body);
  ASSERT_TRUE(h && h->kind == wire::Kind::answer);
  const std::uint16_t status_9 = wire::get_regs(body.data()).regs.ax;

  struct Row {
    const char* name;
    std::vector<wire::Condition> seen;
  };
  const std::vector<Row> rows = {
      {"the data-waiting flag", {flag_9_clear}},
      {"the port's status", {{zvx::service::port_status, 9, status_9}}},
      {"the input count among others",
       {{zvx::service::input_count, 9, 0}, {wire::Condition::driver_memory, 0x100, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    watch(c, row.seen);
    EXPECT_FALSE(c.readable(200ms));  // nothing changed
    ASSERT_EQ(gate(d, {"send", "8", "x"}).output, "sent 1\n");
    EXPECT_TRUE(woke(c));
    EXPECT_FALSE(c.readable(100ms));  // once only
    ASSERT_EQ(gate(d, {"recv", "9", "1"}).output, "received 1: x\n");
    c.send_call(regs_for(zvx::service::port_status, 9), 0);  // the latches read again
    ASSERT_TRUE(c.next(body));
  }

  // Changed already: answered at once.
  watch(c, {{wire::Condition::driver_memory, 9, 1}});
  EXPECT_TRUE(woke(c));
  // Ended by its client: answered at once, and a second unwatch finds nothing to answer.
  watch(c, {flag_9_clear});
  ASSERT_TRUE(wire::send_frame(c.socket(), wire::Kind::unwatch, {}));
  EXPECT_TRUE(woke(c));
  ASSERT_TRUE(wire::send_frame(c.socket(), wire::Kind::unwatch, {}));
  EXPECT_FALSE(c.readable(100ms));
  // The connection serves calls as before.
  c.send_call(regs_for(zvx::service::identify_port, 9), 0);
  const auto after = c.next(body);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, wire::Kind::answer);
}

// A client killed in the middle of a call leaves the driver serving; the call is cancelled.
TEST(ZvxdEndToEnd, AClientKilledMidCallLeavesTheDriverServing) {
  e2e::TempDir dir;
  e2e::Daemon d(ports_with_open_and({"--receive-timeout", "600000", "--trace", dir.file("trace")}));
  e2e::PtyProcess victim(std::string(ZVX_GATE_CLIENT), {"recv", "12", "10"}, {d.env()});
  ASSERT_TRUE(eventually([&] {
    return zvxd({"status", "--socket", d.socket()}).output.find("waits in String Input on port 12") !=
           std::string::npos;
  }));
  victim.signal(SIGKILL);
  EXPECT_NE(victim.wait_exit(), 0);
  EXPECT_TRUE(eventually([&] {
    return e2e::read_file(dir.file("trace")).find("String Input AX=0F00 BX=0000 CX=000A DX=000C") !=
               std::string::npos &&
           e2e::read_file(dir.file("trace")).find("-> cancelled\n") != std::string::npos;
  }));
  EXPECT_EQ(gate(d, {"send", "3", "ok", "recv", "3", "2"}).output, "sent 2\nreceived 2: ok\n");
  const e2e::Result status = zvxd({"status", "--socket", d.socket()});
  EXPECT_EQ(status.output.find("waits in"), std::string::npos) << status.output;
}

// A client that sends request after request and reads none of the answers is held back
// (nothing more is read from it) and holds up no one; it gets every answer once it reads.
TEST(ZvxdEndToEnd, AClientThatDoesNotReadItsAnswersHoldsUpNoOne) {
  e2e::Daemon d;
  RawClient greedy(d.socket());
  ASSERT_TRUE(greedy.greeted());
  constexpr int calls = 20000;  // far more answers than the socket buffers hold
  std::vector<std::uint8_t> frames;
  for (int i = 0; i < calls; ++i) {
    std::vector<std::uint8_t> f(wire::header_size + wire::regs_size);
    wire::put_header(f.data(), wire::Kind::call, wire::regs_size);
    wire::put_regs(f.data() + wire::header_size,
                   wire::CallRegs{regs_for(zvx::service::port_status, i % 10), 0});
    frames.insert(frames.end(), f.begin(), f.end());
  }
  bool sent = false;
  std::thread writer([&] { sent = greedy.send_bytes(frames); });
  EXPECT_EQ(gate(d, {"settings", "0"}).output, "AX=0003 BX=2580 CX=0000\n");
  int answered = 0;
  std::vector<std::uint8_t> body;
  for (; answered < calls; ++answered) {
    const auto h = greedy.next(body);
    if (!h || h->kind != wire::Kind::answer || body.size() != wire::regs_size) break;
    if (wire::get_regs(body.data()).regs.dx != answered % 10) break;
  }
  writer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answered, calls);
}

// Frames that do not fit are answered with an error and the connection is closed; the
// driver reads nothing beyond what arrived and goes on serving the others.
TEST(ZvxdEndToEnd, MalformedRequestsAreRefusedAndTheDriverGoesOn) {
  e2e::Daemon d;
  auto frame = [](std::uint8_t kind, std::uint32_t length, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> f(wire::header_size);
    wire::put_header(f.data(), wire::Kind::call, length);
    f[4] = kind;
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  auto call_body = [](const zvx::Regs& r, std::size_t extra) {
    std::vector<std::uint8_t> b(wire::regs_size + extra, 'x');
    wire::put_regs(b.data(), wire::CallRegs{r, 0x1000});
    return b;
  };
  const auto call = static_cast<std::uint8_t>(wire::Kind::call);
  const auto watch = static_cast<std::uint8_t>(wire::Kind::watch);
  const auto string_output = regs_for(zvx::service::string_output, 0, 100);
  const auto record_write = regs_for(zvx::service::port_record_access, 0,
                                     zvx::port_record::write_cx, zvx::port_record::access_bx);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;  // a part of the error text
  };
  const std::vector<Row> rows = {
      {"unknown kind", frame(0x42, 0, {}), "no request the driver takes"},
      {"oversized call", frame(call, 0x7FFFFFFF, {}), "no request the driver takes"},
      {"call just over the largest", frame(call, wire::max_body + 1, {}), "no request"},
      {"call shorter than its registers", frame(call, 6, {1, 2, 3, 4, 5, 6}), "shorter than its registers"},
      {"0Eh with fewer bytes than CX", frame(call, wire::regs_size + 50, call_body(string_output, 50)),
       "carries 50 bytes where the service reads 100"},
      {"0Eh with more bytes than CX", frame(call, wire::regs_size + 101, call_body(string_output, 101)),
       "carries 101 bytes"},
      {"12h write without its record", frame(call, wire::regs_size + 20, call_body(record_write, 20)),
       "carries 20 bytes where the service reads 56"},
      {"OUT of two bytes", frame(static_cast<std::uint8_t>(wire::Kind::outp), 2, {0, 3}), "not 3"},
      {"a frame only the driver sends", frame(static_cast<std::uint8_t>(wire::Kind::answer), 0, {}),
       "sent by the driver"},
      {"watch of a part of a condition", frame(watch, 4, {0, 1, 0, 0}), "no whole number"},
      {"watch beyond the driver memory", frame(watch, 5, {0, 0x00, 0x10, 0, 0}), "nothing the driver watches"},
      {"watch on a service that acts", frame(watch, 5, {zvx::service::receive_char, 0, 0, 0, 0}),
       "nothing the driver watches"},
      {"unwatch with bytes", frame(static_cast<std::uint8_t>(wire::Kind::unwatch), 1, {0}),
       "no request the driver takes"},
      {"a call while a watch waits",
       [&] {
         auto f = frame(watch, 5, {0, 0, 0, 0, 0});
         const auto c = frame(call, wire::regs_size, call_body(regs_for(zvx::service::port_status, 0), 0));
         f.insert(f.end(), c.begin(), c.end());
         return f;
       }(),
       "while the client's watch waits"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient c(d.socket());
    ASSERT_TRUE(c.greeted());
    ASSERT_TRUE(c.send_bytes(row.bytes));
    std::vector<std::uint8_t> body;
    const auto h = c.next(body);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, wire::Kind::error);
    EXPECT_NE(std::string(body.begin(), body.end()).find(row.error), std::string::npos)
        << std::string(body.begin(), body.end());
    EXPECT_TRUE(c.closed());
  }
  // A frame cut short by its client's going away is dropped with the connection.
  {
    RawClient c(d.socket());
    ASSERT_TRUE(c.send_bytes(frame(call, wire::regs_size + 100, call_body(string_output, 40))));
  }
  EXPECT_EQ(gate(d, {"settings", "0"}).output, "AX=0003 BX=2580 CX=0000\n");
}

// A call whose client has gone before its answer could go out was still served: the trace
// has its one line, the answer, and no second line calling it cancelled.
TEST(ZvxdEndToEnd, ACallWhoseClientLeftBeforeTheAnswerIsTracedOnce) {
  e2e::TempDir dir;
  e2e::Daemon d({"--trace", dir.file("trace")});
  struct Row {
    zvx::Regs regs;
    std::vector<std::uint8_t> payload;
    const char* traced;  // the start of the answer's line after the program
  };
  const std::vector<Row> rows = {
      {regs_for(zvx::service::port_status, 1), {}, "Return Port Status AX=0300"},
      {regs_for(zvx::service::read_port_settings, 2), {}, "Read Port Settings AX=0C00"},
      {regs_for(zvx::service::string_output, 3, 3), {'a', 'b', 'c'}, "String Output AX=0E00"},
      {regs_for(zvx::service::port_record_access, 4, zvx::port_record::read_cx,
                zvx::port_record::access_bx),
       {}, "Port Record Access AX=1200"},
  };
  for (const Row& row : rows) {
    RawClient c(d.socket());
    ASSERT_TRUE(c.greeted());
    c.send_call(row.regs, 0x1000, row.payload);
  }  // each goes away at once, its answer unread
  std::string trace;
  ASSERT_TRUE(eventually([&] {
    trace = e2e::read_file(dir.file("trace"));
    return static_cast<std::size_t>(std::count(trace.begin(), trace.end(), '\n')) >= rows.size();
  }));
  // Written together with the answer's line, so it would be there by now.
  EXPECT_EQ(trace.find("cancelled"), std::string::npos) << trace;
  EXPECT_EQ(static_cast<std::size_t>(std::count(trace.begin(), trace.end(), '\n')), rows.size())
      << trace;
  for (const Row& row : rows) EXPECT_NE(trace.find(row.traced), std::string::npos) << row.traced;
}

// The driver memory reaches clients sealed: no client can map it writable or resize either
// region; the board memory maps read-write.
TEST(ZvxdEndToEnd, DriverMemoryCannotBeMappedWritable) {
  e2e::Daemon d;
  RawClient c(d.socket());
  ASSERT_TRUE(c.greeted());
  EXPECT_EQ(c.hello().pid, static_cast<std::uint32_t>(d.pid()));
  const std::size_t driver_bytes = c.hello().driver_memory_bytes;
  const std::size_t board_bytes = c.hello().board_memory_bytes;
  EXPECT_EQ(board_bytes, 64u * 1024);
  EXPECT_EQ(::mmap(nullptr, driver_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd(0), 0), MAP_FAILED);
  void* ro = ::mmap(nullptr, driver_bytes, PROT_READ, MAP_SHARED, c.fd(0), 0);
  ASSERT_NE(ro, MAP_FAILED);
  EXPECT_NE(::mprotect(ro, driver_bytes, PROT_READ | PROT_WRITE), 0);
  ::munmap(ro, driver_bytes);
  const std::uint8_t byte = 1;
  EXPECT_LT(::pwrite(c.fd(0), &byte, 1, 0), 0);
  EXPECT_NE(::ftruncate(c.fd(0), 0), 0);
  EXPECT_NE(::ftruncate(c.fd(1), 0), 0);
  void* board = ::mmap(nullptr, board_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd(1), 0);
  ASSERT_NE(board, MAP_FAILED);
  ::munmap(board, board_bytes);
}

TEST(ZvxdEndToEnd, TraceHasOneLinePerCall) {
  e2e::TempDir dir;
  e2e::Daemon d({"--trace", dir.file("trace")});
  ASSERT_EQ(gate(d, {"settings", "1", "send", "0", "ab", "recv", "0", "2"}).status, 0);
  const std::string trace = e2e::read_file(dir.file("trace"));
  // Each line: the time as HH:MM:SS.mmm, then the program and the registers.
  std::istringstream lines(trace);
  std::vector<std::string> rest;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GT(line.size(), 13u) << line;
    std::string time = line.substr(0, 13);
    for (char& ch : time) {
      if (ch >= '0' && ch <= '9') ch = 'd';
    }
    EXPECT_EQ(time, "dd:dd:dd.ddd ") << line;
    rest.push_back(line.substr(13));
  }
  ASSERT_EQ(rest.size(), 3u) << trace;
  const std::size_t open = rest[0].find('[');
  const std::size_t close = rest[0].find(']');
  ASSERT_NE(close, std::string::npos);
  const std::string program = rest[0].substr(0, close + 1);
  EXPECT_EQ(program.substr(0, open), "gate_client");
  EXPECT_GT(std::stoi(program.substr(open + 1)), 0);
  EXPECT_EQ(rest[0], program + " Read Port Settings AX=0C00 BX=0000 CX=0000 DX=0001 SI=0000 "
                               "ES=0000 -> AX=0003 BX=2580 CX=0000 DX=0001 SI=0000 ES=0000");
  // The client library's ES is the segment its buffer was placed at.
  const std::string es = rest[1].substr(rest[1].find("ES=") + 3, 4);
  EXPECT_EQ(rest[1], program + " String Output AX=0E00 BX=0000 CX=0002 DX=0000 SI=0000 ES=" + es +
                         " -> AX=0002 BX=0000 CX=0002 DX=0000 SI=0000 ES=" + es +
                         " carried 2: 61 62 |ab|");
  // The bytes String Input brought back end its line.
  EXPECT_TRUE(rest[2].starts_with(program + " String Input AX=0F00")) << rest[2];
  EXPECT_TRUE(rest[2].ends_with("-> AX=0002 BX=0000 CX=0002 DX=0000 SI=0000 ES=" + es +
                                " carried 2: 61 62 |ab|"))
      << rest[2];
}

TEST(ZvxdEndToEnd, SigtermRemovesTheSocket) {
  e2e::Daemon d;
  const std::string socket = d.socket();
  ASSERT_TRUE(exists(socket));
  EXPECT_EQ(d.stop(), 0);
  EXPECT_FALSE(exists(socket));
  EXPECT_EQ(zvxd({"status", "--socket", socket}).status, 1);
}

TEST(ZvxdEndToEnd, ASocketTakenByALiveDriverIsRefused) {
  e2e::Daemon d;
  for (const bool foreground : {true, false}) {
    std::vector<std::string> args{"--socket", d.socket()};
    if (foreground) args.push_back("--foreground");
    const e2e::Result r = zvxd(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.error.find("a port driver is already running on " + d.socket() + " (pid " +
                           std::to_string(d.pid()) + ")"),
              std::string::npos)
        << r.error;
  }
  EXPECT_EQ(gate(d, {"settings", "0"}).output, "AX=0003 BX=2580 CX=0000\n");
}

// Started without --foreground, zvxd returns once the socket accepts connections; a stale
// socket (its driver died) is taken over; status and stop find it.
TEST(ZvxdEndToEnd, DetachedDriverTakesOverAStaleSocketAndStops) {
  struct Row {
    const char* name;
    bool killed_driver;  // stale because a driver was killed, else a bare socket file
  };
  for (const Row row : {Row{"socket file left behind", false}, Row{"driver killed", true}}) {
    SCOPED_TRACE(row.name);
    e2e::TempDir dir;
    const std::string socket = dir.file("zvx/driver.sock");
    ASSERT_EQ(::mkdir(dir.file("zvx").c_str(), 0700), 0);
    if (row.killed_driver) {
      ASSERT_EQ(zvxd({"--socket", socket}).status, 0);
      const pid_t pid = static_cast<pid_t>(std::stoi(e2e::read_file(socket + ".lock")));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      // Its descriptors close as it dies: the socket stops accepting.
      ASSERT_TRUE(eventually([&] { return !zvx::sys::connect_unix(socket); }));
    } else {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, socket.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    ASSERT_TRUE(exists(socket));
    const e2e::Result before = zvxd({"status", "--socket", socket});
    EXPECT_EQ(before.status, 1);
    EXPECT_NE(before.output.find("stale socket"), std::string::npos) << before.output;

    const e2e::Result start = zvxd({"--socket", socket, "--port", "4=loop,baud=300"});
    ASSERT_EQ(start.status, 0) << start.error;
    // No waiting: the socket accepts at once.
    const e2e::Result status = zvxd({"status", "--socket", socket});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.output.find("    4  loop            300 baud  8N1"), std::string::npos)
        << status.output;
    EXPECT_EQ(e2e::run(std::string(ZVX_GATE_CLIENT), {"identify", "4"}, {"ZVX_DRIVER=" + socket}).output,
              "AX=8015\n");
    struct stat st{};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.file("zvx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const e2e::Result stop = zvxd({"stop", "--socket", socket});
    EXPECT_EQ(stop.status, 0) << stop.error;
    EXPECT_FALSE(exists(socket));
    EXPECT_EQ(zvxd({"status", "--socket", socket}).status, 1);
    EXPECT_EQ(zvxd({"stop", "--socket", socket}).status, 1);
  }
}

TEST(ZvxdEndToEnd, WrongCommandLinesAreRefused) {
  e2e::TempDir dir;
  const std::string socket = dir.file("driver.sock");
  // "S" stands for the socket path, so that a line taken by mistake starts no driver elsewhere.
  const std::vector<std::vector<std::string>> rows = {
      {"--socket", "S", "--bogus"},
      {"--socket", "S", "--socket"},
      {"--socket", "S", "--port", "0-7=wire"},
      {"--socket", "S", "--board", "300:D000:16"},
      {"--socket", "S", "--receive-timeout", "soon"},
      {"--socket", "S", "--foreground=yes"},
      {"status", "--socket", "S", "--port", "1=loop"},
  };
  for (auto args : rows) {
    for (std::string& a : args) {
      if (a == "S") a = socket;
    }
    SCOPED_TRACE(args.back());
    const e2e::Result r = zvxd(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.error.rfind("zvxd: ", 0), 0u) << r.error;
  }
  EXPECT_EQ(zvxd({"stop", "--socket", socket}).status, 1);
  const e2e::Result help = zvxd({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"--socket", "--foreground", "--group", "--trace", "--port", "--board",
                           "--version-level", "zvxd status", "zvxd stop", "8+9=pair"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
  }
}

// --- other users ---

// A user and a group made for one test and removed after it.
class ThrowAwayUser {
 public:
  explicit ThrowAwayUser(bool in_group) {
    const std::string tag = std::to_string(::getpid());
    user_ = "zvxu" + tag;
    group_ = "zvxg" + tag;
    ok_ = std::system(("groupadd " + group_ + " >/dev/null 2>&1").c_str()) == 0 &&
          std::system(("useradd -M -N -r -s /usr/sbin/nologin " +
                       std::string(in_group ? "-G " + group_ + " " : "") + user_ +
                       " >/dev/null 2>&1")
                          .c_str()) == 0;
  }
  ~ThrowAwayUser() {
    std::system(("userdel " + user_ + " >/dev/null 2>&1").c_str());
    std::system(("groupdel " + group_ + " >/dev/null 2>&1").c_str());
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& group() const { return group_; }

  // What a connection as this user finds (zvxd_test::connect_as).
  [[nodiscard]] std::string connect_as(const std::string& socket) const {
    return zvx::zvxd_test::connect_as(socket, [this] {
      const passwd* pw = ::getpwnam(user_.c_str());
      return pw != nullptr && ::initgroups(user_.c_str(), pw->pw_gid) == 0 &&
             ::setgid(pw->pw_gid) == 0 && ::setuid(pw->pw_uid) == 0;
    });
  }

 private:
  std::string user_;
  std::string group_;
  bool ok_ = false;
};

TEST(ZvxdEndToEnd, AnotherUserIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a second user needs root to create (useradd); running as uid " << ::geteuid();
  }
  ThrowAwayUser stranger(false);
  if (!stranger.ok()) GTEST_SKIP() << "useradd or groupadd failed on this machine";
  e2e::Daemon d;
  // The socket's modes keep the stranger out...
  EXPECT_EQ(stranger.connect_as(d.socket()), "connect: Permission denied");
  // ...and with them opened up, the peer check does.
  const std::string dir = d.socket().substr(0, d.socket().rfind('/'));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.socket().c_str(), 0666), 0);
  const std::string refused = stranger.connect_as(d.socket());
  EXPECT_EQ(refused.rfind("error: zvxd refuses the connection: user ", 0), 0u) << refused;
  EXPECT_NE(refused.find("may not use this port driver"), std::string::npos) << refused;
  EXPECT_EQ(gate(d, {"settings", "0"}).output, "AX=0003 BX=2580 CX=0000\n");
}

TEST(ZvxdEndToEnd, MembersOfTheNamedGroupAreLetIn) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a second user needs root to create (useradd); running as uid " << ::geteuid();
  }
  ThrowAwayUser member(true);
  if (!member.ok()) GTEST_SKIP() << "useradd or groupadd failed on this machine";
  e2e::Daemon d({"--group", member.group()});
  struct stat st{};
  ASSERT_EQ(::stat(d.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgrnam(member.group().c_str())->gr_gid);
  EXPECT_EQ(member.connect_as(d.socket()), "hello");
}

}  // namespace
