// Every number of the port interface, named once.
//
// The resident port driver extends INT 14H: AH holds the service code, DX the port number
// (0 to 255; COMn is n - 1). The status word is AH line status over AL modem status. Programs
// that raise the interrupt themselves, the client library and the driver all use these names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "machine/regs.h"

namespace zvx {

inline constexpr int port_interrupt = 0x14;
inline constexpr int port_numbers = 256;  // DX values a driver may serve: 0 to 255

namespace service {
inline constexpr std::uint8_t output_char = 0x01;
inline constexpr std::uint8_t receive_char = 0x02;
inline constexpr std::uint8_t port_status = 0x03;
inline constexpr std::uint8_t ext_port_init = 0x04;
inline constexpr std::uint8_t set_protocol = 0x05;
inline constexpr std::uint8_t identify_port = 0x06;
inline constexpr std::uint8_t send_break = 0x07;
inline constexpr std::uint8_t flush_buffers = 0x09;
inline constexpr std::uint8_t input_count = 0x0A;
inline constexpr std::uint8_t read_port_settings = 0x0C;
inline constexpr std::uint8_t register_port = 0x0D;
inline constexpr std::uint8_t string_output = 0x0E;
inline constexpr std::uint8_t string_input = 0x0F;
inline constexpr std::uint8_t set_dtr_rts = 0x11;
inline constexpr std::uint8_t port_record_access = 0x12;
}  // namespace service

struct ServiceName {
  std::uint8_t code;
  std::string_view name;
};
inline constexpr std::array<ServiceName, 15> service_names{{
    {service::output_char, "Output Character"},
    {service::receive_char, "Receive Character"},
    {service::port_status, "Return Port Status"},
    {service::ext_port_init, "Extended Port Initialization"},
    {service::set_protocol, "Set Protocol"},
    {service::identify_port, "Identify Port"},
    {service::send_break, "Break Modem Connection"},
    {service::flush_buffers, "Flush Buffers"},
    {service::input_count, "Input Queue Check"},
    {service::read_port_settings, "Read Port Settings"},
    {service::register_port, "Register a Port"},
    {service::string_output, "String Output"},
    {service::string_input, "String Input"},
    {service::set_dtr_rts, "Lower/Raise DTR & RTS"},
    {service::port_record_access, "Port Record Access"},
}};
// The service's name, or an empty view for a code that is no service.
constexpr std::string_view service_name(std::uint8_t code) {
  for (const auto& s : service_names) {
    if (s.code == code) return s.name;
  }
  return {};
}

// Status word: AH line status (bits 15..8), AL modem status (bits 7..0).
namespace status {
inline constexpr std::uint16_t data_ready = 0x0100;
inline constexpr std::uint16_t ovr_error = 0x0200;
inline constexpr std::uint16_t par_error = 0x0400;
inline constexpr std::uint16_t frm_error = 0x0800;
inline constexpr std::uint16_t brk_interrupt = 0x1000;
inline constexpr std::uint16_t th_empty = 0x2000;
inline constexpr std::uint16_t ts_empty = 0x4000;
inline constexpr std::uint16_t timeout = 0x8000;
inline constexpr std::uint16_t delta_cts = 0x0001;
inline constexpr std::uint16_t delta_dsr = 0x0002;
inline constexpr std::uint16_t delta_ri = 0x0004;
inline constexpr std::uint16_t delta_cd = 0x0008;
inline constexpr std::uint16_t cts = 0x0010;
inline constexpr std::uint16_t dsr = 0x0020;
inline constexpr std::uint16_t ri = 0x0040;
inline constexpr std::uint16_t cd = 0x0080;
// The line errors a port latches until Receive Character or Return Port Status reports them.
inline constexpr std::uint16_t line_errors = ovr_error | par_error | frm_error | brk_interrupt;
}  // namespace status

struct StatusBit {
  std::uint16_t mask;
  std::string_view text;  // as printed: the name and one blank
};
// In the order they are printed: the line-status half first, then the modem-status half.
inline constexpr std::array<StatusBit, 16> status_bits{{
    {status::data_ready, "DATA_READY "},
    {status::ovr_error, "OVR_ERROR "},
    {status::par_error, "PAR_ERROR "},
    {status::frm_error, "FRM_ERROR "},
    {status::brk_interrupt, "BRK_INTERRUPT "},
    {status::th_empty, "TH_EMPTY "},
    {status::ts_empty, "TS_EMPTY "},
    {status::timeout, "TIMEOUT "},
    {status::delta_cts, "DELTA_CTS "},
    {status::delta_dsr, "DELTA_DSR "},
    {status::delta_ri, "DELTA_RI "},
    {status::delta_cd, "DELTA_CD "},
    {status::cts, "CTS "},
    {status::dsr, "DSR "},
    {status::ri, "RI "},
    {status::cd, "CD "},
}};

// Line control byte of services 04h and 0Ch.
namespace lcr {
inline constexpr std::uint8_t data_bits_mask = 0x03;  // bits 1..0: data bits - 5
inline constexpr std::uint8_t data_5 = 0x00;
inline constexpr std::uint8_t data_6 = 0x01;
inline constexpr std::uint8_t data_7 = 0x02;
inline constexpr std::uint8_t data_8 = 0x03;
inline constexpr std::uint8_t two_stop_bits = 0x04;  // bit 2
inline constexpr std::uint8_t parity_mask = 0x18;    // bits 4..3
inline constexpr std::uint8_t parity_none = 0x00;
inline constexpr std::uint8_t parity_odd = 0x08;
inline constexpr std::uint8_t parity_even = 0x18;
// Bits 4..3 = 10 is no parity the callers set; reports name it as they see fit.
inline constexpr std::uint8_t parity_other = 0x10;

constexpr int data_bits(std::uint8_t line_control) { return 5 + (line_control & data_bits_mask); }
constexpr int stop_bits(std::uint8_t line_control) {
  return (line_control & two_stop_bits) ? 2 : 1;
}
constexpr bool has_parity(std::uint8_t line_control) {
  return (line_control & parity_mask) != parity_none;
}

// The parities by bits 4..3: the letter that sets and shows one, the name a report prints.
// 10 is set by no caller: its letter M shows it in a trace, and no setting takes it.
struct Parity {
  std::uint8_t bits;
  char letter;  // upper case
  std::string_view name;
  bool settable;
};
inline constexpr int parity_shift = 3;
inline constexpr std::array<Parity, 4> parities{{
    {parity_none, 'N', "None", true},
    {parity_odd, 'O', "Odd", true},
    {parity_other, 'M', "", false},
    {parity_even, 'E', "Even", true},
}};
constexpr const Parity& parity_of(std::uint8_t line_control) {
  return parities[(line_control & parity_mask) >> parity_shift];
}
// The parity a setting's upper-case `letter` names, or nullptr.
constexpr const Parity* settable_parity(char letter) {
  for (const Parity& p : parities) {
    if (p.settable && p.letter == letter) return &p;
  }
  return nullptr;
}
}  // namespace lcr

// AL of service 05h.
namespace protocol {
inline constexpr std::uint8_t none = 0x00;
inline constexpr std::uint8_t xon_xoff = 0x03;
inline constexpr std::uint8_t xon_xoff_pcterm = 0x04;
inline constexpr std::uint8_t cts_rts = 0x08;
inline constexpr std::uint8_t default_xon = 0x11;
inline constexpr std::uint8_t default_xoff = 0x13;
}  // namespace protocol

// AH after 05h.
inline constexpr std::uint8_t protocol_accepted = 0x00;
inline constexpr std::uint8_t protocol_refused = 0x01;  // no such protocol code; unchanged
inline constexpr std::uint8_t protocol_no_port = 0xFF;

// AH bit 7 after 06h: the port is a board port; AL is then the driver's version level.
inline constexpr std::uint8_t identify_board_port = 0x80;
// AH after 0Ch for a port that is not valid.
inline constexpr std::uint8_t settings_invalid_port = 0xFF;

// Driver version levels each program accepts after 06h.
struct VersionRange {
  int lowest;
  int highest;
  [[nodiscard]] constexpr bool contains(int level) const {
    return level >= lowest && level <= highest;
  }
};
inline constexpr VersionRange svcmenu_versions{17, 29};
inline constexpr VersionRange loopcheck_versions{17, 29};
inline constexpr VersionRange lineconf_versions{11, 255};  // "above 10"
inline constexpr VersionRange portopt_versions{18, 255};

// Service 07h: AL 0 asks the default break of 9 ticks.
inline constexpr std::uint16_t default_break_ticks = 9;

// Service 11h, AL.
namespace modem_control {
inline constexpr std::uint8_t dtr = 0x01;
inline constexpr std::uint8_t rts = 0x02;
}  // namespace modem_control

// Service 12h: BX and the direction in CX.
namespace port_record {
inline constexpr std::uint16_t access_bx = 0x8000;
inline constexpr std::uint16_t read_cx = 0x0000;   // driver's record into the caller's buffer
inline constexpr std::uint16_t write_cx = 0x8000;  // caller's buffer into the driver's record
inline constexpr std::size_t size = 56;
}  // namespace port_record

// Which services touch the caller's memory, and how: one table for both ends of the gate.
enum class BufferUse {
  none,
  reads_es_bx_cx,    // 0Eh: CX bytes at ES:BX go to the driver
  writes_es_bx_cx,   // 0Fh: up to CX bytes come back to ES:BX (AX says how many)
  record_es_si,      // 12h: 56 bytes at ES:SI, direction by CX
};
constexpr BufferUse buffer_use(std::uint8_t code) {
  switch (code) {
    case service::string_output:
      return BufferUse::reads_es_bx_cx;
    case service::string_input:
      return BufferUse::writes_es_bx_cx;
    case service::port_record_access:
      return BufferUse::record_es_si;
    default:
      return BufferUse::none;
  }
}

// The most bytes of caller memory one call moves: a whole 64 KB segment less one, the largest
// CX. The wire carries that much.
inline constexpr std::size_t max_buffer_bytes = 0xFFFF;

// The caller memory a call with registers `in` and `es` moves, as its registers name it: where
// it lies, the bytes that go into the driver (0Eh: CX at ES:BX; 12h write: the record at ES:SI)
// and the most that come back out (0Fh: up to CX for ES:BX, AX says how many; 12h read: the
// record for ES:SI). The record moves only with BX 8000h and one of the two directions in CX.
// The gate gathers and scatters exactly these; the driver checks a call against them.
struct BufferBytes {
  FarPtr at;
  std::size_t to_driver = 0;
  std::size_t from_driver = 0;
};
inline BufferBytes buffer_bytes(const Regs& in, std::uint16_t es) {
  static_assert(std::uint16_t(~0u) <= max_buffer_bytes, "no CX asks more than a call moves");
  BufferBytes b;
  switch (buffer_use(in.ah())) {
    case BufferUse::none:
      break;
    case BufferUse::reads_es_bx_cx:
      b.at = FarPtr{es, in.bx};
      b.to_driver = in.cx;
      break;
    case BufferUse::writes_es_bx_cx:
      b.at = FarPtr{es, in.bx};
      b.from_driver = in.cx;
      break;
    case BufferUse::record_es_si:
      b.at = FarPtr{es, in.si};
      if (in.bx != port_record::access_bx) break;
      if (in.cx == port_record::write_cx) b.to_driver = port_record::size;
      if (in.cx == port_record::read_cx) b.from_driver = port_record::size;
      break;
  }
  return b;
}

// What a call answers for a port the driver does not serve, and what the host answers with no
// driver at all: the status services time out, counts are 0, Identify Port finds no board
// port, Set Protocol and Read Port Settings find no valid port, registration hands out the
// null address; nothing is done. A code not in the table returns the registers as they came.
// Answering "registers unchanged" for these would read as a character received, a port with
// data ready or a queue that never empties, and a program would spin on it.
namespace not_served {
enum class Answer {
  ax,          // AX = value
  ah,          // AH = value
  null_es_bx,  // ES:BX = 0000:0000
};
struct Row {
  std::uint8_t code;
  Answer answer;
  std::uint16_t value;
};
inline constexpr std::array<Row, 11> rows{{
    {service::output_char, Answer::ax, status::timeout},
    {service::receive_char, Answer::ax, status::timeout},
    {service::port_status, Answer::ax, status::timeout},
    {service::ext_port_init, Answer::ax, status::timeout},
    {service::set_protocol, Answer::ah, protocol_no_port},
    {service::identify_port, Answer::ax, 0},
    {service::input_count, Answer::ax, 0},
    {service::read_port_settings, Answer::ah, settings_invalid_port},
    {service::register_port, Answer::null_es_bx, 0},
    {service::string_output, Answer::ax, 0},
    {service::string_input, Answer::ax, 0},
}};
// Changes `out` and `es`, which hold the registers as the call came in, to the answer for AH.
inline void answer(std::uint8_t code, Regs& out, std::uint16_t& es) {
  for (const Row& r : rows) {
    if (r.code != code) continue;
    switch (r.answer) {
      case Answer::ax:
        out.ax = r.value;
        break;
      case Answer::ah:
        out.set_ah(static_cast<std::uint8_t>(r.value));
        break;
      case Answer::null_es_bx:
        out.bx = 0;
        es = 0;
        break;
    }
    return;
  }
}
}  // namespace not_served

}  // namespace zvx
