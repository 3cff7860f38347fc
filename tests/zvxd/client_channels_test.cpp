// How often zvxd looks at a client's channel, and the time it tells a napping client, on a
// driver core whose clock the test moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/pacing.h"
#include "driver/zvxd/daemon/client_channels.h"
#include "services/port_record.h"
#include "services/port_services.h"
#include "tests/driver/rig.h"
#include "wire/channels.h"

namespace {

namespace ch = zvx::wire::channels;
using zvx::driver::test::ms;

zvx::driver::DriverConfig board_of(std::vector<std::string_view> args) {
  std::string error;
  std::optional<zvx::driver::DriverConfig> config = zvx::driver::parse_driver_options(args, error);
  EXPECT_TRUE(config.has_value()) << error;
  return config.value_or(zvx::driver::DriverConfig::default_board());
}

// Port 0 sends `queued` characters to port 1 (a pair, or port 0 on itself); the test looks at
// the channel of the port it names after the line has worked for a while, at a time off the
// looks' boundaries.
TEST(ClientChannels, AStreamingChannelIsLookedAtOncePerAFifoOfItsLineAndNamesTheLookThatCopies) {
  struct Row {
    const char* name;
    std::vector<std::string_view> ports;
    int port;          // the channel's
    bool sends;        // the channel's client sends on it, else it receives
    std::size_t queued;
    std::uint64_t every_ns;  // how far apart its looks are
    std::uint8_t queue_units = 0;  // the port record's queue sizes, both (0: as they start)
  };
  const std::vector<Row> rows = {
      {"a reader at 115200", {"--port", "0+1=pair,baud=115200"}, 1, false, 600, 16 * ms},
      {"a reader at 4000000", {"--port", "0+1=pair,baud=4000000"}, 1, false, 600, 1 * ms},
      {"a reader at 230400", {"--port", "0+1=pair,baud=230400"}, 1, false, 600, 11 * ms},
      {"a reader at 300", {"--port", "0+1=pair,baud=300"}, 1, false, 600, 16 * ms},
      {"a reader of its own loop at 115200", {"--port", "0=loop,baud=115200"}, 0, false, 600,
       16 * ms},
      {"a sender with a full queue", {"--port", "0+1=pair,baud=115200"}, 0, true, 600, 16 * ms},
      {"a sender whose queue runs low", {"--port", "0+1=pair,baud=115200"}, 0, true, 300, 1 * ms},
      // Queues of one unit (256) hold four looks of 64 characters: 5.5 ms, so 5 ms.
      {"a reader with the smallest queues", {"--port", "0+1=pair,baud=115200"}, 1, false, 200,
       5 * ms, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zvx::driver::test::Rig rig(board_of(row.ports));
    zvx::driver::PortDriver& core = rig.core();
    if (row.queue_units != 0) {
      for (int port : {0, 1}) {
        using zvx::driver::test::regs;
        namespace rec = zvx::port_record;
        const zvx::driver::CallOut read = rig.call(
            regs(zvx::service::port_record_access, 0, port, rec::access_bx, rec::read_cx));
        ASSERT_EQ(read.bytes.size(), rec::size);
        std::vector<std::uint8_t> record = read.bytes;
        record[rec::offset::num_in] = row.queue_units;
        record[rec::offset::num_out] = row.queue_units;
        rig.call(regs(zvx::service::port_record_access, 0, port, rec::access_bx, rec::write_cx),
                 record);
      }
    }
    const std::vector<std::uint8_t> text = zvx::driver::test::pattern(row.queued);
    core.queue_accepted(0, text, rig.now());
    // Off the looks' boundaries, with characters on the line still.
    rig.run_for(300'000);
    const std::uint64_t now = rig.now();

    std::string error;
    std::optional<zvx::zvxd::ClientChannels> channels = zvx::zvxd::ClientChannels::create(error);
    ASSERT_TRUE(channels.has_value()) << error;
    const int c = channels->channel_for(row.port);
    ASSERT_GE(c, 0);
    if (row.sends) {
      channels->note_sends(c);
    } else {
      channels->note_receives(c);
    }
    ASSERT_TRUE(channels->refresh(c, core, now, true)) << channels->fault();
    EXPECT_EQ(channels->next_look_ns(c), (now / row.every_ns + 1) * row.every_ns);
    // What waits for the channel (a wait for room) is answered on the same boundaries.
    const std::uint64_t later = now + 3 * row.every_ns + 1;
    EXPECT_EQ(channels->look_at_or_after_ns(c, later),
              (later + row.every_ns - 1) / row.every_ns * row.every_ns);
    if (row.sends) continue;

    std::optional<zvx::sys::Mapping> m =
        zvx::sys::Mapping::map(channels->fd(), ch::region_bytes, false);
    ASSERT_TRUE(m.has_value());
    const auto* shared = reinterpret_cast<const ch::Channel*>(m->data());
    const zvx::driver::PortView sender = core.view(0);
    ASSERT_TRUE(sender.transmitting);
    const std::uint64_t next_end =
        core.view(row.port).last_receive_ns +
        zvx::driver::pacing::character_ns(
            zvx::driver::pacing::character_units(sender.line_control), sender.baud);
    const std::uint64_t copying_look =
        (std::max(now + 1, next_end) + row.every_ns - 1) / row.every_ns * row.every_ns;
    // The word says microseconds: the look, a quarter of a millisecond after it.
    EXPECT_EQ(ch::load(shared[c].rx_due), ch::rx_due_word(copying_look + 250'000));
  }
}

// A streaming channel through which nothing moved since its refresh stays live through its
// next looks, however far apart, and is withdrawn once it has been quiet for three of them.
TEST(ClientChannels, AQuietStreamingChannelIsWithdrawnAfterThreeOfItsLooks) {
  zvx::driver::test::Rig rig(board_of({"--port", "0+1=pair,baud=115200"}));
  rig.core().queue_accepted(0, zvx::driver::test::pattern(600), rig.now());
  rig.run_for(300'000);
  std::string error;
  std::optional<zvx::zvxd::ClientChannels> channels = zvx::zvxd::ClientChannels::create(error);
  ASSERT_TRUE(channels.has_value()) << error;
  const int c = channels->channel_for(1);
  ASSERT_GE(c, 0);
  channels->note_receives(c);
  const std::uint64_t start = rig.now();
  ASSERT_TRUE(channels->refresh(c, rig.core(), start, false)) << channels->fault();
  constexpr std::uint64_t every = 16 * ms;
  ASSERT_EQ(channels->next_look_ns(c), (start / every + 1) * every);
  for (std::uint64_t at = channels->next_look_ns(c); at < start + 3 * every;
       at = channels->next_look_ns(c)) {
    ASSERT_TRUE(channels->look(c, rig.core(), at, false)) << channels->fault();
    EXPECT_TRUE(channels->live(c)) << "withdrawn at " << (at - start) / ms << " ms";
  }
  ASSERT_TRUE(channels->look(c, rig.core(), start + 3 * every, false)) << channels->fault();
  EXPECT_FALSE(channels->live(c));
}

// Of a far end outside the board zvxd knows only when its next look is: a reader napping until
// then finds whatever came meanwhile, instead of waking every few milliseconds to find nothing.
TEST(ClientChannels, AReaderOfAFarEndOutsideTheBoardIsToldTheNextLook) {
  zvx::driver::test::Rig rig(board_of({"--port", "0=pty:/nonexistent/zvx-test-port0,baud=115200"}));
  rig.run_for(2'300'000);
  const std::uint64_t now = rig.now();
  std::string error;
  std::optional<zvx::zvxd::ClientChannels> channels = zvx::zvxd::ClientChannels::create(error);
  ASSERT_TRUE(channels.has_value()) << error;
  const int c = channels->channel_for(0);
  ASSERT_GE(c, 0);
  channels->note_receives(c);
  ASSERT_TRUE(channels->refresh(c, rig.core(), now, true)) << channels->fault();
  std::optional<zvx::sys::Mapping> m =
      zvx::sys::Mapping::map(channels->fd(), ch::region_bytes, false);
  ASSERT_TRUE(m.has_value());
  const auto* shared = reinterpret_cast<const ch::Channel*>(m->data());
  EXPECT_EQ(ch::load(shared[c].rx_due), ch::rx_due_word(channels->next_look_ns(c) + 250'000));
}

}  // namespace
