// The host's sleep of a program that polls, decided with time as a value: what each sleep is
// (a watch or a nap, and how long) from what the rounds before it saw and what the sleeps
// before it brought.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/bus.h"
#include "platform/idle_watch.h"
#include "wire/channels.h"
#include "wire/wire.h"

namespace zvx {
namespace {

constexpr std::uint64_t ms = 1'000'000;
// Port 1's data-waiting flag read clear, as portdump reads it between characters.
const wire::Condition flag_clear{wire::Condition::driver_memory, 1, 0};

// A program that reads a port's flag round after round, and takes characters when some came.
struct Poller {
  IdleWatch w;
  std::uint64_t now = 1000 * ms;

  // Rounds until one is idle: first one that took `characters` (if any), then rounds that
  // only read the flag clear.
  void rounds_until_idle(int characters) {
    if (characters > 0) {
      w.see(wire::Condition{wire::Condition::driver_memory, 1, 1});
      w.act();
      ASSERT_FALSE(w.round_was_idle(0));
    }
    for (int i = 0; i < 3; ++i) {
      w.see(flag_clear);
      if (w.round_was_idle(0)) return;
    }
    FAIL() << "three rounds that only read the flag clear were not idle";
  }
  IdleWatch::Plan plan(DriverLink::Due due = {}) { return w.decide(now, true, false, due); }
  // The sleep of `p` ended after its time-out (a nap) or `after` (a watch).
  void sleep(const IdleWatch::Plan& p, bool changed, std::uint64_t after = 0) {
    now += p.nap ? static_cast<std::uint64_t>(p.timeout_ns) : after;
    w.slept(p, changed);
  }
};

std::string what(const IdleWatch::Plan& p) {
  if (p.watch) return p.timeout_ns < 0 ? "watch" : "watch, " + std::to_string(p.timeout_ns) + " ns";
  if (p.nap) return "nap " + std::to_string(p.timeout_ns) + " ns";
  return "sleep " + std::to_string(p.timeout_ns) + " ns";
}

TEST(IdleWatch, AStreamIsTakenByNapsAndTheWatchComesBackOnlyAfterItStops) {
  Poller p;
  ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(0));
  IdleWatch::Plan plan = p.plan();
  EXPECT_EQ(what(plan), "watch") << "an idle port is watched";
  p.sleep(plan, true, 40 * ms);  // a character came

  // Each nap brings a burst: the program naps again, and never watches in between.
  for (int burst = 0; burst < 20; ++burst) {
    ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(23));
    plan = p.plan();
    ASSERT_EQ(what(plan), "nap 3000000 ns") << "after burst " << burst;
    p.sleep(plan, false);
  }
  // The stream stops: one empty nap more, then the watch.
  ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(0));
  plan = p.plan();
  EXPECT_EQ(what(plan), "nap 3000000 ns") << "after the first empty nap";
  p.sleep(plan, false);
  ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(0));
  plan = p.plan();
  EXPECT_EQ(what(plan), "watch") << "after two empty naps in a row";
  p.sleep(plan, false, 500 * ms);  // ended by something else (a signal): nothing streams
  ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(0));
  EXPECT_EQ(what(p.plan()), "watch");
}

TEST(IdleWatch, ANapLastsUntilTheDriverSaysTheNextCharacterIsDueAndNoLonger) {
  const std::uint64_t start = 1000 * ms;
  struct Row {
    const char* name;
    DriverLink::Due due;
    const char* plan;
  };
  const std::vector<Row> rows = {
      {"the driver says nothing", {}, "nap 3000000 ns"},
      {"due sooner than a nap: the nap takes more at once", {true, true, start + ms / 4, 0},
       "nap 3000000 ns"},
      {"due in 7 ms (a slow line)", {true, true, start + 7 * ms, 0}, "nap 7000000 ns"},
      {"due in a minute: no longer than the longest nap", {true, true, start + 60'000 * ms, 0},
       "nap 20000000 ns"},
      {"nothing on its way: the watch wakes at the next character", {true, false, 0, 0}, "watch"},
      {"a ring more than a quarter full at once: shorter naps",
       {false, false, 0, wire::channels::ring_size / 4 + 1}, "nap 1000000 ns"},
      {"a quarter of a ring", {false, false, 0, wire::channels::ring_size / 4}, "nap 3000000 ns"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Poller p;
    p.now = start;
    ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(0));
    p.sleep(p.plan(), true, 0);  // a watch answered: characters stream
    ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(11));
    EXPECT_EQ(what(p.plan(row.due)), row.plan);
  }
}

