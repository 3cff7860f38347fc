#include "platform/host_pc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/driver_memory.h"
#include "services/port_services.h"
#include "sys/sys.h"

namespace zvx {

namespace {

// Set by the stop signals; the self-pipe wakes a read that is waiting in poll().
volatile std::sig_atomic_t stop_signalled = 0;
int stop_pipe[2] = {-1, -1};

// Bytes the program handed to standard output or its files (the screen is counted apart):
// output is something happening, so a round that wrote is no idle one.
std::uint64_t bytes_written = 0;

extern "C" void on_stop_signal(int) {
  stop_signalled = 1;
  if (stop_pipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &b, 1);
  }
}

// A descriptor as a stream's file. Reads wait in poll() together with the stop pipe, so a stop
// signal ends a waiting read as the end of the input.
class FdFile final : public RawFile {
 public:
  FdFile(int fd, bool owned, bool interruptible) : fd_(fd), owned_(owned), interruptible_(interruptible) {}
  ~FdFile() override { close(); }
  long read(std::uint8_t* buffer, std::size_t size) override {
    if (fd_ < 0) return -1;
    for (;;) {
      if (interruptible_) {
        if (stop_signalled) return 0;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (sys::poll(fds, stop_pipe[0] >= 0 ? 2 : 1, -1) < 0) return -1;
        if (stop_signalled) return 0;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      }
      const ssize_t n = sys::read(fd_, buffer, size);
      if (n < 0) {
        if (errno == EAGAIN) continue;
        return -1;
      }
      return static_cast<long>(n);
    }
  }
  bool write(const std::uint8_t* buffer, std::size_t size) override {
    bytes_written += size;
    return fd_ >= 0 && sys::write_all(fd_, buffer, size);
  }
  bool close() override {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    if (!owned_) return true;
    return sys::close(fd);
  }

 private:
  int fd_;
  bool owned_;
  bool interruptible_;
};

// One terminal whose settings are saved at start and restored on the way out.
class Terminal {
 public:
  explicit Terminal(int fd) : fd_(fd) {
    if (fd_ >= 0 && ::tcgetattr(fd_, &original_) == 0) saved_ = true;
  }
  ~Terminal() { restore(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  [[nodiscard]] bool usable() const { return saved_; }
  // Keys one at a time, without echo; Ctrl-C still raises SIGINT. Enter comes as CR, as the
  // console's key read gives it (a CR echoed goes back to the start of the line, an LF would
  // start a new one).
  void raw() {
    if (!saved_ || is_raw_) return;
    termios t = original_;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSANOW, &t);
    is_raw_ = true;
  }
  void restore() {
    if (!saved_ || !is_raw_) return;
    ::tcsetattr(fd_, TCSANOW, &original_);
    is_raw_ = false;
  }

 private:
  int fd_;
  termios original_{};
  bool saved_ = false;
  bool is_raw_ = false;
};

constexpr int screen_cols = 80;

// A file the program writes. The host flushes every such file whenever the program goes to
// sleep, so what it wrote is in the file while it waits (a capture that `tail -f` follows).
// The list is shared, so the stream and the host may go in either order.
using WrittenFiles = std::vector<Stream*>;
class WrittenFile final : public Stream {
 public:
  WrittenFile(std::unique_ptr<RawFile> file, std::shared_ptr<WrittenFiles> written)
      : Stream(std::move(file), TextMode::dos_text), written_(std::move(written)) {
    written_->push_back(this);
  }
  ~WrittenFile() override {
    written_->erase(std::remove(written_->begin(), written_->end(), this), written_->end());
  }
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;

 private:
  std::shared_ptr<WrittenFiles> written_;
};
constexpr int screen_max_rows = 50;


// A sleep of a job in the background wakes at least this often (in milliseconds) to see
// whether the keyboard has become its own (the job was brought to the foreground).
constexpr int background_look_ms = 500;
// Characters stream in while a watch ended with a change less than this ago; the program then
// naps this long between looks (about eleven characters at 115200 baud).
constexpr std::uint64_t stream_window_ns = 2'000'000;
constexpr std::uint64_t stream_nap_ns = 1'000'000;

// What a program saw between two of its key tests. Two rounds alike in a row, with nothing
// but looking in either, mean the program polls and nothing it can see changes (portdump on an
// idle port, loopcheck with every port marked): the host then sleeps until something it saw
// changes, a key comes or a signal, and the program goes on exactly as before, only with
// fewer rounds.
struct Round {
  static constexpr std::uint64_t fnv_basis = 0xcbf29ce484222325u;
  static constexpr std::uint64_t fnv_prime = 0x100000001b3u;

