#include "platform/host_pc.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/host_files.h"
#include "platform/host_terminal.h"
#include "platform/idle_watch.h"
#include "platform/screen_copy.h"
#include "platform/stop_signals.h"
#include "services/driver_memory.h"
#include "services/port_services.h"
#include "sys/sys.h"

namespace zvx {

struct HostPc::Impl {
  // In this order: what a later piece uses is made before it and goes after it.
  StopSignals stops;
  HostTerminal terminal;
  HostFiles files{stops};
  std::unique_ptr<DriverLink> link;
  ScreenCopy screen;
  IdleWatch idle;
  bool warned_no_driver = false;
  bool warned_gone = false;
  // The host's lines wait here while the program holds its screen, until it is given back.
  std::string deferred;

  // A line of the host's own on standard error: now, or once the screen is given back.
  void say(const std::string& line) {
    if (screen.held()) {
      deferred += line;
      return;
    }
    files.standard_output().flush();
    std::fputs(line.c_str(), stderr);
  }

  // What the program handed to its ports goes out before it ends: a key or a stop ends the
  // wait, a port held longer than the receive time-out is reported.
  void drain_output() {
    if (!link || stops.raised() || !link->handed_output()) return;
    const bool keyboard = terminal.keyboard_is_ours();
    if (keyboard) {
      // Keys one at a time, so that a key pressed while it waits ends the wait.
      terminal.keys();
      if (terminal.key_waits()) return;
    }
    for (const DriverLink::Held& h : link->drain_output(keyboard ? terminal.fd() : -1)) {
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
  std::string refusal;
  m.link = connect_port_driver(refusal, StopSignal{m.stops.fd(), m.stops.flag()});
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
  m.files.standard_output().flush();
  m.drain_output();
  // The screen is the terminal's again.
  m.terminal.write(m.screen.release());
  if (!m.deferred.empty()) m.say(std::exchange(m.deferred, {}));
  if (m.link) detach(m.link.get());
}

bool HostPc::stop_requested() { return impl_->stops.raised(); }

bool HostPc::kbhit() {
  Impl& m = *impl_;
  if (m.stops.raised()) return true;
  // The key is asked of the terminal at most once a millisecond, and not after a sleep whose
  // poll of it found none: a program polls it round after round.
  std::uint64_t now = sys::monotonic_ns();
  const bool keyboard = m.terminal.keyboard_is_ours(now);
  if (keyboard) {
    m.files.standard_output().flush();
    m.terminal.keys();
    if (m.terminal.key_waits(now)) return true;
  }
  if (!m.idle.round_was_idle(m.files.bytes_written())) return false;
  const IdleWatch::Wake wake{keyboard ? m.terminal.fd() : -1, m.stops.fd(),
                             !keyboard && m.terminal.usable()};
  const IdleWatch::Plan plan = m.idle.plan(now, m.link.get(), wake);
  // What the program wrote is out before it waits (within a stream, a little later).
  if (!m.idle.may_keep_output(plan, now)) {
    m.files.flush_all();
    m.idle.flushed(now);
  }
  const bool key = m.idle.sleep(plan, m.link.get(), wake, m.files.bytes_written());
  if (m.stops.raised()) return true;
  if (!keyboard) return false;
  m.terminal.key_seen(key, sys::monotonic_ns());
  return key;
}

int HostPc::getch() {
  Impl& m = *impl_;
  m.idle.act();
  m.files.standard_output().flush();
  m.terminal.input_keys();
  return m.files.standard_input().get();
}

int HostPc::getche() {
  const int c = getch();
  if (c != Stream::end_of_input) {
    standard_output().put(static_cast<std::uint8_t>(c));
    standard_output().flush();
  }
  return c;
}

char* HostPc::read_line(char* buffer, int size) {
  Impl& m = *impl_;
  if (size <= 0) return nullptr;
  m.idle.act();
  m.files.standard_output().flush();
  m.terminal.input_lines();
  int n = 0;
  while (n < size - 1) {
    const int c = m.files.standard_input().get();
    if (c == Stream::end_of_input) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return n == 0 ? nullptr : buffer;
}

Stream& HostPc::standard_output() { return impl_->files.standard_output(); }
Stream& HostPc::standard_input() { return impl_->files.standard_input(); }

void HostPc::set_rows(int rows) {
  Impl& m = *impl_;
  m.screen.set_rows(rows);
  m.idle.paint(rows < 1 ? 1 : rows);
}

void HostPc::clear() {
  Impl& m = *impl_;
  m.files.standard_output().flush();
  m.terminal.write(m.screen.clear());
  m.idle.act();
}

void HostPc::move_to(int row, int col) {
  Impl& m = *impl_;
  m.screen.move_to(row, col);
  m.idle.paint(row);
  m.idle.paint(col);
}

void HostPc::write(const char* text) {
  Impl& m = *impl_;
  m.idle.paint(text, std::strlen(text));
  m.files.standard_output().flush();
  m.terminal.write(m.screen.write(text));
}

void HostPc::print_final_screen() {
  Impl& m = *impl_;
  if (!m.screen.used()) return;
  const bool seen_on_terminal = m.terminal.fd() >= 0;
  if (seen_on_terminal && ::isatty(1)) return;
  m.screen.print(m.files.standard_output());
  m.files.standard_output().flush();
}

std::uint64_t HostPc::clock_ns() { return sys::monotonic_ns(); }

std::unique_ptr<Stream> HostPc::open_file(const char* name, bool for_writing) {
  impl_->idle.act();
  return impl_->files.open(name, for_writing);
}

void HostPc::raise_port_driver(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
  Impl& m = *impl_;
  serve_port_driver(in, out, seg, bytes);
  // A query's answer is something the program saw; any other call does something.
  if (wire::watchable_query(in.ah())) {
    m.idle.see(wire::Condition{in.ah(), in.dx, out.ax});
  } else {
    m.idle.act();
  }
}

void HostPc::serve_port_driver(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
  Impl& m = *impl_;
  out = in;
  if (m.link && m.link->call(in, out, seg, bytes)) return;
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
  impl_->idle.act();
  if (!impl_->link) warn_no_driver();
}

void HostPc::on_tick_read(std::uint64_t ticks) { impl_->idle.tick(ticks); }

void HostPc::on_device_read(std::uint32_t linear, std::uint8_t value) {
  IdleWatch& idle = impl_->idle;
  if (linear >= driver_memory::linear_start &&
      linear - driver_memory::linear_start < driver_memory::size) {
    idle.see(wire::Condition{wire::Condition::driver_memory,
                             static_cast<std::uint16_t>(linear - driver_memory::linear_start), value});
  } else {
    idle.act();  // the board's window, which another program may write
  }
}

void HostPc::warn_no_driver() {
  Impl& m = *impl_;
  if (m.warned_no_driver) return;
  m.warned_no_driver = true;
  m.say("no port driver is running at " + driver_socket_path() + "; start one with: zvxd\n");
}

}  // namespace zvx
