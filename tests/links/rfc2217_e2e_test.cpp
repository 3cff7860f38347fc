// Board ports across the network end to end, against peers nobody here wrote: ser2net (Debian's
// ser2net) serving a pseudo-terminal of the test's own to an rfc2217 link; pyserial's
// rfc2217:// client (Debian's python3-serial, run by /usr/bin/python3) against
// --serve-rfc2217; one zvxd against another; and the faults a network brings.
// Every TCP port is one the kernel picked (a served port's is read from zvxd status), so runs
// side by side never collide; every process a test starts it stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/port_driver.h"
#include "platform/driver_link.h"
#include "platform/test_pc.h"
#include "services/port_record.h"
#include "services/port_services.h"
#include "tests/links/far_end.h"
#include "tests/support/e2e.h"

namespace zvx::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Nothing waits in or out on any port, and nothing is on its way in, for half a second:
// every byte sent has reached the program that reads it.
bool wait_quiet(const Daemon& d, std::chrono::milliseconds timeout = 90s) {
  return wait_settled(
      d,
      [](const std::string& s) {
        return occurrences(s, " 0 waiting in, 0 out") == occurrences(s, " baud  ") &&
               !contains(s, "on the way in");
      },
      500ms, timeout);
}

bool wait_connected(const Daemon& d) {
  return wait_status(d, [](const std::string& s) { return contains(s, ", connected;"); });
}

// The TCP port zvxd status names for a served port ("served: RFC 2217 on 127.0.0.1:P").
int served_tcp_port(const Daemon& d) {
  const std::string s = status_of(d);
  const std::string head = "served: RFC 2217 on 127.0.0.1:";
  const std::size_t at = s.find(head);
  return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + head.size());
}

