// One configured port of the core: its settings, queues, lines and transmitter. Private to the
// core. Its parts live by concern:
//   line.cpp          the line model: character timing, the queues, modem lines with their
//                     change bits, break, line errors, the transmitter and its events
//   flow_control.cpp  XON/XOFF and CTS/RTS: what holds our output, when we hold the far end
//   record.cpp        the 56-byte port record and the queue sizes it sets
// and the services that act on a port are in services.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "driver/core/link.h"
#include "driver/core/port_driver.h"
#include "services/port_record.h"

namespace zvx::driver {

inline bool is_xon_xoff(std::uint8_t protocol_code) {
  return protocol_code == protocol::xon_xoff || protocol_code == protocol::xon_xoff_pcterm;
}

inline bool rate_runs(std::uint32_t baud) {
  return baud >= slowest_baud && baud <= fastest_baud;
}

// A share of the input queue, taken as the queue's size / den * num.
struct QueueShare {
  std::size_t num;
  std::size_t den;
  [[nodiscard]] constexpr std::size_t of(std::size_t capacity) const {
    return capacity / den * num;
  }
};
// With a protocol set, the far end is held once the input queue is three quarters full and
// let go on once it is down to half.
inline constexpr QueueShare hold_far_end_at{3, 4};
inline constexpr QueueShare release_far_end_at{1, 2};

class PortDriver::Port final : public LinkPort {
 public:
  Port(PortDriver& driver, const PortConfig& config);

  // --- LinkPort (line.cpp; output_lines in flow_control.cpp) ---
  [[nodiscard]] int number() const override { return config_.number; }
  void deliver(std::uint8_t character, std::uint64_t now_ns) override;
  void deliver_error(LineError error, std::uint64_t now_ns) override;
  void inputs_changed(std::uint64_t now_ns) override;
  void link_ready(std::uint64_t now_ns) override { start_next(now_ns); }
  void inputs_pulsed(std::uint8_t lines, std::uint64_t now_ns) override;
  [[nodiscard]] std::uint8_t output_lines() const override;
  void restore_line(std::uint8_t line_control, std::uint32_t baud,
                    std::uint64_t now_ns) override;

  // --- the simulation (line.cpp) ---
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
  // Handles every event of this port due at `t` or earlier; a port whose characters steer
  // nothing (see self_contained) also finishes those due by `until`, the time the core
  // advances to.
  void run_events(std::uint64_t t, std::uint64_t until);

  // --- what can be seen of the simulation without a call (line.cpp) ---
  // The port that receives what this one sends when it is one of ours: itself behind a
  // loopback plug, its partner on a null modem; nullptr for an open connector or a link that
  // reaches outside.
  [[nodiscard]] Port* receiver() const;
  // The first of this port's own coming events that a program can see without a call, into
  // `due` (see next_seen_ns): exact, the end of a break, a character that reaches the
  // receiver's flow-control threshold, may steer it (XON/XOFF), or comes from or reaches a port
  // in `interest`; flag, a character that turns the receiver's data-waiting flag on. A
  // character that only adds to a queue whose flag is on already is seen by the next call,
  // which brings the simulation to its present first.
  void first_seen_events(const std::bitset<port_numbers>& interest, SeenDue& due) const;
  // The earliest time `k` more characters can have reached this port's input from a port of
  // ours; never when none is on its way.
  [[nodiscard]] std::uint64_t arrivals_ns(std::size_t k) const;
  // When the k-th character after the one on the line has left, sent back to back at the
  // present settings (pacing.h).
  [[nodiscard]] std::uint64_t end_after(std::size_t k) const;

  void attach(std::shared_ptr<Link> link) { link_ = std::move(link); }
  [[nodiscard]] const std::shared_ptr<Link>& link() const { return link_; }
  // First reading of the lines, before anything can have changed: no deltas.
  void settle_inputs() { inputs_ = compute_inputs(); }

  // --- what the services use ---
  [[nodiscard]] std::uint16_t status_word() const;
  [[nodiscard]] std::uint8_t line_status() const {
    return static_cast<std::uint8_t>(status_word() >> 8);
  }
  void clear_errors() { errors_ = 0; }
  void clear_deltas() { deltas_ = 0; }

