// The host's gate against a driver that breaks the wire's promises: a fake driver in this
// process greets as zvxd does and then answers as no zvxd would, or hands over client
// channels (wire/channels.h) whose fields the test sets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/driver_link.h"
#include "platform/test_pc.h"
#include "services/driver_memory.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "wire/channels.h"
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

namespace ch = wire::channels;

// A gate's link to the driver at `path`, found as a program finds it: by ZVX_DRIVER, set for
// the connect only.
std::unique_ptr<DriverLink> connect_to(const std::string& path, std::string& refusal) {
  ::setenv("ZVX_DRIVER", path.c_str(), 1);
  std::unique_ptr<DriverLink> link = connect_port_driver(refusal);
  ::unsetenv("ZVX_DRIVER");
  return link;
}
std::unique_ptr<DriverLink> connect_to(const std::string& path) {
  std::string refusal;
  return connect_to(path, refusal);
}

// One call through the gate of `pc` to `link`, as HostPc makes it: the caller memory crosses
// in Pc::int86x. Whether the link served the call.
bool call_through(DriverLink& link, TestPc& pc, const Regs& in, Regs& out, SegRegs& seg) {
  bool served = false;
  pc.set_handler([&](const Regs& i, Regs& o, SegRegs& s, CallBytes& bytes) {
    served = link.call(i, o, s, bytes);
  });
  pc.int86x(port_interrupt, in, out, seg);
  pc.set_handler(nullptr);
  return served;
}

// One call that moves no caller memory, straight to the link.
bool call_without_bytes(DriverLink& link, const Regs& in, Regs& out, SegRegs& seg) {
  std::vector<std::uint8_t> writes;
  CallBytes bytes{{}, writes};
  return link.call(in, out, seg, bytes);
}

// The client channels a fake hands over as the third descriptor of its hello.
struct ChannelRegion {
  std::size_t bytes = ch::region_bytes;
  int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  // Sets the channels' fields before the hello, every port no_port until then; only for a
  // region that holds all the channels.
  std::function<void(std::span<ch::Channel>)> prepare = nullptr;
  std::uint32_t room_credit = 0;  // what a `room` adds to the port's tx_limit before room_given
};

// How the fake differs from zvxd besides its answer.
struct Fakery {
  int driver_memory_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL | F_SEAL_FUTURE_WRITE;
  int board_memory_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  bool answers = true;  // false: it reads the call and never answers
  std::optional<std::uint16_t> answer_ax = std::nullopt;  // AX of every answer, else the call's
  bool stops_mid_answer = false;  // sends the first bytes of an answer's header, then nothing
  std::optional<ChannelRegion> channels = std::nullopt;  // none: a hello of two descriptors
};

// The status word the fake's room_given carries.
constexpr std::uint16_t room_word = status::th_empty | status::cts;

// Serves one client at a socket of its own: the hello, then every call answered with its
// registers and `answer_bytes` bytes of 0xEE, every `room` with room_given; it keeps every
// frame the client sent.
class FakeDriver {
 public:
  struct Frame {
    wire::Kind kind;
    std::vector<std::uint8_t> body;
  };

