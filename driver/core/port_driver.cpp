#include "driver/core/port_driver.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

#include "driver/core/links.h"
#include "machine/bus.h"
#include "services/driver_memory.h"
#include "services/port_record.h"

namespace zvx::driver {

namespace {

constexpr std::uint64_t ns_per_s = 1'000'000'000;

// The port record's fields the driver fills or reads.
namespace rec = port_record::offset;

void put_u16(std::uint8_t* r, std::size_t at, std::uint32_t v) {
  const auto w = static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF));
  r[at] = static_cast<std::uint8_t>(w & 0xFF);
  r[at + 1] = static_cast<std::uint8_t>(w >> 8);
}

// A break of `ticks` timer ticks lasts until the BIOS count would have moved on by them.
std::uint64_t ticks_to_ns(std::uint64_t ticks) {
  return ns_at_tick(ticks);
}

bool is_xon_xoff(std::uint8_t p) {
  return p == protocol::xon_xoff || p == protocol::xon_xoff_pcterm;
}

bool rate_runs(std::uint32_t baud) {
  return baud >= 1 && baud <= fastest_baud;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > never - b ? never : a + b;
}

}  // namespace

std::size_t bytes_read_by(const Regs& in) {
  return std::min(buffer_bytes(in).to_driver, max_transfer_bytes);
}

std::size_t bytes_written_at_most(const Regs& in) {
  return std::min(buffer_bytes(in).from_driver, max_transfer_bytes);
}

// One configured port: its settings, queues, lines and transmitter.
class PortDriver::Port final : public LinkPort {
 public:
  Port(PortDriver& driver, const PortConfig& config)
      : driver_(driver), config_(config), baud_(config.baud), line_control_(config.line_control) {
    init_record();
  }

  // --- LinkPort ---
  [[nodiscard]] int number() const override { return config_.number; }

  void deliver(std::uint8_t character, std::uint64_t now_ns) override {
    last_receive_ns_ = now_ns;
    ++received_;
    driver_.touch();
    if (is_xon_xoff(protocol_)) {
      // The flow characters steer our transmitter and are not queued.
      if (character == off_char_) {
        xoff_received_ = true;
        return;
      }
      if (character == on_char_) {
        xoff_received_ = false;
        start_next(now_ns);
        return;
      }
    }
    if (input_.size() >= input_capacity()) {
      errors_ |= status::ovr_error;
      ++dropped_;
      return;
    }
    input_.push_back(character);
    publish_flag();
    check_input_hold(now_ns);
  }

  void deliver_error(LineError error, std::uint64_t now_ns) override {
    (void)now_ns;
    errors_ |= static_cast<std::uint16_t>(error);
    driver_.touch();
  }

  void inputs_changed(std::uint64_t now_ns) override {
    const std::uint8_t now_lines = compute_inputs();
    const std::uint8_t changed = now_lines ^ inputs_;
    if (changed == 0) return;
    // CTS DSR RI CD sit four bits above their delta bits.
    deltas_ |= static_cast<std::uint8_t>(changed >> 4);
    inputs_ = now_lines;
    driver_.touch();
    if ((changed & status::cts) && (now_lines & status::cts)) start_next(now_ns);
  }

  void link_ready(std::uint64_t now_ns) override { start_next(now_ns); }

  void inputs_pulsed(std::uint8_t lines, std::uint64_t now_ns) override {
    inputs_changed(now_ns);
    const auto pulsed = static_cast<std::uint8_t>(
        (lines & (status::cts | status::dsr | status::ri | status::cd)) >> 4);
    if ((deltas_ | pulsed) == deltas_) return;
    deltas_ |= pulsed;
    driver_.touch();
  }

  [[nodiscard]] std::uint8_t output_lines() const override {
    std::uint8_t lines = user_lines_;
    if (protocol_ == protocol::cts_rts && input_held_) {
      lines = static_cast<std::uint8_t>(lines & ~modem_control::rts);
    }
    return lines;
  }

  // --- the simulation ---
  // The port's own next event: the end of the character on the line or of the break.
  [[nodiscard]] std::uint64_t own_next_event_ns() const {
    std::uint64_t t = never;
    if (transmitting_) t = tx_end_ns_;
    if (in_break_) t = std::min(t, break_end_ns_);
    return t;
  }
  [[nodiscard]] std::uint64_t link_next_event_ns() const {
    return link_ ? link_->next_event_ns() : never;
  }

