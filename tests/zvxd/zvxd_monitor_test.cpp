// zvxd monitor end to end: portfeed to portdump on a null-modem pair while monitors watch both
// ports, and a monitor that does not read.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "services/port_services.h"
#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"
#include "tests/zvxd/raw_client.h"
#include "wire/monitor.h"

extern char** environ;

namespace {

using namespace zvx::e2e;
using zvx::zvxd_test::RawClient;
namespace wire = zvx::wire;
using namespace std::chrono_literals;

// `zvxd monitor ARGS...` with its standard output in `out_path`, stopped by SIGTERM at the end.
class MonitorProcess {
 public:
  // Its standard error goes to `out_path` with ".err" added.
  MonitorProcess(const Daemon& zvxd, const std::vector<std::string>& args, const std::string& out_path)
      : err_path_(out_path + ".err") {
    std::vector<std::string> argv_text = {bin("zvxd"), "monitor", "--socket", zvxd.socket()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MonitorProcess() {
    if (pid_ > 0) stop();
  }
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether zvxd began its monitor (it says so on standard error).
  bool began() const { return read_file(err_path_).find("watching port") != std::string::npos; }
  // Its exit status after `sig`.
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
};

// What a monitor's text shows of one port's one direction: the characters in order and the
// time of each line.
struct Way {
  std::string bytes;
  std::vector<double> times;
};

// The characters and times of every "TIME PORT out|in HEX..." line; `other` counts the lines
// that are no characters (line changes, a loss).
std::map<std::string, Way> parse(const std::string& text, std::vector<std::string>& other) {
  std::map<std::string, Way> ways;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line not finished yet
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    double t = 0;
    unsigned port = 0;
    char dir[8] = "";
    int n = 0;
    if (std::sscanf(line.c_str(), "%lf %u %7s %n", &t, &port, dir, &n) != 3 ||
        (std::string(dir) != "out" && std::string(dir) != "in")) {
      other.push_back(line);
      continue;
    }
    // The hexadecimal field begins at the column after the direction, padded to "in ".
    std::size_t hex = line.find(dir, line.find(' ', line.find_first_not_of(' ', line.find(' ') + 1)));
    hex += 4;
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (hex + 3 > line.size() || !is_hex(line[hex]) || !is_hex(line[hex + 1])) {
      other.push_back(line);
      continue;
    }
    Way& way = ways[std::to_string(port) + " " + dir];
    way.times.push_back(t);
    for (std::size_t k = 0; k < 16 && hex + 3 * k + 2 <= line.size(); ++k) {
      const std::size_t c = hex + 3 * k;
      if (!is_hex(line[c]) || !is_hex(line[c + 1]) || line[c + 2] != ' ') break;
      way.bytes += static_cast<char>(std::stoi(line.substr(c, 2), nullptr, 16));
    }
  }
  return ways;
}

// CTS/RTS on both ports of the pair, so a reader that a loaded machine slows holds the sender
// instead of losing characters.
void hold_by_cts_rts(const Daemon& zvxd) {
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  for (const int port : {8, 9}) {
    ASSERT_EQ(probe.call(zvx::service::set_protocol, port, zvx::protocol::cts_rts).ah(), 0);
  }
}

bool strictly_grows(const std::vector<double>& times) {
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (!(times[i] > times[i - 1])) return false;
  }
  return !times.empty() && times.front() >= 0;
}

TEST(ZvxdMonitor, MonitorsOnBothPortsOfAPairSeeTheFileEachWayInOrderAndTakeNothing) {
  TempDir dir;
  const std::string file = plain_bytes(48 * 1024);
  write_file(dir.file("sent.bin"), file);
  Daemon zvxd({"--port", "8+9=pair,baud=460800"});
  hold_by_cts_rts(zvxd);
  // Several monitors on one port: the text of both, and each port's characters alone.
  MonitorProcess both(zvxd, {"8", "9"}, dir.file("both.txt"));
  MonitorProcess raw8(zvxd, {"--raw", "8"}, dir.file("raw8.bin"));
  MonitorProcess raw9(zvxd, {"9", "--raw"}, dir.file("raw9.bin"));
  MonitorProcess wall(zvxd, {"--wall-time", "9"}, dir.file("wall.txt"));
  // One more that is killed while characters cross: the others see them all the same.
  MonitorProcess killed(zvxd, {"8", "9"}, dir.file("killed.txt"));
  ASSERT_GT(both.pid(), 0);
  for (MonitorProcess* p : {&both, &raw8, &raw9, &wall, &killed}) {
    ASSERT_TRUE(eventually([&] { return p->began(); }, 20s));
  }

  PtyProcess dump(bin("portdump"), {"p=9", "f=" + dir.file("got.bin")}, {zvxd.env()});
  PtyProcess feeding(bin("portfeed"), {"p=8", "f=" + dir.file("sent.bin")}, {zvxd.env()});
  ASSERT_TRUE(eventually([&] { return !read_file(dir.file("killed.txt")).empty(); }, 60s));
  EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(feeding.wait_exit(60s), 0) << feeding.output();
  ASSERT_TRUE(eventually([&] { return read_file(dir.file("raw9.bin")).size() >= file.size(); }, 60s));
  ASSERT_TRUE(eventually([&] { return read_file(dir.file("raw8.bin")).size() >= file.size(); }, 60s));
  std::vector<std::string> other;
  ASSERT_TRUE(eventually([&] {
    other.clear();
    const auto ways = parse(read_file(dir.file("both.txt")), other);
    return ways.count("9 in") != 0 && ways.at("9 in").bytes.size() >= file.size() &&
           ways.count("8 out") != 0 && ways.at("8 out").bytes.size() >= file.size();
  }, 60s));
  dump.signal(SIGTERM);
  EXPECT_EQ(dump.wait_exit(20s), 0) << dump.output();
  // portdump's capture is exact: the monitors took nothing from it.
  EXPECT_TRUE(read_file(dir.file("got.bin")) == file);

  EXPECT_TRUE(read_file(dir.file("raw8.bin")) == file);
  EXPECT_TRUE(read_file(dir.file("raw9.bin")) == file);
  other.clear();
  const auto ways = parse(read_file(dir.file("both.txt")), other);
  EXPECT_TRUE(ways.at("8 out").bytes == file);
  EXPECT_TRUE(ways.at("9 in").bytes == file);
  EXPECT_EQ(ways.count("8 in"), 0u);
  EXPECT_EQ(ways.count("9 out"), 0u);
  EXPECT_TRUE(strictly_grows(ways.at("8 out").times));
  EXPECT_TRUE(strictly_grows(ways.at("9 in").times));
  for (const std::string& line : other) {
    EXPECT_EQ(line.find("lost"), std::string::npos) << line;
  }
  // The wall time: HH:MM:SS.uuuuuu, port, direction.
  const std::string walled = read_file(dir.file("wall.txt"));
  int h = 0, m = 0, s = 0, us = 0;
  unsigned port = 0;
  char way[4] = "";
  ASSERT_EQ(std::sscanf(walled.c_str(), "%2d:%2d:%2d.%6d %u %3s", &h, &m, &s, &us, &port, way), 6)
      << walled.substr(0, 200);
  EXPECT_EQ(port, 9u);
  EXPECT_STREQ(way, "in");
  // The modem lines each way and a break, a line each: DTR and RTS down on 8 take 9's DSR, CD
  // and CTS with them, and 8's break reaches 9's receiver.
  DriverProbe probe(zvxd.socket());
  ASSERT_TRUE(probe.connected());
  probe.call(zvx::service::set_dtr_rts, 8, 0);
  probe.call(zvx::service::send_break, 8, 1, 1);
  for (const char* shown : {"   8 out lines none\n", "   9 in  lines none\n", "   8 out break begins\n",
                            "   8 out break ends\n", "   9 in  errors BRK_INTERRUPT\n"}) {
    EXPECT_TRUE(eventually([&] { return read_file(dir.file("both.txt")).find(shown) != std::string::npos; },
                           20s))
        << shown;
  }
  // --raw writes the characters alone: still the file, nothing of the lines.
  EXPECT_TRUE(read_file(dir.file("raw8.bin")) == file);
  for (MonitorProcess* p : {&both, &raw8, &raw9, &wall}) EXPECT_EQ(p->stop(), 0);
}

TEST(ZvxdMonitor, AMonitorThatDoesNotReadIsToldHowManyCharactersItLost) {
  TempDir dir;
  // Far more than zvxd holds for a monitor and its socket takes.
  const std::string file = plain_bytes(768 * 1024);
  write_file(dir.file("sent.bin"), file);
  Daemon zvxd({"--port", "8+9=pair,baud=1500000"});
  hold_by_cts_rts(zvxd);
  RawClient slow(zvxd.socket());
  ASSERT_TRUE(slow.greeted());
  const std::uint16_t port8[] = {8};
  ASSERT_TRUE(wire::send_frame(slow.socket(), wire::Kind::monitor, wire::put_monitor(port8)));
  std::vector<std::uint8_t> body;
  auto h = slow.next(body);
  ASSERT_TRUE(h && h->kind == wire::Kind::monitoring);
  // It reads nothing more while the file crosses: zvxd goes on serving the transfer.
  PtyProcess dump(bin("portdump"), {"p=9", "f=" + dir.file("got.bin")}, {zvxd.env()});
  const Result feed = run(bin("portfeed"), {"p=8", "f=" + dir.file("sent.bin")}, {zvxd.env()}, {}, 120s);
  ASSERT_EQ(feed.status, 0) << feed.error;
  ASSERT_TRUE(eventually([&] { return read_file(dir.file("got.bin")).size() >= file.size(); }, 120s));
  dump.signal(SIGTERM);
  EXPECT_EQ(dump.wait_exit(20s), 0) << dump.output();
  EXPECT_TRUE(read_file(dir.file("got.bin")) == file);
  // Now it reads: what it was shown and what it was told it lost add up to the file.
  std::uint64_t shown = 0;
  std::uint64_t lost = 0;
  std::string seen;
  while (shown + lost < file.size()) {
    h = slow.next(body, 30s);
    ASSERT_TRUE(h && h->kind == wire::Kind::monitored) << shown << " shown, " << lost << " lost";
    const auto entries = wire::get_monitored(body);
    ASSERT_TRUE(entries.has_value());
    for (const wire::MonitorEntry& e : *entries) {
      EXPECT_EQ(e.port, 8);
      if (e.what == wire::MonitorEntry::sent) {
        shown += e.bytes.size();
        seen.append(e.bytes.begin(), e.bytes.end());
      }
      if (e.what == wire::MonitorEntry::lost) lost += e.lost_characters;
    }
  }
  EXPECT_EQ(shown + lost, file.size());
  EXPECT_GT(lost, 0u);
  // What it was shown is the file's beginning, in order, before the gap.
  EXPECT_TRUE(file.compare(0, std::min(seen.size(), std::size_t{4096}), seen, 0,
                           std::min(seen.size(), std::size_t{4096})) == 0);
}

TEST(ZvxdMonitor, AMonitorOfNoPortOrOfAPortNotServedIsRefusedWithTheReason) {
  Daemon zvxd({"--port", "8+9=pair"});
  const std::string& s = zvxd.socket();
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string message;  // the start of its standard error
  };
  const std::vector<Row> rows = {
      {{"monitor", "--socket", s}, 2, "zvxd: monitor needs the ports to watch: zvxd monitor PORT..."},
      {{"monitor", "8", "8", "--socket", s}, 2, "zvxd: monitor: port 8 is named twice"},
      {{"monitor", "x", "--socket", s}, 2, "zvxd: monitor: x is no port number (0 to 255)"},
      {{"monitor", "256", "--socket", s}, 2, "zvxd: monitor: 256 is no port number (0 to 255)"},
      {{"status", "--raw", "--socket", s}, 2, "zvxd: --raw goes with monitor"},
      {{"--wall-time", "--socket", s}, 2, "zvxd: --wall-time goes with monitor"},
      {{"monitor", "8", "--port", "1=loop", "--socket", s}, 2,
       "zvxd: --port is an option for starting the driver, not for monitor"},
      {{"monitor", "8", "200", "--socket", s}, 1,
       "zvxd: port 200 is not served, so it cannot be monitored"},
      {{"monitor", "8", "--socket", s + ".none"}, 1, "zvxd monitor: no port driver answers at " + s + ".none"},
  };
  for (const Row& row : rows) {
    const Result r = run(bin("zvxd"), row.args, {}, {}, 20s);
    EXPECT_EQ(r.status, row.status) << row.message;
    EXPECT_EQ(r.error.rfind(row.message, 0), 0u) << r.error;
  }
  // zvxd serves on after each.
  EXPECT_EQ(run(bin("zvxd"), {"status", "--socket", s}).status, 0);
}

}  // namespace
