// The port services, one function each, the table that dispatches them, and serve(): a call
// for a port the core does not configure gets the not-served answer. A service that waits
// answers "not yet" with the time to serve it again.
#include <algorithm>

#include "driver/core/port.h"
#include "machine/bus.h"
#include "services/driver_memory.h"

namespace zvx::driver {

namespace {

// A break of `ticks` timer ticks lasts until the BIOS count would have moved on by them.
std::uint64_t ticks_to_ns(std::uint64_t ticks) {
  return ns_at_tick(ticks);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > never - b ? never : a + b;
}

}  // namespace

// The services, one function each, and the table that dispatches them.
struct PortDriver::Ops {
  using Fn = void (*)(PortDriver&, Port&, ServiceCall&, std::uint64_t);
  struct Entry {
    std::uint8_t code;
    Fn serve;
  };

  static void answer(ServiceCall& c) {
    c.done_ = true;
    c.wake_ns_ = never;
  }
  // A waiting service: answered by `on_timeout` at its deadline, else woken then.
  static bool timed_out(ServiceCall& c, std::uint64_t now, std::uint64_t deadline) {
    if (now >= deadline || c.cut_short_) return true;
    c.wake_ns_ = deadline;
    return false;
  }

  static void output_char(PortDriver& d, Port& p, ServiceCall& c, std::uint64_t now) {
    if (p.queue_output(c.in_.regs.al(), now)) {
      c.out_.regs.ax = p.status_word();
      answer(c);
      return;
    }
    if (!timed_out(c, now, saturating_add(c.start_ns_, d.config_.output_timeout_ns))) return;
    c.out_.regs.ax = static_cast<std::uint16_t>(p.status_word() | status::timeout);
    answer(c);
  }

  static void receive_char(PortDriver& d, Port& p, ServiceCall& c, std::uint64_t now) {
    if (p.input_count() > 0) {
      const std::uint8_t ch = p.take_input(now);
      c.out_.regs.set_ah(p.line_status());
      c.out_.regs.set_al(ch);
      p.clear_errors();
      answer(c);
      return;
    }
    if (!timed_out(c, now, saturating_add(c.start_ns_, d.config_.receive_timeout_ns))) return;
    c.out_.regs.set_ah(static_cast<std::uint8_t>(p.line_status() | (status::timeout >> 8)));
    c.out_.regs.set_al(0);
    p.clear_errors();
    answer(c);
  }

  static void port_status(PortDriver&, Port& p, ServiceCall& c, std::uint64_t) {
    c.out_.regs.ax = p.status_word();
    p.clear_errors();
    p.clear_deltas();
    answer(c);
  }

  static void ext_port_init(PortDriver&, Port& p, ServiceCall& c, std::uint64_t now) {
    const Regs& in = c.in_.regs;
    p.set_line(in.al(),
               static_cast<std::uint32_t>(in.bx) | (static_cast<std::uint32_t>(in.cx) << 16), now);
    c.out_.regs.ax = p.status_word();
    answer(c);
  }

  static void set_protocol(PortDriver&, Port& p, ServiceCall& c, std::uint64_t now) {
    const Regs& in = c.in_.regs;
    const bool ok = p.set_protocol(in.al(), in.bl(), in.bh(), now);
    c.out_.regs.set_ah(ok ? protocol_accepted : protocol_refused);
    answer(c);
  }

  static void identify_port(PortDriver& d, Port&, ServiceCall& c, std::uint64_t) {
    c.out_.regs.set_ah(identify_board_port);
    c.out_.regs.set_al(static_cast<std::uint8_t>(d.config_.version_level));
    answer(c);
  }

  static void send_break(PortDriver&, Port& p, ServiceCall& c, std::uint64_t now) {
    if (!c.deadline_ns_) {
      const Regs& in = c.in_.regs;
      const std::uint16_t ticks = in.al() == 1 ? in.bx : default_break_ticks;
      c.deadline_ns_ = now + ticks_to_ns(ticks);
      if (ticks == 0) {
        answer(c);
        return;
      }
      p.start_break(now, c.deadline_ns_);
    }
    if (!timed_out(c, now, c.deadline_ns_)) return;
    if (c.cut_short_) p.release_break(c.deadline_ns_, now);
    answer(c);
  }

