// Serving characters ahead of the calls, as zvxd's channels do: the answers a host hands out
// before Receive Character is called, its taking of them afterwards, its wait for room in the
// output queue and its queueing of characters already accepted. The answers and the taking
// are held against what Receive Character does on a second core set up the same way.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/core/port_driver.h"
#include "tests/driver/rig.h"

namespace zvx::driver::test {
namespace {

constexpr std::uint16_t error_bits =
    status::ovr_error | status::par_error | status::frm_error | status::brk_interrupt;

// Characters waiting at `receiver`, sent by `sender` (the same port behind a loopback plug,
// the other of the null modem), with the protocol on both, and line errors latched after.
struct Waiting {
  int sender;
  int receiver;
  std::uint8_t protocol;
  std::size_t count;
  std::vector<Fault::Kind> errors;
};

void prepare(Rig& rig, const Waiting& w) {
  if (w.protocol != protocol::none) {
    rig.set_protocol(w.sender, w.protocol);
    rig.set_protocol(w.receiver, w.protocol);
  }
  ASSERT_EQ(rig.send(w.sender, pattern(w.count)), w.count);
  rig.settle();
  for (Fault::Kind kind : w.errors) rig.core().inject(w.receiver, Fault{kind}, rig.now());
}

std::uint16_t receive_char(Rig& rig, int port) {
  return rig.call(regs(service::receive_char, 0, static_cast<std::uint16_t>(port))).regs.ax;
}

// The answer for each waiting character, computed ahead with nothing taken, is what Receive
// Character answers when called for it: AL the character, the latched errors with the front
// one only, DATA_READY while another follows.
TEST(ServingAhead, AnswersAheadAreWhatReceiveCharacterAnswers) {
  struct Row {
    const char* name;
    Waiting waiting;
    std::uint16_t front_errors;
  };
  const std::vector<Row> rows = {
      {"three, parity latched",
       {0, 0, protocol::none, 3, {Fault::Kind::parity_error}},
       status::par_error},
      {"three, nothing latched", {0, 0, protocol::none, 3, {}}, 0},
      {"one, framing and overrun latched",
       {0, 0, protocol::none, 1, {Fault::Kind::framing_error, Fault::Kind::overrun}},
       status::frm_error | status::ovr_error},
      // Taken down past half, these let the far end go on.
      {"null modem held by RTS, break latched",
       {8, 9, protocol::cts_rts, 4000, {Fault::Kind::break_signal}},
       status::brk_interrupt},
      {"null modem held by XOFF", {8, 9, protocol::xon_xoff, 4000, {}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int port = row.waiting.receiver;
    Rig ahead;
    Rig calls;
    prepare(ahead, row.waiting);
    prepare(calls, row.waiting);
    const std::size_t n = ahead.core().input_queued(port);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(n, calls.core().input_queued(port));
    const std::vector<std::uint8_t> sent = pattern(row.waiting.count);
    std::vector<std::uint16_t> answers;
    std::uint8_t reported = 0;
    for (std::size_t q = 0; q < n; ++q) {
      const std::uint16_t a = ahead.core().receive_answer_at(port, q);
      answers.push_back(a);
      reported |= static_cast<std::uint8_t>(a >> 8);
      SCOPED_TRACE(testing::Message() << "q " << q);
      EXPECT_EQ(a & 0xFF, sent[q]);
      EXPECT_EQ(a & error_bits, q == 0 ? row.front_errors : 0);
      EXPECT_EQ((a & status::data_ready) != 0, q + 1 < n);
    }
    // Computing the answers took nothing.
    EXPECT_EQ(ahead.core().input_queued(port), n);
    EXPECT_NE(ahead.flag(port), 0);
    std::size_t differ = 0;
    for (std::size_t q = 0; q < n; ++q) {
      const std::uint16_t called = receive_char(calls, port);
      if (called != answers[q] && differ++ == 0) {
        ADD_FAILURE() << "q " << q << ": ahead " << std::hex << answers[q] << ", 02h " << called;
      }
    }
    EXPECT_EQ(differ, 0u);
    ahead.core().take_received(port, n, reported, ahead.now());
    EXPECT_EQ(ahead.core().input_queued(port), 0u);
    EXPECT_EQ(ahead.flag(port), 0);
    EXPECT_EQ(ahead.status(port), calls.status(port));
  }
}

// Taking n answered characters leaves the port as n Receive Character calls would have: the
// next call gives character n. The errors the answers reported are cleared; one latched after
// they were computed is not, and the next call reports it.
TEST(ServingAhead, TakingLeavesThePortAsReceiveCharacterWould) {
  struct Row {
    const char* name;
    std::size_t taken;
    std::vector<Fault::Kind> late;  // latched after the answers were computed
    std::uint16_t next_errors;      // in the next 02h
  };
  const std::vector<Row> rows = {
      {"one taken, framing after", 1, {Fault::Kind::framing_error}, status::frm_error},
      {"one taken, parity again after", 1, {Fault::Kind::parity_error}, status::par_error},
      {"two taken, nothing after", 2, {}, 0},
      {"none taken, framing after",
       0,
       {Fault::Kind::framing_error},
       status::par_error | status::frm_error},
      {"all taken, overrun after", 3, {Fault::Kind::overrun}, status::ovr_error},
  };
  const Waiting waiting{0, 0, protocol::none, 3, {Fault::Kind::parity_error}};
  const std::vector<std::uint8_t> sent = pattern(waiting.count);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig ahead;
    Rig calls;
    prepare(ahead, waiting);
    prepare(calls, waiting);
    std::uint8_t reported = 0;
    for (std::size_t q = 0; q < row.taken; ++q) {
      reported |= static_cast<std::uint8_t>(ahead.core().receive_answer_at(0, q) >> 8);
      receive_char(calls, 0);
    }
    for (Fault::Kind kind : row.late) {
      ahead.core().inject(0, Fault{kind}, ahead.now());
      calls.core().inject(0, Fault{kind}, calls.now());
    }
    ahead.core().take_received(0, row.taken, reported, ahead.now());
    EXPECT_EQ(ahead.core().input_queued(0), waiting.count - row.taken);
    const std::uint16_t next = receive_char(ahead, 0);
    EXPECT_EQ(next, receive_char(calls, 0));
    EXPECT_EQ(next & error_bits, row.next_errors);
    if (row.taken < waiting.count) {
      EXPECT_EQ(next & 0xFF, sent[row.taken]);
      EXPECT_EQ((next & status::data_ready) != 0, row.taken + 1 < waiting.count);
    } else {
      EXPECT_TRUE(next & status::timeout);
    }
    // Both ports go on alike.
    EXPECT_EQ(ahead.core().input_queued(0), calls.core().input_queued(0));
    EXPECT_EQ(ahead.status(0), calls.status(0));
  }
}

// Characters answered ahead but not taken still fill the queue: the far end stays held until
// taking brings the queue down to half, as it does under Receive Character calls, and then
// everything it sends arrives.
TEST(ServingAhead, AnsweredCharactersHoldTheFarEndUntilTaken) {
  for (std::uint8_t code : {protocol::cts_rts, protocol::xon_xoff}) {
    SCOPED_TRACE(testing::Message() << "protocol " << int{code});
    const Waiting waiting{8, 9, code, 4000, {}};
    Rig ahead;
    Rig calls;
    prepare(ahead, waiting);
    prepare(calls, waiting);
    const std::size_t held_at = ahead.core().input_queued(9);
    const std::size_t half = ahead.core().view(9).input_capacity / 2;
    ASSERT_GE(held_at, half * 3 / 2);
    ASSERT_EQ(held_at, calls.core().input_queued(9));
    std::vector<std::uint8_t> got;
    for (std::size_t q = 0; q < held_at; ++q) {
      got.push_back(static_cast<std::uint8_t>(ahead.core().receive_answer_at(9, q)));
    }
    ahead.run_for(2 * s);
    EXPECT_TRUE(ahead.core().view(8).held);
    EXPECT_EQ(ahead.core().input_queued(9), held_at);
    // Taken to one above half, then to half: the far end goes on at half, in both ports.
    struct Step {
      std::size_t take;
      bool held_after;
    };
    for (const Step& step : {Step{held_at - half - 1, true}, Step{1, false}}) {
      SCOPED_TRACE(testing::Message() << "taking " << step.take);
      ahead.core().take_received(9, step.take, 0, ahead.now());
      for (std::size_t i = 0; i < step.take; ++i) receive_char(calls, 9);
      ahead.run_for(2 * ms);
      calls.run_for(2 * ms);
      EXPECT_EQ(ahead.core().view(8).held, step.held_after);
      EXPECT_EQ(calls.core().view(8).held, step.held_after);
      EXPECT_EQ(ahead.core().view(9).output_lines, calls.core().view(9).output_lines);
      EXPECT_EQ(ahead.core().input_queued(9), calls.core().input_queued(9));
    }
    got.resize(held_at - half);
    const auto rest = ahead.receive(9, static_cast<std::uint16_t>(waiting.count - got.size()));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, pattern(waiting.count));
    EXPECT_EQ(ahead.core().view(9).dropped, 0u);
  }
}

// The host's wait for room in the output queue answers at once on a line that makes no more
// room, when the room wanted is there (the whole queue at most), or at the output time-out;
// CX is the room then.
TEST(ServingAhead, TheWaitForRoom) {
  struct Row {
    const char* name;
    int port;            // 0 looped at 9600; 12 open, held by CTS/RTS (nothing drives CTS)
    std::size_t queued;  // in a queue of 256
    std::size_t want;
    bool cut_short;
    std::uint64_t answered_after;
    std::uint16_t cx;
  };
  const std::uint64_t timeout = DriverConfig{}.output_timeout_ns;
  const std::vector<Row> rows = {
      {"held, some room: at once", 12, 100, 200, false, 0, 156},
      {"held, no room: the time-out", 12, 256, 10, false, timeout, 0},
      // The first character went straight to the line: 255 wait, room for 1.
      {"sending, room for 1 of 50: once 49 more have gone", 0, 256, 50, false, run_ns(49), 50},
      {"sending, more wanted than the queue holds: once it is empty", 0, 256, 1000, false,
       run_ns(255), 256},
      {"sending, room wanted is there: at once", 0, 100, 100, false, 0, 157},
      {"sending, cut short: at once", 0, 256, 50, true, 0, 1},
      {"not a port", 40, 0, 10, false, 0, 0},
  };
  DriverConfig config = DriverConfig::default_board();
  config.ports.push_back(PortConfig{12, LinkKind::open});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(config);
    if (rig.core().configured(row.port)) {
      auto record = rig.read_record(row.port);
      record[port_record::offset::num_out] = 1;
      rig.write_record(row.port, record);
      if (row.port == 12) rig.set_protocol(12, protocol::cts_rts);
      ASSERT_EQ(rig.send(row.port, pattern(row.queued)), row.queued);
    }
    const std::uint64_t start = rig.now();
    ServiceCall room = ServiceCall::room(row.port, row.want);
    if (row.cut_short) {
      ASSERT_FALSE(rig.start(room));
      ASSERT_TRUE(rig.core().cut_short(room, rig.now()));
    } else if (row.answered_after != 0 && !rig.start(room)) {
      // The wait asks to be served again when its room is there, not at each character's
      // end: the host need not look at a busy line until then.
      EXPECT_EQ(room.wake_ns(), start + row.answered_after);
    }
    ASSERT_TRUE(rig.finish(room));
    EXPECT_EQ(rig.now() - start, row.answered_after);
    EXPECT_EQ(room.out().regs.cx, row.cx);
    EXPECT_EQ(room.out().regs.cx, rig.core().output_room(row.port));
    if (rig.core().configured(row.port)) {
      EXPECT_EQ(room.out().regs.ax, rig.core().query_now(service::port_status, row.port));
    } else {
      EXPECT_EQ(room.out().regs.ax, status::timeout);
    }
  }
}

// Characters a client was told were taken go into the output queue even past its size; while
// it is over, no room shows and 0Eh takes nothing, and every character leaves in order.
TEST(ServingAhead, AcceptedCharactersPastTheQueuesSizeAllLeaveInOrder) {
  struct Row {
    const char* name;
    int sender;
    int receiver;
    std::size_t sent_first;  // by 0Eh, into a queue of 256
    std::size_t accepted;
    bool held;  // the far end holds the line (RTS down) while the characters are accepted
  };
  const std::vector<Row> rows = {
      {"loop, onto a full queue", 0, 0, 256, 700, false},
      {"loop, onto an empty queue", 0, 0, 0, 300, false},
      {"null modem, held meanwhile", 8, 9, 100, 900, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    auto record = rig.read_record(row.sender);
    record[port_record::offset::num_out] = 1;
    rig.write_record(row.sender, record);
    if (row.held) {
      rig.set_protocol(row.sender, protocol::cts_rts);
      rig.set_lines(row.receiver, modem_control::dtr);
    }
    const std::vector<std::uint8_t> expected = pattern(row.sent_first + row.accepted);
    const std::span<const std::uint8_t> all(expected);
    const auto first = all.first(row.sent_first);
    ASSERT_EQ(rig.send(row.sender, {first.begin(), first.end()}), row.sent_first);
    rig.core().queue_accepted(row.sender, all.subspan(row.sent_first), rig.now());
    const std::size_t size = rig.core().output_size(row.sender);
    const auto over = [&] { return rig.core().view(row.sender).output_count >= size; };
    if (row.sent_first + row.accepted > size) {
      EXPECT_TRUE(over());
      EXPECT_EQ(rig.core().output_room(row.sender), 0u);
      EXPECT_FALSE(rig.status(row.sender) & status::th_empty);
      EXPECT_EQ(rig.send(row.sender, bytes_of("x")), 0);
    }
    if (row.held) {
      rig.run_for(1 * s);
      EXPECT_EQ(rig.core().view(row.receiver).received, 0u);
      rig.set_lines(row.receiver, modem_control::dtr | modem_control::rts);
    }
    // A wait for room for one answers as the queue comes below its size, not before.
    ServiceCall room = ServiceCall::room(row.sender, 1);
    ASSERT_TRUE(rig.finish(room, [&] {
      EXPECT_TRUE(over());
      EXPECT_EQ(rig.core().output_room(row.sender), 0u);
    }));
    EXPECT_FALSE(over());
    EXPECT_EQ(room.out().regs.cx, size - rig.core().view(row.sender).output_count);
    EXPECT_EQ(room.out().regs.cx, 1);
    std::vector<std::uint8_t> got =
        rig.receive(row.receiver, static_cast<std::uint16_t>(expected.size()));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(rig.core().view(row.receiver).dropped, 0u);
    EXPECT_EQ(rig.core().view(row.sender).sent, expected.size());
  }
}

}  // namespace
}  // namespace zvx::driver::test