  explicit FakeDriver(std::size_t answer_bytes, Fakery fakery = {})
      : answer_bytes_(answer_bytes), fakery_(std::move(fakery)) {
    if (const std::optional<ChannelRegion>& region = fakery_.channels) {
      channel_memory_ = memory_with("fake-client-channels", region->bytes, region->seals);
      if (!channel_memory_) throw std::runtime_error("cannot make the client channels");
      if (region->bytes >= ch::region_bytes) {
        channel_mapping_ = sys::Mapping::map(channel_memory_.get(), ch::region_bytes, true);
        if (!channel_mapping_) throw std::runtime_error("cannot map the client channels");
        for (ch::Channel& c : channels()) c.port = ch::no_port;
        if (region->prepare) region->prepare(channels());
      }
    }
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
  // Waits until the client is gone; the frames it sent after the first.
  int finish() {
    if (serving_.joinable()) serving_.join();
    return frames_.empty() ? 0 : static_cast<int>(frames_.size() - 1);
  }
  // Every frame the client sent, once finish() has returned.
  [[nodiscard]] const std::vector<Frame>& frames() const { return frames_; }
  // The channels handed over (empty when none, or too small to hold them).
  [[nodiscard]] std::span<ch::Channel> channels() const {
    if (!channel_mapping_) return {};
    return {reinterpret_cast<ch::Channel*>(channel_mapping_->data()), ch::channel_count};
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
    // Without client channels the client uses the socket alone.
    const int fds[wire::hello_fds] = {memory.get(), board.get(), channel_memory_.get()};
    const std::size_t fd_count = channel_memory_ ? wire::hello_fds : wire::hello_min_fds;
    if (!wire::send_frame(client.get(), wire::Kind::hello, body, std::span(fds, fd_count))) return;
    std::vector<std::uint8_t> request;
    while (const std::optional<wire::Header> h = wire::recv_frame(client.get(), request)) {
      frames_.push_back(Frame{h->kind, request});
      if (!fakery_.answers) continue;
      if (h->kind == wire::Kind::call) {
        if (request.size() < wire::regs_size) return;
        if (fakery_.stops_mid_answer) {
          const std::uint8_t part[3] = {wire::regs_size, 0, 0};
          if (!sys::send_all(client.get(), part, sizeof part)) return;
          continue;
        }
        std::vector<std::uint8_t> answer(wire::regs_size + answer_bytes_, 0xEE);
        wire::CallRegs back = wire::get_regs(request.data());
        if (fakery_.answer_ax) back.regs.ax = *fakery_.answer_ax;
        wire::put_regs(answer.data(), back);
        if (!wire::send_frame(client.get(), wire::Kind::answer, answer)) return;
      } else if (h->kind == wire::Kind::room && request.size() == wire::room_size) {
        const std::uint16_t port = wire::get_room(request.data());
        for (ch::Channel& c : channels()) {
          if (ch::load(c.port) == port) {
            ch::store(c.tx_limit, ch::load(c.tx_limit) + fakery_.channels->room_credit);
          }
        }
        std::uint8_t word[wire::room_given_size];
        wire::put_room_given(word, room_word);
        if (!wire::send_frame(client.get(), wire::Kind::room_given, word)) return;
      }
    }
  }

  std::size_t answer_bytes_;
  Fakery fakery_;
  std::string dir_;
  std::string path_;
  UniqueFd listener_;
  UniqueFd channel_memory_;
  std::optional<sys::Mapping> channel_mapping_;
  std::vector<Frame> frames_;
  std::thread serving_;
};

// A driver that answers a record read (12h) with more than the 56 bytes of the record would
// write past the program's buffer into its neighbours: the gate takes the link down instead.
TEST(Gate, AnAnswerLongerThanTheServiceWritesTakesTheLinkDown) {
  FakeDriver fake(200);
  std::unique_ptr<DriverLink> link = connect_to(fake.path());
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
  EXPECT_FALSE(call_through(*link, pc, in, out, seg));
  EXPECT_EQ(seg.es, at.segment);
  for (const std::uint8_t b : before) ASSERT_EQ(b, 0x11);
  for (const std::uint8_t b : record) ASSERT_EQ(b, 0x22);
  for (const std::uint8_t b : after) ASSERT_EQ(b, 0x33);
  // Down for good: the next call does not reach the driver.
  EXPECT_FALSE(call_through(*link, pc, in, out, seg));
  link.reset();
  EXPECT_EQ(fake.finish(), 0);
}

// Memory without zvxd's seals could be shrunk under its mapping (the next touch faults) or
// be another program's, and client memory smaller than its channels would be touched past its
// end: the gate refuses either and maps nothing, also at a path the user named.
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
      {"client memory that may shrink",
       Fakery{.channels = ChannelRegion{.seals = F_SEAL_GROW | F_SEAL_SEAL}},
       "the client memory it hands over lacks the seals"},
      {"client memory smaller than its channels",
       Fakery{.channels = ChannelRegion{.bytes = ch::region_bytes - 1}},
       "the client memory it hands over is smaller than its channels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDriver fake(0, row.fakery);
    std::string refusal;
    std::unique_ptr<DriverLink> link = connect_to(fake.path(), refusal);
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(refusal.rfind("not using the port driver at " + fake.path() + ": ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(row.refusal), std::string::npos) << refusal;
  }
}

// A driver that takes a call and never answers holds the program only until the answer
// deadline: the call then fails and the link says the driver did not answer.
TEST(Gate, ADriverThatDoesNotAnswerIsGivenUpAfterTheDeadline) {
  FakeDriver fake(0, Fakery{.answers = false});
  ::setenv("ZVX_ANSWER_TIMEOUT_MS", "200", 1);
  std::unique_ptr<DriverLink> link = connect_to(fake.path());
  ::unsetenv("ZVX_ANSWER_TIMEOUT_MS");
  ASSERT_NE(link, nullptr);
  Regs in;
  in.set_ah(service::port_status);
  Regs out;
  SegRegs seg;
  EXPECT_TRUE(link->answered_in_time());
  EXPECT_FALSE(call_without_bytes(*link, in, out, seg));
  EXPECT_FALSE(link->answered_in_time());
  link.reset();
  EXPECT_EQ(fake.finish(), 0);
}

// A String Input's answer carries the characters its AX counts: one that carries fewer would
// have the program take what its buffer held before as received, so the gate takes the link
// down instead and leaves the buffer as it was.
TEST(Gate, AStringInputAnswerMustCarryTheCharactersItCounts) {
  struct Row {
    const char* name;
    std::uint16_t ax;
    std::size_t carried;
    bool taken;
  };
  const Row rows[] = {
      {"as many as it counts", 10, 10, true},
      {"fewer than it counts", 100, 10, false},
      {"none of those it counts", 5, 0, false},
      {"more than it counts", 4, 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDriver fake(row.carried, Fakery{.answer_ax = row.ax});
    std::unique_ptr<DriverLink> link = connect_to(fake.path());
    ASSERT_NE(link, nullptr);
    TestPc pc;
    std::array<std::uint8_t, 100> buffer{};
    buffer.fill(0x22);
    const FarPtr at = pc.place(buffer.data(), buffer.size());
    Regs in;
    in.set_ah(service::string_input);
    in.cx = buffer.size();
    in.bx = at.offset;
    SegRegs seg;
    seg.es = at.segment;
    Regs out;
    EXPECT_EQ(call_through(*link, pc, in, out, seg), row.taken);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], row.taken && i < row.carried ? 0xEE : 0x22) << i;
    }
    if (row.taken) {
      EXPECT_EQ(out.ax, row.ax);
    }
    link.reset();
    (void)fake.finish();
  }
}

