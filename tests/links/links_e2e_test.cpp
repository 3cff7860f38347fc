// zvxd's pty and tty links end to end, with outside programs nobody here wrote on the far
// end, driven as a user drives them: pyserial (Debian's python3-serial, run by the system's
// /usr/bin/python3) and socat on a pty link's slave; portdump, portfeed and svcmenu on the
// port; a pseudo-terminal's slave given to a tty link as its device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_link.h"
#include "platform/test_pc.h"
#include "services/port_services.h"
#include "sys/unique_fd.h"
#include "tests/links/far_end.h"
#include "tests/support/e2e.h"

namespace zvx::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The far programs, as a user would write them.
constexpr const char* pyserial_writer = R"(import sys, serial
data = open(sys.argv[2], 'rb').read()
port = serial.Serial(sys.argv[1], 115200, rtscts=True, timeout=10)
port.write(data)
port.flush()
port.close()
)";

constexpr const char* pyserial_reader = R"(import sys, time, serial
port = serial.Serial(sys.argv[1], 115200, timeout=0.2)
want = int(sys.argv[2])
print('ready', flush=True)
got = bytearray()
deadline = time.monotonic() + 60
while len(got) < want and time.monotonic() < deadline:
    got += port.read(want - len(got))
open(sys.argv[3], 'wb').write(got)
print('got %d' % len(got), flush=True)
)";

constexpr const char* pyserial_holder = R"(import sys, serial
port = serial.Serial(sys.argv[1], 9600)
print('holding', flush=True)
sys.stdin.readline()
port.close()
print('closed', flush=True)
)";