  // Handles every event of this port due at `t` or earlier.
  void run_events(std::uint64_t t) {
    if (transmitting_ && tx_end_ns_ <= t) finish_character();
    if (in_break_ && break_end_ns_ <= t) {
      in_break_ = false;
      driver_.touch();
      if (link_) link_->break_ended(*this, break_end_ns_);
      start_next(break_end_ns_);
    }
    if (link_ && link_->next_event_ns() <= t) link_->advance(t);
    scheduled_ns_ = never;
    schedule();
  }

  void attach(std::shared_ptr<Link> link) { link_ = std::move(link); }
  [[nodiscard]] const std::shared_ptr<Link>& link() const { return link_; }
  // First reading of the lines, before anything can have changed: no deltas.
  void settle_inputs() { inputs_ = compute_inputs(); }

  // --- what the services use ---
  [[nodiscard]] std::uint16_t status_word() const {
    std::uint16_t w = errors_;
    if (link_ && link_->vanished()) w |= status::timeout;
    if (!input_.empty()) w |= status::data_ready;
    if (output_.size() < output_capacity()) w |= status::th_empty;
    if (output_.empty() && !transmitting_) w |= status::ts_empty;
    return static_cast<std::uint16_t>(w | deltas_ | inputs_);
  }
  [[nodiscard]] std::uint8_t line_status() const {
    return static_cast<std::uint8_t>(status_word() >> 8);
  }
  void clear_errors() { errors_ = 0; }
  void clear_deltas() { deltas_ = 0; }

  bool queue_output(std::uint8_t character, std::uint64_t now_ns) {
    if (output_.size() >= output_capacity()) return false;
    output_.push_back(character);
    start_next(now_ns);
    return true;
  }
  [[nodiscard]] std::size_t output_room() const {
    return output_.size() >= output_capacity() ? 0 : output_capacity() - output_.size();
  }
  [[nodiscard]] std::size_t input_count() const { return input_.size(); }
  // No more input will come until some is taken: the queue is full, or the far end is held.
  [[nodiscard]] bool input_stalled() const {
    return input_.size() >= input_capacity() || input_held_;
  }
  [[nodiscard]] std::uint64_t last_receive_ns() const { return last_receive_ns_; }

