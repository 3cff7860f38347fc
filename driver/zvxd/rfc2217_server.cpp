/*
 * Bridges one telnet client at a time to a board port, turning gensio's callbacks into service
 * calls on the core and the port's state into telnet answers. Client characters go from on_event
 * straight into the port's output queue; the port's input passes through to_client_, which
 * send_to_client fills once pump finds a batch due. on_accept, on_event and pump set now_ns_
 * first, since call() hands that time to the core. A connection being ended moves from client_ to
 * closing_, and is freed on a later turn of the loop or by shut().
 */
#include "driver/zvxd/rfc2217_server.h"

#include <gensio/gensio.h>
#include <gensio/gensio_err.h>
#include <gensio/sergensio.h>

#include <algorithm>
#include <cstdio>

#include "driver/zvxd/log.h"
#include "driver/zvxd/rfc2217_codes.h"
#include "services/port_services.h"

namespace zvx::zvxd {

namespace {

// The most taken from the port for the client in one go.
constexpr std::uint16_t to_client_chunk = 4096;
// A held break is renewed one tick at a time, this long before the tick ends.
constexpr std::uint64_t break_renew_ns = 20'000'000;

// gensio calls plain functions, so the server travels as the user pointer and must outlive its
// accepter and connections; shut() frees them before the server goes.
int accept_trampoline(gensio_accepter*, void* user, int event, void* data) {
  return static_cast<Rfc2217Server*>(user)->on_accept(event, data);
}
int event_trampoline(gensio*, void* user, int event, int err, unsigned char* buf, gensiods* buflen,
                     const char* const*) {
  return static_cast<Rfc2217Server*>(user)->on_event(event, err, buf, buflen);
}
// A refused client's connection: nothing it sends is taken.
int refused_event(gensio*, void*, int event, int, unsigned char*, gensiods* buflen,
                  const char* const*) {
  if (event == GENSIO_EVENT_READ && buflen != nullptr) *buflen = 0;
  return 0;
}
void closed_trampoline(gensio* io, void* user) {
  static_cast<Rfc2217Server*>(user)->on_client_closed(io);
}

std::string remote_name(gensio* io) {
  char text[128] = "0";  // the first address
  gensiods len = sizeof text;
  if (gensio_control(io, GENSIO_CONTROL_DEPTH_FIRST, true, GENSIO_CONTROL_RADDR, text, &len) != 0) {
    return "an unknown address";
  }
  // gensio writes "ipv4,ADDRESS,PORT" (or ipv6); shown as ADDRESS:PORT.
  std::string name(text, std::min<std::size_t>(len, sizeof text - 1));
  const auto first = name.find(',');
  const auto last = name.rfind(',');
  if (first == std::string::npos || first == last) return name;
  return name.substr(first + 1, last - first - 1) + ":" + name.substr(last + 1);
}

}  // namespace

Rfc2217Server::Rfc2217Server(driver::PortDriver& core, GensioLoop& loop, const ServeRfc2217& spec)
    : core_(core), loop_(loop), port_(spec.port), address_(spec.address) {}

std::unique_ptr<Rfc2217Server> Rfc2217Server::create(const ServeRfc2217& spec,
                                                     driver::PortDriver& core, GensioLoop& loop,
                                                     std::string& error) {
  std::unique_ptr<Rfc2217Server> s(new Rfc2217Server(core, loop, spec));
  const std::string which = "--serve-rfc2217 for port " + std::to_string(spec.port) + ": ";
  const std::string text =
      "telnet(rfc2217),tcp," + spec.address + "," + std::to_string(spec.tcp_port);
  // gensio keeps the server's address from here on, so the object must not move. acc_ is filled
  // before the startup, so when that fails the early return lets the destructor free the accepter.
  int e = str_to_gensio_accepter(text.c_str(), loop.os(), accept_trampoline, s.get(), &s->acc_);
  if (e == 0) e = gensio_acc_startup(s->acc_);
  if (e != 0) {
    error = which + "cannot listen on " + spec.address + ":" + std::to_string(spec.tcp_port) +
            ": " + gensio_err_to_str(e);
    return nullptr;
  }
  char bound[32] = {};
  gensiods len = sizeof bound;
  // When port 0 was asked for, only the bound number is of use to a client; the asked one stays if
  // gensio cannot tell it.
  std::string tcp_port = std::to_string(spec.tcp_port);
  if (gensio_acc_control(s->acc_, GENSIO_CONTROL_DEPTH_FIRST, true, GENSIO_ACC_CONTROL_LPORT, bound,
                         &len) == 0) {
    tcp_port = bound;
  }
  // An IPv6 address has colons of its own, so brackets set the port apart: ::1 with 4000 becomes
  // [::1]:4000.
  const bool v6 = spec.address.find(':') != std::string::npos;
  s->listening_ = (v6 ? "[" + spec.address + "]" : spec.address) + ":" + tcp_port;
  log::warning("port %d: serving RFC 2217 clients on %s", spec.port, s->listening_.c_str());
  return s;
}

Rfc2217Server::~Rfc2217Server() {
  shut();
}

// Frees everything at once, without waiting for connections to close. Each pointer is cleared and
// the list emptied, so the destructor can run this again after an explicit call.
void Rfc2217Server::shut() {
  if (client_ != nullptr) gensio_free(client_);
  client_ = nullptr;
  sio_ = nullptr;
  // A connection already handed to loop_.later has left this list, so it is not freed twice.
  for (gensio* io : closing_) gensio_free(io);
  closing_.clear();
  if (acc_ != nullptr) gensio_acc_free(acc_);
  acc_ = nullptr;
}

// Runs one service on this port and returns the registers it leaves. The caller must have set
// now_ns_. A call that does not finish at once gives back a default Regs and leaves `out`
// untouched.
Regs Rfc2217Server::call(std::uint8_t service, std::uint8_t al, std::uint16_t bx, std::uint16_t cx,
                         std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* out) {
  driver::CallIn in;
  in.regs.set_ah(service);
  in.regs.set_al(al);
  in.regs.bx = bx;
  in.regs.cx = cx;
  in.regs.dx = static_cast<std::uint16_t>(port_);
  in.bytes.assign(bytes.begin(), bytes.end());
  driver::ServiceCall c(std::move(in));
  // Only 07h waits here, for the end of its break, which runs on without the call.
  if (!core_.serve(c, now_ns_)) {
    // The call is a local object, so the core must let go of it before this function returns.
    core_.cancel(c);
    return Regs{};
  }
  if (out != nullptr) *out = c.out().bytes;
  return c.out().regs;
}

int Rfc2217Server::on_accept(int event, void* data) {
  if (event != GENSIO_ACC_EVENT_NEW_CONNECTION) return GE_NOTSUP;
  now_ns_ = loop_.now_ns();
  auto* io = static_cast<gensio*>(data);
  const std::string who = remote_name(io);
  // The first client keeps the port until it is dropped; a later one is told who holds it and is
  // closed, without touching the holder's state.
  if (client_ != nullptr) {
    log::warning("port %d: refused the RFC 2217 client %s: %s holds the port", port_, who.c_str(),
                 client_name_.c_str());
    const std::string text = "zvxd: board port " + std::to_string(port_) +
                             " is in use by another RFC 2217 client (" + client_name_ +
                             "); try again later\r\n";
    // on_event is not told which connection an event came from, so a refused one needs its own
    // callback before anything is written; otherwise its events would count as the holder's.
    gensio_set_callback(io, refused_event, this);
    gensiods count = 0;
    gensio_write(io, &count, text.data(), text.size(), nullptr);
    // Listed before the close, because on_client_closed ignores a connection it does not find in
    // closing_. A close that fails to start brings no callback, so the handler is then called
    // directly.
    closing_.push_back(io);
    if (gensio_close(io, closed_trampoline, this) != 0) on_client_closed(io);
    return 0;
  }
  client_ = io;
  client_name_ = who;
  sio_ = gensio_to_sergensio(io);
  // With an empty mask pump reports no modem changes until the client asks for some.
  modem_mask_ = 0;
  sent_lines_ = core_.view(port_).input_lines;
  to_client_.clear();
  log::warning("port %d: RFC 2217 client %s connected", port_, who.c_str());
  // The callback is in place before reading is enabled, so the first characters already reach
  // on_event. reading_ mirrors gensio's read switch and must change together with it.
  gensio_set_callback(io, event_trampoline, this);
  reading_ = true;
  gensio_set_read_callback_enable(io, true);
  return 0;
}

// Ends the current client and frees the port for the next one. client_ is null afterwards, so code
// that calls anything which may end up here must check it again before using the connection.
void Rfc2217Server::drop_client(const char* why) {
  if (client_ == nullptr) return;
  log::warning("port %d: RFC 2217 client %s %s", port_, client_name_.c_str(), why);
  gensio* io = client_;
  client_ = nullptr;
  sio_ = nullptr;
  // on_accept does not reset this flag, so a break left held here would be renewed for the next
  // client.
  break_on_ = false;
  to_client_.clear();
  gensio_set_callback(io, refused_event, this);
  closing_.push_back(io);
  if (gensio_close(io, closed_trampoline, this) != 0) on_client_closed(io);
}

void Rfc2217Server::on_client_closed(gensio* io) {
  const auto it = std::find(closing_.begin(), closing_.end(), io);
  if (it == closing_.end()) return;
  // Taken off the list before the lambda takes the connection over, so that shut() cannot free it
  // as well.
  closing_.erase(it);
  // Freed on the next turn: gensio may still be inside a call of this connection.
  loop_.later([io] { gensio_free(io); });
}

int Rfc2217Server::on_event(int event, int err, unsigned char* buf, gensiods* buflen) {
  now_ns_ = loop_.now_ns();
  if (client_ == nullptr) return 0;
  // Serial events carry an unsigned number in buf, while a read carries characters there. A value
  // of 0 is a question for the line and flow settings: they change nothing and answer with what
  // the port has.
  const unsigned value =
      buf != nullptr && event >= SERGENSIO_EVENT_BASE ? *reinterpret_cast<const unsigned*>(buf) : 0;
  switch (event) {
    case GENSIO_EVENT_READ: {
      if (err != 0) {
        drop_client(err == GE_REMCLOSE ? "went away" : "failed; connection closed");
        return 0;
      }
      // What the port's output queue takes now; the rest stays with gensio and TCP.
      const std::size_t n = std::min<std::size_t>(*buflen, 0xFFFF);
      // The count travels in the 16-bit CX, hence the cap at 0xFFFF.
      const Regs r = call(service::string_output, 0, 0, static_cast<std::uint16_t>(n),
                          std::span<const std::uint8_t>(buf, n));
      *buflen = r.ax;
      // Offered 1000 characters with room for 600, the service returns 600 in AX and 400 stay
      // behind. Reading goes off, or gensio would offer those again and again; pump turns it on
      // once the output queue has room.
      if (r.ax < n) {
        reading_ = false;
        gensio_set_read_callback_enable(client_, false);
      }
      return 0;
    }
    case GENSIO_EVENT_WRITE_READY:
      send_to_client();
      return 0;
    case GENSIO_EVENT_SER_BAUD:
    case GENSIO_EVENT_SER_DATASIZE:
    case GENSIO_EVENT_SER_PARITY:
    case GENSIO_EVENT_SER_STOPBITS:
      set_line_part(event, value);
      return 0;
    case GENSIO_EVENT_SER_FLOWCONTROL: {
      if (const auto code = rfc2217::flow_protocol(value); value != 0 && code) {
        // RFC 2217 names no flow characters: the usual ones (BL on, BH off).
        call(service::set_protocol, *code,
             static_cast<std::uint16_t>(protocol::default_xon | protocol::default_xoff << 8));
      }
      // Answered from the port's state after the call, so a value that was unknown or not taken
      // reports the protocol still in force.
      sergensio_flowcontrol(sio_, rfc2217::flow_value(core_.view(port_).protocol), nullptr,
                            nullptr);
      return 0;
    }
    case GENSIO_EVENT_SER_IFLOWCONTROL:
      // The port's receiver holds its far end by the protocol 05h set; nothing apart.
      sergensio_iflowcontrol(sio_,
                             core_.view(port_).protocol == protocol::cts_rts
                                 ? SERGENSIO_FLOWCONTROL_RTS_CTS
                                 : SERGENSIO_FLOWCONTROL_NONE,
                             nullptr, nullptr);
      return 0;
    case GENSIO_EVENT_SER_SBREAK:
      if (value == SERGENSIO_BREAK_ON || value == SERGENSIO_BREAK_OFF) {
        // Turning the break off only ends the renewals: no call goes to the port, and the tick
        // already begun runs out by itself.
        break_on_ = value == SERGENSIO_BREAK_ON;
        if (break_on_) pump(now_ns_);
        // Sending what waited may have found the client gone.
        if (client_ == nullptr) return 0;
      }
      sergensio_sbreak(sio_, break_on_ ? SERGENSIO_BREAK_ON : SERGENSIO_BREAK_OFF, nullptr,
                       nullptr);
      return 0;
    case GENSIO_EVENT_SER_DTR:
    case GENSIO_EVENT_SER_RTS: {
      // Lets one pair of constants serve both lines below.
      static_assert(SERGENSIO_DTR_ON == SERGENSIO_RTS_ON && SERGENSIO_DTR_OFF == SERGENSIO_RTS_OFF);
      const bool dtr = event == GENSIO_EVENT_SER_DTR;
      const std::uint8_t line = dtr ? modem_control::dtr : modem_control::rts;
      if (value == SERGENSIO_DTR_ON || value == SERGENSIO_DTR_OFF) {
        set_output_line(line, value == SERGENSIO_DTR_ON);
      }
      const unsigned level =
          (core_.view(port_).output_lines & line) != 0 ? SERGENSIO_DTR_ON : SERGENSIO_DTR_OFF;
      (dtr ? sergensio_dtr : sergensio_rts)(sio_, level, nullptr, nullptr);
      return 0;
    }
    case GENSIO_EVENT_SER_MODEMSTATE:
      modem_mask_ = value & rfc2217::modem_changes_mask;
      // The baseline is exactly what the client is told now, so pump later reports only what
      // differs from it.
      sent_lines_ = core_.view(port_).input_lines;
      sergensio_modemstate(sio_, sent_lines_);
      return 0;
    case GENSIO_EVENT_SER_LINESTATE:
      sergensio_linestate(sio_, 0);
      return 0;
    case GENSIO_EVENT_SER_FLUSH:
      call(service::flush_buffers, 0);
      // The purge is answered (pyserial waits for it); gensio sends it as the server's.
      sergensio_flush(sio_, value);
      return 0;
    case GENSIO_EVENT_SEND_BREAK:
      call(service::send_break, 0);
      return 0;
    case GENSIO_EVENT_SER_SIGNATURE: {
      const std::string text = "zvxd board port " + std::to_string(port_);
      sergensio_signature(sio_, text.data(), static_cast<unsigned>(text.size()), nullptr, nullptr);
      return 0;
    }
    default:
      return GE_NOTSUP;
  }
}

// Changes one part of the line settings. ext_port_init takes rate and format together, so the
// current ones are read first and the other parts go back as they were.
void Rfc2217Server::set_line_part(int event, unsigned value) {
  const Regs now = call(service::read_port_settings, 0);
  std::uint8_t line_control = now.al();
  std::uint32_t baud = static_cast<std::uint32_t>(now.bx) | static_cast<std::uint32_t>(now.cx)
                                                                << 16;
  bool change = value != 0;
  switch (event) {
    case GENSIO_EVENT_SER_BAUD:
      baud = value;
      break;
    case GENSIO_EVENT_SER_DATASIZE:
      // A size outside 5 to 8 still goes through the arithmetic below, but `change` is then false
      // and the result is never given to the port. Parity and stop bits work the same way.
      change = change && value >= 5 && value <= 8;
      line_control = static_cast<std::uint8_t>((line_control & ~lcr::data_bits_mask) |
                                               ((value - 5) & lcr::data_bits_mask));
      break;
    case GENSIO_EVENT_SER_PARITY: {
      const auto bits = rfc2217::parity_bits(value);
      change = change && bits.has_value();
      line_control = static_cast<std::uint8_t>((line_control & ~lcr::parity_mask) |
                                               bits.value_or(lcr::parity_none));
      break;
    }
    case GENSIO_EVENT_SER_STOPBITS:
      change = change && (value == 1 || value == 2);
      line_control = static_cast<std::uint8_t>(value == 2 ? line_control | lcr::two_stop_bits
                                                          : line_control & ~lcr::two_stop_bits);
      break;
    default:
      return;
  }
  if (change) {
    // The rate is split over two registers: 115200 is 1C200h, so BX gets C200h and CX gets 1.
    call(service::ext_port_init, line_control, static_cast<std::uint16_t>(baud & 0xFFFF),
         static_cast<std::uint16_t>(baud >> 16));
  }
  // The answer is what the port runs now, as 0Ch reads it: a rate it refused is not claimed.
  const Regs after = call(service::read_port_settings, 0);
  const std::uint8_t lc = after.al();
  switch (event) {
    case GENSIO_EVENT_SER_BAUD:
      sergensio_baud(sio_, static_cast<unsigned>(after.bx) | static_cast<unsigned>(after.cx) << 16,
                     nullptr, nullptr);
      break;
    case GENSIO_EVENT_SER_DATASIZE:
      sergensio_datasize(sio_, static_cast<unsigned>(lcr::data_bits(lc)), nullptr, nullptr);
      break;
    case GENSIO_EVENT_SER_PARITY:
      sergensio_parity(sio_, rfc2217::parity_value(lc), nullptr, nullptr);
      break;
    case GENSIO_EVENT_SER_STOPBITS:
      sergensio_stopbits(sio_, static_cast<unsigned>(lcr::stop_bits(lc)), nullptr, nullptr);
      break;
    default:
      break;
  }
}

void Rfc2217Server::set_output_line(std::uint8_t line, bool on) {
  // The service sets both lines at once, so the other one's present level is passed along; raising
  // RTS leaves DTR as it was.
  const std::uint8_t lines = core_.view(port_).output_lines;
  call(service::set_dtr_rts, static_cast<std::uint8_t>(on ? lines | line : lines & ~line));
}

// Alternates between taking from the port and writing to the client, until the port has nothing
// left, the connection is full or it fails. On failure the client is dropped, so callers must
// check client_ afterwards.
void Rfc2217Server::send_to_client() {
  while (client_ != nullptr) {
    // What an earlier write left over goes out before more is taken, which keeps the characters in
    // order.
    if (to_client_.empty()) {
      const std::size_t waiting = core_.view(port_).input_count;
      if (waiting != 0) {
        call(service::string_input, 0, 0,
             static_cast<std::uint16_t>(std::min<std::size_t>(waiting, to_client_chunk)), {},
             &to_client_);
      }
      if (to_client_.empty()) {
        // All sent: a write callback left on would be called again and again for nothing,
        // inside one turn of the loop, and the port's line would never move on (the loop
        // spins). The next batch is sent from pump().
        gensio_set_write_callback_enable(client_, false);
        return;
      }
    }
    gensiods taken = 0;
    if (gensio_write(client_, &taken, to_client_.data(), to_client_.size(), nullptr) != 0) {
      drop_client("failed; connection closed");
      return;
    }
    // gensio may take only a part: of 4096 characters with 1500 taken, 2596 stay here, and the
    // write callback resumes with them.
    to_client_.erase(to_client_.begin(), to_client_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!to_client_.empty()) {
      // The connection is full: the port's input waits in its queue meanwhile.
      gensio_set_write_callback_enable(client_, true);
      return;
    }
  }
}

// Does the work no event of the client triggers: sending due input, resuming reads, reporting
// modem lines and renewing a break. It must run again by the time next_deadline_ns gives.
void Rfc2217Server::pump(std::uint64_t now_ns) {
  now_ns_ = now_ns;
  if (client_ == nullptr) return;
  const driver::PortView v = core_.view(port_);
  // The port's input goes to the client in batches (rfc2217_codes.h).
  if (to_client_.empty() && v.input_count > 0 &&
      rfc2217::batch_due(v.input_count, v.last_receive_ns, now_ns,
                         rfc2217::character_ns(v.line_control, v.baud))) {
    gensio_set_write_callback_enable(client_, false);
    send_to_client();
    if (client_ == nullptr) return;
  }
  if (!reading_ && v.output_count < v.output_capacity) {
    reading_ = true;
    gensio_set_read_callback_enable(client_, true);
  }
  if (v.input_lines != sent_lines_) {
    const auto changed = static_cast<std::uint8_t>(v.input_lines ^ sent_lines_);
    // Updated even when the mask hides the change, so a hidden change is not reported later on.
    sent_lines_ = v.input_lines;
    // The shift moves a changed line's bit down to its change bit. If bit 4 rises with all else
    // down, `changed` is 10h, the mask is tested against 01h, and the client gets 11h.
    if (((changed >> 4) & modem_mask_) != 0) {
      sergensio_modemstate(sio_, static_cast<unsigned>(v.input_lines | changed >> 4));
    }
  }
  // A held break goes on one tick at a time, renewed before the tick ends.
  if (break_on_ && (!v.in_break || v.break_end_ns < now_ns + break_renew_ns)) {
    // With a break ending at 100 ms, a pump at 70 ms leaves it alone (100 is not below 90), while
    // one at 85 ms renews it (100 is below 105).
    call(service::send_break, 1, 1);
  }
}

std::uint64_t Rfc2217Server::next_deadline_ns() const {
  if (client_ == nullptr) return driver::never;
  const driver::PortView v = core_.view(port_);
  std::uint64_t t = driver::never;
  // Characters left in to_client_ wait for the write callback, not for a time, so they set no
  // deadline.
  if (to_client_.empty() && v.input_count > 0) {
    t = rfc2217::batch_deadline_ns(v.last_receive_ns,
                                   rfc2217::character_ns(v.line_control, v.baud));
  }
  if (break_on_) {
    // With no break running the answer is 1, a moment long past, so that pump starts one at once.
    // The comparison also keeps the unsigned subtraction from wrapping.
    t = std::min(
        t, v.in_break && v.break_end_ns > break_renew_ns ? v.break_end_ns - break_renew_ns : 1);
  }
  return t;
}

std::string Rfc2217Server::describe() const {
  std::string text = "served: RFC 2217 on " + listening_;
  if (client_ != nullptr) return text + ", client " + client_name_;
  return text + ", no client";
}

}  // namespace zvx::zvxd