  std::vector<wire::Condition> seen;  // driver bytes and query answers, as they were read
  bool tick_seen = false;
  std::uint64_t tick = 0;              // the last BIOS tick read
  std::uint64_t painted = fnv_basis;   // what went to the screen, hashed
  // Anything but looking: a call with effects, input, output, the board's window.
  bool acted = false;

  bool operator==(const Round&) const = default;

  void see(const wire::Condition& c) {
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) return;
    if (seen.size() == wire::max_conditions) {
      acted = true;  // more than a watch can carry: not an idle poll of ours
      return;
    }
    seen.push_back(c);
  }
  void paint(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      painted = (painted ^ static_cast<std::uint8_t>(text[i])) * fnv_prime;
    }
  }
  void paint(int value) {
    const char bytes[] = {static_cast<char>(value), static_cast<char>(value >> 8)};
    paint(bytes, sizeof bytes);
  }
};

}  // namespace

struct HostPc::Impl {
  int tty_fd = -1;
  std::unique_ptr<Terminal> tty;
  std::unique_ptr<Terminal> stdin_terminal;
  std::unique_ptr<Stream> in;
  std::unique_ptr<Stream> out;
  std::unique_ptr<DriverLink> link;
  bool warned_no_driver = false;
  bool warned_gone = false;
  bool screen_used = false;
  Round round;        // since the last key test
  Round last;         // the round before it
  std::uint64_t round_written = 0;  // bytes_written when the round began
  // Text placed at a position: the program holds a fixed screen, which a line of the host's
  // on the terminal would scroll. The host's lines wait in `deferred` until it is given back.
  bool screen_held = false;
  std::string deferred;
  std::uint64_t last_change_ns = 0;  // when a watch last ended with a change
  std::shared_ptr<WrittenFiles> written = std::make_shared<WrittenFiles>();
  int rows = 25;
  int row = 1;
  int col = 1;
  char cells[screen_max_rows][screen_cols];  // what the screen shows, blanks where nothing is
  int drawn_rows = 25;  // the most rows the screen had since it was cleared
  struct sigaction old_int {}, old_term {}, old_hup {}, old_pipe {};

  [[nodiscard]] bool keyboard_is_ours() const {
    // The keyboard belongs to the foreground job: a program started in the background (a
    // portdump left capturing with "&") sees no key and never touches the terminal's
    // settings, which would stop it with SIGTTOU. Signals still count as the key.
    return tty && tty->usable() && ::tcgetpgrp(tty_fd) == ::getpgrp();
  }
  [[nodiscard]] bool key_waits() const {
    pollfd p{tty_fd, POLLIN, 0};
    return sys::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }
  bool round_was_idle();
  void sleep_until_change(bool keyboard);

  void tty_write(const std::string& s) const {
    if (tty_fd >= 0) sys::write_all(tty_fd, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  // A line of the host's own on standard error: now, or once the screen is given back.
  void say(const std::string& line) {
    if (screen_held) {
      deferred += line;
      return;
    }
    out->flush();
    std::fputs(line.c_str(), stderr);
  }

  // What the program handed to its ports goes out before it ends: a key or a stop ends the
  // wait, a port held longer than the receive time-out is reported.
  void drain_output() {
    if (!link || stop_signalled || !link->handed_output()) return;
    const bool keyboard = keyboard_is_ours();
    if (keyboard) {
      // Keys one at a time, so that a key pressed while it waits ends the wait.
      tty->raw();
      if (key_waits()) return;
    }
    for (const DriverLink::Held& h : link->drain_output(keyboard ? tty_fd : -1)) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "%u characters for port %d are still in the driver: its line has been held "
                    "for longer than the receive time-out\n",
                    static_cast<unsigned>(h.characters), h.port);
      say(line);
    }
    // What the program was told was accepted may not have gone out.
    if (!link->connected() && !warned_gone) {
      warned_gone = true;
      say("the port driver at " + driver_socket_path() + " " +
          (link->answered_in_time() ? "went away" : "does not answer") +
          " before the characters handed to it had left its ports\n");
    }
  }
};

