// zvxd's configuration file end to end: a file starts the board its command line would, every
// fault in it is named by file and line (and zvxd check ends 1 on it), and a reload re-plugs
// the port that changed while a transfer on another pair goes on, exact, or changes nothing
// when the file is faulty.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "services/port_services.h"
#include "tests/links/far_end.h"
#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"

namespace zvx::e2e {
namespace {

using namespace std::chrono_literals;

// For the runs that end by themselves: check, reload and the starts that must be refused. A driver
// that is to stay up is held by a Daemon object instead.
Result zvxd(const std::vector<std::string>& args) { return run(bin("zvxd"), args, {}, {}, 30s); }

// A TCP port nobody listens on now, for a served port and the link that reaches it.
unsigned free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port; getsockname then reads
  // the choice back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The board part of zvxd status (from the version level to the clients), with what differs
// from one start to the next (the pseudo-terminal the pty link made) made the same.
std::string board_of(const std::string& status) {
  // When either marker is missing the whole text comes back, so a failed comparison shows what
  // zvxd really printed.
  const std::size_t from = status.find("version level");
  const std::size_t to = status.find("clients connected");
  if (from == std::string::npos || to == std::string::npos) return status;
  // "/dev/pts/7 (link" becomes "/dev/pts/N (link". A pts path without "(link" after it, such as
  // the slave given to a tty port, is kept and still has to match.
  const std::string board = std::regex_replace(
      status.substr(from, to - from), std::regex("/dev/pts/[0-9]+ \\(link"), "/dev/pts/N (link");
  // The client's end of the connection has a port number of its own, which may differ with each
  // connection.
  return std::regex_replace(board, std::regex("client 127.0.0.1:[0-9]+"), "client 127.0.0.1:P");
}

// The port's first line in zvxd status.
std::string port_line(const std::string& status, int port) {
  char head[16];
  // The number is right-aligned in three columns between blanks: port 9 gives a newline, four
  // spaces, "9" and two spaces, so 1 can't match the line of 10 or 11. The newline in front ties
  // the match to the start of a line.
  std::snprintf(head, sizeof head, "\n  %3d  ", port);
  const std::size_t at = status.find(head);
  if (at == std::string::npos) return {};
  // Skips the newline that head begins with and stops before the next one. On a last line without
  // a newline, find gives npos, the length comes out huge and substr cuts it at the end of the
  // text. A port that isn't listed gives an empty string.
  return status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

TEST(ZvxdConfig, AFileStartsTheSameBoardAsItsCommandLine) {
  TempDir dir;
  // Made once, outside the loop, so both starts name the same slave path and their status texts
  // can be compared.
  FarPty device(true);
  const unsigned tcp = free_tcp_port();
  // Port 13's link goes to the TCP port on which the same driver serves port 12, so one process is
  // both ends of the connection.
  const std::vector<std::string> line = {
      "--port", "0-3=loop,baud=115200", "--port", "8+9=pair,lcr=1A", "--port", "12=open",
      "--port", "10=pty:" + dir.file("port10"), "--port", "11=tty:" + device.slave() + ",baud=57600",
      "--port", "13=rfc2217:127.0.0.1:" + std::to_string(tcp),
      "--serve-rfc2217", "127.0.0.1:" + std::to_string(tcp) + "=12", "--version-level", "30",
      "--board", "2A0:D800:32", "--receive-timeout", "500", "--max-clients", "50"};
  // The same board in a file and the file it includes, with comments and blank lines.
  write_file(dir.file("ports.conf"),
             "# the network side\n"
             "port 13=rfc2217:127.0.0.1:" + std::to_string(tcp) + "\n"
             "serve-rfc2217 127.0.0.1:" + std::to_string(tcp) + "=12   # served to the link\n");
  // The layout is varied on purpose: an indented line, blank lines, and in ports.conf a comment
  // after a value. The include gives a bare name, which has to be found beside the file that
  // includes it.
  write_file(dir.file("zvxd.conf"),
             "# the lab's board\n\n"
             "port 0-3=loop,baud=115200\n"
             "  port 8+9=pair,lcr=1A\n"
             "port 12=open\n"
             "port 10=pty:" + dir.file("port10") + "\n"
             "port 11=tty:" + device.slave() + ",baud=57600\n"
             "include ports.conf\n"
             "version-level 30\n"
             "board 2A0:D800:32\n"
             "receive-timeout 500\n"
             "max-clients 50\n");
  std::string from_line;
  std::string from_file;
  // The daemon lives for one pass only. Both passes use the same TCP port, the same port10 link
  // and the same device, so they can't overlap.
  for (const bool file : {false, true}) {
    Daemon d(file ? std::vector<std::string>{"--config", dir.file("zvxd.conf")} : line);
    // The link reaches the served port; both sides say so once it has.
    ASSERT_TRUE(wait_status(d, [tcp](const std::string& s) {
      // Both halves are needed: a status taken before the connection is up would differ between
      // the two starts by timing alone.
      return contains(s, "far end: rfc2217 127.0.0.1:" + std::to_string(tcp) + ", connected") &&
           contains(s, "served: RFC 2217 on 127.0.0.1:" + std::to_string(tcp) + ", client");
    })) << status_of(d);
    (file ? from_file : from_line) = board_of(status_of(d));
    if (file) {
      EXPECT_TRUE(contains(status_of(d), "configuration: " + dir.file("zvxd.conf") + ", last read"))
          << status_of(d);
    }
  }
  // Ports, far ends, served port, version level and board are all compared at once, as text.
  EXPECT_EQ(from_file, from_line);
  // Equality alone would also hold for two boards that are wrong in the same way, so one known
  // detail is looked for.
  EXPECT_TRUE(contains(from_line, "pair with 9")) << from_line;
  // check describes the same ports, and finds nothing wrong.
  const Result check = zvxd({"check", "--config", dir.file("zvxd.conf")});
  EXPECT_EQ(check.status, 0) << check.output << check.error;
  EXPECT_TRUE(contains(check.output, "is sound")) << check.output;
  // Each port's line as zvxd status gave it for the started board.
  for (const int port : {0, 1, 2, 3, 8, 9, 10, 11, 12, 13}) {
    EXPECT_EQ(port_line(check.output, port), port_line(from_file, port)) << check.output;
  }
  EXPECT_TRUE(contains(check.output, "version level 30\nboard: registers at 2A0h, 32 KB RAM window at D800h"))
      << check.output;
}

TEST(ZvxdConfig, TheCommandLineAddsToTheFileAndOverridesIt) {
  TempDir dir;
  write_file(dir.file("zvxd.conf"), "port 0-3=loop\nport 8+9=pair\nversion-level 30\n");
  // Three cases in one start: port 9 is in the file and named again, port 5 is new, and version
  // level 40 stands against the file's 30.
  Daemon d({"--config", dir.file("zvxd.conf"), "--port", "9=open", "--port", "5=loop",
            "--version-level", "40"});
  const std::string s = status_of(d);
  EXPECT_TRUE(contains(s, "version level 40")) << s;
  EXPECT_TRUE(contains(port_line(s, 9), "open")) << s;
  EXPECT_TRUE(contains(port_line(s, 5), "loop")) << s;
  // Port 3 comes from the file's range 0-3 and must survive options that don't name it.
  EXPECT_TRUE(contains(port_line(s, 3), "loop")) << s;
  // The file's pair went whole once one of its ports was named again.
  EXPECT_EQ(port_line(s, 8), "") << s;
}

// Each row is tried twice, as a start, which ends 2, and as a check, which ends 1; both must give
// the same message.
TEST(ZvxdConfig, EveryFaultIsNamedByFileAndLineAndNothingStarts) {
  TempDir dir;
  const std::string conf = dir.file("zvxd.conf");
  const std::string inc = dir.file("more.conf");
  struct Row {
    const char* what;
    std::string file;      // zvxd.conf
    std::string included;  // more.conf, when not empty
    std::string says;      // in the message
  };
  std::string deep;
  // deep0 includes deep1 and so on up to deep11, which names a deep12 that is never written. The
  // limit of 8 has to stop the chain first, or the message would be about a missing file.
  for (int i = 0; i < 12; ++i) {
    write_file(dir.file("deep" + std::to_string(i) + ".conf"),
               "include deep" + std::to_string(i + 1) + ".conf\n");
  }
  // The line counted is the one in the file that holds the fault: the included "port 3=open"
  // stands after two blank lines, so more.conf:3 is named and not the include line. Paths in the
  // messages are full even where the file gives a bare name.
  const std::vector<Row> rows = {
      {"an unknown word", "port 0=loop\nprot 1=loop\n", "", conf + ":2: unknown word prot"},
      {"a command's word", "watch\n", "", conf + ":1: unknown word watch in a file"},
      {"no value", "port 0=loop\ntrace\n", "", conf + ":2: trace needs a value"},
      {"a value where none goes", "foreground yes\n", "", conf + ":1: foreground takes no value"},
      {"a wrong port", "port 0=lop\n", "", conf + ":1: --port \"0=lop\": unknown link"},
      {"a port twice, across an include", "port 3=loop\ninclude more.conf\n", "\n\nport 3=open\n",
       inc + ":3: --port \"3=open\": port 3 is already configured"},
      {"a served port that is no board port", "port 0=loop\n\nserve-rfc2217 4000=7\n", "",
       conf + ":3: --serve-rfc2217: port 7 is not a board port"},
      {"one device for two ports", "port 1=tty:/dev/zvx-none\nport 2=tty:/dev/zvx-none\n", "",
       conf + ":2: --port: /dev/zvx-none is the far end of two ports"},
      {"a missing include", "include nowhere.conf\n", "",
       conf + ":1: include " + dir.file("nowhere.conf") + ": No such file"},
      {"an include loop", "include more.conf\n", "port 0=loop\ninclude zvxd.conf\n",
       inc + ":2: include " + conf + ": that file is being read already"},
      {"includes too deep", "include deep0.conf\n", "", "includes go 8 files deep at most"},
      {"a line of absurd length", "port 0=loop\n# " + std::string(10000, 'x') + "\n", "",
       conf + ":2: the line is longer than 4096"},
      {"a file of absurd size", std::string(2 << 20, '\n'), "", conf + ": the file is larger than"},
      {"includes by the thousand", [] {
         std::string many;
         for (int i = 0; i < 5000; ++i) many += "include more.conf\n";
         return many;
       }(), "# empty\n", conf + ":4097: more than 4096 options and includes in all"},
      {"a control character", "port 0=loop\x01\n", "", conf + ":1: a control character (01h)"},
  };
  for (const Row& row : rows) {
    write_file(conf, row.file);
    ::unlink(inc.c_str());
    // The earlier row's more.conf has just been removed, so a row without an included file can't
    // pick up an old one.
    if (!row.included.empty()) write_file(inc, row.included);
    const Result start = zvxd({"--config", conf, "--socket", dir.file("s"), "--foreground"});
    EXPECT_EQ(start.status, 2) << row.what;
    EXPECT_TRUE(contains(start.error, row.says)) << row.what << ": " << start.error;
    // No socket may be left behind, as a refused start must not get as far as making it.
    EXPECT_FALSE(exists(dir.file("s"))) << row.what;
    const Result check = zvxd({"check", "--config", conf});
    EXPECT_EQ(check.status, 1) << row.what;
    // Faults in the file's text come on check's error stream; those of devices and keys, in the
    // tests further down, are looked for in its output.
    EXPECT_TRUE(contains(check.error, row.says)) << row.what << ": " << check.error;
  }
}

TEST(ZvxdConfig, AFileOthersMayWriteOrOfAnotherUserIsRefused) {
  TempDir dir;
  const std::string conf = dir.file("zvxd.conf");
  write_file(conf, "port 0=loop\n");
  ::chmod(conf.c_str(), 0666);
  Result r = zvxd({"check", "--config", conf});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.error, conf + ": anybody may write to the file")) << r.error;
  ::chmod(conf.c_str(), 0644);
  // Only the mode has changed since the refusal, so the write permission was the sole reason for
  // it.
  EXPECT_EQ(zvxd({"check", "--config", conf}).status, 0);
  // An include is held to the same.
  write_file(dir.file("top.conf"), "include zvxd.conf\n");
  ::chmod(conf.c_str(), 0646);
  // Mode 0646 gives write permission to others but not to the group. The message leads with the
  // including file and its line, then names the file at fault.
  r = zvxd({"check", "--config", dir.file("top.conf")});
  EXPECT_TRUE(contains(r.error, "top.conf:1: include " + conf + ": anybody may write")) << r.error;
  ::chmod(conf.c_str(), 0644);
  // Giving a file to another user takes root, so this part is left out for an ordinary user. The
  // mode is 0644 again by now, which leaves the owner as the only thing to refuse.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(conf.c_str(), 65534, 65534), 0);
    r = zvxd({"check", "--config", conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.error, "belongs to another user")) << r.error;
  }
}

