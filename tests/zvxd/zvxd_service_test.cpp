// zvxd as a service manager and a person at a shell expect it: options on either side of the
// command word, the version, messages in a log file, the lock file gone after every stop and
// every failed start while two drivers still never both run, and a socket passed by a service
// manager (systemd-socket-activate stands in for systemd: the first program that connects
// starts zvxd).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver/zvxd/cli/status_watch.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "wire/exchange.h"
#include "wire/wire.h"
#include "tests/support/e2e.h"
#include "tests/zvxd/raw_client.h"

namespace {

namespace e2e = zvx::e2e;
using e2e::eventually;
using e2e::exists;
using namespace std::chrono_literals;

constexpr const char* socket_activate = "/usr/bin/systemd-socket-activate";

e2e::Result zvxd(const std::vector<std::string>& args) { return e2e::run(e2e::bin("zvxd"), args); }



// Stops whatever driver serves `socket` when the test leaves, however it leaves.
struct StopAtEnd {
  std::string socket;
  ~StopAtEnd() { zvxd({"stop", "--socket", socket}); }
};

TEST(ZvxdService, OptionsWorkBeforeTheCommandWordAsAfterIt) {
  e2e::Daemon d;
  const std::string& s = d.socket();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status", "--socket", s}, {"--socket", s, "status"}, {"--socket=" + s, "status"}}) {
    const e2e::Result r = zvxd(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.output.rfind("zvxd is running: pid " + std::to_string(d.pid()), 0), 0u) << r.output;
  }
  struct Refused {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Refused& row : std::vector<Refused>{
           {{"--port", "1=loop", "status", "--socket", s}, "--port is an option for starting the driver, not for status"},
           {{"--socket", s, "--foreground", "stop"}, "--foreground is an option for starting the driver, not for stop"},
           {{"status", "stop", "--socket", s}, "one command at a time: stop after status"},
           {{"--watch", "--socket", s}, "--watch goes with status"},
       }) {
    const e2e::Result r = zvxd(row.args);
    EXPECT_EQ(r.status, 2) << row.message;
    EXPECT_EQ(r.error.rfind("zvxd: " + std::string(row.message), 0), 0u) << r.error;
  }
  // The driver was left alone by all of them, and stops with the option first.
  const e2e::Result stop = zvxd({"--socket", s, "stop"});
  EXPECT_EQ(stop.status, 0) << stop.error;
  EXPECT_FALSE(exists(s));
}

// One far end serves one port: a pty link, a device or an RFC 2217 service named for a second
// port stops zvxd before it makes anything.
TEST(ZvxdService, AFarEndNamedForTwoPortsIsRefusedAtStart) {
  e2e::TempDir dir;
  const std::string link = dir.file("l1");
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"--port", "10=pty:" + link, "--port", "11=pty:" + link},
       "--port: " + link + " is the far end of two ports, 10 and 11"},
      {{"--port", "3=tty:/dev/ttyS7", "--port", "1=tty:/dev/ttyS7"},
       "--port: /dev/ttyS7 is the far end of two ports, 1 and 3"},
      {{"--port", "4=pty:" + link, "--port", "5=tty:" + link},
       "--port: " + link + " is the far end of two ports, 4 and 5"},
      {{"--port", "8+9=pair", "--serve-rfc2217", "0=8", "--serve-rfc2217", "0=8"},
       "--serve-rfc2217: port 8 is served twice"},
      {{"--port", "8=loop", "--serve-rfc2217", "0=8,clients=65"},
       "--serve-rfc2217 0=8,clients=65: clients= takes how many clients at once, 1 to 64"},
      {{"--port", "8=loop", "--serve-rfc2217", "0=8,clients="},
       "--serve-rfc2217 0=8,clients=: clients= takes how many clients at once, 1 to 64"},
      {{"--port", "8=loop", "--serve-rfc2217", "0=8,tls"},
       "--serve-rfc2217 0=8,tls: a TLS port needs its certificate and key: cert=FILE,key=FILE"},
      {{"--port", "8=loop", "--serve-rfc2217", "0=8,tls,cert=c"},
       "--serve-rfc2217 0=8,tls,cert=c: a TLS port needs its certificate and key: cert=FILE,key=FILE"},
      {{"--port", "8=loop", "--serve-rfc2217", "0=8,key=k,cert=c"},
       "--serve-rfc2217 0=8,key=k,cert=c: cert=, key= and ca= are for a TLS port: add tls"},
      {{"--port", "8=loop", "--serve-rfc2217", "0=8,tls,cert=,key=k"},
       "--serve-rfc2217 0=8,tls,cert=,key=k: cert= names a file"},
      {{"--port", "8=loop", "--serve-rfc2217", "0=8,ssl"},
       "--serve-rfc2217 0=8,ssl: unknown setting \"ssl\" (tls, cert=FILE, key=FILE, ca=FILE or "
       "clients=K)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    std::vector<std::string> args{"--foreground", "--socket", dir.file("driver.sock")};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const e2e::Result r = zvxd(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.error.rfind("zvxd: " + row.message + "\n", 0), 0u) << r.error;
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(exists(dir.file("driver.sock")));
  }
}