HostPc::HostPc() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  std::memset(m.cells, ' ', sizeof m.cells);
  if (stop_pipe[0] < 0 && ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_pipe[0] = stop_pipe[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a stop interrupts what waits
  ::sigaction(SIGINT, &sa, &m.old_int);
  ::sigaction(SIGTERM, &sa, &m.old_term);
  ::sigaction(SIGHUP, &sa, &m.old_hup);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // A closed pipe is an error of the write, reported to the program, not a silent death.
  ::sigaction(SIGPIPE, &ignore, &m.old_pipe);

  m.tty_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m.tty_fd >= 0) m.tty = std::make_unique<Terminal>(m.tty_fd);
  if (::isatty(0)) m.stdin_terminal = std::make_unique<Terminal>(0);
  m.in = std::make_unique<Stream>(std::make_unique<FdFile>(0, false, true), TextMode::binary);
  m.out = std::make_unique<Stream>(std::make_unique<FdFile>(1, true, false), TextMode::binary);
  std::string refusal;
  m.link = connect_port_driver(refusal, StopSignal{stop_pipe[0], &stop_signalled});
  if (m.link) attach(m.link.get());
  // A driver that is there but not used is said once, and only that: "no port driver is
  // running" would be untrue.
  if (!refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    m.warned_no_driver = true;
  }
}

HostPc::~HostPc() {
  Impl& m = *impl_;
  m.out->flush();
  m.drain_output();
  if (m.screen_used) m.tty_write("\x1b[?7h\x1b[?25h");  // autowrap and cursor back on
  // The screen is the terminal's again.
  m.screen_held = false;
  if (!m.deferred.empty()) m.say(std::exchange(m.deferred, {}));
  if (m.link) detach(m.link.get());
  m.stdin_terminal.reset();
  m.tty.reset();
  if (m.tty_fd >= 0) ::close(m.tty_fd);
  ::sigaction(SIGINT, &m.old_int, nullptr);
  ::sigaction(SIGTERM, &m.old_term, nullptr);
  ::sigaction(SIGHUP, &m.old_hup, nullptr);
  ::sigaction(SIGPIPE, &m.old_pipe, nullptr);
}

bool HostPc::stop_requested() { return stop_signalled != 0; }

bool HostPc::kbhit() {
  Impl& m = *impl_;
  if (stop_signalled) return true;
  const bool keyboard = m.keyboard_is_ours();
  if (keyboard) {
    m.out->flush();
    m.tty->raw();
    if (m.key_waits()) return true;
  }
  if (!m.round_was_idle()) return false;
  m.sleep_until_change(keyboard);
  if (stop_signalled) return true;
  return keyboard && m.key_waits();
}

bool HostPc::Impl::round_was_idle() {
  Round done = std::move(round);
  round = Round{};
  if (bytes_written != round_written) done.acted = true;
  round_written = bytes_written;
  const bool idle = !done.acted && done == last;
  last = std::move(done);
  return idle;
}

