// The port's line model: every character takes its time on the line (start, data, parity and
// stop bits at the set rate), the queues on both sides, the modem lines with their latched
// change bits, break, the line errors, and the port's own events.
#include <algorithm>

#include "driver/core/pacing.h"
#include "driver/core/port.h"
#include "services/driver_memory.h"

namespace zvx::driver {

// The configured rate and line control are only starting values. set_line and restore_line change
// baud_ and line_control_, while config_ keeps what was configured.
PortDriver::Port::Port(PortDriver& driver, const PortConfig& config)
    : driver_(driver), config_(config), baud_(config.baud), line_control_(config.line_control) {
  init_record();
}

// The tap, the count and the time come before any decision, so received_ also counts flow
// characters and characters dropped for lack of room.
void PortDriver::Port::deliver(std::uint8_t character, std::uint64_t now_ns) {
  if (tapped_ && driver_.tap_ != nullptr) driver_.tap_->received(config_.number, character, now_ns);
  last_receive_ns_ = now_ns;
  ++received_;
  driver_.touch(config_.number);
  // Flow characters are looked for before the room check, so an on character still releases our
  // transmitter when the input queue is full.
  if (take_flow_char(character, now_ns)) return;
  // On overflow the arriving character is lost and the queued ones stay. Clearing the answered bit
  // makes a repeated overrun count as a new one.
  if (input_.size() >= input_capacity()) {
    errors_ |= status::ovr_error;
    errors_answered_ = static_cast<std::uint16_t>(errors_answered_ & ~status::ovr_error);
    ++dropped_;
    return;
  }
  input_.push_back(character);
  publish_flag();
  check_input_hold(now_ns);
}

void PortDriver::Port::deliver_error(LineError error, std::uint64_t now_ns) {
  // Line errors sit in the high byte of the 16-bit status word, so the shift by 8 fits them into
  // the tap's one byte.
  tell_tap(LineTap::Event::errors, static_cast<std::uint8_t>(static_cast<std::uint16_t>(error) >> 8),
           now_ns);
  errors_ |= static_cast<std::uint16_t>(error);
  errors_answered_ =
      static_cast<std::uint16_t>(errors_answered_ & ~static_cast<std::uint16_t>(error));
  driver_.touch(config_.number);
}

void PortDriver::Port::inputs_changed(std::uint64_t now_ns) {
  const std::uint8_t now_lines = compute_inputs();
  const std::uint8_t changed = now_lines ^ inputs_;
  if (changed == 0) return;
  // CTS DSR RI CD sit four bits above their delta bits.
  deltas_ |= static_cast<std::uint8_t>(changed >> 4);
  // Delta bits are ORed in, so a line that changes and changes back stays latched: a changed 10h
  // leaves 01h set. The new levels must be stored before start_next below, which reads CTS from
  // inputs_ through output_held.
  inputs_ = now_lines;
  driver_.touch(config_.number);
  tell_tap(LineTap::Event::lines_in, now_lines, now_ns);
  if ((changed & status::cts) && (now_lines & status::cts)) start_next(now_ns);
}

// Latches the delta bits of lines that moved and returned, which a comparison of levels cannot
// show. Current levels are taken first, and a pulse whose delta bits are already set changes
// nothing more.
void PortDriver::Port::inputs_pulsed(std::uint8_t lines, std::uint64_t now_ns) {
  inputs_changed(now_ns);
  const auto pulsed = static_cast<std::uint8_t>(
      (lines & (status::cts | status::dsr | status::ri | status::cd)) >> 4);
  if ((deltas_ | pulsed) == deltas_) return;
  deltas_ |= pulsed;
  driver_.touch(config_.number);
}

// Unlike set_line, this asks no link and reports no refused rate. A rate that rate_runs turns down
// leaves the present one in force.
void PortDriver::Port::restore_line(std::uint8_t line_control, std::uint32_t baud,
                                    std::uint64_t) {
  line_control_ = line_control;
  take_rate(rate_runs(baud) ? baud : baud_);
  driver_.touch(config_.number);
}

void PortDriver::Port::run_events(std::uint64_t t, std::uint64_t until) {
  // The queue's entry for this time has just been taken: whatever comes next is pushed anew
  // (by start_next or schedule below), once.
  if (scheduled_ns_ <= t) scheduled_ns_ = never;
  if (transmitting_ && tx_end_ns_ <= t) finish_character();
  // With no flow control at either end, no arrival can stop the sender, so its characters up to
  // `until` are finished in one pass. With 10-bit characters at 9600 baud (about 1.04 ms each), a
  // call reaching 10 ms past the first end finishes ten, if that many are queued. batching_ keeps
  // start_next from pushing an event for each; schedule() at the end pushes one.
  if (self_contained()) {
    batching_ = true;
    while (transmitting_ && tx_end_ns_ <= until) finish_character();
    batching_ = false;
  }
  if (in_break_ && break_end_ns_ <= t) end_break(break_end_ns_);
  if (link_ && link_->next_event_ns() <= t) link_->advance(t);
  schedule();
}

// Null when the characters leave for something other than a port of this driver. Callers must also
// expect null from the partner lookup.
PortDriver::Port* PortDriver::Port::receiver() const {
  if (config_.link == LinkKind::loop) return const_cast<Port*>(this);
  if (config_.link == LinkKind::pair) return driver_.find(config_.partner);
  return nullptr;
}

void PortDriver::Port::first_seen_events(const std::bitset<port_numbers>& interest,
                                         SeenDue& due) const {
  if (in_break_) {
    due.exact = std::min(due.exact, own_next_event_ns());
    return;
  }
  if (!transmitting_) return;
  if (interest[static_cast<std::size_t>(config_.number)]) {
    due.exact = std::min(due.exact, tx_end_ns_);
    return;
  }
  const Port* r = receiver();
  if (r == nullptr) return;
  // Under XON/XOFF any character may be a flow character, or may make the receiver send one, so
  // each arrival matters.
  if (interest[static_cast<std::size_t>(r->config_.number)] || is_xon_xoff(r->protocol_)) {
    due.exact = std::min(due.exact, tx_end_ns_);
    return;
  }
  // Only an arrival in an empty queue changes the receiver's flag byte; later ones leave it at 1.
  if (r->input_.empty()) due.flag = std::min(due.flag, tx_end_ns_);
  if (r->protocol_ == protocol::none || r->input_held_) return;
  // CTS/RTS: the receiver holds us once its queue is three quarters full.
  const std::size_t threshold = hold_far_end_at.of(r->input_capacity());
  // Counts the arrivals that bring the queue to the threshold, at least one. With a threshold of
  // 768 and 700 queued it takes 68: the character now on the line and 67 from output_. If output_
  // holds fewer, the hold cannot come from what is queued, and otherwise it falls 67 characters
  // after tx_end_ns_.
  const std::size_t arrivals = threshold > r->input_.size() ? threshold - r->input_.size() : 1;
  if (arrivals - 1 > output_.size()) return;
  due.exact = std::min(due.exact, end_after(arrivals - 1));
}

// k counts from one: the first arrival is the character now on the sender's line. The time holds
// while the sender runs back to back.
std::uint64_t PortDriver::Port::arrivals_ns(std::size_t k) const {
  const Port* sender = nullptr;
  if (config_.link == LinkKind::loop) sender = this;
  if (config_.link == LinkKind::pair) sender = driver_.find(config_.partner);
  if (sender == nullptr || !sender->transmitting_ || k == 0) return never;
  return sender->end_after(k - 1);
}

std::uint64_t PortDriver::Port::end_after(std::size_t k) const {
  return pacing::end_after(pacing::End{tx_end_ns_, tx_excess_}, k,
                           pacing::character_units(line_control_), baud_);
}

std::uint16_t PortDriver::Port::status_word() const {
  std::uint16_t w = errors_;
  if (link_ && link_->vanished()) w |= status::timeout;
  if (!input_.empty()) w |= status::data_ready;
  // This bit means room in the output queue, not an empty one; ts_empty needs both the queue and
  // the line to be idle.
  if (output_.size() < output_capacity()) w |= status::th_empty;
  if (output_.empty() && !transmitting_) w |= status::ts_empty;
  return static_cast<std::uint16_t>(w | deltas_ | inputs_);
}

bool PortDriver::Port::queue_output(std::uint8_t character, std::uint64_t now_ns) {
  if (output_.size() >= output_capacity()) return false;
  output_.push_back(character);
  start_next(now_ns);
  return true;
}

// Room is not checked here, so the caller must pass no more than the output queue can still hold.
void PortDriver::Port::queue_accepted(std::span<const std::uint8_t> characters,
                                      std::uint64_t now_ns) {
  if (characters.empty()) return;
  output_.insert(output_.end(), characters.begin(), characters.end());
  start_next(now_ns);
  driver_.touch(config_.number);
}

// The queue must not be empty: front() has no meaning on an empty one.
std::uint8_t PortDriver::Port::take_input(std::uint64_t now_ns) {
  const std::uint8_t c = input_.front();
  input_.pop_front();
  after_input_taken(now_ns);
  return c;
}

void PortDriver::Port::take_input(std::vector<std::uint8_t>& into, std::size_t n,
                                  std::uint64_t now_ns) {
  n = std::min(n, input_.size());
  into.assign(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  drop_input(n, now_ns);
}

void PortDriver::Port::drop_input(std::size_t n, std::uint64_t now_ns) {
  n = std::min(n, input_.size());
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  after_input_taken(now_ns);
}

// A character already on the line keeps the end computed for it; new settings apply from the next
// one.
void PortDriver::Port::set_line(std::uint8_t line_control, std::uint32_t baud,
                                std::uint64_t now_ns) {
  const std::uint32_t new_baud = rate_runs(baud) ? baud : baud_;
  // A link to a device that cannot run the settings keeps the port as it was.
  if (!link_ || link_->line_settings(*this, line_control, new_baud, now_ns)) {
    line_control_ = line_control;
    take_rate(new_baud);
  }
  // Reports both kinds of refusal, by rate_runs or by the link. If 5000000 is turned down on a
  // port at 9600, the callback gets 5000000 as asked and 9600 as kept.
  if (baud_ != baud && driver_.rate_refused_) driver_.rate_refused_(config_.number, baud, baud_);
}

void PortDriver::Port::take_rate(std::uint32_t baud) {
  // The carried part of a nanosecond is in units of the old rate.
  if (baud != baud_) tx_excess_ = 0;
  baud_ = baud;
}

void PortDriver::Port::set_user_lines(std::uint8_t lines, std::uint64_t now_ns) {
  const std::uint8_t before = output_lines();
  user_lines_ = static_cast<std::uint8_t>(lines & (modem_control::dtr | modem_control::rts));
  driver_.touch(config_.number);
  // Compares the lines as the far end sees them. RTS raised during a CTS/RTS input hold is
  // remembered in user_lines_ but shown only when the hold ends.
  if (output_lines() != before) outputs_changed(now_ns);
}

void PortDriver::Port::start_break(std::uint64_t now_ns, std::uint64_t end_ns) {
  const bool was = in_break_;
  in_break_ = true;
  // Overlapping breaks merge into one that lasts to the latest end, and each end is kept in
  // break_holds_ so that it can be withdrawn separately.
  break_end_ns_ = was ? std::max(break_end_ns_, end_ns) : end_ns;
  break_holds_.push_back(end_ns);
  driver_.touch(config_.number);
  schedule();
  if (!was) tell_tap(LineTap::Event::break_sent, 0, now_ns);
  if (!was && link_) link_->break_started(*this, now_ns);
}

void PortDriver::Port::release_break(std::uint64_t end_ns, std::uint64_t now_ns) {
  if (!in_break_) return;
  // Removes a single entry, since two holds may share an end. With holds ending at 500 and 800,
  // releasing the 800 one at time 300 moves the break's end back to 500.
  const auto it = std::find(break_holds_.begin(), break_holds_.end(), end_ns);
  if (it != break_holds_.end()) break_holds_.erase(it);
  std::erase_if(break_holds_, [now_ns](std::uint64_t end) { return end <= now_ns; });
  if (break_holds_.empty()) {
    end_break(now_ns);
  } else {
    break_end_ns_ = *std::max_element(break_holds_.begin(), break_holds_.end());
  }
  schedule();
}

void PortDriver::Port::end_break(std::uint64_t at) {
  // Must be cleared before start_next, which puts nothing on the line during a break.
  in_break_ = false;
  break_holds_.clear();
  driver_.touch(config_.number);
  tell_tap(LineTap::Event::break_ended, 0, at);
  if (link_) link_->break_ended(*this, at);
  start_next(at);
}

// A character already on the line is not recalled and still finishes. The closing
// after_input_taken clears the flag byte and lets go a far end that was held.
void PortDriver::Port::flush(std::uint64_t now_ns) {
  input_.clear();
  output_.clear();
  driver_.touch(config_.number);
  if (link_) link_->flushed(*this, now_ns);
  after_input_taken(now_ns);
}

void PortDriver::Port::inject(const Fault& f, std::uint64_t now_ns) {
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

PortView PortDriver::Port::view() const {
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
  // break_end_ns_ keeps its old value after a break, so 0 is given instead.
  v.break_end_ns = in_break_ ? break_end_ns_ : 0;
  v.sent = sent_;
  v.received = received_;
  v.last_receive_ns = last_receive_ns_;
  v.dropped = dropped_;
  return v;
}

std::uint8_t PortDriver::Port::compute_inputs() const {
  const std::uint8_t wired = link_ ? link_->input_lines(*this) : 0;
  return static_cast<std::uint8_t>((wired & ~force_mask_) | (force_value_ & force_mask_));
}

std::uint64_t PortDriver::Port::character_ns() const {
  return pacing::character_ns(pacing::character_units(line_control_), baud_);
}

pacing::End PortDriver::Port::character_end(std::uint64_t start_ns, std::uint64_t excess) const {
  return pacing::character_end(start_ns, excess < baud_ ? excess : 0,
                               pacing::character_units(line_control_), baud_);
}

// Puts the next character on the line when the transmitter is free: a flow character first
// (it is sent even while our own output is held), then the output queue.
void PortDriver::Port::start_next(std::uint64_t now_ns) {
  // Returning here leaves the queues untouched, so callers may call this whenever a hold might
  // have ended.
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
  // A character that follows the last one back to back starts where that one exactly ended.
  const std::uint64_t excess = sent_ != 0 && now_ns == last_sent_ns_ ? tx_excess_ : 0;
  const pacing::End end =
      pacing::character_end(now_ns, excess, pacing::character_units(line_control_), baud_);
  tx_end_ns_ = end.ns;
  tx_excess_ = end.excess;
  driver_.touch(config_.number);
  schedule();
}

bool PortDriver::Port::self_contained() const {
  const Port* r = receiver();
  return r != nullptr && !in_break_ && !flow_char_pending_ && protocol_ == protocol::none &&
         r->protocol_ == protocol::none;
}

// Tells the driver when this port's own next event falls, once per change.
void PortDriver::Port::schedule() {
  if (batching_) return;
  const std::uint64_t t = own_next_event_ns();
  // An earlier entry with another time stays in the queue; drop_stale_events discards it when it
  // reaches the top.
  if (t == never || t == scheduled_ns_) return;
  scheduled_ns_ = t;
  driver_.events_.push(Event{t, config_.number});
}

void PortDriver::Port::finish_character() {
  const std::uint64_t t = tx_end_ns_;
  // The transmitter is freed before transmit, because on a looped port the delivery can call
  // start_next for a flow character. The start_next below then finds the line busy and returns.
  transmitting_ = false;
  ++sent_;
  last_sent_ns_ = t;
  driver_.touch(config_.number);
  if (tapped_ && driver_.tap_ != nullptr) driver_.tap_->sent(config_.number, tx_char_, t);
  link_->transmit(*this, tx_char_, t);
  start_next(t);
}

// Must follow every change to input_ that can empty it or end its emptiness, or the byte in driver
// memory disagrees with the queue.
void PortDriver::Port::publish_flag() {
  driver_.memory_[driver_memory::flags_offset + static_cast<std::size_t>(config_.number)] =
      input_.empty() ? 0 : 1;
}

}  // namespace zvx::driver