  std::uint8_t take_input(std::uint64_t now_ns) {
    const std::uint8_t c = input_.front();
    input_.pop_front();
    after_input_taken(now_ns);
    return c;
  }
  void take_input(std::vector<std::uint8_t>& into, std::size_t n, std::uint64_t now_ns) {
    n = std::min(n, input_.size());
    into.assign(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    after_input_taken(now_ns);
  }

  void set_line(std::uint8_t line_control, std::uint32_t baud, std::uint64_t now_ns) {
    const std::uint32_t new_baud = rate_runs(baud) ? baud : baud_;
    // A link to a device that cannot run the settings keeps the port as it was.
    if (link_ && !link_->line_settings(*this, line_control, new_baud, now_ns)) return;
    line_control_ = line_control;
    baud_ = new_baud;
  }
  [[nodiscard]] std::uint8_t line_control() const { return line_control_; }
  [[nodiscard]] std::uint32_t baud() const { return baud_; }

  bool set_protocol(std::uint8_t code, std::uint8_t on_char, std::uint8_t off_char,
                    std::uint64_t now_ns) {
    if (code != protocol::none && !is_xon_xoff(code) && code != protocol::cts_rts) return false;
    const std::uint8_t before = output_lines();
    // A far end we stopped with the off character is let go before the protocol changes.
    const bool release_far_end = is_xon_xoff(protocol_) && input_held_;
    const std::uint8_t old_on_char = on_char_;
    protocol_ = code;
    on_char_ = on_char;
    off_char_ = off_char;
    // A new protocol starts with nothing held either way.
    xoff_received_ = false;
    input_held_ = false;
    flow_char_pending_ = false;
    driver_.touch();
    if (link_) link_->protocol_changed(*this, code, on_char, off_char, now_ns);
    if (output_lines() != before && link_) link_->outputs_changed(*this, now_ns);
    if (release_far_end) send_flow_char(old_on_char, now_ns);
    check_input_hold(now_ns);
    start_next(now_ns);
    return true;
  }

  void set_user_lines(std::uint8_t lines, std::uint64_t now_ns) {
    const std::uint8_t before = output_lines();
    user_lines_ = static_cast<std::uint8_t>(lines & (modem_control::dtr | modem_control::rts));
    driver_.touch();
    if (output_lines() != before && link_) link_->outputs_changed(*this, now_ns);
  }

  void start_break(std::uint64_t now_ns, std::uint64_t end_ns) {
    const bool was = in_break_;
    in_break_ = true;
    break_end_ns_ = was ? std::max(break_end_ns_, end_ns) : end_ns;
    driver_.touch();
    schedule();
    if (!was && link_) link_->break_started(*this, now_ns);
  }

  void flush(std::uint64_t now_ns) {
    input_.clear();
    output_.clear();
    driver_.touch();
    if (link_) link_->flushed(*this, now_ns);
    after_input_taken(now_ns);
  }

  void inject(const Fault& f, std::uint64_t now_ns) {
    switch (f.kind) {
      case Fault::Kind::parity_error:
        deliver_error(LineError::parity, now_ns);
        break;
      case Fault::Kind::framing_error:
        deliver_error(LineError::framing, now_ns);
        break;
      case Fault::Kind::overrun:
        deliver_error(LineError::overrun, now_ns);
        break;
      case Fault::Kind::break_signal:
        deliver_error(LineError::break_signal, now_ns);
        break;
      case Fault::Kind::force_lines:
        force_mask_ |= f.lines;
        force_value_ = static_cast<std::uint8_t>((force_value_ & ~f.lines) | (f.value & f.lines));
        inputs_changed(now_ns);
        break;
      case Fault::Kind::release_lines:
        force_mask_ = static_cast<std::uint8_t>(force_mask_ & ~f.lines);
        inputs_changed(now_ns);
        break;
    }
  }

  // The record as a read gives it: as written, with the live fields filled in.
  [[nodiscard]] std::array<std::uint8_t, port_record::size> record() const {
    auto r = record_;
    std::uint8_t* p = r.data();
    put_u16(p, rec::baud, (fastest_baud + baud_ / 2) / baud_);
    p[rec::parity] = static_cast<std::uint8_t>((line_control_ & lcr::parity_mask) >> 3);
    p[rec::stop_bits] = static_cast<std::uint8_t>(lcr::stop_bits(line_control_));
    p[rec::data_bits] = static_cast<std::uint8_t>(lcr::data_bits(line_control_));
    put_u16(p, rec::in, static_cast<std::uint32_t>(input_.size()));
    put_u16(p, rec::out, static_cast<std::uint32_t>(output_.size()));
    put_u16(p, rec::mdm_port_status, status_word());
    put_u16(p, rec::out_xon_xoff, xoff_received_ ? 1 : 0);
    put_u16(p, rec::in_xon_xoff, input_held_ ? 1 : 0);
    p[rec::line_status] = line_status();
    put_u16(p, rec::count, static_cast<std::uint32_t>(received_ & 0xFFFF));
    p[rec::misc] = protocol_;
    return r;
  }

  void write_record(const std::uint8_t* bytes, std::uint64_t now_ns) {
    std::copy(bytes, bytes + port_record::size, record_.begin());
    driver_.touch();
    // The new buffer split may leave more input waiting than fits: nothing is lost, the
    // receiver takes nothing more until it has drained.
    check_input_hold(now_ns);
    start_next(now_ns);
  }

  [[nodiscard]] PortView view() const {
    PortView v;
    v.number = config_.number;
    v.link = config_.link;
    v.partner = config_.partner;
    v.baud = baud_;
    v.line_control = line_control_;
    v.protocol = protocol_;
    v.on_char = on_char_;
    v.off_char = off_char_;
    v.input_count = input_.size();
    v.output_count = output_.size();
    v.input_capacity = input_capacity();
    v.output_capacity = output_capacity();
    v.output_lines = output_lines();
    v.input_lines = inputs_;
    v.transmitting = transmitting_;
    v.held = output_held();
    v.in_break = in_break_;
    v.break_end_ns = in_break_ ? break_end_ns_ : 0;
    v.sent = sent_;
    v.received = received_;
    v.last_receive_ns = last_receive_ns_;
    v.dropped = dropped_;
    return v;
  }

  [[nodiscard]] const PortConfig& config() const { return config_; }
  void fall_back_to_open() {
    config_.link = LinkKind::open;
    config_.partner = -1;
  }

 private:
  void init_record() {
    std::uint8_t* r = record_.data();
    r[rec::device] = static_cast<std::uint8_t>(config_.number);
    r[rec::break_char] = 0x03;
    r[rec::escape] = 80;
    r[rec::rubout] = 0x08;
    r[rec::cancel] = 0x18;
    r[rec::eot] = 0x04;
    r[rec::up] = 0x1B;
    r[rec::right] = 0x06;
    r[rec::down] = 0x0D;
    r[rec::left] = 0x02;
    r[rec::home] = 0x01;
    r[rec::clear] = 0x0C;
    r[rec::function] = 0x00;
    r[rec::insert] = 0x16;
    r[rec::del] = 0x7F;
    r[rec::row] = 25;
    r[rec::col] = 80;
    r[rec::inb1] = 0;
    r[rec::num_in] = default_queue_units;
    r[rec::outb1] = default_queue_units;
    r[rec::num_out] = default_queue_units;
  }

  // A queue of 0 units would make the port deaf or dumb; it gets one unit.
  [[nodiscard]] std::size_t input_capacity() const {
    return std::max<std::size_t>(record_[rec::num_in], 1) * queue_unit;
  }
  [[nodiscard]] std::size_t output_capacity() const {
    return std::max<std::size_t>(record_[rec::num_out], 1) * queue_unit;
  }

  [[nodiscard]] std::uint8_t compute_inputs() const {
    const std::uint8_t wired = link_ ? link_->input_lines(*this) : 0;
    return static_cast<std::uint8_t>((wired & ~force_mask_) | (force_value_ & force_mask_));
  }

  [[nodiscard]] bool output_held() const {
    if (is_xon_xoff(protocol_)) return xoff_received_;
    if (protocol_ == protocol::cts_rts) return (inputs_ & status::cts) == 0;
    return false;
  }

  [[nodiscard]] std::uint64_t character_ns() const override {
    const int bits = 1 + lcr::data_bits(line_control_) + (lcr::has_parity(line_control_) ? 1 : 0) +
                     lcr::stop_bits(line_control_);
    return (static_cast<std::uint64_t>(bits) * ns_per_s + baud_ / 2) / baud_;
  }

  // Puts the next character on the line when the transmitter is free: a flow character
  // first (it is sent even while our own output is held), then the output queue.
  void start_next(std::uint64_t now_ns) {
    if (transmitting_ || in_break_ || !link_ || !link_->ready(*this)) return;
    if (flow_char_pending_) {
      flow_char_pending_ = false;
      tx_char_ = flow_char_;
    } else if (!output_.empty() && !output_held()) {
      tx_char_ = output_.front();
      output_.pop_front();
    } else {
      return;
    }
    transmitting_ = true;
    tx_end_ns_ = now_ns + character_ns();
    driver_.touch();
    schedule();
  }

  // Tells the driver when this port's own next event falls, once per change.
  void schedule() {
    const std::uint64_t t = own_next_event_ns();
    if (t == never || t == scheduled_ns_) return;
    scheduled_ns_ = t;
    driver_.events_.push(Event{t, config_.number});
  }

  void finish_character() {
    const std::uint64_t t = tx_end_ns_;
    transmitting_ = false;
    ++sent_;
    driver_.touch();
    link_->transmit(*this, tx_char_, t);
    start_next(t);
  }

  void send_flow_char(std::uint8_t c, std::uint64_t now_ns) {
    flow_char_ = c;
    flow_char_pending_ = true;
    start_next(now_ns);
  }

  // Holds the far end when the input queue is three quarters full.
  void check_input_hold(std::uint64_t now_ns) {
    if (protocol_ == protocol::none || input_held_) return;
    if (input_.size() < input_capacity() / 4 * 3) return;
    input_held_ = true;
    if (is_xon_xoff(protocol_)) {
      send_flow_char(off_char_, now_ns);
    } else if (link_) {
      link_->outputs_changed(*this, now_ns);
    }
  }

  // Lets the far end go on when the input queue is down to half.
  void after_input_taken(std::uint64_t now_ns) {
    publish_flag();
    driver_.touch();
    if (!input_held_ || input_.size() > input_capacity() / 2) return;
    input_held_ = false;
    if (is_xon_xoff(protocol_)) {
      send_flow_char(on_char_, now_ns);
    } else if (link_) {
      link_->outputs_changed(*this, now_ns);
    }
  }

  void publish_flag() {
    driver_.memory_[driver_memory::flags_offset + static_cast<std::size_t>(config_.number)] =
        input_.empty() ? 0 : 1;
  }

  PortDriver& driver_;
  PortConfig config_;
  std::shared_ptr<Link> link_;
  std::uint32_t baud_;
  std::uint8_t line_control_;
  std::uint8_t protocol_ = protocol::none;
  std::uint8_t on_char_ = protocol::default_xon;
  std::uint8_t off_char_ = protocol::default_xoff;
  std::array<std::uint8_t, port_record::size> record_{};
  std::deque<std::uint8_t> input_;
  std::deque<std::uint8_t> output_;
  // DTR and RTS as 11h set them; both raised when the driver starts.
  std::uint8_t user_lines_ = modem_control::dtr | modem_control::rts;
  std::uint8_t inputs_ = 0;
  std::uint8_t deltas_ = 0;
  std::uint8_t force_mask_ = 0;
  std::uint8_t force_value_ = 0;
  std::uint16_t errors_ = 0;
  bool transmitting_ = false;
  std::uint8_t tx_char_ = 0;
  std::uint64_t tx_end_ns_ = 0;
  bool flow_char_pending_ = false;
  std::uint8_t flow_char_ = 0;
  bool xoff_received_ = false;
  bool input_held_ = false;
  bool in_break_ = false;
  std::uint64_t break_end_ns_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t last_receive_ns_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t scheduled_ns_ = never;
};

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
    if (now >= deadline) return true;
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
    if (timed_out(c, now, c.deadline_ns_)) answer(c);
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
      if (!timed_out(c, now, saturating_add(idle_since, d.config_.receive_timeout_ns))) return;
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

namespace {
std::span<std::uint8_t> cleared(std::span<std::uint8_t> memory) {
  if (memory.size() < driver_memory::size) {
    throw std::invalid_argument("driver memory region smaller than " +
                                std::to_string(driver_memory::size) + " bytes");
  }
  std::fill(memory.begin(), memory.end(), std::uint8_t{0});
  return memory;
}
}  // namespace

PortDriver::PortDriver(const DriverConfig& config, std::span<std::uint8_t> driver_memory,
                       std::span<std::uint8_t> board_ram, std::uint64_t now_ns)
    : config_(config),
      memory_(cleared(driver_memory)),
      board_(config.board, board_ram, memory_),
      now_ns_(now_ns) {
  if (config_.version_level < 0 || config_.version_level > 255) {
    throw std::invalid_argument("version level outside 0..255");
  }
  for (const PortConfig& pc : config_.ports) {
    if (pc.number < 0 || pc.number >= port_numbers) {
      throw std::invalid_argument("port number " + std::to_string(pc.number) + " outside 0..255");
    }
    if (ports_[static_cast<std::size_t>(pc.number)]) {
      throw std::invalid_argument("port " + std::to_string(pc.number) + " configured twice");
    }
    if (!rate_runs(pc.baud)) {
      throw std::invalid_argument("port " + std::to_string(pc.number) + ": rate out of range");
    }
    ports_[static_cast<std::size_t>(pc.number)] = std::make_unique<Port>(*this, pc);
  }
  for (const PortConfig& pc : config_.ports) {
    Port& p = *ports_[static_cast<std::size_t>(pc.number)];
    active_.push_back(&p);
    switch (pc.link) {
      case LinkKind::loop:
        p.attach(std::make_shared<LoopLink>());
        break;
      case LinkKind::open:
      // A pseudo-terminal or a device is the host's to open; it sets the link (set_link).
      case LinkKind::pty:
      case LinkKind::tty:
        p.attach(std::make_shared<OpenLink>());
        break;
      case LinkKind::pair: {
        Port* other = find(pc.partner);
        if (other == nullptr || other->config().link != LinkKind::pair ||
            other->config().partner != pc.number) {
          throw std::invalid_argument("port " + std::to_string(pc.number) +
                                      ": its pair partner is not paired with it");
        }
        if (pc.number < pc.partner) {
          auto link = std::make_shared<PairLink>(p, *other);
          p.attach(link);
          other->attach(link);
        }
        break;
      }
    }
  }
  std::sort(active_.begin(), active_.end(),
            [](const Port* a, const Port* b) { return a->number() < b->number(); });
  for (Port* p : active_) p->settle_inputs();
}

PortDriver::~PortDriver() = default;

PortDriver::Port* PortDriver::find(int port) const {
  if (port < 0 || port >= port_numbers) return nullptr;
  return ports_[static_cast<std::size_t>(port)].get();
}

bool PortDriver::configured(int port) const {
  return find(port) != nullptr;
}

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
  if (entry == nullptr) {
    // No such service: the registers go back as they came.
    Ops::answer(call);
    return true;
  }
  // DX is a signed 16-bit port number; anything outside 0..255 is no port of ours.
  Port* port = find(static_cast<std::int16_t>(call.in_.regs.dx));
  if (port == nullptr) {
    Ops::not_configured(call);
    return true;
  }
  entry->serve(*this, *port, call, now);
  return call.done_;
}

