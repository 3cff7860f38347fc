// A link set from outside, as the pty and tty links will be: it takes bytes out of the port at
// the line rate, pushes bytes and line changes in at its own times, and can hold the port.
#include "driver/core/link.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "tests/driver/rig.h"

namespace zvx::driver::test {
namespace {

class ScriptedLink final : public Link {
 public:
  explicit ScriptedLink(LinkPort& port) : port_(port) {}

  void transmit(LinkPort&, std::uint8_t character, std::uint64_t now_ns) override {
    taken.emplace_back(character, now_ns);
  }
  void outputs_changed(LinkPort& from, std::uint64_t) override {
    last_outputs = from.output_lines();
  }
  void break_started(LinkPort&, std::uint64_t) override { ++breaks; }
  [[nodiscard]] std::uint8_t input_lines(const LinkPort&) const override { return lines; }
  [[nodiscard]] bool ready(const LinkPort&) const override { return open; }
  [[nodiscard]] std::uint64_t next_event_ns() const override {
    return script.empty() ? never : script.front().second;
  }
  void advance(std::uint64_t now_ns) override {
    while (!script.empty() && script.front().second <= now_ns) {
      port_.deliver(script.front().first, script.front().second);
      script.pop_front();
    }
  }

  // The outside changes something: the link tells its port.
  void set_lines(std::uint8_t l, std::uint64_t now_ns) {
    lines = l;
    port_.inputs_changed(now_ns);
  }
  void set_open(bool o, std::uint64_t now_ns) {
    open = o;
    if (o) port_.link_ready(now_ns);
  }

  std::vector<std::pair<std::uint8_t, std::uint64_t>> taken;
  std::deque<std::pair<std::uint8_t, std::uint64_t>> script;
  std::uint8_t lines = 0;
  std::uint8_t last_outputs = 0;
  int breaks = 0;
  bool open = true;

 private:
  LinkPort& port_;
};

TEST(OutsideLink, TakesBytesAtTheLineRateAndPushesBytesAndLinesIn) {
  Rig rig;
  rig.init(8, 0x03, 115200);
  LinkPort* side = rig.core().link_port(8);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(rig.core().link_port(10), nullptr);
  auto link = std::make_shared<ScriptedLink>(*side);
  link->script = {{'h', 5 * ms}, {'i', 6 * ms}};
  rig.core().set_link(8, link);

  // Port 9 lost its partner: its input lines drop, once, with deltas.
  EXPECT_EQ(rig.status(9) & 0xFF, status::delta_cts | status::delta_dsr | status::delta_cd);
  EXPECT_EQ(rig.core().view(9).link, LinkKind::open);
  // Port 8 now sees the new link's lines, low so far.
  EXPECT_EQ(rig.status(8) & 0xFF, status::delta_cts | status::delta_dsr | status::delta_cd);

  // Out: one character every 10 bits at 115200.
  EXPECT_EQ(rig.send(8, bytes_of("abc")), 3);
  rig.run_for(1 * ms);
  ASSERT_EQ(link->taken.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(link->taken[i].first, "abc"[i]);
    EXPECT_EQ(link->taken[i].second, run_ns(i + 1, 115200));
  }
  // In: at the link's own times, reached by the core's next event.
  EXPECT_EQ(rig.core().next_event_ns(), 5 * ms);
  EXPECT_EQ(rig.receive(8, 2), bytes_of("hi"));
  EXPECT_EQ(rig.now(), 6 * ms);
  // Lines from outside, with their deltas.
  link->set_lines(status::cts | status::ri, rig.now());
  EXPECT_EQ(rig.status(8) & 0xFF, status::cts | status::ri | status::delta_cts | status::delta_ri);
  rig.set_lines(8, modem_control::dtr);
  EXPECT_EQ(link->last_outputs, modem_control::dtr);
  // The outside holds the port, then lets it go on.
  link->set_open(false, rig.now());
  EXPECT_EQ(rig.send(8, bytes_of("xy")), 2);
  rig.run_for(10 * ms);
  EXPECT_EQ(link->taken.size(), 3u);
  link->set_open(true, rig.now());
  rig.settle();
  EXPECT_EQ(link->taken.size(), 5u);
  ServiceCall brk(CallIn{regs(service::send_break, 1, 8, 1), 0, {}});
  rig.start(brk);
  EXPECT_EQ(link->breaks, 1);
}

}  // namespace
}  // namespace zvx::driver::test
