/*
 * Turns each port service into one software interrupt. A method loads the shared input registers
 * its service needs, then call() adds the service code in AH and the port in DX and raises the
 * interrupt, and the method picks its result out of the shared output block. Since the blocks are
 * reused, arguments must be loaded before call() and results read before the next one.
 */
#include "client/port_client.h"

namespace zvx {

namespace {
std::uint16_t low16(std::int32_t v) { return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFFu); }
std::uint16_t high16(std::int32_t v) { return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) >> 16); }
std::uint8_t low8(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFFu); }
}  // namespace

// A negative port is not refused here: -1 goes out as FFFFh in DX, and the driver decides what to
// answer. AL is left alone, so a service that takes a value there must have it set beforehand.
void PortClient::call(std::uint8_t code, std::int16_t port) {
  in_.set_ah(code);
  in_.dx = static_cast<std::uint16_t>(port);
  pc_.int86x(port_interrupt, in_, out_, seg_);
}

std::uint16_t PortClient::output_char(std::int16_t port, std::uint16_t character) {
  in_.set_al(low8(character));
  call(service::output_char, port);
  return out_.ax;
}

std::uint16_t PortClient::receive_char(std::int16_t port, FarPtr character) {
  call(service::receive_char, port);
  // The character is stored on a time-out too: the caller decides by bit 15.
  pc_.pokeb(character, out_.al());
  return out_.ax;
}

std::uint16_t PortClient::port_status(std::int16_t port) {
  call(service::port_status, port);
  return out_.ax;
}

std::uint8_t PortClient::line_control(char parity, std::int16_t data_bits, std::int16_t stop_bits) {
  // Any data_bits other than 8 selects 7, and any stop_bits other than 2 leaves the two-stop-bits
  // flag clear; bad values are not reported.
  std::uint8_t value = data_bits == 8 ? lcr::data_8 : lcr::data_7;
  if (stop_bits == 2) value |= lcr::two_stop_bits;
  // The letter comes in lower case; an upper-case or unknown one is no parity.
  if (parity >= 'a' && parity <= 'z') {
    if (const lcr::Parity* p = lcr::settable_parity(static_cast<char>(parity - 'a' + 'A'))) {
      value |= p->bits;
    }
  }
  return value;
}

std::uint16_t PortClient::ext_port_init(std::int16_t port, std::int32_t baud, char parity,
                                        std::int16_t data_bits, std::int16_t stop_bits) {
  in_.set_al(line_control(parity, data_bits, stop_bits));
  // The rate exceeds 16 bits at the top speeds, so it is split: 115200 is 1C200h, which puts C200h
  // in BX and 0001h in CX.
  in_.bx = low16(baud);
  in_.cx = high16(baud);
  call(service::ext_port_init, port);
  return out_.ax;
}

std::uint16_t PortClient::set_protocol(std::int16_t port, std::uint16_t protocol_code,
                                       std::uint16_t on_char, std::uint16_t off_char) {
  in_.set_al(low8(protocol_code));
  in_.set_bl(low8(on_char));
  in_.set_bh(low8(off_char));
  call(service::set_protocol, port);
  return out_.ah();
}

void PortClient::send_break(std::int16_t port, std::uint16_t duration) {
  if (duration == 0) {
    // AL tells the two forms apart: 0 goes with the default length, 1 with the caller's own. BX is
    // loaded in both, so no value from an earlier call slips through.
    in_.set_al(0);
    in_.bx = default_break_ticks;
  } else {
    in_.set_al(1);
    in_.bx = duration;
  }
  call(service::send_break, port);
}

void PortClient::flush_buffers(std::int16_t port) { call(service::flush_buffers, port); }

std::uint16_t PortClient::input_count(std::int16_t port) {
  call(service::input_count, port);
  return out_.ax;
}

std::uint32_t PortClient::register_port(std::int16_t port) {
  call(service::register_port, port);
  // ES is read back from the segment block after the interrupt, so this must stay behind call();
  // before it, ES may still hold a string buffer's segment.
  return FarPtr{seg_.es, out_.bx}.packed();
}

std::uint16_t PortClient::string_output(std::int16_t port, FarPtr buffer, std::uint16_t count) {
  seg_.es = buffer.segment;
  in_.bx = buffer.offset;
  in_.cx = count;
  call(service::string_output, port);
  return out_.ax;
}

std::uint16_t PortClient::string_input(std::int16_t port, FarPtr buffer, std::uint16_t count) {
  seg_.es = buffer.segment;
  in_.bx = buffer.offset;
  in_.cx = count;
  call(service::string_input, port);
  return out_.ax;
}

void PortClient::set_dtr_rts(std::int16_t port, std::int16_t rts_state, std::int16_t dtr_state) {
  // Both lines are set by one call. Just the value 1 raises a line; 0, 2 or -1 all lower it, so a
  // caller cannot leave one line as it was.
  std::uint8_t lines = 0;
  if (rts_state == 1) lines |= modem_control::rts;
  if (dtr_state == 1) lines |= modem_control::dtr;
  in_.set_al(lines);
  call(service::set_dtr_rts, port);
}

int PortClient::is_board_port(std::int16_t port) {
  call(service::identify_port, port);
  const bool board = (out_.ah() & identify_board_port) != 0;
  return board && svcmenu_versions.contains(out_.al()) ? 1 : 0;
}

}  // namespace zvx
