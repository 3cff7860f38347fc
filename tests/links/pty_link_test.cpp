// The pty link on the driver core with a virtual clock and a real pseudo-terminal: the far
// end's lines follow the slave being open, bytes go both ways at the line rate, a far end
// with hardware flow control is held by the port's RTS, and the symbolic link comes and goes.
#include "driver/zvxd/links/pty_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include "tests/links/link_rig.h"
#include "tests/support/e2e.h"

namespace zvx::zvxd::test {
namespace {

using driver::LinkKind;

constexpr int pty_port = 10;

struct PtyPort {
  Rig rig{config_with(LinkKind::pty, pty_port)};
  std::shared_ptr<PtyLink> link;

  explicit PtyPort(const std::string& link_path = {}) {
    std::string error;
    link = PtyLink::create(*rig.core().link_port(pty_port), link_path, error);
    EXPECT_TRUE(link) << error;
    if (link) rig.core().set_link(pty_port, link);
  }
  // Lets the link take one look at its pseudo-terminal.
  void look() { rig.run_for(pty_look_interval_ns); }
  UniqueFd open_slave() {
    UniqueFd fd{::open(link->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    EXPECT_TRUE(fd) << link->slave_path();
    return fd;
  }
};

constexpr std::uint16_t far_lines = status::cts | status::dsr | status::cd;
constexpr std::uint16_t far_deltas = status::delta_cts | status::delta_dsr | status::delta_cd;

TEST(PtyLink, TheFarEndsLinesRiseWhileAProgramHoldsTheSlaveOpenAndFallWhenItCloses) {
  PtyPort p;
  ASSERT_TRUE(p.link);
  p.look();
  EXPECT_EQ(p.rig.status(pty_port) & 0xFF, 0);
  EXPECT_FALSE(p.link->watched());
  // Twice, so that the link is seen to re-arm after a hang-up.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    UniqueFd slave = p.open_slave();
    p.look();
    EXPECT_EQ(p.rig.status(pty_port) & 0xFF, far_lines | far_deltas);
    EXPECT_TRUE(p.link->watched());
    EXPECT_NE(p.link->describe().find(", open"), std::string::npos);
    slave.reset();
    // The master's hang-up tells at once in the loop, or at the next look.
    if (!pump(p.rig, *p.link, 200ms)) p.look();
    EXPECT_EQ(p.rig.status(pty_port) & 0xFF, far_deltas);
    EXPECT_FALSE(p.link->watched());
    EXPECT_NE(p.link->describe().find("not open"), std::string::npos);
  }
}

TEST(PtyLink, BytesGoBothWaysAtTheLineRateAndNothingGoesToNoOne) {
  PtyPort p;
  ASSERT_TRUE(p.link);
  // With nobody on the slave, what the port sends is lost, and its transmitter is not held.
  EXPECT_EQ(p.rig.send(pty_port, driver::test::bytes_of("lost")), 4);
  p.rig.run_for(5 * char_ns_9600);
  EXPECT_EQ(p.rig.core().view(pty_port).sent, 4u);

  UniqueFd slave = p.open_slave();
  p.look();
  const std::string in = every_byte(512);
  write_bytes(slave.get(), in);
  ASSERT_TRUE(pump_until_staged(p.rig, *p.link, in.size()));
  const std::uint64_t start = p.rig.now();
  EXPECT_EQ(text_of(p.rig.receive(pty_port, static_cast<std::uint16_t>(in.size()))), in);
  EXPECT_EQ(p.rig.now() - start, driver::test::run_ns(in.size()));

  const std::string out = every_byte(300);
  EXPECT_EQ(p.rig.send(pty_port, std::vector<std::uint8_t>(out.begin(), out.end())), 300);
  p.rig.run_for(300 * char_ns_9600);
  EXPECT_EQ(read_bytes(slave.get(), out.size()), out);

  // What the far program wrote just before it closed still arrives.
  write_bytes(slave.get(), "bye");
  slave.reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (p.rig.core().view(pty_port).input_count < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    pump(p.rig, *p.link, 20ms);
    p.look();
  }
  EXPECT_EQ(text_of(p.rig.receive(pty_port, 3)), "bye");
  EXPECT_EQ(p.rig.status(pty_port) & far_lines, 0);
}

TEST(PtyLink, AProgramThatHasJustOpenedTheSlaveGetsEverythingSentAfterItsOpen) {
  PtyPort p;
  ASSERT_TRUE(p.link);
  p.look();
  UniqueFd slave = p.open_slave();
  // Ten characters take less time than the link waits between two looks: none of them may
  // wait for a look to learn that the slave is open.
  const std::string out = "0123456789";
  ASSERT_LT(out.size() * char_ns_9600, pty_look_interval_ns);
  EXPECT_EQ(p.rig.send(pty_port, std::vector<std::uint8_t>(out.begin(), out.end())), 10);
  p.rig.run_for(out.size() * char_ns_9600);
  EXPECT_EQ(read_bytes(slave.get(), out.size()), out);
  EXPECT_NE(p.link->describe().find(", open"), std::string::npos);
}

TEST(PtyLink, AFarEndWithHardwareFlowControlIsHeldByThePortsRts) {
  struct Row {
    const char* name;
    bool far_crtscts;
    std::size_t read_at;  // the reader takes the queue once it holds this many
    bool all_kept;
  };
  // The port lowers RTS at three quarters of its 4096-byte queue.
  const std::vector<Row> rows = {
      {"far end with CRTSCTS: held, nothing lost", true, 3072, true},
      {"far end without: the queue overruns", false, 4096, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PtyPort p;
    ASSERT_TRUE(p.link);
    p.rig.set_protocol(pty_port, protocol::cts_rts);
    UniqueFd slave = p.open_slave();
    termios t{};
    ASSERT_EQ(::tcgetattr(slave.get(), &t), 0);
    if (r.far_crtscts) t.c_cflag |= CRTSCTS;
    ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &t), 0);
    p.look();
    const std::string sent = every_byte(10000);
    write_bytes(slave.get(), sent);
    // A slow reader: the port is read only when its queue holds read_at characters.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (p.rig.core().view(pty_port).received < sent.size() &&
           std::chrono::steady_clock::now() < deadline) {
      pump(p.rig, *p.link, 10ms);
      p.rig.run_for(100 * char_ns_9600);
      const driver::PortView v = p.rig.core().view(pty_port);
      if (v.input_count >= r.read_at) {
        got += text_of(p.rig.receive(pty_port, static_cast<std::uint16_t>(v.input_count)));
      }
    }
    p.rig.run_for(100 * char_ns_9600);
    got += text_of(p.rig.receive(pty_port, 0xFFFF));
    const driver::PortView v = p.rig.core().view(pty_port);
    EXPECT_EQ(v.received, sent.size());
    if (r.all_kept) {
      EXPECT_EQ(v.dropped, 0u);
      EXPECT_EQ(got, sent);
    } else {
      EXPECT_GT(v.dropped, 0u);
      EXPECT_EQ(got.size() + v.dropped, sent.size());
    }
  }
}

TEST(PtyLink, TheSymbolicLinkPointsAtTheSlaveWhileThePortIsServed) {
  e2e::TempDir dir;
  const std::string path = dir.file("port10");
  ::symlink("/nowhere", path.c_str());  // left by an earlier run: replaced
  std::string slave;
  {
    PtyPort p(path);
    ASSERT_TRUE(p.link);
    slave = p.link->slave_path();
    char target[256] = {};
    ASSERT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), slave);
    EXPECT_NE(p.link->describe().find(path), std::string::npos);
  }
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0);

  // Anything else at the path is left alone, and the port is not served.
  e2e::write_file(path, "mine");
  driver::test::Rig rig{config_with(LinkKind::pty, pty_port)};
  std::string error;
  EXPECT_FALSE(PtyLink::create(*rig.core().link_port(pty_port), path, error));
  EXPECT_NE(error.find(path + " exists and is not a symbolic link"), std::string::npos) << error;
  EXPECT_EQ(e2e::read_file(path), "mine");
}

}  // namespace
}  // namespace zvx::zvxd::test