void PortDriver::cancel(ServiceCall& call) {
  call.done_ = true;
  call.wake_ns_ = never;
  call.out_.bytes.clear();
}

void PortDriver::drop_stale_events() const {
  // An entry is stale once its port's next event has moved; the port pushed the new one.
  while (!events_.empty()) {
    const Event& e = events_.top();
    if (ports_[static_cast<std::size_t>(e.port)]->own_next_event_ns() == e.at) return;
    events_.pop();
  }
}

void PortDriver::advance(std::uint64_t now_ns) {
  // Events are handled in the order they fall, across all ports, so that a character that
  // leaves one port reaches its partner before anything later happens there.
  for (;;) {
    drop_stale_events();
    Port* next = nullptr;
    std::uint64_t at = never;
    bool from_queue = false;
    if (!events_.empty()) {
      at = events_.top().at;
      next = ports_[static_cast<std::size_t>(events_.top().port)].get();
      from_queue = true;
    }
    for (Port* p : outside_) {
      const std::uint64_t t = p->link_next_event_ns();
      if (t < at) {
        at = t;
        next = p;
        from_queue = false;
      }
    }
    if (next == nullptr || at > now_ns) break;
    if (from_queue) events_.pop();
    now_ns_ = std::max(now_ns_, at);
    next->run_events(at);
  }
  now_ns_ = std::max(now_ns_, now_ns);
}

