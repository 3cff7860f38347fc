/*
 * Turns frame headers and fixed-size bodies into little-endian bytes and back, and picks the path
 * of the driver's socket. Values go byte by byte, so neither the machine's byte order nor
 * alignment matters. The get functions are given no length: the caller must already know that the
 * body holds as many bytes as they read, since parse_header checks only an upper limit.
 */
#include "wire/wire.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "services/port_services.h"
#include "wire/monitor.h"

namespace zvx::wire {

namespace {

void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v & 0xFFu);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t get16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}
void put32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  // The cast comes before the shift: a byte of 80h or more moved up by 24 as a plain int would
  // reach the sign bit.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace

std::size_t max_body_of(Kind kind) {
  // These are upper limits, not exact sizes: a watch of 3 conditions has 15 bytes, and the limit
  // is 32 * 5 = 160. A new kind with a body needs its case here, since the 0 after the switch
  // would make parse_header refuse it.
  switch (kind) {
    case Kind::hello:
      return hello_size;
    case Kind::call:
    case Kind::answer:
      return max_body;
    case Kind::outp:
      return outp_size;
    case Kind::done:
    case Kind::info:
    case Kind::unwatch:
    case Kind::woke:
    case Kind::cancel:
      return 0;
    case Kind::watch:
      return max_conditions * condition_size;
    case Kind::drain:
      return drain_size;
    case Kind::drained:
      return drained_size;
    case Kind::room:
      return room_size;
    case Kind::room_given:
      return room_given_size;
    case Kind::kick:
      return 0;
    case Kind::error:
      return max_text;
    case Kind::status:
      return max_body;
    case Kind::monitor:
      return 2 * max_monitor_ports;
    case Kind::monitoring:
      return monitoring_size;
    case Kind::monitored:
      return max_monitored_body;
  }
  return 0;
}

bool watchable_query(std::uint8_t service) {
  return service == service::port_status || service == service::input_count;
}

void put_condition(std::uint8_t* out, const Condition& c) {
  // The 16-bit fields sit at odd offsets, 1 and 3, which the byte-wise put16 can write.
  out[0] = c.what;
  put16(out + 1, c.where);
  put16(out + 3, c.value);
}

Condition get_condition(const std::uint8_t* in) {
  return Condition{in[0], get16(in + 1), get16(in + 3)};
}

void put_header(std::uint8_t* out, Kind kind, std::size_t body_length) {
  // A call with 20 body bytes gets the header 14 00 00 00 02 00 00 00 in hex.
  put32(out, static_cast<std::uint32_t>(body_length));
  out[4] = static_cast<std::uint8_t>(kind);
  out[5] = out[6] = out[7] = 0;
}

std::optional<Header> parse_header(const std::uint8_t* bytes) {
  const std::uint8_t k = bytes[4];
  // 7 was a text description of the driver, which `status` replaced.
  if (k < static_cast<std::uint8_t>(Kind::hello) || k > static_cast<std::uint8_t>(Kind::monitored) ||
      k == 7) {
    return std::nullopt;
  }
  if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) return std::nullopt;
  const Header h{static_cast<Kind>(k), get32(bytes)};
  if (h.length > max_body_of(h.kind)) return std::nullopt;
  return h;
}

void put_regs(std::uint8_t* out, const CallRegs& r) {
  put16(out + 0, r.regs.ax);
  put16(out + 2, r.regs.bx);
  put16(out + 4, r.regs.cx);
  put16(out + 6, r.regs.dx);
  put16(out + 8, r.regs.si);
  put16(out + 10, r.regs.di);
  put16(out + 12, r.es);
}

CallRegs get_regs(const std::uint8_t* in) {
  CallRegs r;
  r.regs.ax = get16(in + 0);
  r.regs.bx = get16(in + 2);
  r.regs.cx = get16(in + 4);
  r.regs.dx = get16(in + 6);
  r.regs.si = get16(in + 8);
  r.regs.di = get16(in + 10);
  r.es = get16(in + 12);
  return r;
}

void put_hello(std::uint8_t* out, const Hello& h) {
  put32(out + 0, h.version);
  put32(out + 4, h.pid);
  put32(out + 8, h.driver_memory_bytes);
  put32(out + 12, h.board_memory_bytes);
}

Hello get_hello(const std::uint8_t* in) {
  return Hello{get32(in + 0), get32(in + 4), get32(in + 8), get32(in + 12)};
}

// The port travels as 16 unsigned bits, so a signed -1 goes out as FFFFh.
void put_drain(std::uint8_t* out, std::uint16_t port) { put16(out, port); }
std::uint16_t get_drain(const std::uint8_t* in) { return get16(in); }
void put_drained(std::uint8_t* out, std::uint32_t characters_left) { put32(out, characters_left); }
std::uint32_t get_drained(const std::uint8_t* in) { return get32(in); }
void put_room(std::uint8_t* out, std::uint16_t port) { put16(out, port); }
std::uint16_t get_room(const std::uint8_t* in) { return get16(in); }
void put_room_given(std::uint8_t* out, std::uint16_t status_word) { put16(out, status_word); }
std::uint16_t get_room_given(const std::uint8_t* in) { return get16(in); }

}  // namespace zvx::wire

namespace zvx {

std::string driver_socket_path() {
  // A variable set to an empty string counts as unset. check_default_socket_folder tests
  // ZVX_DRIVER the same way, so a path taken from it here skips the folder check there.
  if (const char* p = std::getenv("ZVX_DRIVER"); p != nullptr && *p != '\0') return p;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r != '\0') {
    return std::string(r) + "/zvx/driver.sock";
  }
  return "/tmp/zvx-" + std::to_string(::getuid()) + "/driver.sock";
}

}  // namespace zvx