void HostPc::Impl::sleep_until_change(bool keyboard) {
  // What the program wrote is out before it waits.
  out->flush();
  for (Stream* f : *written) f->flush();
  round_written = bytes_written;
  pollfd fds[3];
  nfds_t n = 0;
  if (keyboard) fds[n++] = pollfd{tty_fd, POLLIN, 0};
  if (stop_pipe[0] >= 0) fds[n++] = pollfd{stop_pipe[0], POLLIN, 0};
  const std::uint64_t start = sys::monotonic_ns();
  // While characters stream in (the last watch ended with a change a moment ago), a watch for
  // every character would cost more than the character: the program naps a millisecond and
  // takes what came meanwhile in one go. A round that saw nothing of the driver (only the
  // tick, say) has nothing to watch there.
  const bool streaming = start - last_change_ns < stream_window_ns;
  // A driver that went away watches nothing: the program then sleeps on the key and the tick.
  const bool watches = link && link->connected() && !streaming && !last.seen.empty();
  const int watch_fd = watches ? link->begin_watch(last.seen) : -1;
  // The driver went away as the watch was asked for: the program's next call hears of it
  // (what it saw may have come from the driver's channels, which a dead driver leaves as
  // they were).
  if (watches && watch_fd < 0) return;
  const nfds_t watch_at = n;
  if (watch_fd >= 0) fds[n++] = pollfd{watch_fd, POLLIN, 0};
  std::int64_t timeout_ns = streaming ? static_cast<std::int64_t>(stream_nap_ns) : -1;
  if (last.tick_seen) {
    const std::uint64_t next_tick = ns_at_tick(last.tick + 1);
    const std::int64_t to_tick = next_tick > start ? static_cast<std::int64_t>(next_tick - start) : 0;
    if (timeout_ns < 0 || to_tick < timeout_ns) timeout_ns = to_tick;
  }
  if (!keyboard && tty && tty->usable()) {
    const std::int64_t look = std::int64_t{background_look_ms} * 1'000'000;
    if (timeout_ns < 0 || timeout_ns > look) timeout_ns = look;
  }
  // Whole milliseconds, rounded up: the sleep ends once the next tick has come.
  const int timeout_ms =
      timeout_ns < 0 ? -1 : static_cast<int>((timeout_ns + 999'999) / 1'000'000);
  // One sleep, whatever ends it; what woke it is looked at by the caller.
  sys::poll(fds, n, timeout_ms);
  if (watch_fd >= 0) {
    if ((fds[watch_at].revents & POLLIN) != 0) last_change_ns = sys::monotonic_ns();
    link->end_watch();
  }
}

int HostPc::getch() {
  Impl& m = *impl_;
  m.round.acted = true;
  m.out->flush();
  if (m.stdin_terminal) m.stdin_terminal->raw();
  return m.in->get();
}

int HostPc::getche() {
  const int c = getch();
  if (c != Stream::end_of_input) {
    impl_->out->put(static_cast<std::uint8_t>(c));
    impl_->out->flush();
  }
  return c;
}

char* HostPc::read_line(char* buffer, int size) {
  Impl& m = *impl_;
  if (size <= 0) return nullptr;
  m.round.acted = true;
  m.out->flush();
  if (m.stdin_terminal) m.stdin_terminal->restore();
  int n = 0;
  while (n < size - 1) {
    const int c = m.in->get();
    if (c == Stream::end_of_input) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return n == 0 ? nullptr : buffer;
}

Stream& HostPc::standard_output() { return *impl_->out; }
Stream& HostPc::standard_input() { return *impl_->in; }

void HostPc::set_rows(int rows) {
  Impl& m = *impl_;
  m.screen_held = true;
  m.rows = rows < 1 ? 1 : rows;
  // A program that goes back to 25 rows for its last line (loopcheck -w) still drew 50.
  if (m.rows > m.drawn_rows) m.drawn_rows = m.rows;
  m.round.paint(m.rows);
}

void HostPc::clear() {
  Impl& m = *impl_;
  m.out->flush();
  if (!m.screen_used) {
    m.screen_used = true;
    m.tty_write("\x1b[?7l");  // no autowrap: text past the last column is clipped
  }
  m.tty_write("\x1b[H\x1b[2J");
  std::memset(m.cells, ' ', sizeof m.cells);
  m.drawn_rows = m.rows;
  m.round.acted = true;
  m.row = 1;
  m.col = 1;
}

void HostPc::move_to(int row, int col) {
  Impl& m = *impl_;
  m.row = row;
  m.col = col;
  m.round.paint(row);
  m.round.paint(col);
}

void HostPc::write(const char* text) {
  Impl& m = *impl_;
  m.round.paint(text, std::strlen(text));
  m.out->flush();
  m.screen_held = true;
  if (!m.screen_used) {
    m.screen_used = true;
    m.tty_write("\x1b[?7l");
  }
  std::string s;
  bool positioned = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r') {
      // The terminal's cursor follows, so what comes after the text (a shell prompt after
      // "Done\n") starts on the next line.
      const bool on_screen = m.row >= 1 && m.row <= m.rows;
      if (*p == '\n') ++m.row;
      m.col = 1;
      if (on_screen) s += *p == '\n' ? "\r\n" : "\r";
      positioned = on_screen && m.row <= m.rows;
      continue;
    }
    if (m.row >= 1 && m.row <= m.rows && m.col >= 1 && m.col <= screen_cols) {
      if (!positioned) {
        s += "\x1b[" + std::to_string(m.row) + ";" + std::to_string(m.col) + "H";
        positioned = true;
      }
      s += *p;
      if (m.row <= screen_max_rows) m.cells[m.row - 1][m.col - 1] = *p;
    } else {
      positioned = false;
    }
    ++m.col;
  }
  m.tty_write(s);
}

void HostPc::print_final_screen() {
  Impl& m = *impl_;
  if (!m.screen_used) return;
  const bool seen_on_terminal = m.tty_fd >= 0;
  if (seen_on_terminal && ::isatty(1)) return;
  int rows = m.drawn_rows < screen_max_rows ? m.drawn_rows : screen_max_rows;
  // Empty rows at the foot are left off: a screen only cleared (svcmenu) adds nothing.
  const auto blank = [](char c) { return c == ' '; };
  while (rows > 0 && std::all_of(m.cells[rows - 1], m.cells[rows - 1] + screen_cols, blank)) --rows;
  for (int r = 0; r < rows; ++r) {
    int length = screen_cols;
    while (length > 0 && m.cells[r][length - 1] == ' ') --length;
    for (int c = 0; c < length; ++c) m.out->put(static_cast<std::uint8_t>(m.cells[r][c]));
    m.out->put('\n');
  }
  m.out->flush();
}

std::uint64_t HostPc::clock_ns() { return sys::monotonic_ns(); }

std::unique_ptr<Stream> HostPc::open_file(const char* name, bool for_writing) {
  impl_->round.acted = true;
  if (name == nullptr || *name == '\0') return nullptr;
  const int fd = for_writing ? ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                             : ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<FdFile>(fd, true, false);
  if (for_writing) return std::make_unique<WrittenFile>(std::move(file), impl_->written);
  return std::make_unique<Stream>(std::move(file), TextMode::dos_text);
}

void HostPc::raise_port_driver(const Regs& in, Regs& out, SegRegs& seg) {
  Impl& m = *impl_;
  serve_port_driver(in, out, seg);
  // A query's answer is something the program saw; any other call does something.
  if (wire::watchable_query(in.ah())) {
    m.round.see(wire::Condition{in.ah(), in.dx, out.ax});
  } else {
    m.round.acted = true;
  }
}

void HostPc::serve_port_driver(const Regs& in, Regs& out, SegRegs& seg) {
  Impl& m = *impl_;
  out = in;
  if (m.link && m.link->call(*this, in, out, seg)) return;
  // With no driver, or once it went away, every call answers as a driver that serves no port.
  not_served::answer(in.ah(), out, seg.es);
  if (m.link) {
    if (!m.warned_gone) {
      m.warned_gone = true;
      m.say("the port driver at " + driver_socket_path() + " " +
            (m.link->answered_in_time() ? "went away" : "does not answer") +
            "; its ports now answer with a time-out\n");
    }
    return;
  }
  warn_no_driver();
}

void HostPc::on_out(std::uint16_t, std::uint8_t) {
  impl_->round.acted = true;
  if (!impl_->link) warn_no_driver();
}

void HostPc::on_tick_read(std::uint64_t ticks) {
  impl_->round.tick_seen = true;
  impl_->round.tick = ticks;
}

void HostPc::on_device_read(std::uint32_t linear, std::uint8_t value) {
  Round& r = impl_->round;
  if (linear >= driver_memory::linear_start &&
      linear - driver_memory::linear_start < driver_memory::size) {
    r.see(wire::Condition{wire::Condition::driver_memory,
                          static_cast<std::uint16_t>(linear - driver_memory::linear_start), value});
  } else {
    r.acted = true;  // the board's window, which another program may write
  }
}

void HostPc::warn_no_driver() {
  Impl& m = *impl_;
  if (m.warned_no_driver) return;
  m.warned_no_driver = true;
  m.say("no port driver is running at " + driver_socket_path() + "; start one with: zvxd\n");
}

int host_main(int argc, char** argv, int (*run)(Pc&, Args), const ProgramHelp& help) {
  const Args args(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  // The first of the two words decides.
  const char* asked = nullptr;
  for (const char* arg : args) {
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "--version") == 0) {
      asked = arg;
      break;
    }
  }
  if (asked != nullptr && std::strcmp(asked, "--version") == 0) {
    std::printf("%s (zvx) %s\n", help.name, ZVX_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  HostPc pc;
  if (asked != nullptr) {
    if (help.usage_text != nullptr) {
      pc.printf("%s", help.usage_text);
    } else {
      run_program(pc, [&] { return run(pc, help.usage_args); });
    }
    pc.printf("\n%s is part of zvx %s; man %s tells more.\n", help.name, ZVX_VERSION, help.name);
    pc.standard_output().flush();
    return pc.standard_output().failed() ? 1 : 0;
  }
  int status = run_program(pc, [&] { return run(pc, args); });
  pc.print_final_screen();
  // Output that never arrived is an error of the run, not a success.
  if (pc.standard_output().failed()) {
    std::fprintf(stderr, "%s: write error on standard output\n", argc > 0 ? argv[0] : "zvx");
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace zvx
