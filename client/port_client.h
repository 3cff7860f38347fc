// The service client library: one call per port service, thirteen in all.
//
// One PortClient lives for a program's run and holds the three register blocks (input,
// output, segment) that every call shares. A call loads only the registers its service names;
// every other register keeps what an earlier call left there (SI and DI are never set, so they
// stay 0). Results come back raw: a status word, a count, AH, or a far address packed into 32
// bits. Calls are not reentrant, as the shared blocks make them.
#pragma once

#include <cstdint>

#include "platform/pc.h"
#include "services/port_services.h"

namespace zvx {

class PortClient {
 public:
  explicit PortClient(Pc& pc) : pc_(pc) {}

  std::uint16_t output_char(std::int16_t port, std::uint16_t character);
  // Stores the returned AL at `character` in every case, a time-out included.
  std::uint16_t receive_char(std::int16_t port, FarPtr character);
  std::uint16_t port_status(std::int16_t port);
  std::uint16_t ext_port_init(std::int16_t port, std::int32_t baud, char parity,
                              std::int16_t data_bits, std::int16_t stop_bits);
  // The returned AH, 0 to 255.
  std::uint16_t set_protocol(std::int16_t port, std::uint16_t protocol_code,
                             std::uint16_t on_char, std::uint16_t off_char);
  void send_break(std::int16_t port, std::uint16_t duration);
  void flush_buffers(std::int16_t port);
  std::uint16_t input_count(std::int16_t port);
  // ES:BX of the data-waiting flag, segment in the high half; 0 when refused.
  std::uint32_t register_port(std::int16_t port);
  std::uint16_t string_output(std::int16_t port, FarPtr buffer, std::uint16_t count);
  std::uint16_t string_input(std::int16_t port, FarPtr buffer, std::uint16_t count);
  void set_dtr_rts(std::int16_t port, std::int16_t rts_state, std::int16_t dtr_state);
  // 1 for a board port of a driver level from 17 to 29, else 0.
  int is_board_port(std::int16_t port);

  // The line control byte that ext_port_init builds.
  static std::uint8_t line_control(char parity, std::int16_t data_bits, std::int16_t stop_bits);

  [[nodiscard]] const Regs& input_block() const { return in_; }
  [[nodiscard]] const Regs& output_block() const { return out_; }
  [[nodiscard]] const SegRegs& segment_block() const { return seg_; }

 private:
  void call(std::uint8_t code, std::int16_t port);

  Pc& pc_;
  Regs in_;
  Regs out_;
  SegRegs seg_;
};

}  // namespace zvx
