// The port's flow control, both ways. XON/XOFF: the far end's off and on characters hold and
// release our transmitter and are not queued; we send ours when our input queue fills and
// drains. CTS/RTS: a low CTS holds our transmitter; we lower RTS while we hold the far end.
// The far end is held at hold_far_end_at of the input queue and let go at release_far_end_at.
#include "driver/core/port.h"

namespace zvx::driver {

bool PortDriver::Port::take_flow_char(std::uint8_t character, std::uint64_t now_ns) {
  if (!is_xon_xoff(protocol_)) return false;
  if (character == off_char_) {
    xoff_received_ = true;
    return true;
  }
  if (character == on_char_) {
    xoff_received_ = false;
    start_next(now_ns);
    return true;
  }
  return false;
}

std::uint8_t PortDriver::Port::output_lines() const {
  std::uint8_t lines = user_lines_;
  if (protocol_ == protocol::cts_rts && input_held_) {
    lines = static_cast<std::uint8_t>(lines & ~modem_control::rts);
  }
  return lines;
}

bool PortDriver::Port::output_held() const {
  if (is_xon_xoff(protocol_)) return xoff_received_;
  if (protocol_ == protocol::cts_rts) return (inputs_ & status::cts) == 0;
  return false;
}

bool PortDriver::Port::set_protocol(std::uint8_t code, std::uint8_t on_char, std::uint8_t off_char,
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
  driver_.touch(config_.number);
  if (link_) link_->protocol_changed(*this, code, on_char, off_char, now_ns);
  if (output_lines() != before) outputs_changed(now_ns);
  if (release_far_end) send_flow_char(old_on_char, now_ns);
  check_input_hold(now_ns);
  start_next(now_ns);
  return true;
}

void PortDriver::Port::send_flow_char(std::uint8_t c, std::uint64_t now_ns) {
  flow_char_ = c;
  flow_char_pending_ = true;
  start_next(now_ns);
}

void PortDriver::Port::check_input_hold(std::uint64_t now_ns) {
  if (protocol_ == protocol::none || input_held_) return;
  if (input_.size() < hold_far_end_at.of(input_capacity())) return;
  input_held_ = true;
  if (is_xon_xoff(protocol_)) {
    send_flow_char(off_char_, now_ns);
  } else {
    outputs_changed(now_ns);
  }
}

bool PortDriver::Port::releases_far_end(std::size_t left) const {
  return input_held_ && left <= release_far_end_at.of(input_capacity());
}

bool PortDriver::Port::transmitting_after_taking(std::size_t n) const {
  if (transmitting_) return true;
  if (!is_xon_xoff(protocol_)) return false;
  if (!releases_far_end(input_.size() - std::min(n, input_.size()))) return false;
  return !in_break_ && link_ && link_->ready(*this);
}

void PortDriver::Port::after_input_taken(std::uint64_t now_ns) {
  publish_flag();
  driver_.touch(config_.number);
  if (!releases_far_end(input_.size())) return;
  input_held_ = false;
  if (is_xon_xoff(protocol_)) {
    send_flow_char(on_char_, now_ns);
  } else {
    outputs_changed(now_ns);
  }
}

}  // namespace zvx::driver
