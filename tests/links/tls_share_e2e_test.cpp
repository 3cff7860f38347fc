// Served ports and links over TLS, and served ports shared by several clients, end to end
// against peers nobody here wrote: gensiot (Debian's gensio-bin) as a TLS client of a served
// port and as a TLS RFC 2217 server for a link, with a certificate authority and certificates
// openssl makes for each test in its temporary folder; pyserial (python3-serial) as the
// clients that share a port. Every TCP port is one the kernel picked; every process a test
// starts it stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/links/far_end.h"
#include "tests/support/e2e.h"

namespace zvx::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string openssl = "/usr/bin/openssl";
const std::string gensiot = "/usr/bin/gensiot";

// The TCP port zvxd status names for the served port ("served: RFC 2217 on 127.0.0.1:P").
int served_tcp_port(const Daemon& d) {
  const std::string s = status_of(d);
  const std::string head = "served: RFC 2217 on 127.0.0.1:";
  const std::size_t at = s.find(head);
  return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + head.size());
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// A certificate authority and certificates it signed, made by openssl in `dir`: "ca" (the
// authority), "server" (for 127.0.0.1 and localhost, by its alternative names), "wrong" (for other.example), "client";
// and "stranger", a client certificate another authority ("other-ca") signed. Keys are
// readable by their owner alone.
class Certificates {
 public:
  explicit Certificates(const TempDir& dir) : dir_(dir) {
    authority("ca");
    authority("other-ca");
    // The address only among its alternative names: a link to 127.0.0.1 that took it read them.
    signed_by("ca", "server", "zvx test server", "IP:127.0.0.1,DNS:localhost");
    signed_by("ca", "wrong", "other.example", "DNS:other.example");
    signed_by("ca", "client", "zvx test client", "DNS:client.example");
    signed_by("other-ca", "stranger", "zvx stranger", "DNS:stranger.example");
  }
  [[nodiscard]] std::string pem(const std::string& name) const { return dir_.file(name + ".pem"); }
  [[nodiscard]] std::string key(const std::string& name) const { return dir_.file(name + ".key"); }

 private:
  void make(const std::vector<std::string>& args) {
    const Result r = run(openssl, args, {}, {}, 60s);
    ASSERT_EQ(r.status, 0) << r.error;
  }
  void authority(const std::string& name) {
    make({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key(name), "-out", pem(name),
          "-days", "2", "-subj", "/CN=zvx test " + name});
    ::chmod(key(name).c_str(), 0600);
  }
  void signed_by(const std::string& ca, const std::string& name, const std::string& cn,
                 const std::string& alt) {
    const std::string request = dir_.file(name + ".csr");
    const std::string extensions = dir_.file(name + ".ext");
    write_file(extensions, "subjectAltName=" + alt + "\n");
    make({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key(name), "-out", request, "-subj",
          "/CN=" + cn});
    make({"x509", "-req", "-in", request, "-CA", pem(ca), "-CAkey", key(ca), "-CAcreateserial",
          "-out", pem(name), "-days", "2", "-extfile", extensions});
    ::chmod(key(name).c_str(), 0600);
  }
  const TempDir& dir_;
};