// A driver that stops in the middle of an answer holds a program no longer than the answer
// deadline, also in a call that waits by design (Receive Character on the socket).
TEST(Gate, ADriverThatStopsInTheMiddleOfAnAnswerIsGivenUpAfterTheDeadline) {
  FakeDriver fake(0, Fakery{.stops_mid_answer = true});
  ::setenv("ZVX_ANSWER_TIMEOUT_MS", "200", 1);
  std::unique_ptr<DriverLink> link = connect_to(fake.path());
  ASSERT_NE(link, nullptr);
  Regs in;
  in.set_ah(service::receive_char);
  Regs out;
  SegRegs seg;
  EXPECT_FALSE(call_without_bytes(*link, in, out, seg));
  ::unsetenv("ZVX_ANSWER_TIMEOUT_MS");
  EXPECT_FALSE(link->answered_in_time());
  link.reset();
  EXPECT_EQ(fake.finish(), 0);
}

// A driver that takes no connection (stopped, or its queue of connections full) is given up
// after the answer deadline with a line saying it does not answer.
TEST(Gate, ADriverThatTakesNoConnectionIsGivenUpAfterTheDeadline) {
  char dir[] = "/tmp/zvx-gate-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/driver.sock";
  {
    const UniqueFd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // The one place in its queue is taken, and nobody accepts.
    const UniqueFd first = sys::connect_unix(path);
    ASSERT_TRUE(first);
    ::setenv("ZVX_ANSWER_TIMEOUT_MS", "200", 1);
    std::string refusal;
    const std::unique_ptr<DriverLink> link = connect_to(path, refusal);
    ::unsetenv("ZVX_ANSWER_TIMEOUT_MS");
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(refusal, "the port driver at " + path + " does not answer");
  }
  std::filesystem::remove_all(dir);
}

