// zvxd against clients that try to make it hold memory, descriptors or its loop: each row of
// these tests is something a hostile or careless client does, and the driver must stay within
// its bounds, say what it refused, and go on serving the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/sys.h"
#include "wire/exchange.h"
#include "wire/wire.h"
#include "services/port_services.h"
#include "tests/support/e2e.h"
#include "tests/zvxd/raw_client.h"

namespace {

namespace e2e = zvx::e2e;
namespace wire = zvx::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::eventually;
using zvx::zvxd_test::RawClient;
using zvx::zvxd_test::regs_for;

using zvx::zvxd_test::gate;
using zvx::zvxd_test::ports_with_open;
using zvx::zvxd_test::ports_with_open_and;

// A field of /proc/PID/status in kB ("VmRSS", say).
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The CPU time a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string all = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0;
  long stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

int open_descriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

std::vector<std::uint8_t> call_frame(const zvx::Regs& regs, std::size_t payload) {
  std::vector<std::uint8_t> f(wire::header_size + wire::regs_size + payload, 'z');
  wire::put_header(f.data(), wire::Kind::call, wire::regs_size + payload);
  wire::put_regs(f.data() + wire::header_size, wire::CallRegs{regs, 0x1000});
  return f;
}

// A client that pipelines its calls so that the driver's reads end in the middle of a frame,
// again and again, sends far more than the driver may hold for it: the driver's memory must
// not follow. (The allocator's quarantine is turned off for this driver so that its resident
// size shows what it holds, not what it freed.)
TEST(ZvxdLimits, APipeliningClientStaysWithinItsMemoryBound) {
  const char* old = std::getenv("ASAN_OPTIONS");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  e2e::Daemon d(ports_with_open);
  if (old != nullptr) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  RawClient c(d.socket());
  ASSERT_TRUE(c.greeted());
  // 0Eh of 4000 bytes to port 12, where nothing is plugged in: answered at once. A frame is
  // 4022 bytes, so a read of 64 KB ends in the middle of one.
  const std::vector<std::uint8_t> one = call_frame(regs_for(zvx::service::string_output, 12, 4000), 4000);
  constexpr int calls = 16000;  // 64 MB in all
  const long rss_before = status_kb(d.pid(), "VmRSS");
  ASSERT_GT(rss_before, 0);
  bool sent = true;
  std::thread writer([&] {
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 100; ++i) batch.insert(batch.end(), one.begin(), one.end());
    for (int i = 0; i < calls / 100 && sent; ++i) sent = c.send_bytes(batch);
  });
  long rss_most = rss_before;
  int answered = 0;
  std::vector<std::uint8_t> body;
  for (; answered < calls; ++answered) {
    const auto h = c.next(body);
    if (!h || h->kind != wire::Kind::answer) break;
    if (answered % 500 == 0) rss_most = std::max(rss_most, status_kb(d.pid(), "VmRSS"));
  }
  writer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answered, calls);
  // The bound is a few largest frames; 16 MB leaves room for the allocator's own ways.
  EXPECT_LT(rss_most - rss_before, 16 * 1024) << "resident size grew from " << rss_before
                                              << " kB to " << rss_most << " kB";
  EXPECT_EQ(d.stop(), 0);
}

