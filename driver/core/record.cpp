// The port's 56-byte record (service 12h). A written record is kept as written; a read fills
// in the live fields from the port. Of the written fields only the buffer split takes effect:
// num_in and num_out set the queue sizes at once.
#include <algorithm>

#include "driver/core/port.h"
#include "services/port_record.h"

namespace zvx::driver {

namespace {

// The port record's fields the driver fills or reads.
namespace rec = port_record::offset;

void put_u16(std::uint8_t* r, std::size_t at, std::uint32_t v) {
  const auto w = static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF));
  r[at] = static_cast<std::uint8_t>(w & 0xFF);
  r[at + 1] = static_cast<std::uint8_t>(w >> 8);
}

}  // namespace

std::array<std::uint8_t, port_record::size> PortDriver::Port::record() const {
  auto r = record_;
  std::uint8_t* p = r.data();
  // The field holds a divisor of a 16550's 115200: a rate above 230400 is shown as the
  // fastest it can hold (1), never as a divisor of 0 that a reader might divide by.
  put_u16(p, rec::baud, std::max<std::uint32_t>((record_divisor_base + baud_ / 2) / baud_, 1));
  p[rec::parity] =
      static_cast<std::uint8_t>((line_control_ & lcr::parity_mask) >> lcr::parity_shift);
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

void PortDriver::Port::write_record(const std::uint8_t* bytes, std::uint64_t now_ns) {
  std::copy(bytes, bytes + port_record::size, record_.begin());
  driver_.touch(config_.number);
  // The new buffer split may leave more input waiting than fits: nothing is lost, the
  // receiver takes nothing more until it has drained.
  check_input_hold(now_ns);
  start_next(now_ns);
}

void PortDriver::Port::init_record() {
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

}  // namespace zvx::driver