TEST(ZvxdService, VersionIsTheSuites) {
  const e2e::Result r = zvxd({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "zvxd (zvx) " ZVX_VERSION "\n");
}

// Neither the socket nor its lock file stays behind: not after a stop of either kind, not
// after a start that failed once it held the lock.
TEST(ZvxdService, NothingStaysBehindAfterAStopOrAFailedStart) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // after --socket PATH
    bool starts;
    bool stop_with_command;  // else SIGTERM to a foreground driver
  };
  const std::vector<Row> rows = {
      {"detached, zvxd stop", {}, true, true},
      {"foreground, SIGTERM", {"--foreground"}, true, false},
      {"a device that cannot be opened", {"--port", "11=tty:/nonexistent/ttyZ"}, false, false},
      {"a pty link in a missing folder", {"--port", "10=pty:/nonexistent/zvx/link"}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::TempDir dir;
    const std::string socket = dir.file("driver.sock");
    std::vector<std::string> args{"--socket", socket};
    args.insert(args.end(), row.args.begin(), row.args.end());
    if (!row.starts) {
      const e2e::Result r = zvxd(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.error.find("/nonexistent/"), std::string::npos) << r.error;
    } else if (row.stop_with_command) {
      ASSERT_EQ(zvxd(args).status, 0);
      ASSERT_TRUE(exists(socket + ".lock"));
      ASSERT_EQ(zvxd({"stop", "--socket", socket}).status, 0);
    } else {
      e2e::PtyProcess driver(e2e::bin("zvxd"), args);
      ASSERT_TRUE(eventually([&] { return static_cast<bool>(zvx::sys::connect_unix(socket)); }));
      ASSERT_TRUE(exists(socket + ".lock"));
      driver.signal(SIGTERM);
      EXPECT_EQ(driver.wait_exit(), 0);
    }
    EXPECT_FALSE(exists(socket));
    EXPECT_FALSE(exists(socket + ".lock"));
  }
}

// Drivers started while another one stops: at most one of them serves, whatever the order in
// which the lock file is removed, opened and locked.
TEST(ZvxdService, TwoDriversNeverBothRunWhileOneStops) {
  e2e::TempDir dir;
  const std::string socket = dir.file("driver.sock");
  StopAtEnd cleanup{socket};
  constexpr int rounds = 8;
  constexpr int starters = 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(zvxd({"--socket", socket}).status, 0);
    std::vector<int> status(starters, -1);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { zvxd({"stop", "--socket", socket}); });
    for (int i = 0; i < starters; ++i) {
      threads.emplace_back([&, i] { status[i] = zvxd({"--socket", socket}).status; });
    }
    for (std::thread& t : threads) t.join();
    int started = 0;
    for (const int s : status) {
      EXPECT_TRUE(s == 0 || s == 1) << s;
      if (s == 0) ++started;
    }
    EXPECT_LE(started, 1);
    zvxd({"stop", "--socket", socket});
    EXPECT_FALSE(exists(socket + ".lock"));
  }
}

// A connection that sends a frame no client sends is closed, and the driver says so: into
// the --log file, each line with the time and zvxd's pid, detached or not.
TEST(ZvxdService, MessagesGoToTheLogFile) {
  for (const bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "foreground" : "detached");
    e2e::TempDir dir;
    const std::string socket = dir.file("driver.sock");
    const std::string log = dir.file("zvxd.log");
    StopAtEnd cleanup{socket};
    std::optional<e2e::PtyProcess> in_front;
    std::vector<std::string> args{"--socket", socket, "--log", log};
    if (foreground) {
      args.push_back("--foreground");
      in_front.emplace(e2e::bin("zvxd"), args);
      ASSERT_TRUE(eventually([&] { return static_cast<bool>(zvx::sys::connect_unix(socket)); }));
    } else {
      ASSERT_EQ(zvxd(args).status, 0);
    }
    const pid_t pid = static_cast<pid_t>(std::stoi(e2e::read_file(socket + ".lock")));
    zvx::UniqueFd raw = zvx::sys::connect_unix(socket);
    ASSERT_TRUE(raw);
    const std::uint8_t junk[] = {4, 0, 0, 0, 0xEE, 0, 0, 0, 1, 2, 3, 4};
    ASSERT_TRUE(zvx::sys::write_all(raw.get(), junk, sizeof junk));
    ASSERT_TRUE(eventually([&] {
      return e2e::read_file(log).find("connection closed\n") != std::string::npos;
    }));
    const std::string text = e2e::read_file(log);
    EXPECT_NE(text.find(" zvxd[" + std::to_string(pid) + "]: "), std::string::npos) << text;
    EXPECT_EQ(text[4], '-') << text;  // the date first: 2026-12-30 08:30:00
    if (in_front) {
      EXPECT_EQ(in_front->output().find("connection closed"), std::string::npos)
          << "a message went to the terminal as well";
    }
  }
}