// A client that pipelines requests behind a call that waits (a Receive Character on a port
// with nothing plugged in, for the receive time-out) sends more than a largest frame before
// the call is answered: the driver holds no more than a frame of it meanwhile, and once the
// call is answered it takes the rest, one request after another, partly read frames among
// them, and answers every one. None of them was late.
TEST(ZvxdLimits, RequestsPipelinedBehindAWaitingCallAreAllAnswered) {
  e2e::TempDir dir;
  e2e::Daemon d(ports_with_open_and({"--receive-timeout", "1000"}), dir.file("stderr"));
  RawClient c(d.socket());
  ASSERT_TRUE(c.greeted());
  constexpr int outputs = 20;  // 0Eh of 4000 bytes each: 80 KB, more than a largest frame
  static_assert(outputs * (wire::header_size + wire::regs_size + 4000) > wire::max_frame);
  std::vector<std::uint8_t> all = call_frame(regs_for(zvx::service::receive_char, 12), 0);
  const std::vector<std::uint8_t> one = call_frame(regs_for(zvx::service::string_output, 12, 4000), 4000);
  for (int i = 0; i < outputs; ++i) all.insert(all.end(), one.begin(), one.end());
  bool sent = false;
  std::thread writer([&] { sent = c.send_bytes(all); });
  std::vector<std::uint8_t> body;
  int answered = 0;
  std::string error;
  for (; answered < 1 + outputs; ++answered) {
    const auto h = c.next(body);
    if (!h) break;
    if (h->kind != wire::Kind::answer) {
      error.assign(body.begin(), body.end());
      break;
    }
    if (answered == 0) {
      EXPECT_NE(wire::get_regs(body.data()).regs.ah() & 0x80, 0) << "the Receive Character times out";
    }
  }
  writer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answered, 1 + outputs) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(d.stop(), 0);
  EXPECT_EQ(e2e::read_file(dir.file("stderr")).find("connection closed"), std::string::npos)
      << e2e::read_file(dir.file("stderr"));
}

// Past --max-clients a connection is refused with a reason, and a line in the log says so;
// once a client leaves, the next one is served.
TEST(ZvxdLimits, ConnectionsPastTheMostClientsAreRefused) {
  e2e::TempDir dir;
  e2e::Daemon d({"--max-clients", "3"}, dir.file("stderr"));
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(d.socket()));
    ASSERT_TRUE(held.back()->greeted()) << i;
  }
  RawClient extra(d.socket());
  EXPECT_FALSE(extra.greeted());
  EXPECT_NE(extra.refusal().find("zvxd refuses the connection: the driver serves 3 clients "
                                 "already, its most (--max-clients)"),
            std::string::npos)
      << extra.refusal();
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return RawClient(d.socket()).greeted(); }));
  EXPECT_EQ(d.stop(), 0);
  EXPECT_NE(e2e::read_file(dir.file("stderr")).find("zvxd: refused "), std::string::npos);
}

// A request whose first bytes came and whose rest does not come within --frame-timeout ends
// its connection with an error, so a client cannot hold a buffer by sending slowly, nor by
// sending it a byte at a time: the deadline runs from the frame's first byte.
TEST(ZvxdLimits, ARequestLeftUnfinishedEndsItsConnection) {
  e2e::TempDir dir;
  e2e::Daemon d({"--frame-timeout", "200"}, dir.file("stderr"));
  const std::vector<std::uint8_t> whole = call_frame(regs_for(zvx::service::string_output, 0, 1000), 1000);
  struct Row {
    const char* name;
    std::size_t bytes;  // of the frame that are sent
    bool trickled;      // a byte at a time, each after 20 ms without an answer
  };
  for (const Row& row : {Row{"part of a header", 5, false},
                         Row{"a header and part of its body", 600, false},
                         Row{"a byte at a time", whole.size(), true}}) {
    SCOPED_TRACE(row.name);
    RawClient c(d.socket());
    ASSERT_TRUE(c.greeted());
    if (row.trickled) {
      // The whole frame would take 20 s at this pace; the deadline ends it long before.
      std::size_t sent = 0;
      while (sent < row.bytes && !c.readable(20ms) &&
             c.send_bytes(std::vector<std::uint8_t>(1, whole[sent]))) {
        ++sent;
      }
      EXPECT_LT(sent, row.bytes) << "the whole frame came a byte at a time";
    } else {
      ASSERT_TRUE(c.send_bytes(std::vector<std::uint8_t>(whole.begin(), whole.begin() + row.bytes)));
    }
    std::vector<std::uint8_t> body;
    const auto h = c.next(body);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, wire::Kind::error);
    EXPECT_NE(std::string(body.begin(), body.end()).find("a request stayed unfinished for 200 ms"),
              std::string::npos)
        << std::string(body.begin(), body.end());
    EXPECT_TRUE(c.closed());
  }
  // A whole request in two writes is served as ever.
  RawClient c(d.socket());
  ASSERT_TRUE(c.greeted());
  ASSERT_TRUE(c.send_bytes(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 10)));
  ASSERT_TRUE(c.send_bytes(std::vector<std::uint8_t>(whole.begin() + 10, whole.end())));
  std::vector<std::uint8_t> body;
  const auto h = c.next(body);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, wire::Kind::answer);
}