// gensiot as a client of a served port over TLS (`ssl` its ssl settings): what the test writes
// to its FIFO goes to the port, and what the port sends lands in a file.
class GensiotClient {
 public:
  GensiotClient(const TempDir& dir, const std::string& name, int tcp, const std::string& ssl)
      : fifo_(dir.file(name + ".in")), out_(dir.file(name + ".out")) {
    ::mkfifo(fifo_.c_str(), 0600);
    // Opened for reading and writing, so gensiot's open of it for reading never waits.
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    const std::string to = "telnet(rfc2217),ssl(" + ssl + "),tcp,127.0.0.1," + std::to_string(tcp);
    process_ = std::make_unique<PtyProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "exec " + gensiot + " -e -1 '" + to + "' < " +
                                                      fifo_ + " > " + out_});
  }
  ~GensiotClient() {
    if (fd_ >= 0) ::close(fd_);
    process_->signal(SIGTERM);
    process_->wait_exit(10s);
  }
  // Writes all of `bytes` while gensiot takes them.
  bool write(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Waits until the file holds `size` bytes (or the deadline); what it holds.
  std::string received(std::size_t size, std::chrono::milliseconds timeout = 120s) {
    const auto deadline = Clock::now() + timeout;
    std::string got = read_file(out_);
    while (got.size() < size && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);  // the interval between two looks at the file
      got = read_file(out_);
    }
    return got;
  }
  // Whether gensiot ended by itself (a connection refused), waiting up to `timeout`.
  bool ended(std::chrono::milliseconds timeout = 30s) { return process_->wait_exit(timeout) >= 0; }
  PtyProcess& process() { return *process_; }

 private:
  std::string fifo_;
  std::string out_;
  int fd_ = -1;
  std::unique_ptr<PtyProcess> process_;
};

// A client of the served looped port gets back what it sends: the port still serves.
bool echoes(const TempDir& dir, const Certificates& certs, int tcp, const std::string& name) {
  GensiotClient good(dir, name, tcp,
                     "CA=" + certs.pem("ca") + ",cert=" + certs.pem("client") +
                         ",key=" + certs.key("client"));
  const std::string word = "ping from " + name;
  return good.write(word) && good.received(word.size(), 60s) == word;
}

TEST(TlsEndToEnd, GensiotMoves64KBEachWayThroughATlsServedPortExactly) {
  TempDir dir;
  const Certificates certs(dir);
  Daemon zvxd({"--port", "0=loop,baud=460800", "--serve-rfc2217",
               "0=0,tls,cert=" + certs.pem("server") + ",key=" + certs.key("server")},
              dir.file("zvxd.err"));
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  EXPECT_TRUE(contains(status_of(zvxd), " over TLS, no client")) << status_of(zvxd);
  GensiotClient client(dir, "client", tcp, "CA=" + certs.pem("ca"));
  // Every byte value, in a random order: out of the port and back in through the plug.
  const std::string data = random_bytes(65536, 30);
  ASSERT_TRUE(client.write(data));
  const std::string got = client.received(data.size());
  EXPECT_EQ(got.size(), data.size()) << status_of(zvxd);
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(contains(status_of(zvxd), "65536 sent, 65536 received")) << status_of(zvxd);
}

TEST(TlsEndToEnd, ClientsThatFailTheHandshakeAreRefusedAndTheNextGoodOneIsServed) {
  TempDir dir;
  const Certificates certs(dir);
  Daemon zvxd({"--port", "0=loop,baud=115200", "--serve-rfc2217",
               "0=0,tls,cert=" + certs.pem("server") + ",key=" + certs.key("server") +
                   ",ca=" + certs.pem("ca")},
              dir.file("zvxd.err"));
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  struct Row {
    const char* what;
    std::string ssl;  // gensiot's ssl settings; empty: plain Telnet, no TLS at all
  };
  const std::vector<Row> rows = {
      {"no certificate", "CA=" + certs.pem("ca")},
      {"a certificate another authority signed",
       "CA=" + certs.pem("ca") + ",cert=" + certs.pem("stranger") + ",key=" +
           certs.key("stranger")},
      {"plain Telnet", ""},
  };
  std::size_t refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.ssl.empty()) {
      // pyserial speaks its Telnet at once; the handshake fails on it.
      PtyProcess plain(python, {"-c",
                                "import serial, sys\n"
                                "try:\n"
                                "    serial.serial_for_url('rfc2217://127.0.0.1:" +
                                    std::to_string(tcp) +
                                    "', timeout=1)\n"
                                "    print('opened')\n"
                                "except Exception as e:\n"
                                "    print('refused', e)\n"});
      EXPECT_TRUE(plain.wait_for("refused", 60s)) << plain.output();
      plain.wait_exit(30s);
    } else {
      GensiotClient bad(dir, "bad", tcp, row.ssl);
      const std::string word = "must not pass";
      bad.write(word);
      EXPECT_TRUE(bad.ended()) << bad.process().output();
      EXPECT_EQ(read_file(dir.file("bad.out")), "");
      ::unlink(dir.file("bad.in").c_str());
    }
    ++refused;
    // One line each in the log, and the port serves the next good client.
    EXPECT_TRUE(wait_status(zvxd, [](const std::string& s) { return contains(s, "no client"); }));
    EXPECT_TRUE(echoes(dir, certs, tcp, "good" + std::to_string(refused)));
  }
  EXPECT_EQ(zvxd.stop(), 0);
  const std::string log = read_file(dir.file("zvxd.err"));
  EXPECT_EQ(occurrences(log, "port 0: a TLS client refused: "), refused) << log;
  EXPECT_EQ(occurrences(log, " connected over TLS"), refused) << log;
  EXPECT_EQ(occurrences(log, "\n"), 1 + 2 * refused + refused) << log;
  // Nothing of a key reaches the log.
  EXPECT_FALSE(contains(log, "PRIVATE")) << log;
}