std::uint64_t PortDriver::next_event_ns() const {
  drop_stale_events();
  std::uint64_t at = events_.empty() ? never : events_.top().at;
  for (const Port* p : outside_) at = std::min(at, p->link_next_event_ns());
  return at;
}

PortView PortDriver::view(int port) const {
  const Port* p = find(port);
  return p ? p->view() : PortView{};
}

std::array<std::uint8_t, port_record::size> PortDriver::record(int port) const {
  const Port* p = find(port);
  return p ? p->record() : std::array<std::uint8_t, port_record::size>{};
}

void PortDriver::inject(int port, const Fault& fault, std::uint64_t now_ns) {
  advance(now_ns);
  if (Port* p = find(port)) p->inject(fault, now_ns_);
}

LinkPort* PortDriver::link_port(int port) {
  return find(port);
}

void PortDriver::set_link(int port, std::shared_ptr<Link> link) {
  Port* p = find(port);
  if (p == nullptr) return;
  if (p->config().link == LinkKind::pair) {
    if (Port* other = find(p->config().partner)) {
      other->fall_back_to_open();
      other->attach(std::make_shared<OpenLink>());
      other->inputs_changed(now_ns_);
    }
    p->fall_back_to_open();
  }
  p->attach(std::move(link));
  if (std::find(outside_.begin(), outside_.end(), p) == outside_.end()) outside_.push_back(p);
  p->inputs_changed(now_ns_);
  p->link_ready(now_ns_);
}

}  // namespace zvx::driver
