// zvxd's channels end to end: characters that go through a client's channel and the socket
// come out in order, once each, whoever reads them; a client that breaks its rings is closed
// and loses nobody else a character; what a client put in its send ring goes out after it left.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include "services/port_services.h"
#include "sys/sys.h"
#include "tests/support/driver_probe.h"
#include "tests/support/e2e.h"
#include "tests/zvxd/raw_client.h"
#include "wire/channels.h"
#include "wire/wire.h"

namespace {

namespace e2e = zvx::e2e;
namespace wire = zvx::wire;
namespace ch = zvx::wire::channels;
namespace service = zvx::service;
using namespace std::chrono_literals;
using e2e::eventually;
using zvx::zvxd_test::RawClient;
using zvx::zvxd_test::regs_for;

// On the default board port 8 sends to port 9 over a null-modem pair.
constexpr int sender = 8;
constexpr int receiver = 9;

// A raw client's channels, mapped as the gate maps them.
class MappedChannels {
 public:
  explicit MappedChannels(int fd) {
    void* p = ::mmap(nullptr, ch::region_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) base_ = static_cast<ch::Channel*>(p);
  }
  ~MappedChannels() {
    if (base_ != nullptr) ::munmap(base_, ch::region_bytes);
  }
  MappedChannels(const MappedChannels&) = delete;
  MappedChannels& operator=(const MappedChannels&) = delete;
  [[nodiscard]] bool mapped() const { return base_ != nullptr; }
  // The channel zvxd gave `port`, or nullptr.
  ch::Channel* of(int port) const {
    for (std::size_t i = 0; i < ch::channel_count; ++i) {
      if (ch::load(base_[i].port) == port) return &base_[i];
    }
    return nullptr;
  }

 private:
  ch::Channel* base_ = nullptr;
};

std::uint16_t call(RawClient& c, std::uint8_t code, int port, std::uint8_t al = 0) {
  zvx::Regs r = regs_for(code, port);
  r.set_al(al);
  c.send_call(r, 0);
  std::vector<std::uint8_t> body;
  const auto h = c.next(body);
  if (!h || h->kind != wire::Kind::answer || body.size() < wire::regs_size) return 0xFFFF;
  return wire::get_regs(body.data()).regs.ax;
}

void queue_on_receiver(zvx::e2e::DriverProbe& probe, const std::string& text) {
  ASSERT_EQ(probe.send(sender, text), text.size());
  ASSERT_TRUE(eventually([&] {
    return probe.call(service::input_count, receiver).ax == text.size();
  }));
}

// What `zvxd status` says of the driver `d`.
std::string status_of(const e2e::Daemon& d) {
  return e2e::run(e2e::bin("zvxd"), {"status", "--socket", d.socket()}).output;
}

// The driver's next frame to `c` is its error, saying `said`, and then it closes.
void expect_closed_saying(RawClient& c, const std::string& said) {
  std::vector<std::uint8_t> body;
  const auto h = c.next(body);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->kind, wire::Kind::error);
  EXPECT_NE(std::string(body.begin(), body.end()).find(said), std::string::npos)
      << std::string(body.begin(), body.end());
  EXPECT_TRUE(c.closed());
}

// A raw client that read one character of the receiver on the socket, so that it has the
// receiver's channel, and let it idle until zvxd no longer looks at it.
struct IdleReader {
  explicit IdleReader(const std::string& socket) : client(socket), channels(client.fd(2)) {}
  RawClient client;
  MappedChannels channels;
  ch::Channel* rx = nullptr;
};
void let_idle_on_receiver(zvx::e2e::DriverProbe& probe, IdleReader& r) {
  ASSERT_NO_FATAL_FAILURE(queue_on_receiver(probe, "a"));
  ASSERT_TRUE(r.client.greeted());
  ASSERT_TRUE(r.channels.mapped());
  ASSERT_EQ(call(r.client, service::receive_char, receiver) & 0xFF, 'a');
  r.rx = r.channels.of(receiver);
  ASSERT_NE(r.rx, nullptr);
  ASSERT_TRUE(eventually([&] { return ch::load(r.rx->live) == 0; }));
}