  // The host's wait for the port's output to leave. While a character is on the line the
  // end of it (activity) wakes the call; a line on which nothing leaves for the receive
  // time-out is held, and the call answers with what is still to go.
  static void drain(PortDriver& d, Port& p, ServiceCall& c, std::uint64_t now) {
    if (p.output_pending() > 0 && !c.cut_short_) {
      if (p.transmitting()) return;
      const std::uint64_t idle_since = std::max(c.start_ns_, p.last_sent_ns());
      if (!timed_out(c, now, saturating_add(idle_since, d.config_.receive_timeout_ns))) return;
    }
    c.out_.regs.ax = static_cast<std::uint16_t>(std::min<std::size_t>(p.output_pending(), 0xFFFF));
    answer(c);
  }

  // The host's wait for room in the output queue: every character that leaves (activity)
  // wakes it, and the output time-out ends it. A line that sends nothing (held by flow
  // control) makes no more room: what room there is is given at once.
  static void room(PortDriver& d, Port& p, ServiceCall& c, std::uint64_t now) {
    const std::size_t want = std::min<std::size_t>(c.in_.regs.cx, p.output_size());
    const bool no_more_coming = p.output_room() > 0 && !p.transmitting();
    if (p.output_room() < want && !no_more_coming &&
        !timed_out(c, now, saturating_add(c.start_ns_, d.config_.output_timeout_ns))) {
      // Each character that starts on the line frees a place: the room wanted is there once
      // the one on the line and those that must follow it have left, so the host need not
      // look at every character's end (at 1,500,000 baud, 150,000 a second).
      if (p.transmitting()) {
        c.wake_ns_ = std::min(c.wake_ns_, p.end_after(want - p.output_room() - 1));
      }
      return;
    }
    c.out_.regs.ax = p.status_word();
    c.out_.regs.cx = static_cast<std::uint16_t>(std::min<std::size_t>(p.output_room(), 0xFFFF));
    answer(c);
  }

  static void flush_buffers(PortDriver&, Port& p, ServiceCall& c, std::uint64_t now) {
    p.flush(now);
    answer(c);
  }

  static void input_count(PortDriver&, Port& p, ServiceCall& c, std::uint64_t) {
    c.out_.regs.ax = static_cast<std::uint16_t>(std::min<std::size_t>(p.input_count(), 0xFFFF));
    answer(c);
  }

  static void read_port_settings(PortDriver&, Port& p, ServiceCall& c, std::uint64_t) {
    c.out_.regs.set_ah(0x00);
    c.out_.regs.set_al(p.line_control());
    c.out_.regs.bx = static_cast<std::uint16_t>(p.baud() & 0xFFFF);
    c.out_.regs.cx = static_cast<std::uint16_t>(p.baud() >> 16);
    answer(c);
  }

  static void register_port(PortDriver&, Port& p, ServiceCall& c, std::uint64_t) {
    c.out_.es = driver_memory::segment;
    c.out_.regs.bx = static_cast<std::uint16_t>(driver_memory::flags_offset +
                                                static_cast<std::size_t>(p.number()));
    answer(c);
  }

  static void string_output(PortDriver&, Port& p, ServiceCall& c, std::uint64_t now) {
    const std::size_t wanted = std::min<std::size_t>(c.in_.regs.cx, c.in_.bytes.size());
    const std::size_t n = std::min(wanted, p.output_room());
    for (std::size_t i = 0; i < n; ++i) p.queue_output(c.in_.bytes[i], now);
    c.out_.regs.ax = static_cast<std::uint16_t>(n);
    answer(c);
  }

  static void string_input(PortDriver& d, Port& p, ServiceCall& c, std::uint64_t now) {
    const std::size_t wanted = std::min<std::size_t>(c.in_.regs.cx, max_transfer_bytes);
    if (wanted > 0 && p.input_count() < wanted && !p.input_stalled()) {
      // Wait while the line keeps bringing characters; give up once it has been idle for
      // the receive timeout since the call began or the last character came.
      const std::uint64_t idle_since = std::max(c.start_ns_, p.last_receive_ns());
      if (!timed_out(c, now, saturating_add(idle_since, d.config_.receive_timeout_ns))) {
        // Not sooner than the characters still wanted (or the room left) can have come.
        const std::size_t k = std::min(wanted - p.input_count(), p.input_room());
        c.wake_ns_ = std::min(c.wake_ns_, p.arrivals_ns(k));
        return;
      }
    }
    p.take_input(c.out_.bytes, wanted, now);
    c.out_.regs.ax = static_cast<std::uint16_t>(c.out_.bytes.size());
    answer(c);
  }