// The socket as systemd-socket-activate holds it: the first program that connects starts
// zvxd, which serves on the passed socket, keeps its checks and leaves it in place at stop.
class SocketActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(socket_activate, X_OK) != 0) {
      GTEST_SKIP() << socket_activate << " is not installed (Debian's systemd package)";
    }
    ASSERT_EQ(::mkdir(dir_.file("zvx").c_str(), 0700), 0);
  }
  // The activator listening on `listen_at`, ready to start zvxd with `zvxd_args`.
  std::unique_ptr<e2e::PtyProcess> activator(const std::string& listen_at,
                                             const std::vector<std::string>& zvxd_args) {
    std::vector<std::string> args{"-l", listen_at, e2e::bin("zvxd"), "--foreground"};
    args.insert(args.end(), zvxd_args.begin(), zvxd_args.end());
    auto p = std::make_unique<e2e::PtyProcess>(socket_activate, args);
    EXPECT_TRUE(p->wait_for("Listening on")) << p->output();
    return p;
  }
  e2e::TempDir dir_;
  std::string socket_ = dir_.file("zvx/driver.sock");
};

TEST_F(SocketActivation, TheFirstProgramThatConnectsStartsTheDriver) {
  std::unique_ptr<e2e::PtyProcess> manager = activator(socket_, {"--socket", socket_});
  EXPECT_FALSE(exists(socket_ + ".lock"));  // nothing started yet
  const e2e::Result first = e2e::run(e2e::bin("lineconf"), {"COM1"}, {"ZVX_DRIVER=" + socket_});
  EXPECT_EQ(first.status, 0) << first.error;
  EXPECT_NE(first.output.find("Baud\t\t= 9600"), std::string::npos) << first.output;
  // The activator became zvxd.
  const e2e::Result status = zvxd({"status", "--socket", socket_});
  EXPECT_EQ(status.output.rfind("zvxd is running: pid " + std::to_string(manager->pid()), 0), 0u)
      << status.output;
  struct stat st{};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(zvxd({"stop", "--socket", socket_}).status, 0);
  EXPECT_EQ(manager->wait_exit(), 0);
  // The socket is the manager's and stays; the lock file is the driver's and goes.
  EXPECT_TRUE(exists(socket_));
  EXPECT_FALSE(exists(socket_ + ".lock"));
}

// What a connection as another user (nobody) finds (zvxd_test::connect_as).
std::string connect_as_nobody(const std::string& socket) {
  constexpr uid_t nobody = 65534;
  return zvx::zvxd_test::connect_as(socket, [] {
    return ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
  });
}

// The passed socket keeps the peer check: with its modes opened up, another user is refused.
TEST_F(SocketActivation, AnotherUserIsRefusedOnAPassedSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  std::unique_ptr<e2e::PtyProcess> manager = activator(socket_, {"--socket", socket_});
  EXPECT_EQ(e2e::run(e2e::bin("lineconf"), {"COM1"}, {"ZVX_DRIVER=" + socket_}).status, 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.file("zvx").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  const std::string refused = connect_as_nobody(socket_);
  EXPECT_EQ(refused, "error: zvxd refuses the connection: user 65534 may not use this port driver");
  EXPECT_EQ(zvxd({"stop", "--socket", socket_}).status, 0);
  EXPECT_EQ(manager->wait_exit(), 0);
}

TEST_F(SocketActivation, APassedSocketThatFailsTheChecksIsRefused) {
  struct Row {
    const char* name;
    bool elsewhere;     // the programs look for the driver at another path
    bool other_owner;   // the socket file belongs to another user
    const char* message;
  };
  for (const Row& row : {Row{"at another path", true, false, "the service manager passed a socket at"},
                         Row{"another user's", false, true, "belongs to another user"}}) {
    SCOPED_TRACE(row.name);
    if (row.other_owner && ::geteuid() != 0) continue;  // only root can give a file away
    ::unlink(socket_.c_str());
    const std::string served = row.elsewhere ? dir_.file("zvx/other.sock") : socket_;
    std::unique_ptr<e2e::PtyProcess> manager = activator(socket_, {"--socket", served});
    if (row.other_owner) {
      ASSERT_EQ(::chown(socket_.c_str(), 65534, 65534), 0);
    }
    // The connection that starts zvxd is closed without a greeting.
    zvx::UniqueFd c = zvx::sys::connect_unix(socket_);
    ASSERT_TRUE(c);
    std::vector<std::uint8_t> body;
    EXPECT_FALSE(zvx::wire::recv_frame(c.get(), body).has_value());
    EXPECT_EQ(manager->wait_exit(), 1);
    EXPECT_NE(manager->output().find(row.message), std::string::npos) << manager->output();
    EXPECT_FALSE(exists(socket_ + ".lock"));
  }
}

TEST(ZvxdService, APassedDescriptorThatIsNoListeningSocketIsRefused) {
  e2e::TempDir dir;
  const std::string command = "LISTEN_FDS=1 LISTEN_PID=$$ exec " + e2e::bin("zvxd") +
                              " --foreground --socket " + dir.file("driver.sock") + " 3</dev/null";
  const e2e::Result r = e2e::run("/bin/sh", {"-c", command});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.error.find("no listening Unix stream socket"), std::string::npos) << r.error;
  // Meant for another process: zvxd binds its own socket as usual.
  StopAtEnd cleanup{dir.file("driver.sock")};
  const e2e::Result other = e2e::run(
      "/bin/sh", {"-c", "LISTEN_FDS=1 LISTEN_PID=1 exec " + e2e::bin("zvxd") + " --socket " +
                            dir.file("driver.sock") + " 3</dev/null"});
  EXPECT_EQ(other.status, 0) << other.error;
  EXPECT_EQ(zvxd({"status", "--socket", dir.file("driver.sock")}).status, 0);
}

