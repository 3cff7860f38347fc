// The wire between zvxd and its clients: frames on a Unix stream socket.
//
// Every frame is an 8-byte header (body length as a 32-bit little-endian count, the kind, three
// zero bytes) and a body. At connect the driver sends `hello` with two or three descriptors
// attached (SCM_RIGHTS): the driver memory (sealed, mappable read-only only), the board memory
// (read-write) and, from zvxd, the client's own channels (wire/channels.h; read-write). A
// client then sends one request at a time and waits for its answer (a `kick` waits for none):
//   call   registers AX BX CX DX SI DI ES, then the bytes of caller memory the service reads
//          (0Eh: CX bytes from ES:BX; 12h with BX 8000h, CX 8000h: the 56-byte record from
//          ES:SI)
//   answer registers as they went back, then the bytes the service writes (0Fh: AX bytes for
//          ES:BX, never more than CX; 12h with BX 8000h, CX 0000h: the record for ES:SI)
//   outp   an I/O port (16 bits) and the byte written to it; answered by `done`
//   info   nothing; answered by `status`, the driver's figures (wire/status.h): what it
//          serves, each port's settings, queues, lines and counts, the waiting calls
//   watch  what a client that has nothing to do saw: up to max_conditions conditions of
//          condition_size bytes each (a driver-memory byte, or the AX a query service
//          answered for a port, with its value); answered by `woke` (no bytes) as soon as one
//          of them no longer holds, at once when one already does not. While it waits, the
//          client may send only `unwatch`.
//   unwatch nothing; the client's wait ends now: a pending watch is answered by `woke` at
//          once, and one already answered is not answered again, so each watch gets exactly
//          one `woke`.
//   drain  a port number (16 bits); answered by `drained` with the characters (32 bits) still
//          in the port once its output has left the line, or once the line has been held
//          for the receive time-out
//   room   a port number (16 bits): the client's channel for the port (wire/channels.h) is
//          out of credit; answered by `room_given` with the status word (16 bits) once the
//          port's output queue has room for a good part of a ring, or at the output time-out
//          (the channel's credit then tells whether a character fits); it waits as a call
//          does, and a cancel ends it at once
//   kick   nothing, and not answered: the client put characters into a channel that zvxd had
//          stopped looking at
//   monitor the ports to watch (wire/monitor.h); answered by `monitoring`, then by
//          `monitored` frames of what crosses their lines for as long as the client stays.
//          A monitor sends nothing more.
// While a call or a drain waits, the client may send `cancel` (no bytes): the driver answers
// the waiting request at once, as its time-out would. A cancel that finds nothing waiting
// (the answer was already on its way) is ignored.
// A frame the driver cannot accept (unknown kind, too long, a body that does not match its
// registers) is answered by `error`, with a line of text, and the connection is closed.
// Which services carry bytes, how many and which way, comes from zvx::buffer_bytes
// (services/port_services.h): the one table both ends share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "machine/regs.h"
#include "services/port_services.h"

namespace zvx::wire {

inline constexpr std::uint32_t protocol_version = 4;

enum class Kind : std::uint8_t {
  hello = 1,
  call = 2,
  answer = 3,
  outp = 4,
  done = 5,
  info = 6,
  error = 8,
  watch = 9,
  unwatch = 10,
  woke = 11,
  cancel = 12,
  drain = 13,
  drained = 14,
  room = 15,
  room_given = 16,
  kick = 17,
  status = 18,  // (7, a text description, is no longer sent)
  monitor = 19,
  monitoring = 20,
  monitored = 21,
};

inline constexpr std::size_t header_size = 8;
inline constexpr std::size_t regs_size = 14;  // AX BX CX DX SI DI ES, 16 bits each
// The most bytes any service moves (services/port_services.h).
inline constexpr std::size_t max_buffer = max_buffer_bytes;
inline constexpr std::size_t max_body = regs_size + max_buffer;
inline constexpr std::size_t max_frame = header_size + max_body;
inline constexpr std::size_t hello_size = 16;
inline constexpr std::size_t outp_size = 3;
inline constexpr std::size_t drain_size = 2;
inline constexpr std::size_t drained_size = 4;
inline constexpr std::size_t room_size = 2;
inline constexpr std::size_t room_given_size = 2;
inline constexpr std::size_t max_text = 16384;  // error bodies
inline constexpr std::size_t condition_size = 5;  // what (8 bits), where, value (16 bits)
inline constexpr std::size_t max_conditions = 32;
// Descriptors attached to hello, in this order: the driver memory, the board memory, the
// client's channels. A driver may leave out the channels (its clients then use the socket
// alone); zvxd sends all three.
inline constexpr int hello_fds = 3;
inline constexpr int hello_min_fds = 2;

struct Header {
  Kind kind;
  std::uint32_t length;  // of the body
};

// The registers a call carries and an answer brings back.
struct CallRegs {
  Regs regs;
  std::uint16_t es = 0;
  bool operator==(const CallRegs&) const = default;
};

struct Hello {
  std::uint32_t version = protocol_version;
  std::uint32_t pid = 0;                  // the driver's process
  std::uint32_t driver_memory_bytes = 0;  // size of the first descriptor's memory
  std::uint32_t board_memory_bytes = 0;   // size of the second's
};

// One thing a waiting client saw, that the driver checks for a change.
struct Condition {
  // What was seen: a byte of the driver memory at offset `where`, or the AX that the query
  // service with this code (Return Port Status, Input Count) answered for port `where`.
  enum What : std::uint8_t {
    driver_memory = 0,
  };
  std::uint8_t what = driver_memory;
  std::uint16_t where = 0;
  std::uint16_t value = 0;
  bool operator==(const Condition&) const = default;
};
// Whether the driver watches what a query service with this code answers: the services that
// only report and whose answer stays put while nothing happens.
bool watchable_query(std::uint8_t service);

void put_condition(std::uint8_t* out, const Condition& c);
Condition get_condition(const std::uint8_t* in);

void put_header(std::uint8_t* out, Kind kind, std::size_t body_length);
// The header in `bytes` (header_size of them), or nullopt when the kind is unknown or the body
// is longer than any frame of that kind may be.
std::optional<Header> parse_header(const std::uint8_t* bytes);
// The most body bytes a frame of this kind may have.
std::size_t max_body_of(Kind kind);

void put_regs(std::uint8_t* out, const CallRegs& r);
CallRegs get_regs(const std::uint8_t* in);

void put_hello(std::uint8_t* out, const Hello& h);
Hello get_hello(const std::uint8_t* in);

// The bodies of drain (the port, as DX carries it) and drained (the characters left).
void put_drain(std::uint8_t* out, std::uint16_t port);
std::uint16_t get_drain(const std::uint8_t* in);
void put_drained(std::uint8_t* out, std::uint32_t characters_left);
std::uint32_t get_drained(const std::uint8_t* in);
// The bodies of room (the port) and room_given (the status word).
void put_room(std::uint8_t* out, std::uint16_t port);
std::uint16_t get_room(const std::uint8_t* in);
void put_room_given(std::uint8_t* out, std::uint16_t status_word);
std::uint16_t get_room_given(const std::uint8_t* in);

}  // namespace zvx::wire

namespace zvx {

// Where zvxd listens and its clients look: ZVX_DRIVER, else $XDG_RUNTIME_DIR/zvx/driver.sock,
// else /tmp/zvx-<uid>/driver.sock.
std::string driver_socket_path();

}  // namespace zvx