TEST(ZvxdConfig, CheckEndsOneOnADeviceThatIsNotThere) {
  TempDir dir;
  // Both lines are well formed; the fault shows only when the device is looked for, so the message
  // names the port and not a line of the file.
  write_file(dir.file("zvxd.conf"), "port 0=loop\nport 11=tty:" + dir.file("ttyNone") + "\n");
  const Result r = zvxd({"check", "--config", dir.file("zvxd.conf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.output, "port 11: " + dir.file("ttyNone") + ": No such file")) << r.output;
}

// zvxd check holds a TLS port's key to the start's rule: readable by its owner alone.
TEST(ZvxdConfig, CheckEndsOneOnAKeyOthersMayRead) {
  TempDir dir;
  const std::string key = dir.file("key.pem");
  const std::string cert = dir.file("cert.pem");
  // A throwaway self-signed certificate; -nodes leaves the key without a passphrase, so nothing
  // has to ask for one.
  const Result made = run("/usr/bin/openssl",
                          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                           cert, "-days", "2", "-subj", "/CN=localhost"},
                          {}, {}, 60s);
  ASSERT_EQ(made.status, 0) << made.output;
  write_file(dir.file("zvxd.conf"),
             "port 0=loop\nserve-rfc2217 0=0,tls,cert=" + cert + ",key=" + key + "\n");
  // The mode is set outright, so the result doesn't depend on the one openssl gave the key.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  const Result open_key = zvxd({"check", "--config", dir.file("zvxd.conf")});
  EXPECT_EQ(open_key.status, 1);
  EXPECT_TRUE(contains(open_key.output, "the served port 0: the key " + key + " is open to other users"))
      << open_key.output;
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(zvxd({"check", "--config", dir.file("zvxd.conf")}).status, 0);
}

TEST(ZvxdConfig, AReloadReplugsOnePortWhileATransferOnAPairGoesOnExact) {
  TempDir dir;
  const std::string conf = dir.file("zvxd.conf");
  // The pair's line is the same text in both versions of the file, so the reload must find nothing
  // to do for ports 8 and 9.
  const std::string head = "port 8+9=pair,baud=115200\n";
  write_file(conf, head + "port 2=loop\nport 3=loop\n");
  Daemon d({"--config", conf});
  // 96 * 1024 is 98304 characters; at 115200 baud and ten bits each a real line would need about
  // 8.5 seconds, long enough for a reload in the middle.
  const std::string sent = plain_bytes(96 * 1024);
  write_file(dir.file("sent.txt"), sent);
  // The reader on port 9 is started before the sender on port 8.
  PtyProcess dump(bin("portdump"), {"p=9", "f=" + dir.file("got.bin")}, {d.env()});
  PtyProcess feed(bin("portfeed"), {"p=8", "f=" + dir.file("sent.txt")}, {d.env()});
  // The characters are on their way across the pair when the file changes.
  ASSERT_TRUE(wait_status(d, [](const std::string& s) {
    // Looks at the line below port 9's own for a received count that starts with 1 to 9, so "0
    // received" keeps the wait going.
    return std::regex_search(s, std::regex("\n    9  pair[^\n]*\n[^\n]*sent, [1-9][0-9]* received"));
  })) << status_of(d);
  write_file(conf, head + "port 2=open,baud=1200\nport 3=loop\n");
  const Result reload = zvxd({"reload", "--socket", d.socket()});
  EXPECT_EQ(reload.status, 0) << reload.output << reload.error;
  // Only the port whose line changed was touched.
  EXPECT_EQ(reload.output, "zvxd reload: " + conf + ": port 2 re-plugged\n");
  // Read straight after the reload without waiting: the command must not return before the port is
  // plugged anew.
  const std::string s = status_of(d);
  EXPECT_TRUE(contains(port_line(s, 2), "open") && contains(port_line(s, 2), "1200 baud")) << s;
  EXPECT_TRUE(contains(port_line(s, 3), "loop")) << s;
  // The sender's end doesn't mean the reader has everything, so port 9's input queue is waited for
  // next.
  EXPECT_EQ(feed.wait_exit(120s), 0) << feed.output();
  ASSERT_TRUE(wait_settled(
      d, [](const std::string& st) { return contains(port_line(st, 9), " 0 waiting in"); }, 300ms,
      30s));
  // The reader is told to stop, and got.bin is read only after it has ended, when its output is
  // complete.
  dump.signal(SIGTERM);
  EXPECT_EQ(dump.wait_exit(20s), 0) << dump.output();
  const std::string got = read_file(dir.file("got.bin"));
  // Counts the equal characters at the start, so a failure reports where the two part instead of
  // printing both texts.
  std::size_t first = 0;
  while (first < std::min(got.size(), sent.size()) && got[first] == sent[first]) ++first;
  EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size() << ", the first "
                           << first << " alike";
}

TEST(ZvxdConfig, AReloadLeavesAPortAProgramHoldsAndSaysWhy) {
  TempDir dir;
  const std::string conf = dir.file("zvxd.conf");
  write_file(conf, "port 2=loop\nport 3=loop\n");
  Daemon d({"--config", conf, "--log", dir.file("zvxd.log")});
  // A program of the test's own has called port 2 and stays connected.
  std::optional<DriverProbe> probe(std::in_place, d.socket());
  ASSERT_TRUE(probe->connected());
  // This call is what makes the test's process the holder of port 2; connecting alone names no
  // port.
  probe->call(service::port_status, 2);
  write_file(conf, "port 2=open\nport 3=open\n");
  // Port 3, which nobody holds, is plugged anew; port 2 stays as it was.
  const Result reload = zvxd({"reload", "--socket", d.socket()});
  // A port left alone is no failure: the reload still ends 0 and says so in its output.
  EXPECT_EQ(reload.status, 0) << reload.output;
  EXPECT_TRUE(contains(reload.output, "port 3 re-plugged; port 2 left as they are")) << reload.output;
  const std::string s = status_of(d);
  EXPECT_TRUE(contains(port_line(s, 2), "loop")) << s;
  EXPECT_TRUE(contains(port_line(s, 3), "open")) << s;
  const std::string log = read_file(dir.file("zvxd.log"));
  // One occurrence of each part makes 2: the notice about port 2 and the holder's process id,
  // which is the test's own since the probe lives in this process. The log is read before the
  // reloads below can add to it.
  EXPECT_EQ(occurrences(log, "reload: port 2 changed in " + conf +
                                 " but is left as it is: ") +
                         occurrences(log, "[" + std::to_string(::getpid()) + "] holds it"),
            2u)
      << log;
  EXPECT_FALSE(contains(log, "port 3 changed")) << log;
  // Once it has gone, the next reload plugs port 2 anew.
  probe.reset();
  // Each try runs a whole new reload, because the driver may not have noticed at once that the
  // connection is gone.
  EXPECT_TRUE(eventually([&] {
    return contains(zvxd({"reload", "--socket", d.socket()}).output, "port 2 re-plugged");
  }));
}

TEST(ZvxdConfig, AReloadGivesAPairItsNewSettingsAndLeavesAPairMadeOrUndone) {
  TempDir dir;
  const std::string conf = dir.file("zvxd.conf");
  write_file(conf, "port 4+5=pair\nport 6+7=pair\nport 1=loop\n");
  Daemon d({"--config", conf, "--log", dir.file("zvxd.log")});
  // 4+5 stays a pair with new settings, while 6+7 is split into two loopback plugs, which a
  // running driver doesn't do.
  write_file(conf, "port 4+5=pair,baud=57600,lcr=1A\nport 6=loop\nport 7=loop\nport 1=loop\n");
  const Result reload = zvxd({"reload", "--socket", d.socket()});
  EXPECT_EQ(reload.status, 0) << reload.output;
  const std::string s = status_of(d);
  for (const int port : {4, 5}) {
    // 9 - port gives the partner: 5 for 4 and 4 for 5. Line control 1A is 00011010 in binary:
    // seven data bits, one stop bit, parity on and even, hence 7E1.
    EXPECT_TRUE(contains(port_line(s, port), "pair with " + std::to_string(9 - port) +
                                                 "   57600 baud  7E1")) << s;
  }
  EXPECT_TRUE(contains(port_line(s, 6), "pair with 7")) << s;
  EXPECT_TRUE(contains(read_file(dir.file("zvxd.log")),
                       "port 6 changed in " + conf + " but is left as it is: a pair is re-wired "
                       "only when the driver starts"));
}

TEST(ZvxdConfig, APortPluggedAnewKeepsWhatWaitsInItsQueue) {
  TempDir dir;
  const std::string conf = dir.file("zvxd.conf");
  const std::string link = dir.file("port10");
  write_file(conf, "port 10=pty:" + link + "\nport 11=loop\n");
  Daemon d({"--config", conf});
  // Five characters arrive at port 10, and no program reads them, so they stay in its input queue.
  write_file(link, "hello");  // through the pseudo-terminal's slave
  // They pass through the pseudo-terminal in their own time, so the file may change only once
  // status counts all five.
  ASSERT_TRUE(wait_status(d, [](const std::string& s) {
    return contains(port_line(s, 10), "5 waiting in");
  })) << status_of(d);
  // The pty link gives way to a loopback plug, and port 11's plug to a pty link.
  write_file(conf, "port 10=loop,baud=19200\nport 11=pty:" + link + "\n");
  // One reload moves the same link path from port 10 to port 11, so the old link has to be gone
  // before the new one is made.
  const Result reload = zvxd({"reload", "--socket", d.socket()});
  EXPECT_EQ(reload.status, 0) << reload.output;
  const std::string s = status_of(d);
  EXPECT_TRUE(contains(port_line(s, 10), "loop          19200 baud")) << s;
  // The count is unchanged: plugging anew replaces the far end and must leave the queue alone.
  EXPECT_TRUE(contains(port_line(s, 10), "5 waiting in")) << s;
  EXPECT_TRUE(contains(s, "(link " + link + ")")) << s;
  EXPECT_TRUE(contains(port_line(s, 11), "pty")) << s;
}

TEST(ZvxdConfig, AReloadOfAFaultyFileChangesNothing) {
  TempDir dir;
  const std::string conf = dir.file("zvxd.conf");
  write_file(conf, "port 2=loop\nport 3=loop\n");
  Daemon d({"--config", conf});
  // The first line is a valid change and the second is faulty. Port 2 must stay a loop all the
  // same, so the whole file has to be read before any port is touched.
  write_file(conf, "port 2=open\nport 3=lop\n");
  const Result reload = zvxd({"reload", "--socket", d.socket()});
  EXPECT_EQ(reload.status, 1);
  EXPECT_TRUE(contains(reload.output, conf + ":2: --port \"3=lop\"")) << reload.output;
  EXPECT_TRUE(contains(reload.output, "nothing changed")) << reload.output;
  std::string s = status_of(d);
  EXPECT_TRUE(contains(port_line(s, 2), "loop")) << s;
  // The refusal is also kept in status, for whoever didn't see the reload command's answer.
  EXPECT_TRUE(contains(s, "refused: " + conf + ":2:")) << s;
  // SIGUSR1 is the same reading; mended, the file is taken.
  write_file(conf, "port 2=open\nport 3=loop\n");
  ASSERT_EQ(::kill(d.pid(), SIGUSR1), 0);
  // A signal brings no answer back, so the change is waited for in status, unlike after the reload
  // command.
  EXPECT_TRUE(wait_status(d, [](const std::string& st) { return contains(port_line(st, 2), "open"); }));
  s = status_of(d);
  EXPECT_TRUE(contains(s, "  port 2 re-plugged")) << s;
  // SIGHUP still stops it.
  ASSERT_EQ(::kill(d.pid(), SIGHUP), 0);
  // The end by SIGHUP must be an orderly one, with exit status 0.
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace zvx::e2e
