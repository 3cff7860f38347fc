// The host's watch on a program that polls, so that it never spins.
//
// What a program saw between two of its key tests is one round. Two rounds alike in a row,
// with nothing but looking in either (the data-waiting flag, a status query, the tick), mean
// the program polls and nothing it can see changes (portdump on an idle port, loopcheck with
// every port marked): the host then sleeps until something it saw changes (zvxd answers a
// watch for it), a key comes, a signal, or the next tick, and the program goes on exactly as
// before, only with fewer rounds.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/driver_link.h"
#include "wire/channels.h"
#include "wire/wire.h"

namespace zvx {

class IdleWatch {
 public:
  // --- what the round saw ---
  // A driver byte or a query's answer, as it was read.
  void see(const wire::Condition& c);
  // The BIOS tick read.
  void tick(std::uint64_t ticks);
  // What went to the screen.
  void paint(const char* text, std::size_t size);
  void paint(int value);
  // Anything but looking: a call with effects, input, the board's window.
  void act() { round_.acted = true; }

  // At a key test: whether the round that ends now and the one before it were alike and only
  // looked; `bytes_written` is the host's count of output (a round that wrote acted).
  bool round_was_idle(std::uint64_t bytes_written);

  // Where the sleep waits besides the driver's watch.
  struct Wake {
    int key_fd = -1;           // the keyboard, when it is the program's
    int stop_fd = -1;          // the stop signals' pipe
    bool look_at_keyboard = false;  // a background job looks now and then whether it is
  };

  // What the next sleep is, decided from what the last sleeps brought (time is a value).
  // A watch: of what the last round saw; the sleep ends when zvxd answers it, at the next
  // tick, a key or a stop. A nap: the sleep ends after `timeout_ns` whatever happens, and the
  // program looks again. `timeout_ns` -1: no bound.
  // Characters that keep streaming in are taken by naps: a watch for each burst would cost
  // more than the characters. A nap whose rounds showed nothing new counts as empty; after a
  // few in a row, or as soon as the driver says no character is on its way, the program
  // watches again. A nap lasts until the driver says the next character is due, and at least
  // stream_nap_ns, so that it takes many characters at once.
  struct Plan {
    bool watch = false;
    bool nap = false;
    std::int64_t timeout_ns = -1;
  };
  // `can_watch`: a driver is there to watch; `due` its word on the ports the rounds read.
  Plan decide(std::uint64_t now_ns, bool can_watch, bool look_at_keyboard,
              const DriverLink::Due& due);
  // The same, with the link's word: what sleep() sleeps at `now_ns`.
  Plan plan(std::uint64_t now_ns, DriverLink* link, const Wake& wake);
  // Whether the files may keep the program's output through this sleep: a nap inside a
  // stream, with the last flush less than stream_flush_ns ago (one write for many characters;
  // output still reaches the files within that time, and before any watch).
  [[nodiscard]] bool may_keep_output(const Plan& plan, std::uint64_t now_ns) const;
  void flushed(std::uint64_t now_ns) { last_flush_ns_ = now_ns; }
  // One sleep of `plan`: until a change of what the last round saw (when it watches), a key,
  // a stop, the next tick or the nap's end; `bytes_written` is the host's count of output
  // then. Whether a key waited on `wake.key_fd` as it ended; the rest of what woke it is
  // looked at by the caller.
  bool sleep(const Plan& plan, DriverLink* link, const Wake& wake, std::uint64_t bytes_written);
  // The sleep of a plan ended: `changed` when the driver answered its watch.
  void slept(const Plan& plan, bool changed);

  // Naps in a row, each as long, and after how many empty ones the program watches again.
  static constexpr std::uint64_t stream_nap_ns = 3'000'000;
  static constexpr int empty_naps_before_watch = 2;
  // (zvxd stops looking at a channel through which nothing went for 5 ms and three of its
  // looks: a nap is shorter.)
  // Characters that came faster than a quarter of a receive ring a nap: naps this long.
  static constexpr std::uint32_t full_ring_mark = wire::channels::ring_size / 4;
  static constexpr std::uint64_t fast_stream_nap_ns = 1'000'000;
  // A nap to a character the driver says is due later is never longer than this.
  static constexpr std::uint64_t longest_nap_ns = 20'000'000;
  // Output of a stream waits in the buffers no longer than this.
  static constexpr std::uint64_t stream_flush_ns = 25'000'000;

 private:
  struct Round {
    static constexpr std::uint64_t fnv_basis = 0xcbf29ce484222325u;

    std::vector<wire::Condition> seen;  // driver bytes and query answers, as they were read
    bool tick_seen = false;
    std::uint64_t tick = 0;             // the last BIOS tick read
    std::uint64_t painted = fnv_basis;  // what went to the screen, hashed
    bool acted = false;

    bool operator==(const Round&) const = default;
  };

  Round round_;  // since the last key test
  Round last_;   // the round before it
  std::uint64_t round_written_ = 0;  // the output count when the round began
  // What the sleeps brought: after a watch answered, or a nap whose rounds were not all
  // alike, characters stream; `empty_naps_` in a row brought nothing.
  bool streaming_ = false;
  bool napped_ = false;          // the last sleep was a nap
  bool brought_ = false;         // a round since the last sleep was not idle
  int empty_naps_ = 0;
  std::uint64_t last_flush_ns_ = 0;
};

}  // namespace zvx
