// What zvxd tells of itself: the body of its `status` frame, its answer to `info`. Figures,
// not text: zvxd renders them for `zvxd status`, and `zvxd status --watch` works out each
// port's rates from the counts. There is room for every port a driver may serve; the texts
// (a far end's and a server's own words, a program's name, paths) are each bounded, and
// where the whole would not fit in a frame the port texts share what is left.
//
// The layout, little-endian, each text a 16-bit length and its bytes:
//   driver  pid (32), version level (8), socket (text), board: base port, window KB and
//           segment (16 each), window on (8: 0 or 1)
//   ports   count (16, at most status_ports), then each port in rising number:
//           number (16), link (text), partner (16, signed: -1 for none), baud (32), line
//           control (8), characters waiting in and out (32 each), lines out (8) and in (8),
//           characters sent and received (64 each), a far end shown (8: 0 or 1), its words
//           (text), characters on the way in (32), characters dropped on a full queue (64),
//           the server's words (text; empty when the port is not served)
//   clients count (32), waiting calls listed (16, at most status_waiting) and not listed
//           (32), then each: program (text), pid (32), service (8), a drain (8: 0 or 1),
//           port (16, signed, as the call's DX)
//   trace   a trace file (8: 0 or 1), its path (text), its failure (text; empty while every
//           line went out)
//   config  the configuration file (text; empty: none), when it was last read (64, seconds
//           since 1970; 0: never), how many times it was read (32), whether the last reading
//           was taken (8: 0 or 1), and what that reading did (text)
// get_status checks every field (counts, lengths, flags, the ports' order, texts without
// control characters, nothing left over) and refuses the body otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zvx::wire {

inline constexpr std::size_t status_ports = 256;     // every DX value a driver may serve
inline constexpr std::size_t status_waiting = 256;   // waiting calls listed; the rest counted
inline constexpr std::size_t status_port_text = 255; // a far end's or a server's words
inline constexpr std::size_t status_name_text = 64;  // a link's or a program's name
inline constexpr std::size_t status_path_text = 1024;

struct PortFigures {
  std::int16_t number = 0;
  std::string link;  // the link's name: loop, pair, open, pty, tty, rfc2217
  std::int16_t partner = -1;
  std::uint32_t baud = 0;
  std::uint8_t line_control = 0;
  std::uint32_t input_count = 0;
  std::uint32_t output_count = 0;
  std::uint8_t output_lines = 0;
  std::uint8_t input_lines = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool far_end_shown = false;
  std::string far_end;
  std::uint32_t staged = 0;
  std::uint64_t dropped = 0;
  std::string served;
  bool operator==(const PortFigures&) const = default;
};

struct WaitingCall {
  std::string program;
  std::uint32_t pid = 0;
  std::uint8_t service = 0;
  bool drain = false;
  std::int16_t port = 0;
  bool operator==(const WaitingCall&) const = default;
};

struct Status {
  std::uint32_t pid = 0;
  std::uint8_t version_level = 0;
  std::string socket;
  std::uint16_t board_base = 0;
  std::uint16_t board_kb = 0;
  std::uint16_t board_segment = 0;
  bool window_on = false;
  std::vector<PortFigures> ports;
  std::uint32_t clients = 0;
  std::vector<WaitingCall> waiting;
  std::uint32_t waiting_not_listed = 0;
  bool traced = false;
  std::string trace;
  std::string trace_failure;
  std::string config_file;
  std::uint64_t config_read_at = 0;
  std::uint32_t config_reads = 0;
  bool config_taken = false;
  std::string config_note;
  bool operator==(const Status&) const = default;
};

// The body of a status frame, at most max_body bytes: ports and waiting calls past their
// limits are left out (the calls counted), each text cut to its limit, and the port texts cut
// further, evenly, when the whole would not fit.
std::vector<std::uint8_t> put_status(const Status& status);
// The status in `body`, or nullopt when any field is out of bounds.
std::optional<Status> get_status(std::span<const std::uint8_t> body);

}  // namespace zvx::wire