// Out of descriptors, the driver does not spin on a listener that stays ready: each
// connection it cannot take is accepted on the spare descriptor and refused with a reason, a
// line in the log says so, and once descriptors are free it serves again.
TEST(ZvxdLimits, OutOfDescriptorsTheDriverRefusesWithoutSpinning) {
  e2e::TempDir dir;
  e2e::Daemon d({}, dir.file("stderr"));
  const int open_now = open_descriptors(d.pid());
  ASSERT_GT(open_now, 0);
  // Room for two more: one client, and the moment's look at its program's name. (Only the
  // soft limit: raising a hard one back takes a capability the test may not have.)
  rlimit old{};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit low{static_cast<rlim_t>(open_now + 2), old.rlim_max};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<RawClient>(d.socket()));
  int greeted = 0;
  int refused = 0;
  for (const auto& c : clients) {
    if (c->greeted()) ++greeted;
    if (c->refusal().find("has no file descriptor left") != std::string::npos) ++refused;
  }
  EXPECT_GE(greeted, 1);
  EXPECT_EQ(greeted + refused, 12);
  // Idle with the limit still reached, the driver waits.
  const long ticks_before = cpu_ticks(d.pid());
  ::poll(nullptr, 0, 1000);
  const long ticks = cpu_ticks(d.pid()) - ticks_before;
  EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK) / 4) << "the driver used " << ticks << " ticks while idle";
  clients.clear();
  EXPECT_TRUE(eventually([&] { return RawClient(d.socket()).greeted(); }));
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_EQ(gate(d, {"settings", "0"}).output, "AX=0003 BX=2580 CX=0000\n");
  EXPECT_EQ(d.stop(), 0);
  EXPECT_NE(e2e::read_file(dir.file("stderr")).find("has no file descriptor left"), std::string::npos);
}

// A client that shuts its sending side after its requests still gets every answer, also to
// a call that waits, and then the end of the stream.
TEST(ZvxdLimits, AHalfClosedClientGetsItsAnswers) {
  e2e::Daemon d(ports_with_open_and({"--receive-timeout", "300"}));
  RawClient c(d.socket());
  ASSERT_TRUE(c.greeted());
  // 02h on port 12 waits the receive timeout for a character that never comes; 03h answers
  // at once, after it.
  const auto wait = call_frame(regs_for(zvx::service::receive_char, 12), 0);
  const auto status = call_frame(regs_for(zvx::service::port_status, 3), 0);
  std::vector<std::uint8_t> both = wait;
  both.insert(both.end(), status.begin(), status.end());
  ASSERT_TRUE(c.send_bytes(both));
  ASSERT_EQ(::shutdown(c.socket(), SHUT_WR), 0);
  std::vector<std::uint8_t> body;
  for (int port : {12, 3}) {
    const auto h = c.next(body);
    ASSERT_TRUE(h) << port;
    EXPECT_EQ(h->kind, wire::Kind::answer);
    EXPECT_EQ(wire::get_regs(body.data()).regs.dx, port);
  }
  EXPECT_EQ(wire::get_regs(body.data()).regs.dx, 3);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(gate(d, {"settings", "0"}).output, "AX=0003 BX=2580 CX=0000\n");
}

// A flood of bad frames gets a few lines in the log, not one each; the lines left out are
// counted.
TEST(ZvxdLimits, LinesAboutBadFramesAreKeptToARate) {
  e2e::TempDir dir;
  e2e::Daemon d({}, dir.file("stderr"));
  constexpr int bad = 80;
  const auto started = Clock::now();
  for (int i = 0; i < bad; ++i) {
    RawClient c(d.socket());
    ASSERT_TRUE(c.greeted());
    std::vector<std::uint8_t> frame(wire::header_size);
    wire::put_header(frame.data(), wire::Kind::call, 0);
    frame[4] = 0x42;
    ASSERT_TRUE(c.send_bytes(frame));
    std::vector<std::uint8_t> body;
    const auto h = c.next(body);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, wire::Kind::error);
    EXPECT_TRUE(c.closed());
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  EXPECT_EQ(d.stop(), 0);
  const std::string log = e2e::read_file(dir.file("stderr"));
  const auto lines = static_cast<int>(e2e::occurrences(log, "connection closed"));
  EXPECT_LE(lines, 10 * (seconds + 1)) << log;
  if (lines < bad) {
    EXPECT_NE(log.find("more lines like these were left out"), std::string::npos) << log;
  }
}