  bool queue_output(std::uint8_t character, std::uint64_t now_ns);
  // Characters already accepted for this port: queued even past the queue's size.
  void queue_accepted(std::span<const std::uint8_t> characters, std::uint64_t now_ns);
  [[nodiscard]] std::size_t output_size() const { return output_capacity(); }
  [[nodiscard]] std::uint8_t input_at(std::size_t q) const { return input_[q]; }
  // An answer computed ahead hands out the errors latched now; taking it clears those of
  // `bits` that were handed out and have not been latched again since.
  void note_errors_answered() { errors_answered_ = errors_; }
  void clear_answered_errors(std::uint16_t bits) {
    bits = static_cast<std::uint16_t>(bits & errors_answered_);
    errors_ = static_cast<std::uint16_t>(errors_ & ~bits);
    errors_answered_ = static_cast<std::uint16_t>(errors_answered_ & ~bits);
  }
  [[nodiscard]] std::size_t output_room() const {
    return output_.size() >= output_capacity() ? 0 : output_capacity() - output_.size();
  }
  [[nodiscard]] std::size_t input_count() const { return input_.size(); }
  [[nodiscard]] std::size_t input_room() const {
    return input_.size() >= input_capacity() ? 0 : input_capacity() - input_.size();
  }
  // No more input will come until some is taken: the queue is full, or the far end is held.
  [[nodiscard]] bool input_stalled() const {
    return input_.size() >= input_capacity() || input_held_;
  }
  [[nodiscard]] std::uint64_t last_receive_ns() const { return last_receive_ns_; }
  // Whether a character would be on the line once `n` characters were taken from the input
  // queue: one is now, or taking them lets the far end go with the on character, which the
  // transmitter then sends at once (flow_control.cpp).
  [[nodiscard]] bool transmitting_after_taking(std::size_t n) const;
  // Whether a held far end is let go once `left` characters are in the input queue.
  [[nodiscard]] bool releases_far_end(std::size_t left) const;
  std::uint8_t take_input(std::uint64_t now_ns);
  void take_input(std::vector<std::uint8_t>& into, std::size_t n, std::uint64_t now_ns);
  // Takes `n` characters that were handed out already (from a client's channel).
  void drop_input(std::size_t n, std::uint64_t now_ns);

  void set_line(std::uint8_t line_control, std::uint32_t baud, std::uint64_t now_ns);
  [[nodiscard]] std::uint8_t line_control() const { return line_control_; }
  [[nodiscard]] std::uint32_t baud() const { return baud_; }
  // flow_control.cpp; false for a code that is no protocol (nothing changes then).
  bool set_protocol(std::uint8_t code, std::uint8_t on_char, std::uint8_t off_char,
                    std::uint64_t now_ns);
  void set_user_lines(std::uint8_t lines, std::uint64_t now_ns);
  // A call holds the break until `end_ns`; the line stays in break until the last holder's
  // end.
  void start_break(std::uint64_t now_ns, std::uint64_t end_ns);
  // The call that held the break until `end_ns` has gone or stopped waiting: the break lasts
  // as long as another holder's, or ends now.
  void release_break(std::uint64_t end_ns, std::uint64_t now_ns);
  // What is still to leave: the output queue and the character on the line.
  [[nodiscard]] std::size_t output_pending() const {
    return output_.size() + (transmitting_ ? 1 : 0);
  }
  [[nodiscard]] bool transmitting() const { return transmitting_; }
  // When the last character left the line (0 before the first).
  [[nodiscard]] std::uint64_t last_sent_ns() const { return last_sent_ns_; }
  void flush(std::uint64_t now_ns);
  void inject(const Fault& f, std::uint64_t now_ns);

  // record.cpp: the record as a read gives it (as written, with the live fields filled in),
  // and a write of it.
  [[nodiscard]] std::array<std::uint8_t, port_record::size> record() const;
  void write_record(const std::uint8_t* bytes, std::uint64_t now_ns);

