// The core's tap: what crosses a tapped port's line, each way, with the line's own times, and
// nothing of the ports nobody taps; the readers still get every character.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

#include "driver/core/line_tap.h"
#include "tests/driver/rig.h"

namespace zvx::driver::test {
namespace {

// What the tap was told, one row a thing.
struct Told {
  char what;  // 's' sent, 'r' received, 'o' lines out, 'i' lines in, 'b' break sent, 'e' break
              // ended, 'x' errors
  int port;
  std::uint8_t value;
  std::uint64_t at;
  bool operator==(const Told&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Told& t) {
  return os << t.what << " port " << t.port << " value " << int{t.value} << " at " << t.at;
}

class RecordingTap final : public LineTap {
 public:
  void sent(int port, std::uint8_t c, std::uint64_t at) override { told.push_back({'s', port, c, at}); }
  void received(int port, std::uint8_t c, std::uint64_t at) override {
    told.push_back({'r', port, c, at});
  }
  void line_event(int port, Event event, std::uint8_t value, std::uint64_t at) override {
    const char what[] = {'o', 'i', 'b', 'e', 'x'};
    told.push_back({what[static_cast<int>(event)], port, value, at});
  }
  std::vector<Told> told;
};

TEST(LineTap, TellsWhatCrossesTheTappedPortsEachWayAtTheLinesTimes) {
  Rig rig;  // ports 8 and 9 a null-modem pair at 9600, 8N1
  RecordingTap tap;
  rig.core().set_tap(&tap);
  rig.core().tap_port(8, true);
  rig.send(8, bytes_of("ab"));
  rig.settle();
  // Port 9 is not tapped: what it received is not told.
  EXPECT_EQ(tap.told, (std::vector<Told>{{'s', 8, 'a', run_ns(1)}, {'s', 8, 'b', run_ns(2)}}));

  tap.told.clear();
  rig.core().tap_port(9, true);
  ASSERT_EQ(rig.now(), run_ns(2));
  rig.send(8, bytes_of("c"));
  rig.settle();
  // Sent as the last one ended, it follows it back to back.
  const std::uint64_t end = run_ns(3);
  EXPECT_EQ(tap.told, (std::vector<Told>{{'s', 8, 'c', end}, {'r', 9, 'c', end}}));
  // The tap took nothing: port 9's reader gets all three.
  EXPECT_EQ(rig.receive(9, 10), bytes_of("abc"));

  tap.told.clear();
  rig.core().tap_port(8, false);
  rig.core().tap_port(9, false);
  rig.send(9, bytes_of("zz"));
  rig.settle();
  EXPECT_TRUE(tap.told.empty());
  rig.core().set_tap(nullptr);
}

TEST(LineTap, TellsTheModemLinesBreaksAndLineErrorsOfTheTappedPorts) {
  Rig rig;
  RecordingTap tap;
  rig.core().set_tap(&tap);
  rig.core().tap_port(8, true);
  rig.core().tap_port(9, true);
  struct Row {
    const char* what;
    std::function<void()> act;
    std::vector<Told> told;  // the times are the rig's clock when it acted
  };
  const std::vector<Row> rows = {
      // DTR down on 8: the null modem drops 9's DSR and CD.
      {"DTR down", [&] { rig.set_lines(8, modem_control::rts); },
       {{'o', 8, modem_control::rts, 0}, {'i', 9, status::cts, 0}}},
      {"both up again", [&] { rig.set_lines(8, modem_control::dtr | modem_control::rts); },
       {{'o', 8, modem_control::dtr | modem_control::rts, 0},
        {'i', 9, status::cts | status::dsr | status::cd, 0}}},
      {"a parity error at 9", [&] { rig.core().inject(9, Fault{Fault::Kind::parity_error}, rig.now()); },
       {{'x', 9, status::par_error >> 8, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tap.told.clear();
    row.act();
    std::vector<Told> want = row.told;
    for (Told& t : want) t.at = rig.now();
    EXPECT_EQ(tap.told, want);
  }
  // A break of one tick on 8: begun now, ended a tick later, and 9's receiver latches it.
  tap.told.clear();
  const std::uint64_t began = rig.now();
  rig.call(regs(service::send_break, 1, 8, 1));
  ASSERT_GE(tap.told.size(), 2u);
  EXPECT_EQ(tap.told.front(), (Told{'b', 8, 0, began}));
  bool ended = false;
  bool latched = false;
  for (const Told& t : tap.told) {
    if (t.what == 'e' && t.port == 8 && t.at > began) ended = true;
    if (t.what == 'x' && t.port == 9 && t.value == (status::brk_interrupt >> 8)) latched = true;
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(latched);
  rig.core().set_tap(nullptr);
}

}  // namespace
}  // namespace zvx::driver::test
