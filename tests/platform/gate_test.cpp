// The host's gate against a driver that breaks the wire's promises: a fake driver in this
// process greets as zvxd does and then answers as no zvxd would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_link.h"
#include "platform/test_pc.h"
#include "services/driver_memory.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "wire/exchange.h"

namespace zvx {
namespace {

// A memfd of `size` bytes with `seals` (none: as a driver that is not zvxd might hand it out).
UniqueFd memory_with(const char* name, std::size_t size, int seals) {
  UniqueFd fd{::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return UniqueFd{};
  if (seals != 0 && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return UniqueFd{};
  return fd;
}

// How the fake differs from zvxd besides its answer.
struct Fakery {
  int driver_memory_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL | F_SEAL_FUTURE_WRITE;
  int board_memory_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  bool answers = true;  // false: it reads the call and never answers
};

// Serves one client at a socket of its own: the hello, then the first call answered with its
// registers and `answer_bytes` bytes of 0xEE; it counts the frames that come after.
class FakeDriver {
 public:
  explicit FakeDriver(std::size_t answer_bytes, Fakery fakery = {})
      : answer_bytes_(answer_bytes), fakery_(fakery) {
    char dir[] = "/tmp/zvx-gate-test-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    path_ = dir_ + "/driver.sock";
    listener_ = UniqueFd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr),
                             sizeof addr) != 0 ||
        ::listen(listener_.get(), 1) != 0) {
      throw std::runtime_error("cannot listen at " + path_);
    }
    serving_ = std::thread([this] { serve(); });
  }
  ~FakeDriver() {
    // Wakes an accept that no client came to.
    ::shutdown(listener_.get(), SHUT_RDWR);
    finish();
    std::filesystem::remove_all(dir_);
  }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Waits until the client is gone; the frames it sent after the over-long answer.
  int finish() {
    if (serving_.joinable()) serving_.join();
    return later_frames_;
  }

 private:
  void serve() {
    const UniqueFd client{sys::accept(listener_.get(), SOCK_CLOEXEC)};
    if (!client) return;
    const UniqueFd memory =
        memory_with("fake-driver-memory", driver_memory::size, fakery_.driver_memory_seals);
    const UniqueFd board = memory_with("fake-board-memory", 64 * 1024, fakery_.board_memory_seals);
    wire::Hello hello;
    hello.pid = static_cast<std::uint32_t>(::getpid());
    hello.driver_memory_bytes = driver_memory::size;
    hello.board_memory_bytes = 64 * 1024;
    std::uint8_t body[wire::hello_size];
    wire::put_hello(body, hello);
    // A driver that hands over no client channels: the client uses the socket alone.
    const int fds[wire::hello_min_fds] = {memory.get(), board.get()};
    if (!wire::send_frame(client.get(), wire::Kind::hello, body, fds)) return;
    std::vector<std::uint8_t> request;
    if (!wire::recv_frame(client.get(), request) || request.size() < wire::regs_size) return;
    if (!fakery_.answers) {
      while (wire::recv_frame(client.get(), request)) ++later_frames_;
      return;
    }
    std::vector<std::uint8_t> answer(wire::regs_size + answer_bytes_, 0xEE);
    wire::put_regs(answer.data(), wire::get_regs(request.data()));
    if (!wire::send_frame(client.get(), wire::Kind::answer, answer)) return;
    while (wire::recv_frame(client.get(), request)) ++later_frames_;
  }

  std::size_t answer_bytes_;
  Fakery fakery_;
  std::string dir_;
  std::string path_;
  UniqueFd listener_;
  int later_frames_ = 0;
  std::thread serving_;
};

// A driver that answers a record read (12h) with more than the 56 bytes of the record would
// write past the program's buffer into its neighbours: the gate takes the link down instead.
TEST(Gate, AnAnswerLongerThanTheServiceWritesTakesTheLinkDown) {
  FakeDriver fake(200);
  ::setenv("ZVX_DRIVER", fake.path().c_str(), 1);
  std::unique_ptr<DriverLink> link = connect_port_driver();
  ::unsetenv("ZVX_DRIVER");
  ASSERT_NE(link, nullptr);
  TestPc pc;
  std::array<std::uint8_t, 64> before{};
  std::array<std::uint8_t, port_record::size> record{};
  std::array<std::uint8_t, 256> after{};
  before.fill(0x11);
  record.fill(0x22);
  after.fill(0x33);
  pc.place(before.data(), before.size());
  const FarPtr at = pc.place(record.data(), record.size());
  pc.place(after.data(), after.size());

  Regs in;
  in.set_ah(service::port_record_access);
  in.bx = port_record::access_bx;
  in.cx = port_record::read_cx;
  in.si = at.offset;
  SegRegs seg;
  seg.es = at.segment;
  Regs out;
  EXPECT_FALSE(link->call(pc, in, out, seg));
  EXPECT_EQ(seg.es, at.segment);
  for (const std::uint8_t b : before) ASSERT_EQ(b, 0x11);
  for (const std::uint8_t b : record) ASSERT_EQ(b, 0x22);
  for (const std::uint8_t b : after) ASSERT_EQ(b, 0x33);
  // Down for good: the next call does not reach the driver.
  EXPECT_FALSE(link->call(pc, in, out, seg));
  link.reset();
  EXPECT_EQ(fake.finish(), 0);
}

// Memory without zvxd's seals could be shrunk under its mapping (the next touch faults) or
// be another program's: the gate refuses it and maps nothing, also at a path the user named.
TEST(Gate, MemoryWithoutTheDriversSealsIsRefused) {
  struct Row {
    const char* name;
    Fakery fakery;
    const char* refusal;
  };
  const int all_board = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  const std::vector<Row> rows = {
      {"driver memory unsealed", Fakery{0, all_board, true},
       "the driver memory it hands over lacks the seals zvxd puts on its memory"},
      {"driver memory writable by clients", Fakery{all_board, all_board, true},
       "the driver memory it hands over lacks the seals"},
      {"board memory that may shrink", Fakery{all_board | F_SEAL_FUTURE_WRITE, F_SEAL_GROW, true},
       "the board memory it hands over lacks the seals"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDriver fake(0, row.fakery);
    ::setenv("ZVX_DRIVER", fake.path().c_str(), 1);
    std::string refusal;
    std::unique_ptr<DriverLink> link = connect_port_driver(refusal);
    ::unsetenv("ZVX_DRIVER");
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(refusal.rfind("not using the port driver at " + fake.path() + ": ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(row.refusal), std::string::npos) << refusal;
  }
}

// A driver that takes a call and never answers holds the program only until the answer
// deadline: the call then fails and the link says the driver did not answer.
TEST(Gate, ADriverThatDoesNotAnswerIsGivenUpAfterTheDeadline) {
  FakeDriver fake(0, Fakery{.answers = false});
  ::setenv("ZVX_DRIVER", fake.path().c_str(), 1);
  ::setenv("ZVX_ANSWER_TIMEOUT_MS", "200", 1);
  std::unique_ptr<DriverLink> link = connect_port_driver();
  ::unsetenv("ZVX_DRIVER");
  ::unsetenv("ZVX_ANSWER_TIMEOUT_MS");
  ASSERT_NE(link, nullptr);
  TestPc pc;
  Regs in;
  in.set_ah(service::port_status);
  Regs out;
  SegRegs seg;
  EXPECT_TRUE(link->answered_in_time());
  EXPECT_FALSE(link->call(pc, in, out, seg));
  EXPECT_FALSE(link->answered_in_time());
  link.reset();
  EXPECT_EQ(fake.finish(), 0);
}

}  // namespace
}  // namespace zvx