// Two programs read one port: the first takes characters from its channel, the second on the
// socket; each call gets the next character, none twice, none lost.
TEST(ZvxdChannels, TwoReadersOfOnePortEachGetTheNextCharacter) {
  e2e::Daemon d;
  zvx::e2e::DriverProbe a(d.socket());
  zvx::e2e::DriverProbe b(d.socket());
  ASSERT_TRUE(a.connected() && b.connected());
  queue_on_receiver(a, "abcdefgh");
  struct Step {
    zvx::e2e::DriverProbe* reader;
    char expected;
  };
  // a's first call goes on the socket and gives its channel the rest to hold; b's calls find
  // them withdrawn.
  const Step steps[] = {{&a, 'a'}, {&a, 'b'}, {&b, 'c'}, {&a, 'd'},
                        {&a, 'e'}, {&b, 'f'}, {&a, 'g'}, {&a, 'h'}};
  for (const Step& s : steps) {
    const zvx::Regs r = s.reader->call(service::receive_char, receiver);
    EXPECT_EQ(static_cast<char>(r.al()), s.expected);
    EXPECT_EQ(r.ah() & 0x80, 0) << "timed out where " << s.expected << " waited";
  }
  EXPECT_EQ(b.call(service::input_count, receiver).ax, 0);
  EXPECT_EQ(a.call(service::port_status, receiver).ax & zvx::status::data_ready, 0);
}

// A program reading a port with more than a ring's worth of characters waiting gets every one,
// in order, each once: the ring holds at most its size of them, the rest wait in the queue.
TEST(ZvxdChannels, AReaderWithMoreThanARingWaitingGetsEveryCharacterInOrder) {
  e2e::Daemon d({"--port", "8+9=pair,baud=115200"});
  zvx::e2e::DriverProbe probe(d.socket());
  ASSERT_TRUE(probe.connected());
  std::string text;
  for (std::size_t i = 0; text.size() < ch::ring_size + 100; ++i) text += static_cast<char>('a' + i % 26);
  queue_on_receiver(probe, text);
  std::size_t read = 0;
  for (; read < text.size() && probe.connected(); ++read) {
    const zvx::Regs r = probe.call(service::receive_char, receiver);
    if ((r.ah() & 0x80) != 0 || static_cast<char>(r.al()) != text[read]) break;
  }
  EXPECT_TRUE(probe.connected()) << "the driver went away at character " << read + 1;
  EXPECT_EQ(read, text.size()) << "character " << read + 1 << " came wrong or not at all";
  EXPECT_EQ(probe.call(service::input_count, receiver).ax, 0);
}

// Once the program has taken the last character from its channel, nothing says characters
// wait: neither the port's status nor its data-waiting flag (zvxd may not have looked since,
// and the driver's own flag is still up). Several rounds, each a fresh chance for the program
// to look before zvxd does.
TEST(ZvxdChannels, NothingWaitsOnceTheLastCharacterIsTaken) {
  e2e::Daemon d;
  zvx::e2e::DriverProbe probe(d.socket());
  ASSERT_TRUE(probe.connected());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    queue_on_receiver(probe, "abc");
    // The first on the socket; the channel holds the other two.
    for (const char expected : std::string("abc")) {
      const zvx::Regs r = probe.call(service::receive_char, receiver);
      ASSERT_EQ(r.ah() & 0x80, 0);
      ASSERT_EQ(static_cast<char>(r.al()), expected);
    }
    EXPECT_EQ(probe.flag(receiver), 0);
    EXPECT_EQ(probe.call(service::port_status, receiver).ax & zvx::status::data_ready, 0);
  }
}

// A line error (here a break) that comes while a program's channel of the port is live is
// reported by one Return Port Status, which clears it, and by none after it: the channel's
// word is answered locally only when it holds nothing that call clears.
TEST(ZvxdChannels, ALineErrorSeenWhileTheChannelIsLiveIsReportedOnce) {
  e2e::Daemon d;
  zvx::e2e::DriverProbe sender_probe(d.socket());
  zvx::e2e::DriverProbe reader(d.socket());
  RawClient raw(d.socket());
  ASSERT_TRUE(sender_probe.connected() && reader.connected() && raw.greeted());
  MappedChannels channels(raw.fd(2));
  ASSERT_TRUE(channels.mapped());
  // A look at the port (0Dh) on the socket opens the channels; nothing of the status is cleared.
  ASSERT_NE(call(raw, service::register_port, receiver), 0xFFFF);
  ASSERT_EQ(reader.call(service::register_port, receiver).ax & 0x8000, 0);
  ch::Channel* rx = channels.of(receiver);
  ASSERT_NE(rx, nullptr);
  // A break of one tick from the far end.
  sender_probe.call(service::send_break, sender, 1, 1);
  ASSERT_TRUE(eventually([&] {
    return call(raw, service::register_port, receiver) != 0xFFFF &&
           (ch::load(rx->status) & zvx::status::brk_interrupt) != 0;
  }));
  // The word zvxd leaves in the channel says it holds something to clear.
  EXPECT_EQ(ch::load(rx->status_clean), 0);
  // The program: a look makes its channel live with that word, and three status calls follow.
  ASSERT_EQ(reader.call(service::register_port, receiver).ax & 0x8000, 0);
  std::vector<bool> reported;
  for (int i = 0; i < 3; ++i) {
    reported.push_back((reader.call(service::port_status, receiver).ax & zvx::status::brk_interrupt) != 0);
  }
  EXPECT_EQ(reported, (std::vector<bool>{true, false, false}));
}