// --- zvxd status --watch ---

// The rates come from the counts of the view before and the time between the two.
TEST(ZvxdWatch, RatesComeFromTheCountsOfTheViewBefore) {
  const auto info = [](int sent, int received) {
    zvx::wire::Status s;
    zvx::wire::PortFigures p;
    p.number = 0;
    p.link = "pair";
    p.partner = 1;
    p.baud = 9600;
    p.line_control = 0x03;
    p.output_count = 9;
    p.output_lines = zvx::modem_control::dtr | zvx::modem_control::rts;
    p.input_lines = zvx::status::cts | zvx::status::dsr | zvx::status::cd;
    p.sent = static_cast<std::uint64_t>(sent);
    p.received = static_cast<std::uint64_t>(received);
    s.ports.push_back(p);
    s.clients = 1;
    return s;
  };

  struct Row {
    int sent;
    int received;
    std::uint64_t at_ns;
    const char* rates;  // appended to the lines line; "" for none
  };
  const std::vector<Row> rows = {
      {100, 0, 5'000'000'000, ""},                                  // the first view: no rates
      {1060, 480, 6'000'000'000, "; 960 cps out, 480 cps in"},      // one second later
      {1060, 480, 8'000'000'000, "; 0 cps out, 0 cps in"},          // an idle line
      {10, 0, 9'000'000'000, ""},                                   // a new driver: counts went back
      {970, 960, 11'000'000'000, "; 480 cps out, 480 cps in"},      // two seconds
  };
  zvx::zvxd::WatchView view;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.at_ns);
    const std::string shown = view.render(info(row.sent, row.received), row.at_ns);
    EXPECT_NE(shown.find(std::to_string(row.sent) + " sent, " + std::to_string(row.received) +
                         " received" + row.rates + "\n"),
              std::string::npos)
        << shown;
  }
}

TEST(ZvxdWatch, EndsOnAKeyOrASignalAndRestoresTheTerminal) {
  for (const bool by_key : {true, false}) {
    SCOPED_TRACE(by_key ? "a key" : "SIGTERM");
    e2e::Daemon d({"--port", "0-1=loop"});
    // A terminal as a program that leaves its settings alone has it.
    const std::string untouched = e2e::PtyProcess("/bin/cat", {}).termios_snapshot();
    e2e::PtyProcess watching(e2e::bin("zvxd"), {"--socket", d.socket(), "status", "--watch"});
    ASSERT_TRUE(watching.wait_for("any key ends it"));
    ASSERT_TRUE(watching.wait_for("       lines: DTR RTS out, CTS DSR CD in; 0 sent, 0 received"));
    // A second view, drawn over the first from the top of the screen.
    ASSERT_TRUE(watching.wait_for("; 0 cps out, 0 cps in"));
    EXPECT_NE(watching.output().find("\x1b[H\x1b[2J"), std::string::npos);
    if (by_key) {
      watching.send("x");
    } else {
      watching.signal(SIGTERM);
    }
    EXPECT_EQ(watching.wait_exit(), 0);
    EXPECT_EQ(watching.termios_snapshot(), untouched);
  }
}

TEST(ZvxdWatch, WithoutADriverSaysSo) {
  e2e::TempDir dir;
  const e2e::Result r = zvxd({"status", "--watch", "--socket", dir.file("driver.sock")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "no port driver answers at " + dir.file("driver.sock") + "\n");
}

}  // namespace