TEST(IdleWatch, TheTickBoundsEverySleepAndAWatchEndedByItStartsNoNaps) {
  // loopcheck with every port marked: it reads the tick and a status, and nothing changes.
  Poller p;
  const std::uint64_t tick = 40;
  p.now = ns_at_tick(tick) + 10 * ms;
  auto idle_round = [&] {
    for (int i = 0; i < 3; ++i) {
      p.w.tick(ticks_at(p.now));
      p.w.see(wire::Condition{0x03, 0, 0x6000});
      if (p.w.round_was_idle(0)) return true;
    }
    return false;
  };
  ASSERT_TRUE(idle_round());
  IdleWatch::Plan plan = p.plan();
  EXPECT_EQ(what(plan), "watch, " + std::to_string(ns_at_tick(tick + 1) - p.now) + " ns");
  // The watch ends at the tick without a change: the next round sees a new tick, which is
  // no stream, so the program watches again instead of napping.
  p.sleep(plan, false, static_cast<std::uint64_t>(plan.timeout_ns));
  ASSERT_TRUE(idle_round());
  EXPECT_TRUE(p.plan().watch);

  // A nap inside a stream ends at the tick too when that comes first.
  Poller s;
  s.now = ns_at_tick(tick + 1) - ms / 2;
  s.w.tick(tick);
  s.w.see(flag_clear);
  ASSERT_FALSE(s.w.round_was_idle(0));
  s.w.tick(tick);
  s.w.see(flag_clear);
  ASSERT_TRUE(s.w.round_was_idle(0));
  s.sleep(s.plan(), true, 0);
  s.w.tick(tick);
  s.w.act();
  ASSERT_FALSE(s.w.round_was_idle(0));
  s.w.tick(tick);
  s.w.see(flag_clear);
  ASSERT_FALSE(s.w.round_was_idle(0));
  s.w.tick(tick);
  s.w.see(flag_clear);
  ASSERT_TRUE(s.w.round_was_idle(0));
  plan = s.plan();
  EXPECT_EQ(what(plan), "nap " + std::to_string(ns_at_tick(tick + 1) - s.now) + " ns");
}

TEST(IdleWatch, OutputWaitsThroughNapsNoLongerThanTheFlushIntervalAndNeverThroughAWatch) {
  Poller p;
  ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(0));
  IdleWatch::Plan plan = p.plan();
  EXPECT_FALSE(p.w.may_keep_output(plan, p.now)) << "a watch";
  p.w.flushed(p.now);
  p.sleep(plan, true, 300 * ms);
  // The first nap after a long watch: the character that ended the watch goes out now.
  ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(1));
  plan = p.plan();
  ASSERT_TRUE(plan.nap);
  EXPECT_FALSE(p.w.may_keep_output(plan, p.now)) << "the first nap after the watch";
  p.w.flushed(p.now);
  const std::uint64_t flushed_at = p.now;
  for (int burst = 0; burst < 12; ++burst) {
    p.sleep(plan, false);
    ASSERT_NO_FATAL_FAILURE(p.rounds_until_idle(23));
    plan = p.plan();
    ASSERT_TRUE(plan.nap);
    const bool keeps = p.w.may_keep_output(plan, p.now);
    EXPECT_EQ(keeps, p.now - flushed_at < IdleWatch::stream_flush_ns) << "burst " << burst;
    if (!keeps) break;
  }
}

}  // namespace
}  // namespace zvx