// The trace shows what programs send: it is only ever a regular file of the driver's own
// user. A symbolic link planted at its path, a FIFO (which would stop the loop), a folder or
// another user's file is refused at start with a line naming it, and nothing is written
// through it; a new trace is created 0600 whatever the umask.
TEST(ZvxdLimits, TheTraceIsOnlyARegularFileOfTheUser) {
  e2e::TempDir dir;
  const std::string victim = dir.file("victim");
  e2e::write_file(victim, "keep\n");
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.file("read fifo").c_str(), 0600), 0);
  // A reader on it: opening it to write would succeed, and a stalled reader would stop the
  // driver's writes.
  zvx::UniqueFd reader{::open(dir.file("read fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  ASSERT_TRUE(reader.valid());
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  e2e::write_file(dir.file("theirs"), "");
  struct Row {
    std::string name;
    const char* why;
    bool root_only;
  };
  const std::vector<Row> rows = {
      {"link", "it is a symbolic link", false},
      {"fifo", "", false},  // no reader: the open fails at once
      {"read fifo", "it is not a regular file", false},
      {"folder", "", false},
      {"theirs", "it belongs to another user", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.root_only) {
      if (::geteuid() != 0) continue;  // a file of another user needs root to make
      ASSERT_EQ(::chown(dir.file(row.name).c_str(), 65534, 65534), 0);
    }
    const e2e::Result r = e2e::run(e2e::bin("zvxd"),
                                   {"--foreground", "--socket", dir.file("driver.sock"), "--trace",
                                    dir.file(row.name)},
                                   {}, {}, 20s);
    EXPECT_EQ(r.status, 1) << r.error;
    EXPECT_NE(r.error.find("zvxd: cannot use " + dir.file(row.name) + " as the trace file: " + row.why),
              std::string::npos)
        << r.error;
  }
  EXPECT_EQ(e2e::read_file(victim), "keep\n");

  const mode_t old_mask = ::umask(0);
  e2e::Daemon d({"--trace", dir.file("new trace")});
  ::umask(old_mask);
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("new trace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A trace that cannot be written (a full disk; here the file size limit) leaves the driver
// serving; the first failure is said once in the log, and zvxd status says the trace fails.
TEST(ZvxdLimits, AFailingTraceIsReportedOnceAndTheDriverServesOn) {
  e2e::TempDir dir;
  e2e::Daemon d({"--trace", dir.file("trace")}, dir.file("stderr"));
  rlimit old{};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_FSIZE, nullptr, &old), 0);
  const rlimit lowered{400, old.rlim_max};  // bytes: room for a line or two
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_FSIZE, &lowered, nullptr), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gate(d, {"settings", "0", "settings", "1", "settings", "2"}).output,
              "AX=0003 BX=2580 CX=0000\nAX=0003 BX=2580 CX=0000\nAX=0003 BX=2580 CX=0000\n");
  }
  const e2e::Result status = e2e::run(e2e::bin("zvxd"), {"status", "--socket", d.socket()});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.output.find("trace: " + dir.file("trace") + " (failing: File too large; lines are missing)"),
            std::string::npos)
      << status.output;
  EXPECT_EQ(d.stop(), 0);
  const std::string log = e2e::read_file(dir.file("stderr"));
  EXPECT_EQ(e2e::occurrences(log, "cannot write the trace file"), 1u) << log;
  EXPECT_NE(log.find("zvxd: cannot write the trace file " + dir.file("trace") + ": File too large"),
            std::string::npos)
      << log;
}