// A channel zvxd looks at, given to `port`, with a status word that has nothing for 03h to
// clear.
ch::Channel& live(ch::Channel& c, std::uint16_t port, std::uint16_t word) {
  c.port = port;
  c.live = 1;
  c.status = word;
  c.status_clean = 1;
  return c;
}

// A frame as the fake saw it: "call <AH> port <DX>", "room port <port>", "kick", else its kind.
std::string seen(const FakeDriver::Frame& f) {
  if (f.kind == wire::Kind::call && f.body.size() >= wire::regs_size) {
    const wire::CallRegs r = wire::get_regs(f.body.data());
    return "call " + std::to_string(r.regs.ah()) + " port " + std::to_string(r.regs.dx);
  }
  if (f.kind == wire::Kind::room && f.body.size() == wire::room_size) {
    return "room port " + std::to_string(wire::get_room(f.body.data()));
  }
  if (f.kind == wire::Kind::kick) return "kick";
  return "kind " + std::to_string(static_cast<int>(f.kind));
}

// A busy port's 01h, 02h, 03h and data-waiting flag come from its channel (the one whose
// `port` names it, while zvxd looks at it) with no frame on the socket; out of credit, 01h
// asks for room. An index zvxd wrote that lies beyond the ring takes the link down before
// the ring is touched, and the link stays down.
TEST(Gate, ABusyPortIsServedFromItsChannelWhileTheIndicesHold) {
  constexpr std::uint16_t port = 3;
  constexpr std::uint32_t flag_at =
      driver_memory::linear_start + driver_memory::flags_offset + port;
  // A line that sends: room in the queue, the transmitter busy.
  constexpr std::uint16_t sending = status::th_empty;
  constexpr std::uint16_t untouched = 0xDEAD;  // AX a call that fails leaves as it came
  struct Step {
    std::uint8_t ah;
    std::uint8_t al = 0;
    // What the call answers; none: it fails, the link down.
    std::optional<std::uint16_t> ax = std::nullopt;
    // The port's data-waiting flag, read before the call (-1: not read).
    int flag = -1;
  };
  struct Row {
    const char* name;
    std::function<void(std::span<ch::Channel>)> prepare = nullptr;
    std::uint32_t room_credit;
    std::vector<Step> steps;
    std::vector<std::string> frames;  // what reached the fake, in order
    std::function<void(std::span<const ch::Channel>)> after;
  };
  const std::vector<Row> rows = {
      {"two characters across the receive ring's wrap, then the socket",
       [](std::span<ch::Channel> c) {
         // Another port's channel first, with a character of its own.
         ch::Channel& other = live(c[0], 4, sending);
         other.rx_head = 1;
         other.rx[0] = 0x6058;
         ch::Channel& mine = live(c[2], port, sending | status::cts | status::data_ready);
         mine.rx_tail = 0xFFFFFFFF;
         mine.rx_head = 1;
         mine.rx[ch::ring_mask] = 0x6041;
         mine.rx[0] = 0x6A42;
       },
       0,
       {{.ah = service::port_status, .ax = sending | status::cts | status::data_ready, .flag = 1},
        {.ah = service::receive_char, .ax = 0x6041},
        {.ah = service::receive_char, .ax = 0x6A42},
        {.ah = service::port_status, .ax = sending | status::cts, .flag = 0},
        {.ah = service::receive_char, .ax = 0x0200}},
       {"call 2 port 3"},
       [](std::span<const ch::Channel> c) {
         EXPECT_EQ(c[2].rx_tail, 1u);
         EXPECT_EQ(c[0].rx_tail, 0u);
       }},
      {"a receive head more than a ring ahead of the tail",
       [](std::span<ch::Channel> c) {
         ch::Channel& mine = live(c[0], port, sending);
         mine.rx_tail = 0x7FFFFF00;
         mine.rx_head = mine.rx_tail + ch::ring_size + 1;
       },
       0,
       {{.ah = service::receive_char}, {.ah = service::receive_char}, {.ah = service::port_status}},
       {},
       [](std::span<const ch::Channel> c) { EXPECT_EQ(c[0].rx_tail, 0x7FFFFF00u); }},
      {"a receive head behind the tail",
       [](std::span<ch::Channel> c) {
         ch::Channel& mine = live(c[0], port, sending);
         mine.rx_tail = 10;
         mine.rx_head = 9;
       },
       0,
       {{.ah = service::receive_char}, {.ah = service::port_status}},
       {},
       nullptr},
      {"credit of more than a ring",
       [](std::span<ch::Channel> c) {
         ch::Channel& mine = live(c[0], port, sending);
         mine.tx_head = 0xFFFFFF80;
         mine.tx_limit = mine.tx_head + ch::ring_size + 1;
       },
       0,
       {{.ah = service::output_char, .al = 'A'},
        {.ah = service::output_char, .al = 'B'},
        {.ah = service::port_status}},
       {},
       [](std::span<const ch::Channel> c) {
         EXPECT_EQ(c[0].tx_head, 0xFFFFFF80u);
         for (const std::uint8_t b : c[0].tx) ASSERT_EQ(b, 0);
       }},
      {"credit for one character, then a room that brings none",
       [](std::span<ch::Channel> c) {
         ch::Channel& mine = live(c[1], port, sending);
         mine.tx_head = 0xFFFFFFFF;
         mine.tx_limit = 0;
       },
       0,
       {{.ah = service::output_char, .al = 'Z', .ax = sending},
        {.ah = service::output_char, .al = 'Y', .ax = room_word | status::timeout}},
       {"room port 3"},
       [](std::span<const ch::Channel> c) {
         EXPECT_EQ(c[1].tx[ch::ring_mask], 'Z');
         EXPECT_EQ(c[1].tx_head, 0u);
         EXPECT_EQ(c[1].tx[0], 0);
       }},
      {"no credit, then a room that brings some",
       [](std::span<ch::Channel> c) {
         ch::Channel& mine = live(c[0], port, sending);
         mine.tx_head = 40;
         mine.tx_limit = 40;
       },
       1,
       {{.ah = service::output_char, .al = 'Q', .ax = room_word}},
       {"room port 3"},
       [](std::span<const ch::Channel> c) {
         EXPECT_EQ(c[0].tx[40], 'Q');
         EXPECT_EQ(c[0].tx_head, 41u);
       }},
      {"a character for an idle line, which zvxd is told of at once; the transmitter is busy",
       [](std::span<ch::Channel> c) {
         ch::Channel& mine = live(c[0], port, status::th_empty | status::ts_empty);
         mine.tx_limit = 1;
       },
       0,
       // The word in the channel still says the transmitter is empty: 01h does not, and
       // 03h asks zvxd.
       {{.ah = service::output_char, .al = 'I', .ax = status::th_empty},
        {.ah = service::port_status, .ax = 0x0300}},
       {"kick", "call 3 port 3"},
       [](std::span<const ch::Channel> c) { EXPECT_EQ(c[0].tx[0], 'I'); }},
      {"a channel zvxd does not look at",
       [](std::span<ch::Channel> c) {
         ch::Channel& mine = live(c[0], port, sending);
         mine.live = 0;
         mine.tx_limit = 10;
       },
       0,
       {{.ah = service::port_status, .ax = 0x0300},
        {.ah = service::output_char, .al = 'A', .ax = 0x0141}},
       {"call 3 port 3", "call 1 port 3"},
       [](std::span<const ch::Channel> c) { EXPECT_EQ(c[0].tx_head, 0u); }},
      {"a status word with bits for 03h to clear",
       [](std::span<ch::Channel> c) {
         ch::Channel& mine = live(c[0], port, sending | status::ovr_error);
         mine.status_clean = 0;
       },
       0,
       {{.ah = service::port_status, .ax = 0x0300}},
       {"call 3 port 3"},
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDriver fake(0, Fakery{.channels = ChannelRegion{.prepare = row.prepare,
                                                        .room_credit = row.room_credit}});
    std::unique_ptr<DriverLink> link = connect_to(fake.path());
    ASSERT_NE(link, nullptr);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.flag >= 0) {
        std::uint8_t flag = 0xAA;
        EXPECT_TRUE(link->read(flag_at, flag));
        EXPECT_EQ(flag, step.flag);
      }
      Regs in;
      in.set_ah(step.ah);
      in.set_al(step.al);
      in.dx = port;
      Regs out;
      out.ax = untouched;
      SegRegs seg;
      EXPECT_EQ(call_without_bytes(*link, in, out, seg), step.ax.has_value());
      EXPECT_EQ(out.ax, step.ax.value_or(untouched));
    }
    if (row.after) row.after(fake.channels());
    link.reset();
    fake.finish();
    std::vector<std::string> frames;
    for (const FakeDriver::Frame& f : fake.frames()) frames.push_back(seen(f));
    EXPECT_EQ(frames, row.frames);
  }
}