// The port's line of zvxd status and the far end's line under it.
std::string port_lines(const std::string& status, int port) {
  char head[16];
  std::snprintf(head, sizeof head, "\n  %3d  ", port);
  const std::size_t at = status.find(head);
  if (at == std::string::npos) return {};
  std::size_t end = status.find('\n', at + 1);
  if (end != std::string::npos && status.compare(end, 16, "\n       far end:") == 0) {
    end = status.find('\n', end + 1);
  }
  return status.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// Looks at zvxd status until `ok` holds for the port's lines; false on the deadline.
bool wait_port(const Daemon& d, int port, const std::function<bool(const std::string&)>& ok,
               std::chrono::milliseconds timeout = 20s) {
  return wait_status(
      d, [&](const std::string& s) { return ok(port_lines(s, port)); }, timeout);
}

// Nothing waits at the port and nothing is on its way in, for longer than the pty link
// takes between two looks at a closed slave: every byte the far end wrote has been taken.
bool wait_drained(const Daemon& d, int port, std::chrono::milliseconds timeout = 30s) {
  return wait_settled(
      d,
      [port](const std::string& s) {
        const std::string lines = port_lines(s, port);
        return contains(lines, " 0 waiting in") && !contains(lines, "on the way in");
      },
      300ms, timeout);
}

TEST(PtyLinkEndToEnd, PyserialWrites64KBOfEveryByteAndPortdumpCapturesIt) {
  TempDir dir;
  const std::string slave = dir.file("port10");
  const std::string sent = every_byte(65536);
  write_file(dir.file("sent.bin"), sent);
  Daemon zvxd({"--port", "10=pty:" + slave + ",baud=115200"});
  // CTS/RTS on the port, and pyserial asks for it on its side: a portdump slowed down by a
  // loaded machine holds the writer instead of overrunning the queue.
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  ASSERT_EQ(probe.call(service::set_protocol, 10, protocol::cts_rts).ah(), 0);

  PtyProcess dump(bin("portdump"), {"p=10", "f=" + dir.file("got.bin")}, {zvxd.env()});
  const auto start = Clock::now();
  const Result writer =
      run(python, {far_program(dir, "writer.py", pyserial_writer), slave, dir.file("sent.bin")}, {},
          {}, 60s);
  ASSERT_EQ(writer.status, 0) << writer.error;
  ASSERT_TRUE(wait_drained(zvxd, 10)) << status_of(zvxd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  dump.signal(SIGTERM);
  EXPECT_EQ(dump.wait_exit(20s), 0) << dump.output();
  EXPECT_TRUE(contains(dump.output(), "65536 bytes received")) << dump.output();
  const std::string got = read_file(dir.file("got.bin"));
  const std::string expected = written_as_text(sent);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected)
      << "first difference at "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
             got.begin();
  // The far program's bytes came in at the port's rate: 10 bits a character at 115200 baud
  // is about 5.7 s for the 64 KB, never less.
  EXPECT_GT(seconds, 5.0);
  RecordProperty("seconds_for_64KB_at_115200", std::to_string(seconds));
  EXPECT_FALSE(contains(port_lines(status_of(zvxd), 10), "dropped"));
}

TEST(PtyLinkEndToEnd, PortfeedSendsAFileAndPyserialReceivesExactlyIt) {
  TempDir dir;
  const std::string slave = dir.file("port10");
  const std::string file = every_byte(16384, true);
  const std::string expected = read_as_text(file);
  write_file(dir.file("sent.txt"), file);
  Daemon zvxd({"--port", "10=pty:" + slave + ",baud=115200"});

  PtyProcess reader(python, {far_program(dir, "reader.py", pyserial_reader), slave,
                             std::to_string(expected.size()), dir.file("got.bin")});
  ASSERT_TRUE(reader.wait_for("ready")) << reader.output();
  // What the port sends before the link has seen the slave open would go to no one.
  ASSERT_TRUE(wait_port(zvxd, 10, [](const std::string& l) { return contains(l, ", open"); }));
  const Result feed =
      run(bin("portfeed"), {"p=10", "f=" + dir.file("sent.txt")}, {zvxd.env()}, {}, 60s);
  EXPECT_EQ(feed.status, 0) << feed.error;
  EXPECT_EQ(feed.output, "\n" + std::to_string(expected.size()) + " bytes transmitted\n");
  EXPECT_EQ(reader.wait_exit(60s), 0) << reader.output();
  EXPECT_TRUE(read_file(dir.file("got.bin")) == expected);
}

// A program opens the slave and the port starts sending at once, long before the link's next
// look: every byte sent after the open arrives.
TEST(PtyLinkEndToEnd, EveryByteSentRightAfterTheSlaveIsOpenedArrives) {
  TempDir dir;
  const std::string slave = dir.file("port10");
  Daemon zvxd({"--port", "10=pty:" + slave + ",baud=115200"});
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  const std::string sent = every_byte(8000);

  UniqueFd far{::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  ASSERT_TRUE(far) << slave;
  std::string got;
  std::size_t handed = 0;
  // Until everything came, or nothing more has come for long after the last byte was handed.
  const auto deadline = Clock::now() + 60s;
  auto last_news = Clock::now();
  while (got.size() < sent.size() && Clock::now() < deadline &&
         (handed < sent.size() || Clock::now() - last_news < 5s)) {
    if (handed < sent.size()) {
      const std::size_t taken = probe.send(10, sent.substr(handed, 1024));
      handed += taken;
      if (taken > 0) last_news = Clock::now();
    }
    pollfd p{far.get(), POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(far.get(), buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      last_news = Clock::now();
    }
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(PtyLinkEndToEnd, SvcmenuShowsCdAndDsrUpWhilePyserialHoldsThePortAndDownAfter) {
  TempDir dir;
  const std::string slave = dir.file("port10");
  Daemon zvxd({"--port", "0=loop", "--port", "10=pty:" + slave});
  const std::string dialog = "kd\n10\nkq\n";  // the status dialog on port 10, then quit
  auto status_shown = [&] {
    const Result r = run(bin("svcmenu"), {}, {zvxd.env()}, dialog, 30s);
    EXPECT_EQ(r.status, 0) << r.error;
    const std::size_t at = r.output.find("Return value is 0X");
    return at == std::string::npos ? std::string{}
                                   : r.output.substr(at, r.output.find('\n', at) - at);
  };

  PtyProcess holder(python, {far_program(dir, "holder.py", pyserial_holder), slave});
  ASSERT_TRUE(holder.wait_for("holding")) << holder.output();
  ASSERT_TRUE(wait_port(zvxd, 10, [](const std::string& l) { return contains(l, ", open"); }));
  const std::string held = status_shown();
  EXPECT_TRUE(contains(held, "DELTA_DSR DELTA_CD CTS DSR CD )")) << held;

  holder.send("\n");
  ASSERT_TRUE(holder.wait_for("closed")) << holder.output();
  EXPECT_EQ(holder.wait_exit(), 0);
  ASSERT_TRUE(wait_port(zvxd, 10, [](const std::string& l) { return contains(l, "not open"); }));
  const std::string after = status_shown();
  EXPECT_TRUE(contains(after, "DELTA_CTS DELTA_DSR DELTA_CD )")) << after;
  EXPECT_FALSE(contains(after, " DSR ")) << after;
  EXPECT_FALSE(contains(after, " CD ")) << after;
}

TEST(PtyLinkEndToEnd, SocatJoinsTwoPtyPortsAndAFileCrossesThem) {
  TempDir dir;
  const std::string a = dir.file("port10");
  const std::string b = dir.file("port11");
  const std::string file = every_byte(32768, true);
  const std::string carried = read_as_text(file);
  write_file(dir.file("sent.txt"), file);
  Daemon zvxd({"--port", "10=pty:" + a + ",baud=115200", "--port", "11=pty:" + b + ",baud=115200"});
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  // CTS/RTS on both ports, and socat asks for hardware flow control on both slaves: port 11's
  // RTS holds socat, socat stops reading port 10's slave, and port 10 waits; nothing overruns.
  for (int port : {10, 11}) {
    ASSERT_EQ(probe.call(service::set_protocol, port, protocol::cts_rts).ah(), 0);
  }
  PtyProcess socat("/usr/bin/socat", {a + ",raw,echo=0,crtscts=1", b + ",raw,echo=0,crtscts=1"});
  for (int port : {10, 11}) {
    ASSERT_TRUE(wait_port(zvxd, port, [](const std::string& l) { return contains(l, ", open"); }))
        << socat.output();
  }
  PtyProcess dump(bin("portdump"), {"p=11", "f=" + dir.file("got.bin")}, {zvxd.env()});
  const Result feed =
      run(bin("portfeed"), {"p=10", "f=" + dir.file("sent.txt")}, {zvxd.env()}, {}, 60s);
  EXPECT_EQ(feed.status, 0) << feed.error;
  ASSERT_TRUE(wait_drained(zvxd, 11)) << status_of(zvxd);
  dump.signal(SIGTERM);
  EXPECT_EQ(dump.wait_exit(20s), 0) << dump.output();
  EXPECT_TRUE(read_file(dir.file("got.bin")) == written_as_text(carried));
  EXPECT_FALSE(contains(port_lines(status_of(zvxd), 11), "dropped"));
  socat.signal(SIGTERM);
  socat.wait_exit(10s);
}

TEST(TtyLinkEndToEnd, APseudoTerminalAsTheDeviceTakesSettingsCarriesBytesAndCanVanish) {
  TempDir dir;
  FarPty device(false);
  Daemon zvxd({"--port", "0=loop", "--port", "12=tty:" + device.slave()});
  EXPECT_TRUE(contains(port_lines(status_of(zvxd), 12),
                       "far end: tty " + device.slave() + ", lines emulated"));

  // lineconf's settings reach the device (COM13 is port 12).
  const Result conf = run(bin("lineconf"), {"COM13:1200,N,8,2"}, {zvxd.env()}, {}, 30s);
  EXPECT_EQ(conf.status, 0) << conf.output;
  termios t{};
  ASSERT_EQ(::tcgetattr(device.master(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B1200);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);

  // Bytes out through the device, raw.
  write_file(dir.file("out.txt"), "line one\r\nline two\r\n");
  const Result feed =
      run(bin("portfeed"), {"p=12", "f=" + dir.file("out.txt")}, {zvxd.env()}, {}, 30s);
  EXPECT_EQ(feed.status, 0) << feed.error;
  EXPECT_EQ(device.read_some(18), "line one\nline two\n");

  // The emulated lines, then the device pulled out: every call on it times out, port 0 goes on.
  const std::string dialog = "kd\n12\nkd\n0\nkq\n";
  Result menu = run(bin("svcmenu"), {}, {zvxd.env()}, dialog, 30s);
  EXPECT_TRUE(contains(menu.output, "CTS DSR CD )")) << menu.output;
  device.pull_out();
  ASSERT_TRUE(wait_port(zvxd, 12, [](const std::string& l) { return contains(l, "gone"); }));
  menu = run(bin("svcmenu"), {}, {zvxd.env()}, dialog, 30s);
  EXPECT_EQ(menu.status, 0);
  const std::size_t first = menu.output.find("Return value is 0X");
  const std::size_t second = menu.output.find("Return value is 0X", first + 1);
  ASSERT_NE(second, std::string::npos) << menu.output;
  EXPECT_TRUE(contains(menu.output.substr(first, second - first), "TIMEOUT")) << menu.output;
  EXPECT_FALSE(contains(menu.output.substr(second), "TIMEOUT")) << menu.output;
}

TEST(TtyLinkEndToEnd, ADeviceThatCannotBeOpenedIsAClearErrorNamingIt) {
  TempDir dir;
  const Result r = run(
      bin("zvxd"),
      {"--foreground", "--socket", dir.file("s.sock"), "--port", "12=tty:" + dir.file("ttyNONE")},
      {}, {}, 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.error, "zvxd: port 12: cannot open the device " + dir.file("ttyNONE") +
                                    ": No such file or directory"))
      << r.error;
  write_file(dir.file("plain"), "");
  const Result plain =
      run(bin("zvxd"),
          {"--foreground", "--socket", dir.file("s.sock"), "--port", "12=tty:" + dir.file("plain")},
          {}, {}, 20s);
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(contains(plain.error, dir.file("plain") + " is not a serial device")) << plain.error;
}

TEST(TtyLinkEndToEnd, ADeviceZvxdHoldsIsRefusedToASecondDriverAndToPyserial) {
  TempDir dir;
  FarPty device(false);
  Daemon zvxd({"--port", "0=loop", "--port", "12=tty:" + device.slave()});
  const Result second = run(
      bin("zvxd"),
      {"--foreground", "--socket", dir.file("s.sock"), "--port", "12=tty:" + device.slave()}, {}, {},
      20s);
  EXPECT_EQ(second.status, 1);
  // The first zvxd holds the device exclusively (TIOCEXCL), so another user's open is refused
  // at once; root passes that and is refused by the first zvxd's lock.
  const std::string held = ::geteuid() == 0
                               ? " is in use by another program (a zvxd or a terminal program "
                                 "holds its lock)\n"
                               : " is in use by another program, which holds it exclusively\n";
  EXPECT_EQ(second.error, "zvxd: port 12: " + device.slave() + held);
  // A terminal program that asks for the device alone, as pyserial does with exclusive=True.
  write_file(dir.file("exclusive.py"), R"(import sys, serial
try:
    serial.Serial(sys.argv[1], 9600, exclusive=True)
    print('opened')
except serial.SerialException as e:
    print('refused')
)");
  const Result py = run(python, {dir.file("exclusive.py"), device.slave()}, {}, {}, 30s);
  EXPECT_EQ(py.output, "refused\n") << py.error;
  // The driver serves on.
  EXPECT_TRUE(contains(port_lines(status_of(zvxd), 12), "far end: tty " + device.slave()));
}

TEST(TtyLinkEndToEnd, ADevicePulledOutAndPutBackIsServedAgainWithItsSettings) {
  TempDir dir;
  const std::string path = dir.file("ttyUSB0");  // as udev's name for the adapter
  auto device = std::make_unique<FarPty>(false);
  ASSERT_EQ(::symlink(device->slave().c_str(), path.c_str()), 0);
  Daemon zvxd({"--port", "0=loop", "--port", "12=tty:" + path}, dir.file("zvxd.err"));
  const Result conf = run(bin("lineconf"), {"COM13:2400,E,7,2"}, {zvxd.env()}, {}, 30s);
  EXPECT_EQ(conf.status, 0) << conf.output;

  device.reset();
  ::unlink(path.c_str());
  ASSERT_TRUE(wait_port(zvxd, 12, [](const std::string& l) {
    return contains(l, "gone (every call answers TIMEOUT); it is opened again when it returns");
  })) << status_of(zvxd);

  device = std::make_unique<FarPty>(false);
  ASSERT_EQ(::symlink(device->slave().c_str(), path.c_str()), 0);
  ASSERT_TRUE(wait_port(zvxd, 12, [](const std::string& l) { return contains(l, "came back 1 time"); }))
      << status_of(zvxd);
  termios t{};
  ASSERT_EQ(::tcgetattr(device->master(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B2400);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  write_file(dir.file("out.txt"), "again\r\n");
  const Result feed =
      run(bin("portfeed"), {"p=12", "f=" + dir.file("out.txt")}, {zvxd.env()}, {}, 30s);
  EXPECT_EQ(feed.status, 0) << feed.error;
  EXPECT_EQ(device->read_some(6), "again\n");
  EXPECT_EQ(zvxd.stop(), 0);
  const std::string log = read_file(dir.file("zvxd.err"));
  EXPECT_TRUE(contains(log, "zvxd: port 12: " + path + " is gone; every call on the port answers "
                            "TIMEOUT until it returns\n")) << log;
  EXPECT_TRUE(contains(log, "zvxd: port 12: " + path + " is back: opened again with 2400 baud, "
                            "line control 1Eh, its flow control and DTR/RTS as the port had "
                            "them\n")) << log;
}

TEST(PtyLinkEndToEnd, TheLinkIsRemovedAtStopAndASecondDriverLeavesAServedOneAlone) {
  TempDir dir;
  const std::string path = dir.file("port10");
  auto target = [&] {
    char t[256] = {};
    return ::readlink(path.c_str(), t, sizeof t - 1) > 0 ? std::string(t) : std::string();
  };
  {
    Daemon zvxd({"--port", "10=pty:" + path});
    const std::string served = target();
    ASSERT_EQ(served.rfind("/dev/pts/", 0), 0u) << served;
    EXPECT_TRUE(contains(port_lines(status_of(zvxd), 10),
                         "far end: pty " + served + " (link " + path + "), not open"));
    const Result second =
        run(bin("zvxd"), {"--foreground", "--socket", zvxd.socket(), "--port", "10=pty:" + path},
            {}, {}, 20s);
    EXPECT_NE(second.status, 0);
    EXPECT_EQ(target(), served);
    EXPECT_EQ(zvxd.stop(), 0);
  }
  EXPECT_EQ(target(), "");
}

}  // namespace
}  // namespace zvx::e2e