// A TCP port on the loopback address that no one listens on now, as the kernel picks it.
int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A raw TCP connection of the test's own, to speak malformed Telnet or nothing at all.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  [[nodiscard]] bool connected() const { return connected_; }
  // Closes with a reset instead of a FIN when this client goes.
  void reset_on_close() {
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  // Sends what the peer takes now, and reads what it sent, without waiting.
  void poke(const std::string& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    char buffer[4096];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  // Sends what the peer takes; false once it has closed.
  bool send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until the peer closes or `timeout` passes; true when it closed.
  bool read_until_closed(std::string& got, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// ser2net serving `device` as telnet(rfc2217) on 127.0.0.1:`port`, until it is stopped.
class Ser2net {
 public:
  Ser2net(const TempDir& dir, const std::string& device, int port) : dir_(dir) {
    config_ = dir.file("ser2net-" + std::to_string(port) + ".yaml");
    write_file(config_,
               "connection: &port\n"
               "  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                   std::to_string(port) +
                   "\n"
                   "  connector: serialdev," +
                   device + ",9600n81,local\n");
    port_ = port;
    start();
  }
  void start() {
    process_ = std::make_unique<PtyProcess>("/usr/sbin/ser2net",
                                            std::vector<std::string>{"-d", "-c", config_});
    // ser2net says nothing when it listens; a look at the port tells.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      RawClient probe(port_);
      if (probe.connected()) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "ser2net did not listen: " << process_->output();
  }
  void kill() {
    process_->signal(SIGKILL);
    process_->wait_exit(10s);
    process_.reset();
  }

 private:
  const TempDir& dir_;
  std::string config_;
  int port_ = 0;
  std::unique_ptr<PtyProcess> process_;
};

// loopcheck on port 0 for a few cycles: its line for port 0 (row 5) as the screen shows it
// last, from the ANSI output ("\x1b[5;5H" puts the rate, "\x1b[5;12H" the E mark).
struct LoopRun {
  std::string output;
  bool cycled = false;
};
LoopRun loopcheck_port0(const Daemon& d, std::size_t cycles) {
  LoopRun r;
  PtyProcess loopcheck(bin("loopcheck"), {"l=256", "s=0", "f=0"}, {d.env()});
  r.cycled = loopcheck.wait_until(
      [&](const std::string& output) { return occurrences(output, "mS (") >= 2 * cycles; }, 90s);
  loopcheck.send("q");
  loopcheck.wait_exit();
  r.output = loopcheck.output();
  return r;
}

// The E mark loopcheck puts at row 5, column 12 for a port that came back short.
bool marked_e(const std::string& output) {
  return contains(output, "\x1b[5;12HE");
}

TEST(Rfc2217LinkEndToEnd, LoopcheckRunsThroughSer2netAt9600And115200WithNoEMarks) {
  TempDir dir;
  FarPty far(true);
  const int tcp = free_tcp_port();
  Ser2net ser2net(dir, far.slave(), tcp);
  for (const char* baud : {"9600", "115200"}) {
    SCOPED_TRACE(baud);
    Daemon zvxd({"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp) + ",baud=" + baud});
    ASSERT_TRUE(wait_connected(zvxd)) << status_of(zvxd);
    const LoopRun r = loopcheck_port0(zvxd, 3);
    EXPECT_TRUE(r.cycled) << r.output;
    EXPECT_FALSE(marked_e(r.output)) << r.output;
    termios t{};
    ASSERT_EQ(::tcgetattr(far.master(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), std::string(baud) == "9600" ? B9600 : B115200);
  }
}

TEST(Rfc2217LinkEndToEnd, LineconfSettingsReachTheFarPseudoTerminal) {
  TempDir dir;
  FarPty far(false);
  const int tcp = free_tcp_port();
  Ser2net ser2net(dir, far.slave(), tcp);
  Daemon zvxd({"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp)});
  ASSERT_TRUE(wait_connected(zvxd)) << status_of(zvxd);
  // A pseudo-terminal keeps 8 data bits and no parity whatever it is asked (Linux's pty
  // driver); the rate and the stop bits reach it as set.
  struct Row {
    std::string setting;
    speed_t speed;
    bool two_stop;
  };
  const std::vector<Row> rows = {
      {"COM1:1200,n,8,2", B1200, true},
      {"COM1:19200,n,8,1", B19200, false},
      {"COM1:115200,n,8,2", B115200, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    const Result conf = run(bin("lineconf"), {row.setting}, {zvxd.env()}, {}, 30s);
    EXPECT_EQ(conf.status, 0) << conf.output;
    termios t{};
    const auto deadline = Clock::now() + 20s;
    bool seen = false;
    while (!seen && Clock::now() < deadline) {
      ASSERT_EQ(::tcgetattr(far.master(), &t), 0);
      seen = ::cfgetospeed(&t) == row.speed && ((t.c_cflag & CSTOPB) != 0) == row.two_stop;
      if (!seen) std::this_thread::sleep_for(20ms);  // the interval between two looks
    }
    EXPECT_TRUE(seen) << "speed " << ::cfgetospeed(&t) << " cflag " << std::hex << t.c_cflag;
  }
}

TEST(Rfc2217LinkEndToEnd, PortfeedAndPortdumpMove64KBOfEveryByteThroughSer2netExactly) {
  TempDir dir;
  FarPty far(true);
  const int tcp = free_tcp_port();
  Ser2net ser2net(dir, far.slave(), tcp);
  // A pseudo-terminal behind ser2net has no CTS to give, so the port cannot hold its far end
  // with CTS/RTS, and a portdump that a loaded machine leaves unscheduled for seconds would
  // see its queue overrun, as a UART's would. So the port's input queue gets the most its
  // record can name (num_in 255 units of 256 bytes) and the file is that long: every byte
  // that comes back has room, however late portdump reads it.
  const std::size_t most_input = 255 * driver::queue_unit;
  const std::string file = every_byte(most_input, true);
  const std::string carried = read_as_text(file);
  ASSERT_EQ(carried.size(), most_input);
  write_file(dir.file("sent.txt"), file);
  Daemon zvxd({"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp) + ",baud=38400"});
  ASSERT_TRUE(wait_connected(zvxd)) << status_of(zvxd);
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  auto record = probe.record(0);
  record[port_record::offset::num_in] = 255;
  probe.write_record(0, record);
  ASSERT_EQ(probe.record(0)[port_record::offset::num_in], 255u);
  PtyProcess dump(bin("portdump"), {"p=0", "f=" + dir.file("got.bin")}, {zvxd.env()});
  const Result feed =
      run(bin("portfeed"), {"p=0", "f=" + dir.file("sent.txt")}, {zvxd.env()}, {}, 120s);
  EXPECT_EQ(feed.status, 0) << feed.error;
  const std::string expected = written_as_text(carried);
  EXPECT_TRUE(wait_quiet(zvxd));
  dump.signal(SIGTERM);
  EXPECT_EQ(dump.wait_exit(20s), 0) << dump.output();
  const std::string got = read_file(dir.file("got.bin"));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected)
      << "first difference at "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin()
      << "\n"
      << status_of(zvxd);
  EXPECT_FALSE(contains(status_of(zvxd), "dropped")) << status_of(zvxd);
}

TEST(Rfc2217LinkEndToEnd, AServerKilledMidTransferGivesTimeoutThenWorksAgainAfterItsRestart) {
  TempDir dir;
  FarPty far(false);
  const int tcp = free_tcp_port();
  Ser2net ser2net(dir, far.slave(), tcp);
  Daemon zvxd({"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp) + ",baud=115200", "--port",
               "1=loop"});
  ASSERT_TRUE(wait_connected(zvxd)) << status_of(zvxd);
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  // Mid-transfer: a file on its way out when the server goes.
  write_file(dir.file("big.txt"), every_byte(20000, true));
  PtyProcess feed(bin("portfeed"), {"p=0", "f=" + dir.file("big.txt")}, {zvxd.env()});
  EXPECT_FALSE(far.read_some(1000).empty());
  ser2net.kill();
  ASSERT_TRUE(wait_status(zvxd, [](const std::string& s) { return contains(s, "not connected"); }))
      << status_of(zvxd);
  EXPECT_NE(probe.call(service::port_status, 0).ax & status::timeout, 0);
  EXPECT_EQ(probe.call(service::port_status, 1).ax & status::timeout, 0);  // the others go on
  feed.signal(SIGTERM);
  feed.wait_exit(20s);
  while (!far.read_some(4096, 200ms).empty()) {
  }

  ser2net.start();
  ASSERT_TRUE(wait_connected(zvxd)) << status_of(zvxd);
  EXPECT_EQ(probe.call(service::port_status, 0).ax & status::timeout, 0);
  const std::string after = "sent after the reconnect\r\n";
  write_file(dir.file("after.bin"), after);
  const Result again = run(bin("portfeed"), {"p=0"}, {zvxd.env()}, after, 30s);
  EXPECT_EQ(again.status, 0) << again.error;
  EXPECT_EQ(far.read_some(after.size()), after);
  // The settings went to the new server again: its device runs the port's rate.
  termios t{};
  ASSERT_EQ(::tcgetattr(far.master(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B115200);
}

// A link's pause between tries grows while its server stays away and starts again from the
// first once a connection has been made: after one outage, the next loss is retried at once,
// not after the pause the outage had reached.
TEST(Rfc2217LinkEndToEnd, AfterAnOutageTheNextLossIsRetriedAfterTheFirstPause) {
  TempDir dir;
  const int tcp = free_tcp_port();
  const std::vector<std::string> serving{"--port", "8+9=pair", "--serve-rfc2217",
                                         "127.0.0.1:" + std::to_string(tcp) + "=8"};
  auto server = std::make_unique<Daemon>(serving);
  Daemon zvxd({"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp)}, dir.file("log"));
  ASSERT_TRUE(wait_connected(zvxd)) << status_of(zvxd);
  const auto log = [&] { return read_file(dir.file("log")); };
  // An outage over three failed tries: the pause has grown to 2 s.
  server.reset();
  ASSERT_TRUE(eventually([&] { return contains(log(), "; trying again in 2 s"); }, 60s)) << log();
  server = std::make_unique<Daemon>(serving);
  ASSERT_TRUE(wait_connected(zvxd)) << status_of(zvxd) << log();
  server.reset();
  const std::string lost = "lost the RFC 2217 server 127.0.0.1:" + std::to_string(tcp);
  ASSERT_TRUE(eventually([&] { return occurrences(log(), lost) == 2; }, 60s)) << log();
  const std::string text = log();
  const std::size_t second = text.rfind(lost);
  const std::string line = text.substr(second, text.find('\n', second) - second);
  EXPECT_TRUE(contains(line, "; trying again in 0.25 s")) << line;
}

// A served port tells its client when its modem lines change: one zvxd serves port 8 of a
// null-modem pair, another links its port 0 to it, and what port 9 does with DTR and RTS is
// seen on the linked port as on port 8 (DTR as DSR and CD, RTS as CTS).
TEST(Rfc2217EndToEnd, ModemLineChangesOfAServedPortReachTheLinkedPort) {
  Daemon server({"--port", "8+9=pair", "--serve-rfc2217", "0=8"});
  const int tcp = served_tcp_port(server);
  ASSERT_GT(tcp, 0) << status_of(server);
  Daemon client({"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp)});
  ASSERT_TRUE(wait_connected(client)) << status_of(client);
  DriverProbe far(server.socket());
  DriverProbe near(client.socket());
  ASSERT_TRUE(far.connected() && near.connected());
  constexpr std::uint16_t lines = status::cts | status::dsr | status::cd;
  struct Row {
    const char* name;
    std::uint8_t port9;     // port 9's DTR and RTS (11h's AL)
    std::uint16_t port0;    // the linked port's CTS DSR CD after it
  };
  const std::vector<Row> rows = {
      {"both down", 0, 0},
      {"DTR up", modem_control::dtr, status::dsr | status::cd},
      {"RTS up", modem_control::dtr | modem_control::rts, lines},
      {"DTR down", modem_control::rts, status::cts},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    far.call(service::set_dtr_rts, 9, row.port9);
    EXPECT_TRUE(eventually([&] { return (far.call(service::port_status, 8).ax & lines) == row.port0; }));
    EXPECT_TRUE(eventually([&] { return (near.call(service::port_status, 0).ax & lines) == row.port0; }, 10s))
        << "the linked port shows " << (near.call(service::port_status, 0).ax & lines) << "; "
        << status_of(client);
  }
}

// A server of the test's own that runs 9600 baud whatever it is asked and never answers a
// DTR or RTS change (as ser2net before a device without modem lines); it sends back the data.
constexpr const char* stubborn_server = R"(import socket, sys
IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM = 44
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0)); srv.listen(1)
print(srv.getsockname()[1], flush=True)
c, _ = srv.accept()
buf = bytearray(); out = bytearray()
state = 'data'; sub = bytearray(); opt = None
def send(b): c.sendall(bytes(b))
def answer(cmd, value):
    if cmd == 1:   # SET-BAUDRATE: this server runs 9600 whatever it is asked
        value = (9600).to_bytes(4, 'big')
    if cmd == 5 and value and value[0] in (8, 9, 10, 11):
        return      # DTR and RTS changes: never acknowledged
    esc = bytearray()
    for b in value:
        esc += bytes([b, b]) if b == IAC else bytes([b])
    send([IAC, SB, COM, cmd + 100] + list(esc) + [IAC, SE])
while True:
    d = c.recv(4096)
    if not d: break
    for b in d:
        if state == 'data':
            if b == IAC: state = 'iac'
            else: out.append(b)
        elif state == 'iac':
            if b == IAC: out.append(IAC); state = 'data'
            elif b in (WILL, WONT, DO, DONT): opt = b; state = 'opt'
            elif b == SB: sub = bytearray(); state = 'sb'
            else: state = 'data'
        elif state == 'opt':
            if opt == WILL: send([IAC, DO if b in (0, 3, COM) else DONT, b])
            elif opt == DO: send([IAC, WILL if b in (0, 3) else WONT, b])
            state = 'data'
        elif state == 'sb':
            if b == IAC: state = 'sbiac'
            else: sub.append(b)
        elif state == 'sbiac':
            if b == IAC: sub.append(IAC); state = 'sb'
            else:
                if len(sub) >= 2 and sub[0] == COM: answer(sub[1], sub[2:])
                state = 'data'
    if out:
        esc = bytearray()
        for b in out: esc += bytes([b, b]) if b == IAC else bytes([b])
        send(esc); out = bytearray()
)";

TEST(Rfc2217LinkEndToEnd, ARateTheServerAnswersOtherwiseIsUndoneAndUnansweredLinesStallNothing) {
  TempDir dir;
  PtyProcess server(python, {far_program(dir, "server.py", stubborn_server)});
  ASSERT_TRUE(server.wait_for("\r\n")) << server.output();
  const int tcp = std::atoi(server.output().c_str());
  ASSERT_GT(tcp, 0) << server.output();
  Daemon zvxd({"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp)});
  ASSERT_TRUE(wait_connected(zvxd)) << status_of(zvxd);
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());

  // 19200 asked, 9600 answered: the port goes back to what it ran.
  const Result conf = run(bin("lineconf"), {"COM1:19200,n,8,1"}, {zvxd.env()}, {}, 30s);
  EXPECT_EQ(conf.status, 0) << conf.output;
  EXPECT_TRUE(eventually([&] { return probe.call(service::read_port_settings, 0).bx == 9600; }));

  // DTR and RTS down, never acknowledged: the data goes on.
  probe.call(service::set_dtr_rts, 0, 0);
  for (const char c : std::string("ok")) {
    probe.call(service::output_char, 0, static_cast<std::uint8_t>(c));
    const Regs r = probe.call(service::receive_char, 0);
    EXPECT_EQ(r.ah() & (status::timeout >> 8), 0);
    EXPECT_EQ(r.al(), static_cast<std::uint8_t>(c));
  }
  server.signal(SIGTERM);
  server.wait_exit(10s);
}

// pyserial against --serve-rfc2217: a script driven line by line on its standard input.
constexpr const char* pyserial_client = R"(import sys, time, serial
port = serial.serial_for_url('rfc2217://127.0.0.1:%s' % sys.argv[1], baudrate=19200,
                             bytesize=7, parity='E', stopbits=2, timeout=0.2)
print('open', flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == 'dtr':
        port.dtr = words[1] == '1'
    elif words[0] == 'rts':
        port.rts = words[1] == '1'
    elif words[0] == 'break':
        port.send_break(0.3)
    elif words[0] == 'fast':
        port.baudrate = 115200
        port.bytesize = 8
        port.parity = 'N'
        port.stopbits = 1
        port.rtscts = True
    elif words[0] == 'send':
        port.write(open(words[1], 'rb').read())
        port.flush()
    elif words[0] == 'recv':
        want = int(words[1])
        got = bytearray()
        deadline = time.monotonic() + 90
        while len(got) < want and time.monotonic() < deadline:
            got += port.read(want - len(got))
        open(words[2], 'wb').write(got)
    elif words[0] == 'drain':
        got = bytearray()
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 1.0:
            more = port.read(4096)
            if more:
                got += more
                quiet_since = time.monotonic()
        open(words[1], 'wb').write(got)
    elif words[0] == 'quit':
        break
    print('done', words[0], flush=True)
port.close()
)";

class PyserialClient {
 public:
  PyserialClient(const TempDir& dir, int tcp)
      : process_(python, {far_program(dir, "client.py", pyserial_client), std::to_string(tcp)}) {}
  bool ready() { return process_.wait_for("open\r\n", 30s); }
  // One command; true once the script says it is done with it.
  bool say(const std::string& command, std::chrono::milliseconds timeout = 120s) {
    ask(command);
    return done(command, timeout);
  }
  void ask(const std::string& command) {
    process_.send(command + "\n");
    ++asked_[word(command)];
  }
  // Whether the script has said it is done with every `command` asked so far.
  bool done(const std::string& command, std::chrono::milliseconds timeout = 120s) {
    const std::string said = "done " + word(command) + "\r\n";
    const auto want = static_cast<std::size_t>(asked_[word(command)]);
    return process_.wait_until(
        [&](const std::string& output) { return occurrences(output, said) >= want; }, timeout);
  }
  PtyProcess& process() { return process_; }

 private:
  static std::string word(const std::string& command) {
    return command.substr(0, command.find(' '));
  }
  PtyProcess process_;
  std::map<std::string, int> asked_;
};

TEST(Rfc2217ServerEndToEnd, PyserialSetsTheLineDrivesTheLinesBreaksAndMoves64KBBothWays) {
  TempDir dir;
  Daemon zvxd({"--port", "8+9=pair", "--serve-rfc2217", "0=8"});
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());

  PyserialClient client(dir, tcp);
  ASSERT_TRUE(client.ready()) << client.process().output();
  EXPECT_TRUE(contains(status_of(zvxd), "served: RFC 2217 on 127.0.0.1:" + std::to_string(tcp) +
                                            ", client 127.0.0.1"));
  // 19200 baud, 7 data bits, even parity, 2 stop bits, as 0Ch reads them back.
  const Regs settings = probe.call(service::read_port_settings, 8);
  EXPECT_EQ(settings.al(), lcr::data_7 | lcr::parity_even | lcr::two_stop_bits);
  EXPECT_EQ(settings.bx, 19200);

  // DTR and RTS as port 9 sees them through the null modem: DTR to DSR and CD, RTS to CTS.
  struct Row {
    const char* command;
    std::uint16_t lines;  // port 9's CTS DSR CD after it
  };
  const std::vector<Row> rows = {
      {"dtr 0", status::cts},
      {"rts 0", 0},
      {"dtr 1", status::dsr | status::cd},
      {"rts 1", status::cts | status::dsr | status::cd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    ASSERT_TRUE(client.say(row.command)) << client.process().output();
    const auto deadline = Clock::now() + 10s;
    std::uint16_t seen = 0;
    do {
      seen = probe.call(service::port_status, 9).ax & (status::cts | status::dsr | status::cd);
    } while (seen != row.lines && Clock::now() < deadline);
    EXPECT_EQ(seen, row.lines);
  }

  ASSERT_TRUE(client.say("break")) << client.process().output();
  EXPECT_NE(probe.call(service::port_status, 9).ax & status::brk_interrupt, 0);

  // 64 KB each way at 115200 with CTS/RTS, so a slow reader holds the writer.
  ASSERT_TRUE(client.say("fast")) << client.process().output();
  const Regs fast = probe.call(service::read_port_settings, 8);
  EXPECT_EQ(fast.bx | static_cast<std::uint32_t>(fast.cx) << 16, 115200u);
  probe.call(service::ext_port_init, 9, lcr::data_8, 115200 & 0xFFFF, 115200 >> 16);
  ASSERT_EQ(probe.call(service::set_protocol, 9, protocol::cts_rts).ah(), 0);
  ASSERT_EQ(probe.call(service::set_protocol, 8).ah(), 0);  // AL 0: a look, and none
  ASSERT_EQ(probe.call(service::set_protocol, 8, protocol::cts_rts).ah(), 0);

  const std::string out = every_byte(65536);
  write_file(dir.file("out.bin"), out);
  PtyProcess dump(bin("portdump"), {"p=9", "f=" + dir.file("got9.bin")}, {zvxd.env()});
  ASSERT_TRUE(client.say("send " + dir.file("out.bin"))) << client.process().output();
  const std::string expected9 = written_as_text(out);
  EXPECT_TRUE(wait_quiet(zvxd));
  dump.signal(SIGTERM);
  EXPECT_EQ(dump.wait_exit(20s), 0) << dump.output();
  EXPECT_TRUE(read_file(dir.file("got9.bin")) == expected9);

  const std::string file = every_byte(65536, true);
  const std::string back = read_as_text(file);
  write_file(dir.file("in.txt"), file);
  const std::string recv = "recv " + std::to_string(back.size()) + " " + dir.file("got8.bin");
  client.ask(recv);
  const Result feed =
      run(bin("portfeed"), {"p=9", "f=" + dir.file("in.txt")}, {zvxd.env()}, {}, 120s);
  EXPECT_EQ(feed.status, 0) << feed.error;
  EXPECT_TRUE(client.done(recv)) << client.process().output();
  EXPECT_TRUE(read_file(dir.file("got8.bin")) == back);
  client.process().send("quit\n");
  EXPECT_EQ(client.process().wait_exit(30s), 0);
}

// The rate of embedded boards' consoles: pyserial opens a served looped port at 1,500,000
// with CTS/RTS and reads back 64 KB of every byte value it sent; a rate past the driver's
// fastest is answered with the one the port keeps (pyserial then says the remote rejected
// it), and zvxd's log says so in one line naming the port and both rates.
constexpr const char* pyserial_fast_loop = R"(import sys, time, serial
port = serial.serial_for_url('rfc2217://127.0.0.1:%s' % sys.argv[1], baudrate=1500000,
                             rtscts=True, timeout=0.5)
print('rate', port.baudrate, flush=True)
data = open(sys.argv[2], 'rb').read()
got = bytearray()
sent = 0
deadline = time.monotonic() + 90
while len(got) < len(data) and time.monotonic() < deadline:
    if sent < len(data):
        port.write(data[sent:sent + 4096])
        sent += 4096
    got += port.read(port.in_waiting or 1)
print('back', 'same' if bytes(got) == data else 'differs after %d' % len(got), flush=True)
try:
    port.baudrate = 5000000
    print('taken', flush=True)
except Exception as e:
    print('refused:', e, flush=True)
port.close()
)";

TEST(Rfc2217ServerEndToEnd, PyserialRunsAServedLoopedPortAt1500000) {
  TempDir dir;
  Daemon zvxd({"--port", "0=loop", "--serve-rfc2217", "0=0"}, dir.file("zvxd.err"));
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  write_file(dir.file("out.bin"), every_byte(65536));
  PtyProcess client(python, {far_program(dir, "client.py", pyserial_fast_loop),
                             std::to_string(tcp), dir.file("out.bin")});
  ASSERT_TRUE(client.wait_for("rate 1500000\r\n", 30s)) << client.output();
  const Regs set = probe.call(service::read_port_settings, 0);
  EXPECT_EQ(set.bx | static_cast<std::uint32_t>(set.cx) << 16, 1'500'000u);
  EXPECT_TRUE(contains(status_of(zvxd), "1500000 baud")) << status_of(zvxd);
  ASSERT_TRUE(client.wait_for("back ", 120s)) << client.output();
  EXPECT_TRUE(client.wait_for("back same\r\n", 5s)) << client.output();
  EXPECT_TRUE(client.wait_for("refused: remote rejected value for option 'baudrate'", 30s))
      << client.output();
  EXPECT_EQ(client.wait_exit(30s), 0) << client.output();
  const Regs kept = probe.call(service::read_port_settings, 0);
  EXPECT_EQ(kept.bx | static_cast<std::uint32_t>(kept.cx) << 16, 1'500'000u);
  EXPECT_EQ(zvxd.stop(), 0);
  const std::string log = read_file(dir.file("zvxd.err"));
  EXPECT_EQ(occurrences(log, "port 0: 5000000 baud refused (the driver runs 1 to 4000000 baud); "
                             "the port keeps 1500000 baud\n"),
            1u)
      << log;
}

TEST(Rfc2217ServerEndToEnd, ASecondClientIsRefusedClearlyAndTheFirstGoesOn) {
  TempDir dir;
  Daemon zvxd({"--port", "8+9=pair", "--serve-rfc2217", "0=8"});
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  PyserialClient first(dir, tcp);
  ASSERT_TRUE(first.ready()) << first.process().output();

  RawClient second(tcp);
  ASSERT_TRUE(second.connected());
  std::string said;
  EXPECT_TRUE(second.read_until_closed(said));
  EXPECT_TRUE(contains(said, "zvxd: board port 8 is in use by another RFC 2217 client")) << said;

  ASSERT_TRUE(first.say("dtr 0")) << first.process().output();
  DriverProbe probe(zvxd.socket());
  const auto deadline = Clock::now() + 10s;
  while ((probe.call(service::port_status, 9).ax & status::dsr) != 0 && Clock::now() < deadline) {
  }
  EXPECT_EQ(probe.call(service::port_status, 9).ax & status::dsr, 0);
}

TEST(Rfc2217ServerEndToEnd, ASilentClientAndMalformedTelnetLeaveZvxdServingWithBoundedMemory) {
  TempDir dir;
  Daemon zvxd({"--port", "0=loop", "--port", "8+9=pair", "--serve-rfc2217", "0=8"});
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  DriverProbe probe(zvxd.socket());
  auto resident_kb = [&] {
    std::ifstream in("/proc/" + std::to_string(zvxd.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0L;
  };
  {
    // A client that connects and sends nothing: zvxd goes on serving everyone else.
    RawClient silent(tcp);
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(probe.call(service::output_char, 0, 'x').ax & status::timeout, 0);
    EXPECT_TRUE(contains(status_of(zvxd), ", client 127.0.0.1"));
  }
  ASSERT_TRUE(wait_status(zvxd, [](const std::string& s) { return contains(s, ", no client"); }));
  const long before = resident_kb();

  const std::string iac = "\xFF";
  const std::string sb_com_port = iac + "\xFA\x2C";
  struct Row {
    const char* what;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      // A subnegotiation that never ends, 8 MB long.
      {"oversized subnegotiation", sb_com_port + std::string(8 << 20, 'A')},
      // A Com Port command whose value is cut short, then commands that are no commands.
      {"malformed commands", sb_com_port + "\x01" + iac + "\xF0" + iac + "\x01" + iac + "\xFA" +
                                 iac + "\xF0" + std::string(1 << 20, '\xFF')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RawClient bad(tcp);
    ASSERT_TRUE(bad.connected());
    bad.send(row.bytes);
    std::string ignored;
    bad.read_until_closed(ignored, 5s);
    // zvxd still serves: a call on another port, and its status.
    EXPECT_EQ(probe.call(service::output_char, 0, 'y').ax & status::timeout, 0);
    EXPECT_TRUE(contains(status_of(zvxd), "served: RFC 2217"));
  }
  // Megabytes went in; zvxd holds no more than a little of them.
  EXPECT_LT(resident_kb() - before, 4096) << "before " << before << " KB";
  // And a well-behaved client is served after them.
  ASSERT_TRUE(wait_status(zvxd, [](const std::string& s) { return contains(s, ", no client"); }));
  PyserialClient good(dir, tcp);
  EXPECT_TRUE(good.ready()) << good.process().output();
}

// A program that reads the served port on the socket as the client reads it through the
// server: every character goes to one of them, none to both, none to neither.
TEST(Rfc2217ServerEndToEnd, AProgramAndTheClientReadingOnePortGetEachCharacterOnce) {
  TempDir dir;
  Daemon zvxd({"--receive-timeout", "100", "--port", "8+9=pair", "--serve-rfc2217", "0=8"});
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  DriverProbe reader(zvxd.socket());
  DriverProbe sender(zvxd.socket());
  ASSERT_TRUE(reader.connected() && sender.connected());
  PyserialClient client(dir, tcp);
  ASSERT_TRUE(client.ready()) << client.process().output();
  ASSERT_TRUE(client.say("fast")) << client.process().output();
  sender.call(service::ext_port_init, 9, lcr::data_8, 115200 & 0xFFFF, 115200 >> 16);
  // The program's first Receive Character goes on the socket, as a reader's does.
  EXPECT_NE(reader.call(service::receive_char, 8).ah() & 0x80, 0);
  client.ask("drain " + dir.file("client.bin"));
  const std::string sent = every_byte(256);
  ASSERT_EQ(sender.send(9, sent), sent.size());
  // The program reads at its own pace, slower than the line: the server takes the rest.
  std::string program;
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(2ms);
    const Regs r = reader.call(service::receive_char, 8);
    if ((r.ah() & 0x80) != 0) {
      ++quiet;
    } else {
      quiet = 0;
      program += static_cast<char>(r.al());
    }
  }
  ASSERT_TRUE(client.done("drain")) << client.process().output();
  std::string all = program + read_file(dir.file("client.bin"));
  std::sort(all.begin(), all.end());
  std::string expected = sent;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all.size(), sent.size()) << program.size() << " to the program";
  EXPECT_TRUE(all == expected) << program.size() << " to the program";
  client.process().send("quit\n");
  EXPECT_EQ(client.process().wait_exit(30s), 0);
}

TEST(Rfc2217EndToEnd, ZvxdAgainstZvxdLoopcheckRunsAcross) {
  for (const std::string baud : {"115200", "1500000"}) {
    SCOPED_TRACE(baud);
    Daemon server({"--port", "0=loop,baud=9600", "--serve-rfc2217", "0=0"});
    const int tcp = served_tcp_port(server);
    ASSERT_GT(tcp, 0) << status_of(server);
    Daemon client({"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp) + ",baud=" + baud});
    ASSERT_TRUE(wait_connected(client)) << status_of(client);
    const LoopRun r = loopcheck_port0(client, 3);
    EXPECT_TRUE(r.cycled) << r.output;
    EXPECT_FALSE(marked_e(r.output)) << r.output;
    // The serving side's port runs what the linked one asked, and the link keeps it.
    EXPECT_TRUE(contains(status_of(server), " " + baud + " baud")) << status_of(server);
    EXPECT_TRUE(contains(status_of(client), " " + baud + " baud")) << status_of(client);
  }
}

// pyserial clients one after the other, as a script opens the port again and again: every one
// of them is told the port's modem lines (a client that takes the server's DO COM-PORT as its
// agreement never says WILL, and gets them with its first COM-PORT command all the same).
constexpr const char* pyserial_lines = R"(import sys, time, serial
seen = 0
for i in range(int(sys.argv[2])):
    port = serial.serial_for_url('rfc2217://127.0.0.1:%s' % sys.argv[1], timeout=0.2)
    try:
        lines = (port.cts, port.dsr, port.cd)
        seen += lines == (True, True, True)
    except serial.SerialException as e:
        print(i, e, flush=True)
    port.close()
    time.sleep(0.2)
print('seen', seen, flush=True)
)";

TEST(Rfc2217ServerEndToEnd, EveryPyserialClientSeesTheModemLines) {
  TempDir dir;
  Daemon zvxd({"--port", "8+9=pair", "--serve-rfc2217", "0=8"});
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  const Result r = run(python, {far_program(dir, "lines.py", pyserial_lines), std::to_string(tcp),
                                "12"},
                       {}, {}, 120s);
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(r.output, "seen 12\n") << r.error;
}

// Clients that connect back to back, send malformed Telnet and go (some with a reset) while
// the served port sends to them: zvxd answers throughout, and a SIGTERM stops it. (A client
// dropped while gensio had its write-ready callback on once kept zvxd's loop in gensio for
// ever: 100% of a core, every program "does not answer", SIGTERM unread.)
TEST(Rfc2217ServerEndToEnd, ClientsComingAndGoingWhileThePortSendsNeverStallZvxd) {
  TempDir dir;
  Daemon zvxd({"--port", "8+9=pair,baud=115200", "--serve-rfc2217", "0=8"});
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  write_file(dir.file("feed.txt"), every_byte(1 << 20, true));
  PtyProcess feed(bin("portfeed"), {"p=9", "f=" + dir.file("feed.txt")}, {zvxd.env()});
  std::mt19937 random(2217);
  const std::string telnet = "\xFF\xFA\xF0\xFB\xFD\x2C\x01\x05\x0B\x00";
  auto junk = [&] {
    std::string bytes(1 + random() % 300, '\0');
    for (char& b : bytes) {
      b = random() % 3 != 0 ? telnet[random() % telnet.size()] : static_cast<char>(random());
    }
    return bytes;
  };
  std::vector<std::unique_ptr<RawClient>> open;
  int answered = 0;
  for (int round = 0; round < 40; ++round) {
    for (int step = 0; step < 25; ++step) {
      if (open.size() < 3) open.push_back(std::make_unique<RawClient>(tcp));
      open[random() % open.size()]->poke(junk());
      if (random() % 2 == 0) {
        const std::size_t which = random() % open.size();
        if (random() % 2 == 0) open[which]->reset_on_close();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(which));
      }
    }
    const Result status = run(bin("zvxd"), {"status", "--socket", zvxd.socket()}, {}, {}, 30s);
    ASSERT_EQ(status.status, 0) << "round " << round << ": " << status.output << status.error;
    ++answered;
  }
  open.clear();
  feed.signal(SIGTERM);
  feed.wait_exit(20s);
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(zvxd.stop(), 0);
}

// pyserial's own example RFC 2217 server (Debian's python3-serial docs) on its loop:// port,
// whose CTS is its RTS and DSR its DTR: the link's DTR and RTS come back as DSR and CTS. It
// ANDs the state it sends with the mask asked, so the link asks for the lines as well as
// their changes.
TEST(Rfc2217LinkEndToEnd, DtrAndRtsComeBackAsDsrAndCtsThroughPyserialsServer) {
  const std::string example = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";
  if (::access(example.c_str(), R_OK) != 0) GTEST_SKIP() << example << " is not installed";
  const int tcp = free_tcp_port();
  PtyProcess server(python, {example, "-p", std::to_string(tcp), "loop://"});
  ASSERT_TRUE(server.wait_for("TCP/IP port")) << server.output();
  Daemon zvxd({"--port", "0=rfc2217:127.0.0.1:" + std::to_string(tcp)});
  ASSERT_TRUE(wait_connected(zvxd)) << status_of(zvxd);
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  struct Row {
    std::uint8_t lines;  // DTR, RTS set with 11h
    std::uint16_t seen;  // DSR, CTS in the status word after it
  };
  const std::vector<Row> rows = {
      {modem_control::dtr | modem_control::rts, status::dsr | status::cts},
      {modem_control::dtr, status::dsr},
      {modem_control::rts, status::cts},
      {0, 0},
      {modem_control::dtr | modem_control::rts, status::dsr | status::cts},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.lines));
    probe.call(service::set_dtr_rts, 0, row.lines);
    std::uint16_t seen = 0;
    EXPECT_TRUE(eventually([&] {
      seen = probe.call(service::port_status, 0).ax & (status::dsr | status::cts);
      return seen == row.seen;
    })) << "seen " << std::hex << seen << "\n" << status_of(zvxd);
  }
  server.signal(SIGTERM);
  server.wait_exit(10s);
}

}  // namespace
}  // namespace zvx::e2e