// Before a program that polls sleeps, the link reads when the next character is due from the
// rx_due words of the channels of the ports the round read (their flags, their status); a
// port whose channel says nothing, or is not looked at, or a byte that is no port's flag,
// leaves the driver's word unknown.
TEST(Gate, TheChannelsSayWhenTheNextCharacterIsDue) {
  // Times far enough ahead to be ahead still however slowly the rows run.
  const std::uint64_t start = sys::monotonic_ns();
  const std::uint64_t in_70_s = start + 70'000'000'000;
  const std::uint64_t in_30_s = start + 30'000'000'000;
  const auto flag_of = [](std::uint16_t port) {
    return wire::Condition{wire::Condition::driver_memory,
                           static_cast<std::uint16_t>(driver_memory::flags_offset + port), 0};
  };
  const wire::Condition status_of_5{service::port_status, 5, 0x6000};
  struct Row {
    const char* name;
    std::uint32_t due_3, due_5;  // the rx_due words of ports 3 and 5
    bool live_5;
    std::vector<wire::Condition> seen;
    bool known, coming;
    std::uint64_t at;  // 0: now (a time past)
  };
  const std::vector<Row> rows = {
      {"one port, due in 70 s", ch::rx_due_word(in_70_s), 0, true, {flag_of(3)}, true, true,
       in_70_s},
      {"two ports: the earlier", ch::rx_due_word(in_70_s), ch::rx_due_word(in_30_s), true,
       {flag_of(3), status_of_5}, true, true, in_30_s},
      {"one with nothing on its way", ch::rx_due_none, ch::rx_due_word(in_70_s), true,
       {flag_of(3), flag_of(5)}, true, true, in_70_s},
      {"nothing on its way to either", ch::rx_due_none, ch::rx_due_none, true,
       {flag_of(3), status_of_5}, true, false, 0},
      {"a time already past", ch::rx_due_word(start - 40'000'000), 0, true, {flag_of(3)}, true,
       true, 0},
      {"a port whose channel says nothing", ch::rx_due_none, ch::rx_due_unknown, true,
       {flag_of(3), flag_of(5)}, false, false, 0},
      {"a channel not looked at", ch::rx_due_none, ch::rx_due_none, false,
       {flag_of(3), flag_of(5)}, false, false, 0},
      {"a port without a channel", ch::rx_due_none, 0, true, {flag_of(3), flag_of(6)}, false,
       false, 0},
      {"a byte of the driver memory that is no flag", ch::rx_due_none, 0, true,
       {flag_of(3), wire::Condition{wire::Condition::driver_memory, 0, 0}}, false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDriver fake(0, Fakery{.channels = ChannelRegion{.prepare = [&](std::span<ch::Channel> c) {
                                live(c[0], 3, status::th_empty).rx_due = row.due_3;
                                ch::Channel& five = live(c[1], 5, status::th_empty);
                                five.rx_due = row.due_5;
                                five.live = row.live_5 ? 1 : 0;
                              }}});
    std::unique_ptr<DriverLink> link = connect_to(fake.path());
    ASSERT_NE(link, nullptr);
    const std::uint64_t before = sys::monotonic_ns();
    const DriverLink::Due due = link->next_character(row.seen);
    const std::uint64_t after = sys::monotonic_ns();
    EXPECT_EQ(due.known, row.known);
    EXPECT_EQ(due.coming, row.coming);
    if (row.coming && row.at != 0) {
      // The word counts whole microseconds.
      EXPECT_LE(due.at_ns, row.at);
      EXPECT_GT(due.at_ns + 1000, row.at);
    } else if (row.coming) {
      EXPECT_GE(due.at_ns, before);
      EXPECT_LE(due.at_ns, after);
    }
    link.reset();
    fake.finish();
  }
}

}  // namespace
}  // namespace zvx
