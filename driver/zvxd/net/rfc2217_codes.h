// The values RFC 2217 (as gensio's sergensio passes them) gives the port's settings, one table
// each, for both ends: the rfc2217 link asks a server with them, the served port answers a
// client with them.
#pragma once

#include <gensio/sergensio.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "services/port_services.h"

namespace zvx::zvxd::rfc2217 {

struct ParityCode {
  std::uint8_t lcr_bits;  // lcr::parity_* (bits 4..3 of the line control byte)
  unsigned value;         // SERGENSIO_PARITY_*
};
inline constexpr ParityCode parity_codes[] = {
    {lcr::parity_none, SERGENSIO_PARITY_NONE},
    {lcr::parity_odd, SERGENSIO_PARITY_ODD},
    {lcr::parity_other, SERGENSIO_PARITY_MARK},  // 10 is mark parity on the line
    {lcr::parity_even, SERGENSIO_PARITY_EVEN},
};

struct FlowCode {
  std::uint8_t protocol;  // protocol::* of 05h
  unsigned value;         // SERGENSIO_FLOWCONTROL_*
};
inline constexpr FlowCode flow_codes[] = {
    {protocol::none, SERGENSIO_FLOWCONTROL_NONE},
    {protocol::xon_xoff, SERGENSIO_FLOWCONTROL_XON_XOFF},
    {protocol::xon_xoff_pcterm, SERGENSIO_FLOWCONTROL_XON_XOFF},
    {protocol::cts_rts, SERGENSIO_FLOWCONTROL_RTS_CTS},
};

constexpr unsigned parity_value(std::uint8_t line_control) {
  for (const ParityCode& p : parity_codes) {
    if (p.lcr_bits == (line_control & lcr::parity_mask)) return p.value;
  }
  return SERGENSIO_PARITY_NONE;
}
constexpr std::optional<std::uint8_t> parity_bits(unsigned value) {
  for (const ParityCode& p : parity_codes) {
    if (p.value == value) return p.lcr_bits;
  }
  return std::nullopt;
}
constexpr unsigned flow_value(std::uint8_t code) {
  for (const FlowCode& f : flow_codes) {
    if (f.protocol == code) return f.value;
  }
  return SERGENSIO_FLOWCONTROL_NONE;
}
// The first protocol that carries the value (XON/XOFF is 03h).
constexpr std::optional<std::uint8_t> flow_protocol(unsigned value) {
  for (const FlowCode& f : flow_codes) {
    if (f.value == value) return f.protocol;
  }
  return std::nullopt;
}

// The modem state's lines sit where the status word's modem half has them (CTS 10h, DSR 20h,
// RI 40h, CD 80h; their change bits the low four); the line state's error bits where its line
// half has them (overrun 02h, parity 04h, framing 08h, break 10h), one byte up.
static_assert(SERGENSIO_MODEMSTATE_CTS == status::cts && SERGENSIO_MODEMSTATE_CD == status::cd &&
              SERGENSIO_MODEMSTATE_CTS_CHANGED == status::delta_cts);
static_assert(SERGENSIO_LINESTATE_OVERRUN_ERR << 8 == status::ovr_error &&
              SERGENSIO_LINESTATE_BREAK << 8 == status::brk_interrupt);
inline constexpr unsigned modem_lines_mask = SERGENSIO_MODEMSTATE_CTS | SERGENSIO_MODEMSTATE_DSR |
                                             SERGENSIO_MODEMSTATE_RI | SERGENSIO_MODEMSTATE_CD;
inline constexpr unsigned modem_changes_mask =
    SERGENSIO_MODEMSTATE_CTS_CHANGED | SERGENSIO_MODEMSTATE_DSR_CHANGED |
    SERGENSIO_MODEMSTATE_RI_CHANGED | SERGENSIO_MODEMSTATE_CD_CHANGED;
inline constexpr unsigned line_errors_mask =
    SERGENSIO_LINESTATE_OVERRUN_ERR | SERGENSIO_LINESTATE_PARITY_ERR |
    SERGENSIO_LINESTATE_FRAMING_ERR | SERGENSIO_LINESTATE_BREAK;

// Bytes cross the network in batches, not one write a character: what waits goes once
// batch_bytes have gathered or the line has been quiet for batch_quiet_characters (so a
// lone character waits two character times, about 0.2 ms at 115200).
inline constexpr std::size_t batch_bytes = 256;
inline constexpr std::uint64_t batch_quiet_characters = 2;
// When bytes waiting since `since_ns` (the last one's time) go at the latest.
constexpr std::uint64_t batch_deadline_ns(std::uint64_t since_ns, std::uint64_t character_ns) {
  return since_ns + batch_quiet_characters * character_ns;
}
constexpr bool batch_due(std::size_t waiting, std::uint64_t since_ns, std::uint64_t now_ns,
                         std::uint64_t character_ns) {
  return waiting >= batch_bytes || now_ns >= batch_deadline_ns(since_ns, character_ns);
}
// One character's time on a line at `baud` with `line_control` (start, data, parity, stop).
constexpr std::uint64_t character_ns(std::uint8_t line_control, std::uint32_t baud) {
  const int bits = 1 + lcr::data_bits(line_control) + (lcr::has_parity(line_control) ? 1 : 0) +
                   lcr::stop_bits(line_control);
  return baud == 0 ? 0 : (static_cast<std::uint64_t>(bits) * 1'000'000'000u + baud / 2) / baud;
}

}  // namespace zvx::zvxd::rfc2217