  [[nodiscard]] PortView view() const;
  // Whether the driver's tap hears of this port's line (line_tap.h).
  void set_tapped(bool on) { tapped_ = on; }
  [[nodiscard]] const PortConfig& config() const { return config_; }
  void fall_back_to_open() {
    config_.link = LinkKind::open;
    config_.partner = -1;
  }
  // The port plugged anew (PortDriver::replug): its far end as `config` says.
  void take_config(const PortConfig& config) { config_ = config; }

 private:
  // --- the line (line.cpp) ---
  [[nodiscard]] std::uint8_t compute_inputs() const;
  [[nodiscard]] std::uint64_t character_ns() const override;
  [[nodiscard]] pacing::End character_end(std::uint64_t start_ns,
                                          std::uint64_t excess) const override;
  void start_next(std::uint64_t now_ns);
  void take_rate(std::uint32_t baud);
  void schedule();
  // No flow control on either end of the line and no break: the characters this port sends
  // only fill its receiver's queue, so a run of them can be finished at once, out of turn with
  // the other ports' events, without changing anything any of them does.
  [[nodiscard]] bool self_contained() const;
  void finish_character();
  void end_break(std::uint64_t at);
  void publish_flag();

  // --- flow control (flow_control.cpp) ---
  // True when `character` is a flow character of the protocol, taken by our transmitter.
  bool take_flow_char(std::uint8_t character, std::uint64_t now_ns);
  [[nodiscard]] bool output_held() const;
  void send_flow_char(std::uint8_t c, std::uint64_t now_ns);
  void check_input_hold(std::uint64_t now_ns);
  void after_input_taken(std::uint64_t now_ns);

  // --- the record (record.cpp) ---
  void init_record();
  // The queue sizes the record's buffer split sets. A queue of 0 units would make the port
  // deaf or dumb; it gets one unit.
  [[nodiscard]] std::size_t input_capacity() const {
    return std::max<std::size_t>(record_[port_record::offset::num_in], 1) * queue_unit;
  }
  [[nodiscard]] std::size_t output_capacity() const {
    return std::max<std::size_t>(record_[port_record::offset::num_out], 1) * queue_unit;
  }

  PortDriver& driver_;
  PortConfig config_;
  std::shared_ptr<Link> link_;
  std::uint32_t baud_;
  std::uint8_t line_control_;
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
  std::uint16_t errors_answered_ = 0;  // handed out ahead and not latched again since
  bool transmitting_ = false;
  std::uint8_t tx_char_ = 0;
  std::uint64_t tx_end_ns_ = 0;
  std::uint64_t tx_excess_ = 0;  // how far tx_end_ns_ lies after the exact end (pacing.h)
  bool in_break_ = false;
  std::uint64_t break_end_ns_ = 0;
  std::vector<std::uint64_t> break_holds_;  // the end of each call's break still held
  std::uint64_t sent_ = 0;
  std::uint64_t last_sent_ns_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t last_receive_ns_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t scheduled_ns_ = never;
  bool batching_ = false;  // finishing a run: the queue hears of the last one only
  // Flow control's state.
  std::uint8_t protocol_ = protocol::none;
  std::uint8_t on_char_ = protocol::default_xon;
  std::uint8_t off_char_ = protocol::default_xoff;
  bool flow_char_pending_ = false;  // a flow character goes out before the output queue
  std::uint8_t flow_char_ = 0;
  bool xoff_received_ = false;  // the far end holds our output
  bool input_held_ = false;     // we hold the far end's output
  bool tapped_ = false;
  // The tap hears of `event` when the port is tapped.
  void tell_tap(LineTap::Event event, std::uint8_t value, std::uint64_t now_ns) {
    if (tapped_ && driver_.tap_ != nullptr) driver_.tap_->line_event(config_.number, event, value, now_ns);
  }
  // DTR or RTS changed: the link and the tap hear of it.
  void outputs_changed(std::uint64_t now_ns) {
    tell_tap(LineTap::Event::lines_out, output_lines(), now_ns);
    if (link_) link_->outputs_changed(*this, now_ns);
  }
};

}  // namespace zvx::driver