// A program asleep in a watch of a port that another program reads is woken by what comes,
// and gets no copy of it in its ring: the port's reader's ring may hold them, and two rings
// holding one character would give it to both.
TEST(ZvxdChannels, AWokenWatcherThatIsNotThePortsReaderGetsNoCopies) {
  e2e::Daemon d;
  zvx::e2e::DriverProbe reader(d.socket());
  ASSERT_TRUE(reader.connected());
  RawClient watcher(d.socket());
  ASSERT_TRUE(watcher.greeted());
  MappedChannels channels(watcher.fd(2));
  ASSERT_TRUE(channels.mapped());
  // The watcher read the port once (it has a receiving channel of it); the reader read it after.
  queue_on_receiver(reader, "a");
  ASSERT_EQ(call(watcher, service::receive_char, receiver) & 0xFF, 'a');
  queue_on_receiver(reader, "b");
  ASSERT_EQ(static_cast<char>(reader.call(service::receive_char, receiver).al()), 'b');
  ch::Channel* rx = channels.of(receiver);
  ASSERT_NE(rx, nullptr);
  // The watcher sleeps on "nothing waits on port 9"; characters come.
  std::uint8_t body[wire::condition_size];
  wire::put_condition(body, {service::input_count, receiver, 0});
  ASSERT_TRUE(wire::send_frame(watcher.socket(), wire::Kind::watch, body));
  ASSERT_EQ(reader.send(sender, "xyz"), 3u);
  std::vector<std::uint8_t> answer;
  const auto woke = watcher.next(answer);
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(woke->kind, wire::Kind::woke);
  EXPECT_EQ(ch::distance(ch::load(rx->rx_tail), ch::load(rx->rx_head)), 0u)
      << "the watcher's ring holds copies of the reader's characters";
  // A program takes whatever its ring holds; zvxd settles that at its next request.
  ch::store(rx->rx_tail, ch::load(rx->rx_head));
  EXPECT_NE(call(watcher, service::input_count, receiver), 0xFFFF);
  EXPECT_EQ(reader.receive(receiver, 3), "xyz");
}

// A call that waits to read the port (String Input for more than has come) finds, each time
// it is served, what the channels copied while it waited withdrawn: the reader's next
// character is the next one, none twice, none lost.
TEST(ZvxdChannels, AWaitingReadFindsTheCopiesMadeMeanwhileWithdrawn) {
  // Each character is on the line for 2 ms: over one of zvxd's looks at the channels, and
  // within the time a channel with nothing moving stays (on a machine too busy for that the
  // copies are withdrawn as the channel idles, and the test shows nothing either way).
  e2e::Daemon d({"--port", "8+9=pair,baud=4800"});
  zvx::e2e::DriverProbe a(d.socket());
  zvx::e2e::DriverProbe b(d.socket());
  ASSERT_TRUE(a.connected() && b.connected());
  queue_on_receiver(b, "ab");
  // On the socket: a's channel holds a copy of the 'b' from then on.
  EXPECT_EQ(static_cast<char>(a.call(service::receive_char, receiver).al()), 'a');
  ASSERT_EQ(b.send(sender, "cd"), 2u);
  EXPECT_EQ(a.receive(receiver, 2), "bc");
  const zvx::Regs next = a.call(service::receive_char, receiver);
  EXPECT_EQ(static_cast<char>(next.al()), 'd');
  EXPECT_EQ(next.ah() & 0x80, 0);
  EXPECT_EQ(b.call(service::input_count, receiver).ax, 0);
}

