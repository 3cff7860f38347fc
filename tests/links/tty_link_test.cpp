// The tty link on the driver core with a virtual clock: its data path, settings and emulated
// lines against a pseudo-terminal's slave given as the device; what only a real UART shows
// (modem lines, counters, break, a rate it cannot run) through a double of the device.
#include "driver/zvxd/links/tty_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>

#include "driver/core/staged_input.h"
#include "platform/pc.h"
#include "tests/links/link_rig.h"
#include "tests/support/e2e.h"

namespace zvx::zvxd::test {
namespace {

using driver::LinkKind;
using driver::PortConfig;
using driver::ServiceCall;
using driver::test::regs;

constexpr int tty_port = 12;

struct TtyOnPty {
  Rig rig{config_with(LinkKind::tty, tty_port)};
  Pty pty = open_pty();
  std::shared_ptr<TtyLink> link;

  TtyOnPty() {
    std::string error;
    link = TtyLink::open(*rig.core().link_port(tty_port),
                         PortConfig{tty_port, LinkKind::tty, -1, 9600, 0x03, pty.slave_path},
                         rig.now(), error);
    EXPECT_TRUE(link) << error;
    if (link) rig.core().set_link(tty_port, link);
  }
};

TEST(TtyLinkOnAPseudoTerminal, CarriesBytesBothWaysAtTheLineRateWithEmulatedLines) {
  TtyOnPty t;
  ASSERT_TRUE(t.link);
  EXPECT_TRUE(t.link->emulated());
  // No modem lines on a pseudo-terminal: CTS, DSR and CD are up while the device is there.
  EXPECT_EQ(t.rig.status(tty_port) & 0xF0, status::cts | status::dsr | status::cd);

  // In: the far end writes; the bytes reach the port at the line's pace.
  write_bytes(t.pty.master.get(), "hello");
  ASSERT_TRUE(pump_until_staged(t.rig, *t.link, 5));
  const std::uint64_t start = t.rig.now();
  EXPECT_EQ(text_of(t.rig.receive(tty_port, 5)), "hello");
  EXPECT_EQ(t.rig.now() - start, driver::test::run_ns(5));

  // Out: the port's characters reach the far end.
  EXPECT_EQ(t.rig.send(tty_port, driver::test::bytes_of("world\n")), 6);
  t.rig.run_for(6 * char_ns_9600);
  EXPECT_EQ(t.rig.core().view(tty_port).sent, 6u);
  EXPECT_EQ(read_bytes(t.pty.master.get(), 6), "world\n");  // raw: no CR added
}

TEST(TtyLinkOnAPseudoTerminal, TheDeviceTakesThePortsSettingsAndProtocol) {
  TtyOnPty t;
  ASSERT_TRUE(t.link);
  struct Row {
    const char* name;
    std::uint8_t line_control;
    std::uint32_t baud;
    tcflag_t format;  // CSIZE PARENB PARODD CMSPAR CSTOPB for the device
    speed_t speed;    // 0: a rate with no B constant, read back as a number
  };
  const std::vector<Row> rows = {
      {"115200 8N1", 0x03, 115200, CS8, B115200},
      {"1200 7E1", 0x1A, 1200, CS7 | PARENB, B1200},
      {"57600 8N2", 0x07, 57600, CS8 | CSTOPB, B57600},
      {"300 5O1", 0x08, 300, CS5 | PARENB | PARODD, B300},
      {"31250 6N1, no standard rate", 0x01, 31250, CS6, 0},
      {"100 7O2", 0x0E, 100, CS7 | PARENB | PARODD | CSTOPB, 0},
      {"2400 7 mark 1", 0x12, 2400, CS7 | PARENB | PARODD | CMSPAR, B2400},
      {"1500000 8N1", 0x03, 1'500'000, CS8, B1500000},
      {"3000000 8N1", 0x03, 3'000'000, CS8, B3000000},
      {"4000000 7E1", 0x1A, 4'000'000, CS7 | PARENB, B4000000},
      {"1234567 8N1, no standard rate", 0x03, 1'234'567, CS8, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    t.rig.init(tty_port, r.line_control, r.baud);
    EXPECT_EQ(line_cflag(r.line_control), r.format);
    // tcgetattr on the master shows the slave's settings. A pseudo-terminal keeps the rate
    // and the stop bits; it always reads back 8 bits without parity.
    termios tio{};
    ASSERT_EQ(::tcgetattr(t.pty.master.get(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSTOPB, r.format & CSTOPB);
    if (r.speed != 0) {
      EXPECT_EQ(::cfgetospeed(&tio), r.speed);
    }
    const std::optional<LineSettings> held = device_line_settings(t.pty.master.get());
    ASSERT_TRUE(held);
    EXPECT_EQ(held->baud, r.baud);
    // 0Ch reads back what the driver holds: the same.
    const driver::CallOut back = t.rig.call(regs(service::read_port_settings, 0, tty_port));
    EXPECT_EQ(back.regs.al(), r.line_control);
    EXPECT_EQ(back.regs.bx | (back.regs.cx << 16), r.baud);
  }

  struct FlowRow {
    const char* name;
    std::uint8_t code;
    std::uint8_t on;
    std::uint8_t off;
    tcflag_t iflag;  // IXON IXOFF
    bool crtscts;
  };
  const std::vector<FlowRow> flows = {
      {"XON/XOFF", protocol::xon_xoff, 0x11, 0x13, IXON | IXOFF, false},
      {"XON/XOFF on other characters", protocol::xon_xoff_pcterm, 0x01, 0x02, IXON | IXOFF, false},
      {"CTS/RTS", protocol::cts_rts, 0x11, 0x13, 0, true},
      {"none", protocol::none, 0x11, 0x13, 0, false},
  };
  for (const FlowRow& f : flows) {
    SCOPED_TRACE(f.name);
    t.rig.set_protocol(tty_port, f.code, f.on, f.off);
    termios tio{};
    ASSERT_EQ(::tcgetattr(t.pty.master.get(), &tio), 0);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), f.iflag);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, f.crtscts);
    if (f.iflag != 0) {
      EXPECT_EQ(tio.c_cc[VSTART], f.on);
      EXPECT_EQ(tio.c_cc[VSTOP], f.off);
    }
  }
}

TEST(TtyLinkOnAPseudoTerminal, InputBeyondTheQueueIsDroppedCountedAndMarked) {
  TtyOnPty t;
  ASSERT_TRUE(t.link);
  const std::string sent = every_byte(6000);
  write_bytes(t.pty.master.get(), sent);
  // Nobody reads the port: the far end's bytes keep coming at the line rate.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (t.rig.core().view(tty_port).received < sent.size() &&
         std::chrono::steady_clock::now() < deadline) {
    pump(t.rig, *t.link, 20ms);
    t.rig.run_for(t.link->staged() * char_ns_9600);
  }
  const driver::PortView v = t.rig.core().view(tty_port);
  EXPECT_EQ(v.received, sent.size());
  EXPECT_EQ(v.input_count, v.input_capacity);
  EXPECT_EQ(v.dropped, sent.size() - v.input_capacity);
  EXPECT_NE(t.rig.status(tty_port) & status::ovr_error, 0);
  EXPECT_EQ(text_of(t.rig.receive(tty_port, static_cast<std::uint16_t>(v.input_capacity))),
            sent.substr(0, v.input_capacity));
}

TEST(TtyLinkOnAPseudoTerminal, FlushEmptiesWhatIsOnItsWayIn) {
  TtyOnPty t;
  ASSERT_TRUE(t.link);
  write_bytes(t.pty.master.get(), std::string(100, 'x'));
  ASSERT_TRUE(pump_until_staged(t.rig, *t.link, 100));
  t.rig.run_for(char_ns_9600 * 3 / 2);
  EXPECT_EQ(t.rig.core().view(tty_port).input_count, 1u);
  t.rig.call(regs(service::flush_buffers, 0, tty_port));
  t.rig.run_for(200 * char_ns_9600);
  EXPECT_EQ(t.rig.core().view(tty_port).input_count, 0u);
  EXPECT_EQ(t.link->staged(), 0u);
}

TEST(TtyLinkOnAPseudoTerminal, ADeviceThatVanishesAnswersTimeoutAndTheOthersGoOn) {
  TtyOnPty t;
  ASSERT_TRUE(t.link);
  t.pty.master.reset();  // the far end goes, as a USB adapter pulled out
  EXPECT_TRUE(pump(t.rig, *t.link));
  EXPECT_TRUE(t.link->vanished());
  EXPECT_FALSE(t.link->watched());
  EXPECT_NE(t.link->describe().find("gone"), std::string::npos);
  struct Row {
    const char* name;
    Regs in;
    std::uint16_t timeout_bit;  // in AX
  };
  const std::vector<Row> rows = {
      {"03h", regs(service::port_status, 0, tty_port), status::timeout},
      {"01h", regs(service::output_char, 'a', tty_port), status::timeout},
      {"02h", regs(service::receive_char, 0, tty_port), status::timeout},
      {"04h", regs(service::ext_port_init, 0x03, tty_port, 1200), status::timeout},
      {"03h again", regs(service::port_status, 0, tty_port), status::timeout},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_NE(t.rig.call(r.in).regs.ax & r.timeout_bit, 0);
  }
  // The settings stay as they were; the looped port serves on.
  EXPECT_EQ(t.rig.call(regs(service::read_port_settings, 0, tty_port)).regs.bx, 9600);
  EXPECT_EQ(t.rig.status(0) & status::timeout, 0);
  EXPECT_EQ(t.rig.send(0, driver::test::bytes_of("ok")), 2);
  EXPECT_EQ(text_of(t.rig.receive(0, 2)), "ok");
}

// What only a real UART shows, from a double of the device.
class FakeDevice final : public SerialDevice {
 public:
  struct State {
    unsigned lines = 0;
    SerialCounters counters;
    int lines_error = 0;
    std::uint32_t refused_baud = 0;
    unsigned outputs = 0;
    std::vector<bool> breaks;
    std::uint8_t flow_code = 0xFF;
    std::uint8_t flow_on = 0;
    std::uint8_t flow_off = 0;
    int flushes = 0;
  };
  explicit FakeDevice(State& state) : s_(state) {}
  int make_raw() override { return 0; }
  int set_line(const LineSettings& settings) override {
    return settings.baud == s_.refused_baud ? EINVAL : 0;
  }
  int set_flow(std::uint8_t code, std::uint8_t on, std::uint8_t off) override {
    s_.flow_code = code;
    s_.flow_on = on;
    s_.flow_off = off;
    return 0;
  }
  int flush() override {
    ++s_.flushes;
    return 0;
  }
  int modem_lines(unsigned& lines) override {
    lines = s_.lines;
    return s_.lines_error;
  }
  int set_outputs(unsigned lines) override {
    s_.outputs = lines;
    return 0;
  }
  int counters(SerialCounters& c) override {
    c = s_.counters;
    return 0;
  }
  int set_break(bool on) override {
    s_.breaks.push_back(on);
    return 0;
  }