// gensiot as the RFC 2217 server at the far end of a link: every byte it gets it sends back
// (its echo end), over TLS with `name`'s certificate (none: plain), on a TCP port the kernel
// picks, which it prints as it starts listening.
class GensiotEchoServer {
 public:
  GensiotEchoServer(const Certificates& certs, const std::string& name)
      : process_(gensiot, {"--server", "-p", "-a", "-i", "echo",
                           "telnet(rfc2217)," +
                               (name.empty() ? std::string()
                                             : "ssl(key=" + certs.key(name) + ",cert=" +
                                                   certs.pem(name) + "),") +
                               "tcp,127.0.0.1,0"}) {
    const std::string head = "ipv4,127.0.0.1,";
    if (process_.wait_for("\n", 20s)) {
      const std::string& o = process_.output();
      const auto at = o.find(head);
      if (at != std::string::npos) tcp_ = std::atoi(o.c_str() + at + head.size());
    }
  }
  [[nodiscard]] int tcp() const { return tcp_; }

 private:
  PtyProcess process_;
  int tcp_ = -1;
};

// The link's port served (plain, on the loopback address) to pyserial, which sends 64 KB and
// reads them back: out through the TLS link to gensiot's echo and in again.
constexpr const char* pyserial_echo = R"(import sys, time, serial
port = serial.serial_for_url('rfc2217://127.0.0.1:%s' % sys.argv[1], baudrate=460800,
                             timeout=0.5)