// A client that moves an index of its rings where it cannot be is closed with a line saying
// so; the characters of the port stay for the next reader, in order.
TEST(ZvxdChannels, AClientThatBreaksItsRingsIsClosedAndNobodyLosesACharacter) {
  struct Row {
    const char* name;
    void (*breaks)(ch::Channel& rx, ch::Channel& tx);
    const char* said;
  };
  const Row rows[] = {
      {"receive tail past the head",
       [](ch::Channel& rx, ch::Channel&) {
         ch::store(rx.rx_tail, ch::load(rx.rx_head) + 3);
       },
       "receive ring's tail"},
      {"receive tail moved back",
       [](ch::Channel& rx, ch::Channel&) {
         ch::store(rx.rx_tail, ch::load(rx.rx_tail) - 1);
       },
       "receive ring's tail"},
      {"send head past the credit",
       [](ch::Channel&, ch::Channel& tx) {
         ch::store(tx.tx_head, ch::load(tx.tx_limit) + 1);
       },
       "more characters in its send ring than it had credit for"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::Daemon d;
    zvx::e2e::DriverProbe probe(d.socket());
    ASSERT_TRUE(probe.connected());
    queue_on_receiver(probe, "abcdefgh");
    RawClient bad(d.socket());
    ASSERT_TRUE(bad.greeted());
    MappedChannels channels(bad.fd(2));
    ASSERT_TRUE(channels.mapped());
    // One character on the socket from each port gives the client its two channels.
    ASSERT_EQ(call(bad, service::receive_char, receiver) & 0xFF, 'a');
    ASSERT_EQ(call(bad, service::output_char, sender, 'z') & 0x8000, 0);
    ch::Channel* rx = channels.of(receiver);
    ch::Channel* tx = channels.of(sender);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    // The ring holds the seven left, and the 'z' once it has crossed and zvxd looked again. A
    // channel through which nothing went for a while (a test paused on a busy machine) is
    // withdrawn; a status call on the socket has zvxd copy the characters into it again.
    const auto held = [&] { return ch::distance(ch::load(rx->rx_tail), ch::load(rx->rx_head)); };
    for (int tries = 0; tries < 20 && held() < 7u; ++tries) {
      ASSERT_NE(call(bad, service::port_status, receiver), 0xFFFF);
    }
    ASSERT_GE(held(), 7u);
    ASSERT_GT(ch::distance(ch::load(tx->tx_head), ch::load(tx->tx_limit)), 0u);
    row.breaks(*rx, *tx);
    // zvxd finds the fault at this call or at its own look at the channels, which may come
    // first: then the call finds the connection closed, or is never read.
    (void)bad.try_send_call(regs_for(service::input_count, receiver), 0);
    expect_closed_saying(bad, row.said);
    EXPECT_EQ(probe.receive(receiver, 7), "bcdefgh");
    // The character it sent on the socket went out; the port still serves.
    EXPECT_EQ(probe.receive(receiver, 1), "z");
  }
}

// A client waiting on the socket to read a port whose channel, no longer looked at, it broke
// meanwhile is closed when its wait is taken up again, by a character coming or by its own
// cancel: its call goes with it, and the port's characters stay for the next reader.
TEST(ZvxdChannels, AWaitingClientThatBrokeAnIdleChannelIsClosedWithItsCall) {
  for (const bool cancels : {false, true}) {
    SCOPED_TRACE(cancels ? "the client cancels" : "a character comes");
    e2e::Daemon d({"--receive-timeout", "600000"});
    zvx::e2e::DriverProbe probe(d.socket());
    ASSERT_TRUE(probe.connected());
    IdleReader reader(d.socket());
    ASSERT_NO_FATAL_FAILURE(let_idle_on_receiver(probe, reader));
    RawClient& bad = reader.client;
    bad.send_call(regs_for(service::receive_char, receiver), 0);
    ASSERT_TRUE(eventually([&] {
      return status_of(d).find("waits in Receive Character on port 9") != std::string::npos;
    }));
    ch::store(reader.rx->rx_tail, ch::load(reader.rx->rx_head) + 3);
    if (cancels) {
      ASSERT_TRUE(wire::send_frame(bad.socket(), wire::Kind::cancel, {}));
    } else {
      ASSERT_EQ(probe.send(sender, "x"), 1u);
    }
    expect_closed_saying(bad, "receive ring's tail");
    if (!cancels) {
      EXPECT_EQ(probe.receive(receiver, 1), "x");
    }
    EXPECT_EQ(probe.call(service::input_count, receiver).ax, 0);
  }
}

// How many answers zvxd can send a fresh client that reads none before it must wait for room:
// from then on it holds what else it has for that client.
std::size_t answers_that_fit(const std::string& socket) {
  RawClient c(socket);
  if (!c.greeted()) return 0;
  int held = 0;
  for (std::size_t fitted = 0;; ++fitted) {
    c.send_call(regs_for(service::identify_port, sender), 0);
    int now = held;
    if (!eventually([&] { return ::ioctl(c.socket(), FIONREAD, &now) == 0 && now > held; }, 3s)) {
      return fitted;
    }
    held = now;
  }
}

// A client let go while its error must wait for room to go out (it reads nothing, and its
// socket is full) is served no more: its waiting call ends with it, so it takes no character
// from the port and gets no answer after its error; a watch it had wakes it to nothing, so no
// character is handed to its rings.
TEST(ZvxdChannels, AClientLetGoWhileItsErrorWaitsIsServedNoMore) {
  enum class Waits { for_a_character, for_its_output_to_leave, in_a_watch };
  struct Row {
    const char* name;
    Waits waits;
    const char* said;  // a part of its error
  };
  const Row rows[] = {
      {"a waiting read", Waits::for_a_character, "receive ring's tail"},
      {"a waiting drain", Waits::for_its_output_to_leave, "receive ring's tail"},
      {"a watch", Waits::in_a_watch, "a request came while the client's watch waits"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::TempDir dir;
    e2e::Daemon d({"--receive-timeout", "10000", "--port", "8+9=pair,baud=300"}, dir.file("log"));
    zvx::e2e::DriverProbe probe(d.socket());
    ASSERT_TRUE(probe.connected());
    const std::size_t fit = answers_that_fit(d.socket());
    ASSERT_GT(fit, 0u);
    IdleReader reader(d.socket());
    ASSERT_NO_FATAL_FAILURE(let_idle_on_receiver(probe, reader));
    RawClient& bad = reader.client;
    ch::Channel* rx = reader.rx;
    for (std::size_t k = 0; k < fit; ++k) bad.send_call(regs_for(service::identify_port, sender), 0);
    ASSERT_TRUE(eventually([&] {
      int held = 0;
      return ::ioctl(bad.socket(), FIONREAD, &held) == 0 && held > 0 &&
             static_cast<std::size_t>(held) % fit == 0 &&
             static_cast<std::size_t>(held) / fit == wire::header_size + wire::regs_size;
    }));
    const std::string text(row.waits == Waits::for_its_output_to_leave ? 60 : 1, 'x');
    switch (row.waits) {
      case Waits::for_a_character:
      case Waits::for_its_output_to_leave: {
        const bool reads = row.waits == Waits::for_a_character;
        if (reads) {
          bad.send_call(regs_for(service::receive_char, receiver), 0);
        } else {
          ASSERT_EQ(probe.send(sender, text), text.size());
          std::uint8_t body[wire::drain_size];
          wire::put_drain(body, sender);
          ASSERT_TRUE(wire::send_frame(bad.socket(), wire::Kind::drain, body));
        }
        const std::string waiting =
            reads ? "waits in Receive Character on port 9" : "waits the output to leave on port 8";
        ASSERT_TRUE(eventually([&] { return status_of(d).find(waiting) != std::string::npos; }));
        // A tail where no character was, found when the port's channels are next settled: as
        // the character comes for the read, at another program's call for the drain.
        ch::store(rx->rx_tail, ch::load(rx->rx_head) + 3);
        if (reads) {
          ASSERT_EQ(probe.send(sender, text), text.size());
        } else {
          (void)probe.call(service::input_count, receiver);
        }
        // Once nothing waits, a call served on would have had what it waited for.
        EXPECT_TRUE(eventually([&] { return status_of(d).find("waits") == std::string::npos; }));
        break;
      }
      case Waits::in_a_watch: {
        std::uint8_t body[wire::condition_size];
        wire::put_condition(body, {service::input_count, receiver, 0});
        ASSERT_TRUE(wire::send_frame(bad.socket(), wire::Kind::watch, body));
        bad.send_call(regs_for(service::identify_port, sender), 0);
        ASSERT_TRUE(eventually([&] {
          return e2e::read_file(dir.file("log")).find(row.said) != std::string::npos;
        }));
        ASSERT_EQ(probe.send(sender, text), text.size());
        ASSERT_TRUE(eventually([&] { return probe.call(service::input_count, receiver).ax == 1; }));
        // A client takes whatever its ring is given.
        ch::store(rx->rx_tail, ch::load(rx->rx_head));
        break;
      }
    }
    std::vector<std::uint8_t> body;
    for (std::size_t k = 0; k < fit; ++k) {
      const auto h = bad.next(body);
      ASSERT_TRUE(h.has_value());
      ASSERT_EQ(h->kind, wire::Kind::answer);
    }
    expect_closed_saying(bad, row.said);
    EXPECT_EQ(probe.receive(receiver, static_cast<std::uint16_t>(text.size())), text);
  }
}

// Characters a client put in its send ring were accepted: they go out after it left, after
// the one it sent on the socket.
TEST(ZvxdChannels, WhatAClientPutInItsSendRingGoesOutAfterItLeft) {
  e2e::Daemon d;
  zvx::e2e::DriverProbe probe(d.socket());
  ASSERT_TRUE(probe.connected());
  {
    RawClient client(d.socket());
    ASSERT_TRUE(client.greeted());
    MappedChannels channels(client.fd(2));
    ASSERT_TRUE(channels.mapped());
    ASSERT_EQ(call(client, service::output_char, sender, 'x') & 0x8000, 0);
    ch::Channel* tx = channels.of(sender);
    ASSERT_NE(tx, nullptr);
    const std::uint32_t head = ch::load(tx->tx_head);
    ASSERT_GE(ch::distance(head, ch::load(tx->tx_limit)), 2u);
    ch::store(tx->tx[head & ch::ring_mask], std::uint8_t{'y'});
    ch::store(tx->tx[(head + 1) & ch::ring_mask], std::uint8_t{'z'});
    ch::store(tx->tx_head, head + 2, std::memory_order_seq_cst);
  }
  EXPECT_EQ(probe.receive(receiver, 3), "xyz");
}

// A receiving channel says when the next character on its way can be in its ring: while the
// far end sends, a time no later than the look that copies a character ending one character
// time from now (zvxd looks at a streaming channel at most sixteen grains apart); once it has
// sent everything, that none is on its way.
TEST(ZvxdChannels, AReceivingChannelSaysWhenTheNextCharacterIsDue) {
  // 33 ms a character: twenty of them keep the line busy for most of a second.
  constexpr std::uint64_t character_ns = 33'400'000;
  e2e::Daemon d({"--port", "8+9=pair,baud=300"});
  zvx::e2e::DriverProbe feeder(d.socket());
  ASSERT_TRUE(feeder.connected());
  RawClient reader(d.socket());
  ASSERT_TRUE(reader.greeted());
  MappedChannels channels(reader.fd(2));
  ASSERT_TRUE(channels.mapped());
  ASSERT_NO_FATAL_FAILURE(queue_on_receiver(feeder, "a"));
  ASSERT_EQ(call(reader, service::receive_char, receiver) & 0xFF, 'a');
  ch::Channel* rx = channels.of(receiver);
  ASSERT_NE(rx, nullptr);

  const std::string text(20, 'x');
  ASSERT_EQ(feeder.send(sender, text), text.size());
  // The status call leaves a fresh word in the channel.
  ASSERT_NE(call(reader, service::port_status, receiver), 0xFFFF);
  const std::uint64_t now = zvx::sys::monotonic_ns();
  const std::uint32_t word = ch::load(rx->rx_due);
  EXPECT_NE(word, ch::rx_due_unknown);
  EXPECT_NE(word, ch::rx_due_none) << "characters are on their way";
  constexpr std::uint64_t latest_look_ns = 16 * ch::look_grain_ns + 250'000;
  EXPECT_LE(ch::rx_due_ns(word, now), now + character_ns + latest_look_ns);

  ASSERT_TRUE(eventually([&] {
    return feeder.call(service::input_count, receiver).ax == text.size();
  }));
  ASSERT_NE(call(reader, service::port_status, receiver), 0xFFFF);
  EXPECT_EQ(ch::load(rx->rx_due), ch::rx_due_none);
}

}  // namespace