 private:
  State& s_;
};

struct TtyOnFake {
  Rig rig{config_with(LinkKind::tty, tty_port)};
  FakeDevice::State device;
  std::shared_ptr<TtyLink> link;

  TtyOnFake() {
    // No descriptor: these tests are about the device's control, not its bytes.
    link = std::make_shared<TtyLink>(*rig.core().link_port(tty_port), UniqueFd{},
                                     std::make_unique<FakeDevice>(device), "/dev/ttyFAKE0");
    std::string error;
    EXPECT_TRUE(link->start(LineSettings{0x03, 9600}, rig.now(), error)) << error;
    rig.core().set_link(tty_port, link);
  }
  // One look of the link at the device, then the status word (which clears its latches).
  std::uint16_t look_and_status() {
    rig.run_for(tty_look_interval_ns);
    return rig.status(tty_port);
  }
};

TEST(TtyLinkOnAUart, LinesDeltasAndErrorsComeFromTheModemIoctlAndTheCounters) {
  TtyOnFake t;
  EXPECT_FALSE(t.link->emulated());
  t.look_and_status();
  struct Row {
    const char* name;
    unsigned lines;
    void (*count)(SerialCounters&);
    std::uint16_t expected;  // the status word without TH_EMPTY and TS_EMPTY
  };
  const std::vector<Row> rows = {
      {"CTS rises", modem_line::cts, [](SerialCounters& c) { ++c.cts; },
       status::cts | status::delta_cts},
      {"DSR and CD rise", modem_line::cts | modem_line::dsr | modem_line::cd,
       [](SerialCounters& c) {
         ++c.dsr;
         ++c.dcd;
       },
       status::cts | status::dsr | status::cd | status::delta_dsr | status::delta_cd},
      {"nothing moves", modem_line::cts | modem_line::dsr | modem_line::cd, [](SerialCounters&) {},
       status::cts | status::dsr | status::cd},
      {"RI rang between two looks", modem_line::cts | modem_line::dsr | modem_line::cd,
       [](SerialCounters& c) { c.rng += 2; },
       status::cts | status::dsr | status::cd | status::delta_ri},
      {"CTS dropped and came back between two looks",
       modem_line::cts | modem_line::dsr | modem_line::cd, [](SerialCounters& c) { c.cts += 2; },
       status::cts | status::dsr | status::cd | status::delta_cts},
      {"CD falls", modem_line::cts | modem_line::dsr, [](SerialCounters& c) { ++c.dcd; },
       status::cts | status::dsr | status::delta_cd},
      {"framing and parity errors", modem_line::cts | modem_line::dsr,
       [](SerialCounters& c) {
         ++c.frame;
         c.parity += 3;
       },
       status::cts | status::dsr | status::frm_error | status::par_error},
      {"the UART's overrun and a break", modem_line::cts | modem_line::dsr,
       [](SerialCounters& c) {
         ++c.overrun;
         ++c.brk;
       },
       status::cts | status::dsr | status::ovr_error | status::brk_interrupt},
      {"the kernel's buffer overran", modem_line::cts | modem_line::dsr,
       [](SerialCounters& c) { ++c.buf_overrun; }, status::cts | status::dsr | status::ovr_error},
      {"a counter wraps", modem_line::cts | modem_line::dsr,
       [](SerialCounters& c) { c.frame = 0xFFFFFFFFu; },
       status::cts | status::dsr | status::frm_error},
      {"all quiet again", modem_line::cts | modem_line::dsr, [](SerialCounters&) {},
       status::cts | status::dsr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    t.device.lines = r.lines;
    r.count(t.device.counters);
    const std::uint16_t word = t.look_and_status();
    EXPECT_EQ(word & ~(status::th_empty | status::ts_empty), r.expected);
  }
}

TEST(TtyLinkOnAUart, BreakModemControlProtocolAndFlushReachTheDevice) {
  TtyOnFake t;
  // The port starts with DTR and RTS raised, and the device with them.
  EXPECT_EQ(t.device.outputs, modem_line::dtr | modem_line::rts);
  struct LinesRow {
    std::uint8_t al;
    unsigned device;
  };
  for (const LinesRow& r : std::vector<LinesRow>{{0x00, 0},
                                                 {0x01, modem_line::dtr},
                                                 {0x02, modem_line::rts},
                                                 {0x03, modem_line::dtr | modem_line::rts}}) {
    t.rig.set_lines(tty_port, r.al);
    EXPECT_EQ(t.device.outputs, r.device) << int{r.al};
  }

  // 07h for 3 ticks: on at once, off when the core's timer ends it; the call waits so long.
  ServiceCall brk(driver::CallIn{regs(service::send_break, 1, tty_port, 3), 0, {}});
  EXPECT_FALSE(t.rig.start(brk));
  EXPECT_EQ(t.device.breaks, std::vector<bool>{true});
  const std::uint64_t start = t.rig.now();
  t.rig.run_for(ns_at_tick(3) - 1);
  EXPECT_EQ(t.device.breaks, std::vector<bool>{true});
  t.rig.run_for(1);
  EXPECT_EQ(t.device.breaks, (std::vector<bool>{true, false}));
  EXPECT_TRUE(t.rig.core().serve(brk, t.rig.now()));
  EXPECT_EQ(t.rig.now() - start, ns_at_tick(3));

  t.rig.set_protocol(tty_port, protocol::xon_xoff, 0x05, 0x06);
  EXPECT_EQ(t.device.flow_code, protocol::xon_xoff);
  EXPECT_EQ(t.device.flow_on, 0x05);
  EXPECT_EQ(t.device.flow_off, 0x06);
  t.rig.call(regs(service::flush_buffers, 0, tty_port));
  EXPECT_EQ(t.device.flushes, 1);
}

// What a device brings in reaches the port at the line's exact pace however fast it came: at
// 3,000,000 baud a character is 3333.3 ns, and 4000 of them arrive over exactly their bits'
// time. (Rounded up per character, they would fall behind a device that sends at the rate
// until the staging filled; rounded down, they would come faster than the line.)
TEST(StagedInput, HandsBytesInAtTheLinesExactPace) {
  for (const std::uint32_t baud : {9600u, 1'500'000u, 3'000'000u, 4'000'000u}) {
    SCOPED_TRACE(baud);
    driver::DriverConfig config;
    config.ports = {PortConfig{12, LinkKind::open, -1, baud}};
    driver::test::Rig rig(config);
    driver::LinkPort* port = rig.core().link_port(12);
    ASSERT_NE(port, nullptr);
    driver::StagedInput staging;
    const std::string bytes = every_byte(4000);
    staging.take(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0,
                 port->character_ns());
    const std::uint64_t end = driver::test::run_ns(4000, baud);
    staging.deliver_due(*port, end - 1);
    EXPECT_EQ(rig.core().view(12).received, 3999u);
    staging.deliver_due(*port, end);
    EXPECT_EQ(rig.core().view(12).received, 4000u);
    EXPECT_EQ(rig.core().view(12).last_receive_ns, end);
    EXPECT_TRUE(staging.empty());
  }
}

// An 8250's rate is its clock over 16 divided by a whole number that fits its divisor latch;
// the kernel's driver reads back the rate asked, so the link works the divisor's rate out.
TEST(TtyLinkOnAUart, AnEightTwoFiftyRunsTheRatesItsDivisorReachesWithinTwoPerCent) {
  struct Row {
    std::uint32_t baud_base;
    std::uint32_t baud;
    bool runs;
  };
  const std::vector<Row> rows = {
      {115200, 115200, true},  {115200, 14400, true},    {115200, 28800, true},
      {115200, 31250, false},  {115200, 230400, false},  {115200, 1'500'000, false},
      {115200, 2, true},       {115200, 1, false},       {115200, 0, false},
      // A fast UART's clock (24 MHz over 16): 1,500,000 is its divisor 1; 1,000,000 is 1.5.
      {1'500'000, 1'500'000, true}, {1'500'000, 750'000, true}, {1'500'000, 1'000'000, false},
      {921600, 921600, true},  {921600, 1'000'000, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(uart_divisor_runs(r.baud_base, r.baud), r.runs) << r.baud_base << " / " << r.baud;
  }
}

TEST(TtyLinkOnAUart, ARateTheDeviceCannotRunIsRefusedAndNothingChanges) {
  TtyOnFake t;
  t.device.refused_baud = 100000;
  t.rig.init(tty_port, 0x03, 57600);
  std::vector<std::string> told;
  t.rig.core().on_rate_refused([&told](int port, std::uint32_t asked, std::uint32_t kept) {
    told.push_back(std::to_string(port) + " " + std::to_string(asked) + " " +
                   std::to_string(kept));
  });
  t.look_and_status();
  const std::uint16_t before = t.rig.status(tty_port);
  const driver::CallOut refused =
      t.rig.call(regs(service::ext_port_init, 0x1A, tty_port, 100000 & 0xFFFF, 100000 >> 16));
  EXPECT_EQ(refused.regs.ax, before);
  const driver::CallOut back = t.rig.call(regs(service::read_port_settings, 0, tty_port));
  EXPECT_EQ(back.regs.al(), 0x03);
  EXPECT_EQ(back.regs.bx | (back.regs.cx << 16), 57600);
  EXPECT_EQ(t.rig.core().view(tty_port).baud, 57600u);
  // The host is told once, with the rate asked and the one kept.
  EXPECT_EQ(told, std::vector<std::string>{std::to_string(tty_port) + " 100000 57600"});
}

TEST(TtyLinkOnAUart, AModemIoctlThatSaysTheDeviceIsGoneMarksThePort) {
  TtyOnFake t;
  t.device.lines = modem_line::cts;
  t.look_and_status();
  t.device.lines_error = EIO;
  const std::uint16_t word = t.look_and_status();
  EXPECT_NE(word & status::timeout, 0);
  EXPECT_EQ(word & status::cts, 0);
  EXPECT_TRUE(t.link->vanished());
  EXPECT_NE(t.rig.status(tty_port) & status::timeout, 0);
}


// --- a device that goes and comes back; the device held exclusively ---

// A device node that can be pulled out and put back: a link in a folder of the test's to a
// pseudo-terminal's slave, as /dev/ttyUSB0 is to the adapter the kernel made.
struct ReturningDevice {
  e2e::TempDir dir;
  std::string path = dir.file("ttyUSB0");
  Pty pty = open_pty();
  ReturningDevice() { plug(); }
  void plug() {
    ::unlink(path.c_str());
    EXPECT_EQ(::symlink(pty.slave_path.c_str(), path.c_str()), 0);
  }
  void pull_out() {
    pty.master.reset();
    ::unlink(path.c_str());
  }
  void put_back() {
    pty = open_pty();
    plug();
  }
};

TEST(TtyLinkOnAPseudoTerminal, ADeviceThatComesBackIsOpenedAgainWithThePortsSettings) {
  Rig rig{config_with(LinkKind::tty, tty_port)};
  ReturningDevice device;
  std::string error;
  auto link = TtyLink::open(*rig.core().link_port(tty_port),
                            PortConfig{tty_port, LinkKind::tty, -1, 9600, 0x03, device.path},
                            rig.now(), error);
  ASSERT_TRUE(link) << error;
  std::vector<std::string> log;
  link->set_log([&log](const std::string& line) { log.push_back(line); });
  rig.core().set_link(tty_port, link);
  rig.init(tty_port, 0x1A, 1200);
  rig.set_protocol(tty_port, protocol::xon_xoff, 0x01, 0x02);

  device.pull_out();
  EXPECT_TRUE(pump(rig, *link));
  EXPECT_TRUE(link->vanished());
  EXPECT_FALSE(link->watched());  // closed, so the kernel may give the name out again
  EXPECT_EQ(link->describe(), "tty " + device.path +
                                  ", gone (every call answers TIMEOUT); it is opened again when "
                                  "it returns");
  // Looks while it is away find nothing, say nothing more, and come a second apart.
  rig.run_for(3 * tty_return_look_ns);
  EXPECT_TRUE(link->vanished());
  EXPECT_EQ(link->next_event_ns() - rig.now(), tty_return_look_ns);
  EXPECT_NE(rig.status(tty_port) & status::timeout, 0);

  device.put_back();
  rig.run_for(tty_return_look_ns);
  ASSERT_FALSE(link->vanished());
  EXPECT_TRUE(link->watched());
  EXPECT_EQ(rig.status(tty_port) & status::timeout, 0);
  EXPECT_EQ(link->returns(), 1u);
  EXPECT_EQ(link->describe(), "tty " + device.path + ", lines emulated, came back 1 time");
  // The new device has the port's rate, stop bits and flow control.
  termios tio{};
  ASSERT_EQ(::tcgetattr(device.pty.master.get(), &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), B1200);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(tio.c_cc[VSTART], 0x01);
  EXPECT_EQ(tio.c_cc[VSTOP], 0x02);
  // Bytes go both ways again.
  write_bytes(device.pty.master.get(), "back");
  ASSERT_TRUE(pump_until_staged(rig, *link, 4));
  EXPECT_EQ(text_of(rig.receive(tty_port, 4)), "back");
  EXPECT_EQ(rig.send(tty_port, driver::test::bytes_of("ok")), 2);
  rig.run_for(driver::test::run_ns(2, 1200));
  EXPECT_EQ(read_bytes(device.pty.master.get(), 2), "ok");

  const std::vector<std::string> said = {
      "port 12: " + device.path + " is gone; every call on the port answers TIMEOUT until it returns",
      "port 12: " + device.path +
          " is back: opened again with 1200 baud, line control 1Ah, its flow control and DTR/RTS "
          "as the port had them"};
  EXPECT_EQ(log, said);
}

// The errno an open of `path` by another user's program gets (as root: a child that becomes
// nobody; else the test itself, which TIOCEXCL refuses as well).
int open_error_of_another_user(const std::string& path) {
  auto open_error = [&path] {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  if (::geteuid() != 0) return open_error();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    ::_exit(open_error());
  }
  int raw = 0;
  ::waitpid(child, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(TtyLinkOnAPseudoTerminal, TheDeviceIsTheDriversAloneWhileItHoldsIt) {
  Rig rig{config_with(LinkKind::tty, tty_port)};
  Pty pty = open_pty();
  ASSERT_EQ(::chmod(pty.slave_path.c_str(), 0666), 0);  // only TIOCEXCL stands in the way
  std::string error;
  auto link = TtyLink::open(*rig.core().link_port(tty_port),
                            PortConfig{tty_port, LinkKind::tty, -1, 9600, 0x03, pty.slave_path},
                            rig.now(), error);
  ASSERT_TRUE(link) << error;
  // A second driver, or a terminal program that takes the lock as it should: refused.
  OpenedDevice second = open_serial_device(pty.slave_path, error);
  EXPECT_FALSE(second.fd);
  EXPECT_EQ(error, pty.slave_path +
                       " is in use by another program (a zvxd or a terminal program holds its lock)");
  // Any other program of another user: the kernel refuses it.
  EXPECT_EQ(open_error_of_another_user(pty.slave_path), EBUSY);
  // Let go, the device is free again for both.
  link.reset();
  EXPECT_EQ(open_error_of_another_user(pty.slave_path), 0);
  second = open_serial_device(pty.slave_path, error);
  EXPECT_TRUE(second.fd) << error;
}

TEST(TtyLinkNames, TheByIdLinkOfADeviceIsFoundWhereThereIsOne) {
  e2e::TempDir dir;
  const std::string by_id = dir.file("by-id");
  ASSERT_EQ(::mkdir(by_id.c_str(), 0700), 0);
  e2e::write_file(dir.file("ttyUSB0"), "");
  e2e::write_file(dir.file("ttyUSB1"), "");
  ASSERT_EQ(::symlink("../ttyUSB0", (by_id + "/usb-FTDI_FT232R_A1-if00-port0").c_str()), 0);
  struct Row {
    std::string path;
    std::string link;
  };
  const std::vector<Row> rows = {
      {dir.file("ttyUSB0"), by_id + "/usb-FTDI_FT232R_A1-if00-port0"},
      {dir.file("ttyUSB1"), ""},                               // no link names it
      {by_id + "/usb-FTDI_FT232R_A1-if00-port0", ""},          // it is the link already
      {dir.file("ttyNONE"), ""},
  };
  for (const Row& r : rows) EXPECT_EQ(serial_by_id_link(r.path, by_id), r.link) << r.path;
}

}  // namespace
}  // namespace zvx::zvxd::test
