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
  // One sleep, until a change of what the last round saw, a key, a stop or the next tick;
  // `bytes_written` is the count once the program's output was flushed. What woke it is
  // looked at by the caller.
  void sleep_until_change(DriverLink* link, const Wake& wake, std::uint64_t bytes_written);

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
  std::uint64_t last_change_ns_ = 0;  // when a watch last ended with a change
};

}  // namespace zvx