data = bytes((i * 7 + i // 256) % 256 for i in range(65536))
got = bytearray()
sent = 0
deadline = time.monotonic() + 90
while len(got) < len(data) and time.monotonic() < deadline:
    if sent < len(data) and sent - len(got) < 8192:
        port.write(data[sent:sent + 1024])
        sent += 1024
    got += port.read(port.in_waiting or 1)
print('back', 'same' if bytes(got) == data else 'differs after %d' % len(got), flush=True)
port.close()
)";

TEST(TlsEndToEnd, A64KBEchoThroughATlsLinkToGensiotComesBackExactly) {
  TempDir dir;
  const Certificates certs(dir);
  GensiotEchoServer echo(certs, "server");
  ASSERT_GT(echo.tcp(), 0);
  Daemon zvxd({"--port",
               "4=rfc2217:127.0.0.1:" + std::to_string(echo.tcp()) + ",baud=460800,tls,ca=" +
                   certs.pem("ca"),
               "--serve-rfc2217", "0=4"});
  ASSERT_TRUE(wait_status(zvxd, [](const std::string& s) { return contains(s, ", connected;"); }))
      << status_of(zvxd);
  EXPECT_TRUE(contains(status_of(zvxd), "over TLS, connected")) << status_of(zvxd);
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  PtyProcess client(python, {far_program(dir, "echo.py", pyserial_echo), std::to_string(tcp)});
  // The whole line: "back same", or where the bytes began to differ.
  EXPECT_TRUE(client.wait_until(
      [](const std::string& o) {
        const auto at = o.find("back ");
        return at != std::string::npos && o.find('\n', at) != std::string::npos;
      },
      120s))
      << client.output();
  EXPECT_TRUE(contains(client.output(), "back same\r\n")) << client.output();
  EXPECT_TRUE(contains(status_of(zvxd), "65536 sent, 65536 received")) << status_of(zvxd);
}

TEST(TlsEndToEnd, ALinkRefusesAServerItCannotTrustAndNeverSpeaksPlain) {
  TempDir dir;
  const Certificates certs(dir);
  struct Row {
    const char* what;
    std::string certificate;  // the server's
    std::string ca;           // the link's ca=
    std::string said;         // in zvxd status
  };
  const std::vector<Row> rows = {
      {"a certificate for another name", "wrong", "ca",
       "its certificate is for other.example, not 127.0.0.1"},
      {"a certificate the link's authority did not sign", "server", "other-ca", "not connected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GensiotEchoServer echo(certs, row.certificate);
    ASSERT_GT(echo.tcp(), 0);
    Daemon zvxd({"--port", "4=rfc2217:127.0.0.1:" + std::to_string(echo.tcp()) + ",tls,ca=" +
                               certs.pem(row.ca)});
    EXPECT_TRUE(wait_status(zvxd, [&](const std::string& s) { return contains(s, row.said); }))
        << status_of(zvxd);
    EXPECT_FALSE(contains(status_of(zvxd), ", connected;")) << status_of(zvxd);
  }
  // A plain RFC 2217 server is no TLS server: the link does not go on without TLS.
  GensiotEchoServer plain(certs, "");
  ASSERT_GT(plain.tcp(), 0);
  Daemon zvxd({"--port", "4=rfc2217:127.0.0.1:" + std::to_string(plain.tcp()) + ",tls,ca=" +
                             certs.pem("ca")});
  EXPECT_TRUE(wait_status(zvxd, [](const std::string& s) { return contains(s, "not connected"); }))
      << status_of(zvxd);
  EXPECT_FALSE(contains(status_of(zvxd), ", connected;")) << status_of(zvxd);
}

// A key another user can read, and files that could never make a handshake, stop zvxd at
// start, for a served port and a link alike, with the file named and nothing of a key said.
TEST(TlsEndToEnd, AKeyOthersCanReadOrFilesThatCannotServeAreRefusedAtStart) {
  TempDir dir;
  const Certificates certs(dir);
  const std::string key = certs.key("server");
  const std::string cert = certs.pem("server");
  const std::string text = dir.file("notes.txt");
  write_file(text, "no certificate here\n");
  struct Files {
    const char* what;
    mode_t key_mode;
    std::string cert, key, ca;
    std::string said;
  };
  const std::vector<Files> files = {
      {"group may read", 0640, cert, key, "", "the key " + key + " is open to other users"},
      {"everyone may read", 0644, cert, key, "", "the key " + key + " is open to other users"},
      {"others may read", 0604, cert, key, "", "the key " + key + " is open to other users"},
      {"another certificate's key", 0600, cert, certs.key("wrong"), "",
       "the key " + certs.key("wrong") + " is not the key of the certificate " + cert},
      {"no certificate in it", 0600, text, key, "", "the certificate " + text +
                                                        " holds no PEM certificate"},
      {"no authority in it", 0600, cert, key, text, "the certificate authority " + text +
                                                        " holds no PEM certificate"},
      {"no key in it", 0600, cert, cert, "", "the key " + cert + " holds no PEM private key"},
  };
  for (const Files& f : files) {
    ::chmod(key.c_str(), f.key_mode);
    ::chmod(f.key.c_str(), f.key_mode);
    const std::string settings =
        "tls,cert=" + f.cert + ",key=" + f.key + (f.ca.empty() ? "" : ",ca=" + f.ca);
    for (const std::vector<std::string>& way :
         {std::vector<std::string>{"--port", "0=loop", "--serve-rfc2217", "0=0," + settings},
          std::vector<std::string>{"--port", "0=rfc2217:127.0.0.1:1," + settings}}) {
      SCOPED_TRACE(std::string(f.what) + ", " + way[1]);
      std::vector<std::string> args = {"--socket", dir.file("zvxd.sock"), "--foreground"};
      args.insert(args.end(), way.begin(), way.end());
      const Result r = run(bin("zvxd"), args, {}, {}, 30s);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(contains(r.error, f.said)) << r.error;
      EXPECT_FALSE(contains(r.error, "PRIVATE")) << r.error;
    }
    ::chmod(f.key.c_str(), 0600);
    ::chmod(key.c_str(), 0600);
  }
}

TEST(TlsEndToEnd, APortServedWithoutTlsBeyondTheLoopbackAddressSaysSoAtStart) {
  TempDir dir;
  Daemon zvxd({"--port", "0-1=loop", "--serve-rfc2217", "0.0.0.0:0=0", "--serve-rfc2217",
               "127.0.0.1:0=1"},
              dir.file("zvxd.err"));
  EXPECT_EQ(zvxd.stop(), 0);
  const std::string log = read_file(dir.file("zvxd.err"));
  EXPECT_EQ(occurrences(log, "is served without TLS: anyone who reaches it may use the port"), 1u)
      << log;
  EXPECT_TRUE(contains(log, "port 0: 0.0.0.0:")) << log;
}

// pyserial as one of the clients sharing a served port, driven line by line.
constexpr const char* pyserial_sharer = R"(import sys, time, serial
port = serial.serial_for_url('rfc2217://127.0.0.1:%s' % sys.argv[1], baudrate=115200,
                             timeout=0.2)
print('open', flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == 'send':
        port.write(words[1].encode())
        port.flush()
    elif words[0] == 'recv':
        want = int(words[1])
        got = bytearray()
        deadline = time.monotonic() + 90
        while len(got) < want and time.monotonic() < deadline:
            got += port.read(want - len(got))
        open(words[2], 'wb').write(got)
    elif words[0] == 'rts':
        port.rts = words[1] == '1'
    elif words[0] == 'cts':
        deadline = time.monotonic() + 30
        while port.cts != (words[1] == '1') and time.monotonic() < deadline:
            time.sleep(0.05)
        print('seen cts', int(port.cts), flush=True)
    elif words[0] == 'quit':
        break
    print('done', words[0], flush=True)
port.close()
)";

// Two pyserial clients on one served port (port 8 of a pair): both get every byte port 9
// sends, and what each sends reaches port 9; a third is refused with the reason.
TEST(SharedPortEndToEnd, TwoPyserialClientsBothGetEveryByteAndBothTheirOutputsArrive) {
  TempDir dir;
  Daemon zvxd({"--port", "8+9=pair,baud=115200", "--serve-rfc2217", "0=8,clients=2"});
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  const std::string script = far_program(dir, "sharer.py", pyserial_sharer);
  PtyProcess a(python, {script, std::to_string(tcp)});
  ASSERT_TRUE(a.wait_for("open\r\n", 30s)) << a.output();
  PtyProcess b(python, {script, std::to_string(tcp)});
  ASSERT_TRUE(b.wait_for("open\r\n", 30s)) << b.output();
  EXPECT_TRUE(wait_status(zvxd, [](const std::string& s) { return contains(s, "2 clients of 2: "); }))
      << status_of(zvxd);

  // A third is refused with the reason; the two go on.
  {
    PtyProcess third(python, {"-c",
                              "import socket\n"
                              "s = socket.create_connection(('127.0.0.1', " +
                                  std::to_string(tcp) +
                                  "))\n"
                                  "got = b''\n"
                                  "while True:\n"
                                  "    more = s.recv(4096)\n"
                                  "    if not more: break\n"
                                  "    got += more\n"
                                  "print(got.decode('latin-1'))\n"});
    EXPECT_TRUE(third.wait_for("has its 2 RFC 2217 clients", 30s)) << third.output();
    third.wait_exit(30s);
  }

  // What port 9 sends reaches both, every byte.
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  std::string sent;
  for (int i = 0; sent.size() < 3000; ++i) sent += "line " + std::to_string(i) + " of the far end\n";
  a.send("recv " + std::to_string(sent.size()) + " " + dir.file("a.bin") + "\n");
  b.send("recv " + std::to_string(sent.size()) + " " + dir.file("b.bin") + "\n");
  std::size_t at = 0;
  const auto deadline = Clock::now() + 60s;
  while (at < sent.size() && Clock::now() < deadline) {
    at += probe.send(9, sent.substr(at, 1024));
  }
  ASSERT_EQ(at, sent.size());
  EXPECT_TRUE(a.wait_for("done recv", 120s)) << a.output();
  EXPECT_TRUE(b.wait_for("done recv", 120s)) << b.output();
  EXPECT_EQ(read_file(dir.file("a.bin")), sent);
  EXPECT_EQ(read_file(dir.file("b.bin")), sent);

  // What each sends reaches port 9.
  a.send("send from-a\n");
  b.send("send from-b\n");
  EXPECT_TRUE(a.wait_for("done send", 60s)) << a.output();
  EXPECT_TRUE(b.wait_for("done send", 60s)) << b.output();
  std::string got9;
  const auto read_deadline = Clock::now() + 30s;
  while (got9.size() < 12 && Clock::now() < read_deadline) {
    const Regs r = probe.call(service::receive_char, 9);
    if ((r.ah() & 0x80) == 0) got9 += static_cast<char>(r.al());
  }
  EXPECT_TRUE(contains(got9, "from-a")) << got9;
  EXPECT_TRUE(contains(got9, "from-b")) << got9;

  a.send("quit\n");
  b.send("quit\n");
  EXPECT_EQ(a.wait_exit(30s), 0);
  EXPECT_EQ(b.wait_exit(30s), 0);
}

// A setting from one client applies to the port, and the line change it makes is notified to
// the other: on a looped-back port, RTS comes back as CTS.
TEST(SharedPortEndToEnd, ALineOneClientSetsIsSeenInTheOthersNotification) {
  TempDir dir;
  Daemon zvxd({"--port", "0=loop,baud=115200", "--serve-rfc2217", "0=0,clients=2"});
  const int tcp = served_tcp_port(zvxd);
  ASSERT_GT(tcp, 0) << status_of(zvxd);
  const std::string script = far_program(dir, "sharer.py", pyserial_sharer);
  PtyProcess a(python, {script, std::to_string(tcp)});
  ASSERT_TRUE(a.wait_for("open\r\n", 30s)) << a.output();
  PtyProcess b(python, {script, std::to_string(tcp)});
  ASSERT_TRUE(b.wait_for("open\r\n", 30s)) << b.output();
  // (What the test types is echoed by the terminal; the script's answers say "seen".)
  b.send("cts 1\n");
  ASSERT_TRUE(b.wait_for("seen cts 1\r\n", 60s)) << b.output();
  for (const char* level : {"0", "1"}) {
    SCOPED_TRACE(level);
    a.send(std::string("rts ") + level + "\n");
    b.send(std::string("cts ") + level + "\n");
    EXPECT_TRUE(b.wait_until(
        [&](const std::string& o) {
          return occurrences(o, std::string("seen cts ") + level + "\r\n") >=
                 (level[0] == '1' ? 2u : 1u);
        },
        60s))
        << b.output();
  }
  a.send("quit\n");
  b.send("quit\n");
  EXPECT_EQ(a.wait_exit(30s), 0);
  EXPECT_EQ(b.wait_exit(30s), 0);
}

}  // namespace
}  // namespace zvx::e2e
