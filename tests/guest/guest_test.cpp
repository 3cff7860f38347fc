// The tty link on the kernel's real serial drivers, in a virtual machine booted once for all
// of these tests (guest_rig.h): the 8250 driver on a 16550A in loopback mode, and ftdi_sio on
// an FT232 whose far end is the rig's, pulled out and put back through QEMU's monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/guest/guest_rig.h"
#include "tests/support/e2e.h"
#include "tests/support/loopcheck_rate.h"
#include "tests/support/screen_model.h"

namespace zvx::guest {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The status bits svcmenu named: the words inside "(...)" of its "Return value" line.
std::set<std::string> named_bits(const std::string& line) {
  std::set<std::string> bits;
  const std::size_t open = line.find('(');
  const std::size_t close = line.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return bits;
  std::istringstream words(line.substr(open + 1, close - open - 1));
  for (std::string w; words >> w;) bits.insert(w);
  return bits;
}

class Guest : public ::testing::Test {
 protected:
  void SetUp() override {
    const GuestRun& run = guest_run();
    if (!run.skipped.empty()) GTEST_SKIP() << "no guest: " << run.skipped;
    ASSERT_TRUE(run.failure.empty()) << run.failure << "\nconsole:\n" << run.console;
  }
  static const std::string& result(const std::string& key) {
    static const std::string none = "(not reported)";
    const auto& results = guest_run().results;
    const auto it = results.find(key);
    return it == results.end() ? none : it->second;
  }
  static const std::string& blob(const std::string& name) {
    static const std::string none;
    const auto& blobs = guest_run().blobs;
    const auto it = blobs.find(name);
    return it == blobs.end() ? none : it->second;
  }
};

TEST_F(Guest, BootsWithBothDevicesAndTheDriverServesThem) {
  EXPECT_EQ(result("uart-loop"), "0");
  EXPECT_EQ(result("ftdi-present"), "/dev/ttyUSB0");
  EXPECT_EQ(result("zvxd-started"), "0");
  EXPECT_EQ(result("zvxd-exit"), "0") << blob("zvxd-log");
}

TEST_F(Guest, ASecondDriverAndAnotherUsersProgramAreRefusedTheDevice) {
  EXPECT_EQ(result("second-zvxd-status"), "1");
  EXPECT_TRUE(contains(blob("second-zvxd"),
                       "zvxd: port 0: /dev/ttyS1 is in use by another program (a zvxd or a "
                       "terminal program holds its lock)"))
      << blob("second-zvxd");
  // TIOCEXCL: the kernel refuses every other opener but root.
  EXPECT_EQ(result("other-user-open"), "refused: Device or resource busy");
}

// The first `n` rows of the screen, one line each.
std::string rows_of(const e2e::ScreenModel& screen, int n) {
  std::string text;
  for (int row = 1; row <= n; ++row) text += screen.text(row, 1, e2e::ScreenModel::cols) + "\n";
  return text;
}

// The ticks of every cycle loopcheck showed for `port` (its rate field at row port + 5,
// column 5): a rate of packet / (ticks x 54.95 ms), "------" for a cycle within one tick.
std::vector<int> cycle_ticks(const std::string& shown, int port, int packet) {
  const std::string field_at = "\x1b[" + std::to_string(port + 5) + ";5H";
  std::vector<int> ticks;
  for (std::size_t at = shown.find(field_at); at != std::string::npos;
       at = shown.find(field_at, at + 1)) {
    const std::string field = shown.substr(at + field_at.size(), 8);
    const int n = e2e::ticks_of_rate(field, packet);
    EXPECT_EQ(field, n > 0 ? e2e::rate_field(packet, n) + "  " : "------  ") << "port " << port;
    ticks.push_back(n);
  }
  return ticks;
}

TEST_F(Guest, LoopcheckOnThe8250ShowsTheLineRateWithinWholeTicks) {
  struct Row {
    int baud;
    int packet;
  };
  for (const Row r : {Row{9600, 256}, Row{38400, 1024}, Row{115200, 1024}}) {
    const std::string name = "loopcheck-" + std::to_string(r.baud);
    SCOPED_TRACE(name);
    EXPECT_EQ(result(name + "-lineconf"), "0");
    EXPECT_EQ(result(name + "-status"), "0");
    const e2e::ScreenModel screen(blob(name));
    EXPECT_EQ(screen.text(5, 1, 4), "000 ");
    // A packet takes packet x 10 bit times on the line: no cycle of the UART's port may take
    // fewer whole ticks than that. A machine without KVM adds to every cycle; the fastest on
    // the UART is within a tick of the fastest on zvxd's own loopback plug beside it.
    const int fewest =
        static_cast<int>(std::floor(r.packet * 10.0 / r.baud / loopcheck::SECONDS_PER_TICK));
    const std::vector<int> uart = cycle_ticks(blob(name), 0, r.packet);
    const std::vector<int> plug = cycle_ticks(blob(name), 2, r.packet);
    ASSERT_GE(uart.size(), 3u);
    ASSERT_GE(plug.size(), 3u);
    const auto listed = [](const std::vector<int>& ticks) {
      std::string text;
      for (const int n : ticks) text += std::to_string(n) + " ";
      return text;
    };
    for (const int n : uart) {
      EXPECT_GE(n, fewest) << "a cycle faster than the line; the UART's cycles in ticks: "
                           << listed(uart) << "\n" << rows_of(screen, 12);
    }
    for (const int n : plug) {
      EXPECT_GE(n, fewest) << "a cycle of the plug faster than the line; its cycles in ticks: "
                           << listed(plug);
    }
    EXPECT_LE(*std::min_element(uart.begin(), uart.end()),
              *std::min_element(plug.begin(), plug.end()) + 1);
    EXPECT_EQ(screen.text(6, 1, 12).substr(0, 4), "001 ");
    EXPECT_EQ(screen.text(6, 12, 1), "E");  // the adapter: nothing comes back
  }
}

TEST_F(Guest, LineSettingsReachTheDeviceAndARateItCannotReachIsRefused) {
  struct Row {
    std::string key;
    std::string status;
    std::string device;  // as the kernel holds it afterwards
  };
  const std::vector<Row> rows = {
      {"uart-19200,e,7,1", "0", "19200 7e1"},
      {"uart-2400,o,8,2", "0", "2400 8o2"},
      // Not a standard rate, but 115200 / 8 exactly.
      {"uart-14400,n,8,1", "0", "14400 8n1"},
      // 115200 / 4 is 28800, 8% off: refused, and the port keeps 14400. (lineconf does not
      // read the settings back, so it ends with 0 all the same.)
      {"uart-31250,n,8,1", "0", "14400 8n1"},
      {"uart-1200,n,7,2", "0", "1200 7n2"},
      // Past the UART's clock: no divisor reaches it; the port keeps all it had.
      {"uart-1500000,n,8,1", "0", "1200 7n2"},
      // The FT232's fractional divisor reaches 31250 exactly, and 1,000,000 (its 48 MHz over
      // 16 over 3); above its 3,000,000 the kernel's driver falls back to 9600, which the
      // link takes as a refusal, and the port keeps 1,000,000.
      {"ftdi-31250,n,8,1", "0", "31250 8n1"},
      {"ftdi-115200,n,8,1", "0", "115200 8n1"},
      {"ftdi-1000000,n,8,1", "0", "1000000 8n1"},
      {"ftdi-3500000,n,8,1", "0", "1000000 8n1"},
  };
  for (const Row& r : rows) {
    const std::string& got = result("lineconf-" + r.key);
    EXPECT_TRUE(contains(got, "status=" + r.status + " device=" + r.device + " ")) << r.key << ": " << got;
    // lineconf shows what the driver holds: the device's rate.
    const std::string baud = r.device.substr(0, r.device.find(' '));
    EXPECT_TRUE(contains(got, "Baud = " + baud + " ")) << r.key << ": " << got;
  }
  // Each refused rate is one line of the driver's, naming the port and both rates.
  const std::string& log = blob("zvxd-log");
  for (const char* line :
       {"zvxd: port 0: 31250 baud refused (the device cannot run it within 2%); the port keeps "
        "14400 baud\n",
        "zvxd: port 0: 1500000 baud refused (the device cannot run it within 2%); the port keeps "
        "1200 baud\n",
        "zvxd: port 1: 3500000 baud refused (the device cannot run it within 2%); the port keeps "
        "1000000 baud\n"}) {
    EXPECT_EQ(e2e::occurrences(log, line), 1u) << line << log;
  }
}

TEST_F(Guest, TheStatusFollowsTheLoopbacksLinesWithDeltasOnceAfterAChange) {
  struct Row {
    std::string dtr_rts;
    std::set<std::string> deltas;  // on the first look after the change
  };
  // From DTR and RTS up: each row changes one line.
  const std::vector<Row> rows = {
      {"01", {"DELTA_DSR"}}, {"00", {"DELTA_CTS"}}, {"10", {"DELTA_DSR"}}, {"11", {"DELTA_CTS"}}};
  for (const Row& r : rows) {
    SCOPED_TRACE("DTR RTS " + r.dtr_rts);
    const bool dtr = r.dtr_rts[0] == '1';
    const bool rts = r.dtr_rts[1] == '1';
    EXPECT_EQ(result("lines-" + r.dtr_rts + "-device"),
              std::string("DTR=") + (dtr ? "1" : "0") + " RTS=" + (rts ? "1" : "0"));
    const std::set<std::string> first = named_bits(result("lines-" + r.dtr_rts + "-first"));
    const std::set<std::string> second = named_bits(result("lines-" + r.dtr_rts + "-second"));
    for (const std::set<std::string>* look : {&first, &second}) {
      EXPECT_EQ(look->count("CTS"), rts ? 1u : 0u);
      EXPECT_EQ(look->count("DSR"), dtr ? 1u : 0u);
      EXPECT_EQ(look->count("CD"), 1u);  // OUT2, which the 8250 driver keeps up
      EXPECT_EQ(look->count("RI"), 0u);
    }
    for (const char* delta : {"DELTA_CTS", "DELTA_DSR", "DELTA_CD", "DELTA_RI"}) {
      EXPECT_EQ(first.count(delta), r.deltas.count(delta)) << delta;
      EXPECT_EQ(second.count(delta), 0u) << delta;
    }
  }
  // OUT1 is RI in loopback mode; the link does not drive it, the test's helper does.
  EXPECT_EQ(named_bits(result("lines-out1-on")).count("RI"), 1u) << result("lines-out1-on");
  EXPECT_EQ(named_bits(result("lines-out1-off")).count("RI"), 0u) << result("lines-out1-off");
}

TEST_F(Guest, ABreakFromTheFarEndIsBreakInterruptAndTheDriverCountsIt) {
  EXPECT_EQ(result("host-break"), "ok");
  EXPECT_EQ(result("break-seen"), "0");
  EXPECT_EQ(named_bits(result("break-status")).count("BRK_INTERRUPT"), 1u) << result("break-status");
  EXPECT_EQ(named_bits(result("break-status-next")).count("BRK_INTERRUPT"), 0u)
      << result("break-status-next");
  EXPECT_GT(std::atoi(result("break-count-after").c_str()),
            std::atoi(result("break-count-before").c_str()));
}

TEST_F(Guest, SixtyFourKilobytesGoEachWayAtOnceThroughTheAdapterExactly) {
  const GuestRun& run = guest_run();
  // At 1,000,000 baud, which the emulated FT232 takes (QEMU works the rate out of its divisor).
  EXPECT_EQ(result("ftdi-exchange-device"), "1000000 8n1");
  const std::string as_stored = e2e::written_as_text(run.usb_sent);
  EXPECT_EQ(result("host-ftdi-exchange"), "ok " + std::to_string(as_stored.size()));
  EXPECT_EQ(result("host-ftdi-drained"), "sent=65536 received=65536");
  // What the guest's portfeed sent is what came out at the far end...
  ASSERT_EQ(run.usb_exchanged.size(), 65536u);
  EXPECT_EQ(sha256_hex(run.usb_exchanged), result("ftdi-sent-sum"));
  // ...and portdump captured what the far end wrote, in its DOS text file.
  EXPECT_EQ(result("ftdi-received"),
            "size=" + std::to_string(as_stored.size()) + " sum=" + sha256_hex(as_stored));
  EXPECT_TRUE(contains(result("ftdi-portfeed"), "status=0")) << result("ftdi-portfeed");
  EXPECT_TRUE(contains(result("ftdi-portdump"), "status=0")) << result("ftdi-portdump");
  EXPECT_FALSE(contains(blob("ftdi-status"), "dropped")) << blob("ftdi-status");
}

TEST_F(Guest, APulledAdapterTimesOutItsPortAloneAndIsReopenedWithItsSettingsWhenPutBack) {
  EXPECT_EQ(result("unplug-before"), "57600 7e1 DTR=0 RTS=1");
  // Pulled out in the middle of a transfer.
  EXPECT_EQ(result("unplug-gone"), "0") << blob("unplug-status");
  EXPECT_TRUE(contains(blob("unplug-status"),
                       "far end: tty /dev/ttyUSB0, gone (every call answers TIMEOUT); it is "
                       "opened again when it returns"))
      << blob("unplug-status");
  EXPECT_TRUE(contains(result("unplug-node"), "No such file")) << result("unplug-node");
  EXPECT_EQ(named_bits(result("unplug-port1")).count("TIMEOUT"), 1u) << result("unplug-port1");
  EXPECT_EQ(named_bits(result("unplug-port0")).count("TIMEOUT"), 0u) << result("unplug-port0");
  EXPECT_TRUE(contains(result("unplug-port2"), "Character is :!:")) << result("unplug-port2");
  EXPECT_TRUE(contains(result("unplug-portfeed"), "status=1")) << result("unplug-portfeed");
  // Put back: the same name, the port's settings and lines, and bytes flow again.
  EXPECT_EQ(result("replug-back"), "0") << blob("replug-status");
  EXPECT_TRUE(contains(blob("replug-status"), "far end: tty /dev/ttyUSB0, came back 1 time"))
      << blob("replug-status");
  EXPECT_EQ(result("replug-device"), "57600 7e1 DTR=0 RTS=1");
  EXPECT_EQ(named_bits(result("replug-port1")).count("TIMEOUT"), 0u) << result("replug-port1");
  EXPECT_EQ(result("host-ftdi-expect"), "seen");
  const std::string& log = blob("zvxd-log");
  EXPECT_TRUE(contains(log,
                       "zvxd: port 1: /dev/ttyUSB0 is gone; every call on the port answers "
                       "TIMEOUT until it returns\n"))
      << log;
  EXPECT_TRUE(contains(log,
                       "zvxd: port 1: /dev/ttyUSB0 is back: opened again with 57600 baud, line "
                       "control 1Ah, its flow control and DTR/RTS as the port had them\n"))
      << log;
}

}  // namespace
}  // namespace zvx::guest