// The programs trust the default socket only in a folder of the user's own that nobody else
// may write to: another user could have made it first and serve a driver of their own there.
// The refusal is one line naming the folder, and nothing reaches the driver behind it.
TEST(ZvxdLimits, ProgramsRefuseADefaultSocketInAFolderThatIsNotTheirs) {
  struct Row {
    const char* name;
    const char* why;
    bool root_only;
    mode_t mode;  // the folder's mode once the driver is in it; 0: left as made (0700)
  };
  const std::vector<Row> rows = {
      {"a symbolic link", "is not a folder (a symbolic link, say)", false, 0},
      {"open to all", "may be written by other users", false, 0777},
      // Any member of the group could stand in for zvxd.
      {"writable by its group", "may be written by other users", false, 0770},
      {"another user's", "belongs to user 65534, not to you", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.root_only && ::geteuid() != 0) continue;  // a folder of another user needs root
    e2e::TempDir runtime;  // stands in for $XDG_RUNTIME_DIR
    const std::string folder = runtime.file("zvx");
    const std::string real = std::string(row.name) == "a symbolic link" ? runtime.file("real") : folder;
    e2e::TempDir traces;
    const std::string trace = traces.file("trace");
    // A driver of the test's own, detached, stands in for the other user's.
    {
      ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(e2e::bin("zvxd").c_str(), "zvxd", "--socket", (real + "/driver.sock").c_str(),
                "--trace", trace.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int raw = 0;
      ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
      ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    }
    if (real != folder) {
      ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
    }
    if (row.mode != 0) {
      ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
    }
    if (row.root_only) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    const e2e::Result r = e2e::run(std::string(ZVX_GATE_CLIENT), {"settings", "0"},
                                   {"ZVX_DRIVER=", "XDG_RUNTIME_DIR=" + runtime.path()});
    const std::string refusal = "not using the port driver at " + folder +
                                "/driver.sock: its folder " + folder + " " + row.why + "\n";
    EXPECT_EQ(r.error, refusal);
    // zvxd status and stop, asked of the default socket, trust it no more than the programs.
    for (const char* command : {"status", "stop"}) {
      SCOPED_TRACE(command);
      const e2e::Result z = e2e::run(e2e::bin("zvxd"), {command},
                                     {"ZVX_DRIVER=", "XDG_RUNTIME_DIR=" + runtime.path()});
      EXPECT_EQ(z.status, 1);
      EXPECT_EQ(z.output, refusal);
    }
    EXPECT_EQ(e2e::read_file(trace), "");
    // zvxd stop reaches it through the path it serves on.
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(e2e::run(e2e::bin("zvxd"), {"stop", "--socket", real + "/driver.sock"}).status, 0);
  }
}

// A driver stopped with SIGSTOP (or wedged) accepts connections and answers nothing, and
// once its queue of connections is full it takes none: either way a program gives it up after
// the answer deadline with one line and goes on as without a driver, and zvxd status and zvxd
// stop say it does not answer and end with status 1.
TEST(ZvxdLimits, ADriverThatDoesNotAnswerIsSaidSo) {
  for (const bool queue_full : {false, true}) {
    SCOPED_TRACE(queue_full ? "its queue of connections full" : "taking connections");
    e2e::Daemon d;
    ASSERT_EQ(::kill(d.pid(), SIGSTOP), 0);
    std::vector<zvx::UniqueFd> queued;
    while (queue_full && queued.size() < 4096) {
      zvx::UniqueFd c = zvx::sys::connect_unix(d.socket(), 200);
      if (!c) break;
      queued.push_back(std::move(c));
    }
    ASSERT_TRUE(!queue_full || queued.size() < 4096u);
    const std::vector<std::string> env{d.env(), "ZVX_ANSWER_TIMEOUT_MS=300"};
    const e2e::Result r = e2e::run(std::string(ZVX_GATE_CLIENT), {"settings", "0"}, env, {}, 30s);
    EXPECT_EQ(r.error, "the port driver at " + d.socket() + " does not answer\n");
    for (const char* command : {"status", "stop"}) {
      SCOPED_TRACE(command);
      const e2e::Result z = e2e::run(e2e::bin("zvxd"), {command, "--socket", d.socket()}, env, {}, 30s);
      EXPECT_EQ(z.status, 1);
      EXPECT_NE(z.output.find("a port driver is running at " + d.socket() + " (pid " +
                              std::to_string(d.pid()) + ") but does not answer"),
                std::string::npos)
          << z.output;
    }
    const e2e::Result watch =
        e2e::run(e2e::bin("zvxd"), {"status", "--watch", "--socket", d.socket()}, env, {}, 30s);
    EXPECT_EQ(watch.status, 1);
    EXPECT_EQ(watch.output, "the port driver at " + d.socket() + " does not answer\n");
    queued.clear();
    ASSERT_EQ(::kill(d.pid(), SIGCONT), 0);
    EXPECT_EQ(gate(d, {"settings", "0"}).output, "AX=0003 BX=2580 CX=0000\n");
    EXPECT_EQ(d.stop(), 0);
  }
}

// A stop that cuts short a waiting call of a driver that has stopped answering: the cancel's
// answer is awaited no longer than the answer deadline, and the program says so and ends.
TEST(ZvxdLimits, AStopDuringAWaitOnADriverThatDoesNotAnswerEndsAtTheDeadline) {
  e2e::Daemon d({"--receive-timeout", "3600000"});
  e2e::PtyProcess waiting(std::string(ZVX_GATE_CLIENT), {"recv", "9", "1"},
                          {d.env(), "ZVX_ANSWER_TIMEOUT_MS=300"});
  ASSERT_TRUE(eventually([&] {
    return e2e::run(e2e::bin("zvxd"), {"status", "--socket", d.socket()})
               .output.find("clients connected: 2") != std::string::npos;
  }));
  ASSERT_EQ(::kill(d.pid(), SIGSTOP), 0);
  waiting.signal(SIGTERM);
  const int status = waiting.wait_exit(20s);
  ASSERT_EQ(::kill(d.pid(), SIGCONT), 0);
  EXPECT_NE(status, -1) << "still waiting: " << waiting.output();
  EXPECT_NE(waiting.output().find("the port driver at " + d.socket() + " does not answer"),
            std::string::npos)
      << waiting.output();
}

// A program the driver refuses says so in one line, and not also that no driver runs.
TEST(ZvxdLimits, ARefusedProgramPrintsOneTrueLine) {
  e2e::Daemon d({"--max-clients", "1"});
  RawClient holder(d.socket());
  ASSERT_TRUE(holder.greeted());
  const e2e::Result r = gate(d, {"settings", "0"});
  EXPECT_EQ(r.error, "zvxd refuses the connection: the driver serves 1 clients already, its "
                     "most (--max-clients)\n");
}

// portdump whose driver goes away mid-capture ends as for a port that is not a board port:
// its count, the message and status 1, not a clean stop. Watching the flag it learns at the
// key (here SIGTERM); polling the status it learns at once.
TEST(ZvxdLimits, PortdumpWhoseDriverWentAwayEndsWithStatusOne) {
  for (const bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "+p" : "flag");
    e2e::TempDir dir;
    e2e::Daemon d;
    std::vector<std::string> args{"p=9", "f=" + dir.file("capture")};
    if (polling) args.push_back("+p");
    e2e::PtyProcess dump(e2e::bin("portdump"), args, {d.env()});
    ASSERT_TRUE(eventually([&] {
      return e2e::run(e2e::bin("zvxd"), {"status", "--socket", d.socket()})
                 .output.find("clients connected: 2") != std::string::npos;
    }));
    ASSERT_EQ(gate(d, {"send", "8", "hello"}).output, "sent 5\n");
    ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
    d.stop();
    if (!polling) {
      // Nothing to call and no driver to watch: it sleeps until the key.
      dump.drain(300ms);
      const std::uint64_t cpu_before = e2e::cpu_ns(dump.pid());
      const auto start = std::chrono::steady_clock::now();
      dump.drain(1s);
      const double share =
          static_cast<double>(e2e::cpu_ns(dump.pid()) - cpu_before) / 1e9 /
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // A loop that spins takes a whole core; a busy machine only gives it less.
      EXPECT_LT(share, 0.2);
      dump.signal(SIGTERM);
    }
    EXPECT_EQ(dump.wait_exit(), 1) << dump.output();
    EXPECT_NE(dump.output().find("Port 9 is not a Zorvaplex port"), std::string::npos) << dump.output();
  }
}

}  // namespace
