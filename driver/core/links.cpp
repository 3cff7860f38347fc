/*
 * A character or a break goes on to the receiving port within the same call and at the same
 * now_ns, so these links queue nothing and never need a turn of their own. A change of DTR or RTS
 * carries no levels: it prompts the port that sees those lines to ask input_lines() again, which
 * works them out afresh from the outputs of the port at the far end.
 */
#include "driver/core/links.h"

#include "services/port_services.h"

namespace zvx::driver {

// RTS alone gives CTS, DTR alone gives DSR and CD together; RI is never raised.
std::uint8_t wired_inputs(std::uint8_t far_outputs) {
  std::uint8_t lines = 0;
  if (far_outputs & modem_control::rts) lines |= status::cts;
  if (far_outputs & modem_control::dtr) lines |= status::dsr | status::cd;
  return lines;
}

void LoopLink::transmit(LinkPort& from, std::uint8_t character, std::uint64_t now_ns) {
  from.deliver(character, now_ns);
}
void LoopLink::outputs_changed(LinkPort& from, std::uint64_t now_ns) {
  from.inputs_changed(now_ns);
}
void LoopLink::break_started(LinkPort& from, std::uint64_t now_ns) {
  from.deliver_error(LineError::break_signal, now_ns);
}
std::uint8_t LoopLink::input_lines(const LinkPort& port) const {
  return wired_inputs(port.output_lines());
}

// Told apart by address: `port` must be one of the two given to the constructor.
LinkPort& PairLink::other(const LinkPort& port) const {
  return &port == &a_ ? b_ : a_;
}
void PairLink::transmit(LinkPort& from, std::uint8_t character, std::uint64_t now_ns) {
  other(from).deliver(character, now_ns);
}
void PairLink::outputs_changed(LinkPort& from, std::uint64_t now_ns) {
  other(from).inputs_changed(now_ns);
}
void PairLink::break_started(LinkPort& from, std::uint64_t now_ns) {
  other(from).deliver_error(LineError::break_signal, now_ns);
}
std::uint8_t PairLink::input_lines(const LinkPort& port) const {
  return wired_inputs(other(port).output_lines());
}

void OpenLink::transmit(LinkPort&, std::uint8_t, std::uint64_t) {}
void OpenLink::outputs_changed(LinkPort&, std::uint64_t) {}
void OpenLink::break_started(LinkPort&, std::uint64_t) {}
std::uint8_t OpenLink::input_lines(const LinkPort&) const {
  return 0;
}

}  // namespace zvx::driver