  static void set_dtr_rts(PortDriver&, Port& p, ServiceCall& c, std::uint64_t now) {
    p.set_user_lines(c.in_.regs.al(), now);
    answer(c);
  }

  static void port_record_access(PortDriver&, Port& p, ServiceCall& c, std::uint64_t now) {
    const Regs& in = c.in_.regs;
    if (in.bx == port_record::access_bx && in.cx == port_record::read_cx) {
      const auto r = p.record();
      c.out_.bytes.assign(r.begin(), r.end());
    } else if (in.bx == port_record::access_bx && in.cx == port_record::write_cx &&
               c.in_.bytes.size() >= port_record::size) {
      p.write_record(c.in_.bytes.data(), now);
    }
    answer(c);
  }

  // A port number that is not configured: answered as "not a board port", nothing done.
  static void not_configured(ServiceCall& c) {
    not_served::answer(c.in_.regs.ah(), c.out_.regs, c.out_.es);
    answer(c);
  }

  static constexpr Entry table[] = {
      {service::output_char, output_char},
      {service::receive_char, receive_char},
      {service::port_status, port_status},
      {service::ext_port_init, ext_port_init},
      {service::set_protocol, set_protocol},
      {service::identify_port, identify_port},
      {service::send_break, send_break},
      {service::flush_buffers, flush_buffers},
      {service::input_count, input_count},
      {service::read_port_settings, read_port_settings},
      {service::register_port, register_port},
      {service::string_output, string_output},
      {service::string_input, string_input},
      {service::set_dtr_rts, set_dtr_rts},
      {service::port_record_access, port_record_access},
  };
};

bool PortDriver::serve(ServiceCall& call, std::uint64_t now_ns) {
  if (call.done_) return true;
  advance(now_ns);
  const std::uint64_t now = now_ns_;
  if (!call.started_) {
    call.started_ = true;
    call.start_ns_ = now;
    call.out_.regs = call.in_.regs;
    call.out_.es = call.in_.es;
  }
  call.wake_ns_ = never;
  const std::uint8_t code = call.in_.regs.ah();
  const Ops::Entry* entry = nullptr;
  for (const auto& e : Ops::table) {
    if (e.code == code) entry = &e;
  }
  if (entry == nullptr && !call.drain_ && !call.room_) {
    // No such service: the registers go back as they came.
    Ops::answer(call);
    return true;
  }
  // DX is a signed 16-bit port number; anything outside 0..255 is no port of ours.
  Port* port = find(static_cast<std::int16_t>(call.in_.regs.dx));
  if (call.drain_) {
    // A port that is not served holds nothing.
    if (port == nullptr) {
      call.out_.regs.ax = 0;
      Ops::answer(call);
    } else {
      Ops::drain(*this, *port, call, now);
    }
    return call.done_;
  }
  if (call.room_) {
    if (port == nullptr) {
      call.out_.regs.ax = status::timeout;
      call.out_.regs.cx = 0;
      Ops::answer(call);
    } else {
      Ops::room(*this, *port, call, now);
    }
    return call.done_;
  }
  if (port == nullptr) {
    Ops::not_configured(call);
    return true;
  }
  entry->serve(*this, *port, call, now);
  return call.done_;
}

bool PortDriver::cut_short(ServiceCall& call, std::uint64_t now_ns) {
  if (call.done_) return true;
  call.cut_short_ = true;
  return serve(call, now_ns);
}

void PortDriver::cancel(ServiceCall& call) {
  if (!call.done_ && call.started_ && !call.drain_ &&
      call.in_.regs.ah() == service::send_break && call.deadline_ns_ != 0) {
    if (Port* port = find(static_cast<std::int16_t>(call.in_.regs.dx))) {
      port->release_break(call.deadline_ns_, now_ns_);
    }
  }
  call.done_ = true;
  call.wake_ns_ = never;
  call.out_.bytes.clear();
}

}  // namespace zvx::driver
