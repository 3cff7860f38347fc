#include "driver/zvxd/net/rfc2217_server.h"

#include <gensio/gensio.h>
#include <gensio/gensio_err.h>
#include <gensio/sergensio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "driver/zvxd/log.h"
#include "driver/zvxd/net/rfc2217_codes.h"
#include "driver/zvxd/net/tls_files.h"
#include "wire/status.h"
#include "services/port_services.h"

namespace zvx::zvxd {

namespace {

// The most taken from the port for the client in one go.
constexpr std::uint16_t to_client_chunk = 4096;
// A held break is renewed one tick at a time, this long before the tick ends.
constexpr std::uint64_t break_renew_ns = 20'000'000;

int accept_trampoline(gensio_accepter*, void* user, int event, void* data) {
  return static_cast<Rfc2217Server*>(user)->on_accept(event, data);
}
int event_trampoline(gensio*, void* user, int event, int err, unsigned char* buf, gensiods* buflen,
                     const char* const*) {
  auto* c = static_cast<Rfc2217Server::Client*>(user);
  return c->server->on_event(*c, event, err, buf, buflen);
}
// A refused or dropped client's connection, while it closes: what it sends is thrown away
// and nothing is written to it. gensio calls a read or write-ready handler again for as long
// as it leaves bytes untaken or the callback enabled, so this takes every byte and turns both
// callbacks off: a connection in this state can never keep a turn of the loop from ending.
int refused_event(gensio* io, void*, int event, int, unsigned char*, gensiods*,
                  const char* const*) {
  if (event == GENSIO_EVENT_READ) gensio_set_read_callback_enable(io, false);
  if (event == GENSIO_EVENT_WRITE_READY) gensio_set_write_callback_enable(io, false);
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

Rfc2217Server::Rfc2217Server(driver::PortDriver& core, PortCalls& calls, GensioLoop& loop,
                             const ServeRfc2217& spec)
    : core_(core),
      calls_(calls),
      loop_(loop),
      port_(spec.port),
      address_(spec.address),
      tls_(spec.tls.on),
      ca_required_(spec.tls.on && !spec.tls.ca.empty()),
      ca_(spec.tls.ca),
      most_clients_(std::max<std::size_t>(spec.clients, 1)) {}

std::unique_ptr<Rfc2217Server> Rfc2217Server::create(const ServeRfc2217& spec,
                                                     driver::PortDriver& core, PortCalls& calls,
                                                     GensioLoop& loop, std::string& error) {
  std::unique_ptr<Rfc2217Server> s(new Rfc2217Server(core, calls, loop, spec));
  const std::string which = "--serve-rfc2217 for port " + std::to_string(spec.port) + ": ";
  if (!check_tls_files(spec.tls, error)) {
    error = which + error;
    return nullptr;
  }
  const std::string where = spec.address + ":" + std::to_string(spec.tcp_port);
  int e = 0;
  if (!spec.tls.on) {
    const std::string text =
        "telnet(rfc2217),tcp," + spec.address + "," + std::to_string(spec.tcp_port);
    e = str_to_gensio_accepter(text.c_str(), loop.os(), accept_trampoline, s.get(), &s->acc_);
  } else {
    // tcp, then ssl over it, then telnet over that; each layer owns the one below, and the
    // files go to gensio as settings of their own, whatever their names hold.
    gensio_accepter* tcp = nullptr;
    const std::string text = "tcp," + spec.address + "," + std::to_string(spec.tcp_port);
    e = str_to_gensio_accepter(text.c_str(), loop.os(), nullptr, nullptr, &tcp);
    gensio_accepter* ssl = nullptr;
    if (e == 0) {
      const LayerSettings ssl_words(ssl_settings(spec.tls, true));
      e = gensio_filter_acc_alloc("ssl", tcp, ssl_words.pointers.data(), loop.os(),
                                  accept_trampoline, s.get(), &ssl);
      if (e != 0) {
        gensio_acc_free(tcp);
        error = which + "cannot use the certificate " + spec.tls.cert + " and its key" +
                (spec.tls.ca.empty() ? "" : " or the certificate authority " + spec.tls.ca) +
                ": " + gensio_err_to_str(e);
        return nullptr;
      }
      const LayerSettings telnet_words({"rfc2217"});
      e = gensio_filter_acc_alloc("telnet", ssl, telnet_words.pointers.data(), loop.os(),
                                  accept_trampoline, s.get(), &s->acc_);
      if (e != 0) gensio_acc_free(ssl);
    }
  }
  if (e == 0) e = gensio_acc_startup(s->acc_);
  if (e != 0) {
    error = which + "cannot listen on " + where + ": " + gensio_err_to_str(e);
    return nullptr;
  }
  char bound[32] = {};
  gensiods len = sizeof bound;
  std::string tcp_port = std::to_string(spec.tcp_port);
  if (gensio_acc_control(s->acc_, GENSIO_CONTROL_DEPTH_FIRST, true, GENSIO_ACC_CONTROL_LPORT, bound,
                         &len) == 0) {
    tcp_port = bound;
  }
  const bool v6 = spec.address.find(':') != std::string::npos;
  s->listening_ = (v6 ? "[" + spec.address + "]" : spec.address) + ":" + tcp_port;
  log::warning("port %d: serving RFC 2217 clients on %s%s", spec.port, s->listening_.c_str(),
               spec.tls.on ? (spec.tls.ca.empty() ? " over TLS"
                                                  : " over TLS, to clients with a certificate")
                           : "");
  if (!spec.tls.on && !loopback_address(spec.address)) {
    log::warning("port %d: %s is served without TLS: anyone who reaches it may use the port, "
                 "and its bytes cross the network in the clear",
                 spec.port, s->listening_.c_str());
  }
  return s;
}

Rfc2217Server::~Rfc2217Server() {
  shut();
}

void Rfc2217Server::shut() {
  for (const auto& c : clients_) {
    if (!c->gone && c->io != nullptr) gensio_free(c->io);
  }
  clients_.clear();
  for (gensio* io : closing_) gensio_free(io);
  closing_.clear();
  if (acc_ != nullptr) gensio_acc_free(acc_);
  acc_ = nullptr;
}

std::size_t Rfc2217Server::live_clients() const {
  return static_cast<std::size_t>(std::count_if(
      clients_.begin(), clients_.end(), [](const auto& c) { return !c->gone; }));
}

std::string Rfc2217Server::client_names() const {
  std::string names;
  for (const auto& c : clients_) {
    if (c->gone) continue;
    if (!names.empty()) names += ", ";
    names += c->name;
  }
  return names;
}

bool Rfc2217Server::clients_hold_bytes() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const auto& c) { return !c->gone && !c->out.empty(); });
}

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
  if (!calls_.serve(c, now_ns_)) {
    core_.cancel(c);
    return Regs{};
  }
  if (out != nullptr) *out = c.out().bytes;
  return c.out().regs;
}

int Rfc2217Server::on_accept(int event, void* data) {
  now_ns_ = loop_.now_ns();
  if (event == GENSIO_ACC_EVENT_LOG) {
    // What gensio says of a connection it did not admit (a TLS handshake that failed): one
    // line. Its words are gensio's; nothing of a key is in them.
    auto* info = static_cast<gensio_loginfo*>(data);
    char text[256];
    va_list args;
    va_copy(args, info->args);
    std::vsnprintf(text, sizeof text, info->str, args);
    va_end(args);
    if (info->level <= GENSIO_LOG_WARNING) {
      log::warning("port %d: %s client refused: %s", port_, tls_ ? "a TLS" : "an RFC 2217", text);
    }
    return 0;
  }
  if (event == GENSIO_ACC_EVENT_POSTCERT_VERIFY) {
    auto* d = static_cast<gensio_acc_postcert_verify_data*>(data);
    if (d->err != 0) {
      log::warning("port %d: refused the TLS client %s: its certificate: %s", port_,
                   remote_name(d->io).c_str(),
                   d->errstr != nullptr ? d->errstr : gensio_err_to_str(d->err));
      return d->err;
    }
    return GE_NOTSUP;
  }
  if (event != GENSIO_ACC_EVENT_NEW_CONNECTION) return GE_NOTSUP;
  auto* io = static_cast<gensio*>(data);
  const std::string who = remote_name(io);
  if (ca_required_ && !peer_authenticated(io)) {
    // The ssl layer asks a client for its certificate; one it could not check never gets in.
    log::warning("port %d: refused the TLS client %s: its certificate is not one %s signed", port_,
                 who.c_str(), ca_.c_str());
    gensio_set_callback(io, refused_event, this);
    close_refused(io);
    return 0;
  }
  if (live_clients() >= most_clients_) {
    const std::string names = client_names();
    log::warning("port %d: refused the RFC 2217 client %s: %s hold%s the port", port_, who.c_str(),
                 names.c_str(), most_clients_ == 1 ? "s" : "");
    const std::string text =
        most_clients_ == 1
            ? "zvxd: board port " + std::to_string(port_) +
                  " is in use by another RFC 2217 client (" + names + "); try again later\r\n"
            : "zvxd: board port " + std::to_string(port_) + " has its " +
                  std::to_string(most_clients_) + " RFC 2217 clients (" + names +
                  "); try again later\r\n";
    gensio_set_callback(io, refused_event, this);
    gensiods count = 0;
    gensio_write(io, &count, text.data(), text.size(), nullptr);
    close_refused(io);
    return 0;
  }
  auto c = std::make_unique<Client>();
  c->server = this;
  c->io = io;
  c->name = who;
  c->sio = gensio_to_sergensio(io);
  // Every change is notified until the client sets a mask of its own, and the lines go to it
  // once with its first COM-PORT command (send_lines_once): gensio reports a client's agreement
  // only when the client says WILL COM-PORT, and a client may take the server's DO as agreed
  // and never say it (pyserial's does, when the DO overtakes its own WILL).
  c->modem_mask = rfc2217::modem_changes_mask;
  c->sent_lines = core_.view(port_).input_lines;
  log::warning("port %d: RFC 2217 client %s connected%s", port_, who.c_str(),
               tls_ ? " over TLS" : "");
  gensio_set_callback(io, event_trampoline, c.get());
  c->reading = true;
  gensio_set_read_callback_enable(io, true);
  clients_.push_back(std::move(c));
  return 0;
}

void Rfc2217Server::close_refused(gensio* io) {
  closing_.push_back(io);
  if (gensio_close(io, closed_trampoline, this) != 0) on_client_closed(io);
}

void Rfc2217Server::drop_client(Client& c, const char* why) {
  if (c.gone) return;
  log::warning("port %d: RFC 2217 client %s %s", port_, c.name.c_str(), why);
  gensio* io = c.io;
  c.gone = true;
  c.io = nullptr;
  c.sio = nullptr;
  c.break_on = false;
  c.writing = false;
  c.out.clear();
  gensio_set_read_callback_enable(io, false);
  gensio_set_write_callback_enable(io, false);
  gensio_set_callback(io, refused_event, this);
  close_refused(io);
}

void Rfc2217Server::on_client_closed(gensio* io) {
  const auto it = std::find(closing_.begin(), closing_.end(), io);
  if (it == closing_.end()) return;
  closing_.erase(it);
  // Freed on the next turn: gensio may still be inside a call of this connection.
  loop_.later([io] { gensio_free(io); });
}

int Rfc2217Server::on_event(Client& c, int event, int err, unsigned char* buf,
                            gensiods* buflen) {
  now_ns_ = loop_.now_ns();
  if (c.gone) return 0;
  const unsigned value =
      buf != nullptr && event >= SERGENSIO_EVENT_BASE ? *reinterpret_cast<const unsigned*>(buf) : 0;
  if (event >= SERGENSIO_EVENT_BASE && event != GENSIO_EVENT_SER_MODEMSTATE) send_lines_once(c);
  sergensio* sio = c.sio;
  switch (event) {
    case GENSIO_EVENT_READ: {
      if (err != 0) {
        drop_client(c, err == GE_REMCLOSE ? "went away" : "failed; connection closed");
        return 0;
      }
      // What the port's output queue takes now; the rest stays with gensio and TCP.
      const std::size_t n = std::min<std::size_t>(*buflen, 0xFFFF);
      const Regs r = call(service::string_output, 0, 0, static_cast<std::uint16_t>(n),
                          std::span<const std::uint8_t>(buf, n));
      *buflen = r.ax;
      if (r.ax < n) {
        c.reading = false;
        gensio_set_read_callback_enable(c.io, false);
      }
      return 0;
    }
    case GENSIO_EVENT_WRITE_READY:
      send_to_clients();
      return 0;
    case GENSIO_EVENT_SER_BAUD:
    case GENSIO_EVENT_SER_DATASIZE:
    case GENSIO_EVENT_SER_PARITY:
    case GENSIO_EVENT_SER_STOPBITS:
      set_line_part(c, event, value);
      return 0;
    case GENSIO_EVENT_SER_FLOWCONTROL: {
      if (const auto code = rfc2217::flow_protocol(value); value != 0 && code) {
        // RFC 2217 names no flow characters: the usual ones (BL on, BH off).
        call(service::set_protocol, *code,
             static_cast<std::uint16_t>(protocol::default_xon | protocol::default_xoff << 8));
      }
      sergensio_flowcontrol(sio, rfc2217::flow_value(core_.view(port_).protocol), nullptr,
                            nullptr);
      return 0;
    }
    case GENSIO_EVENT_SER_IFLOWCONTROL:
      // The port's receiver holds its far end by the protocol 05h set; nothing apart.
      sergensio_iflowcontrol(sio,
                             core_.view(port_).protocol == protocol::cts_rts
                                 ? SERGENSIO_FLOWCONTROL_RTS_CTS
                                 : SERGENSIO_FLOWCONTROL_NONE,
                             nullptr, nullptr);
      return 0;
    case GENSIO_EVENT_SER_SBREAK:
      if (value == SERGENSIO_BREAK_ON || value == SERGENSIO_BREAK_OFF) {
        c.break_on = value == SERGENSIO_BREAK_ON;
        if (c.break_on) pump_lines(now_ns_);
        // Sending what waited may have found the client gone.
        if (c.gone) return 0;
      }
      sergensio_sbreak(sio, c.break_on ? SERGENSIO_BREAK_ON : SERGENSIO_BREAK_OFF, nullptr,
                       nullptr);
      return 0;
    case GENSIO_EVENT_SER_DTR:
    case GENSIO_EVENT_SER_RTS: {
      static_assert(SERGENSIO_DTR_ON == SERGENSIO_RTS_ON && SERGENSIO_DTR_OFF == SERGENSIO_RTS_OFF);
      const bool dtr = event == GENSIO_EVENT_SER_DTR;
      const std::uint8_t line = dtr ? modem_control::dtr : modem_control::rts;
      if (value == SERGENSIO_DTR_ON || value == SERGENSIO_DTR_OFF) {
        set_output_line(line, value == SERGENSIO_DTR_ON);
      }
      const unsigned level =
          (core_.view(port_).output_lines & line) != 0 ? SERGENSIO_DTR_ON : SERGENSIO_DTR_OFF;
      (dtr ? sergensio_dtr : sergensio_rts)(sio, level, nullptr, nullptr);
      return 0;
    }
    case GENSIO_EVENT_SER_MODEMSTATE:
      // The client's mask (gensio's 255 when the client agreed): the lines as they are now.
      c.modem_mask = value & rfc2217::modem_changes_mask;
      c.lines_sent = false;
      send_lines_once(c);
      return 0;
    case GENSIO_EVENT_SER_LINESTATE:
      sergensio_linestate(sio, 0);
      return 0;
    case GENSIO_EVENT_SER_FLUSH:
      call(service::flush_buffers, 0);
      // The purge is answered (pyserial waits for it); gensio sends it as the server's.
      sergensio_flush(sio, value);
      return 0;
    case GENSIO_EVENT_SEND_BREAK:
      call(service::send_break, 0);
      return 0;
    case GENSIO_EVENT_SER_SIGNATURE: {
      const std::string text = "zvxd board port " + std::to_string(port_);
      sergensio_signature(sio, text.data(), static_cast<unsigned>(text.size()), nullptr, nullptr);
      return 0;
    }
    default:
      return GE_NOTSUP;
  }
}

void Rfc2217Server::send_lines_once(Client& c) {
  if (c.lines_sent || c.sio == nullptr) return;
  c.lines_sent = true;
  c.sent_lines = core_.view(port_).input_lines;
  sergensio_modemstate(c.sio, c.sent_lines);
}

void Rfc2217Server::set_line_part(Client& c, int event, unsigned value) {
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
    call(service::ext_port_init, line_control, static_cast<std::uint16_t>(baud & 0xFFFF),
         static_cast<std::uint16_t>(baud >> 16));
  }
  // The answer is what the port runs now, as 0Ch reads it: a rate it refused is not claimed.
  const Regs after = call(service::read_port_settings, 0);
  const std::uint8_t lc = after.al();
  sergensio* sio = c.sio;
  switch (event) {
    case GENSIO_EVENT_SER_BAUD:
      sergensio_baud(sio, static_cast<unsigned>(after.bx) | static_cast<unsigned>(after.cx) << 16,
                     nullptr, nullptr);
      break;
    case GENSIO_EVENT_SER_DATASIZE:
      sergensio_datasize(sio, static_cast<unsigned>(lcr::data_bits(lc)), nullptr, nullptr);
      break;
    case GENSIO_EVENT_SER_PARITY:
      sergensio_parity(sio, rfc2217::parity_value(lc), nullptr, nullptr);
      break;
    case GENSIO_EVENT_SER_STOPBITS:
      sergensio_stopbits(sio, static_cast<unsigned>(lcr::stop_bits(lc)), nullptr, nullptr);
      break;
    default:
      break;
  }
}

void Rfc2217Server::set_output_line(std::uint8_t line, bool on) {
  const std::uint8_t lines = core_.view(port_).output_lines;
  call(service::set_dtr_rts, static_cast<std::uint8_t>(on ? lines | line : lines & ~line));
}

void Rfc2217Server::send_to_clients() {
  // At most what waits in the port as this begins, however fast the connections take it.
  std::size_t budget = core_.view(port_).input_count;
  for (;;) {
    // What each client holds goes first; a new piece is taken from the port only once every
    // client has taken the last one.
    for (const auto& c : clients_) {
      if (c->gone || c->out.empty()) continue;
      gensiods taken = 0;
      if (gensio_write(c->io, &taken, c->out.data(), c->out.size(), nullptr) != 0) {
        drop_client(*c, "failed; connection closed");
        continue;
      }
      c->out.erase(c->out.begin(), c->out.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (clients_hold_bytes() || live_clients() == 0) break;  // a connection is full
    const std::size_t waiting = std::min(budget, core_.view(port_).input_count);
    if (waiting == 0) break;
    std::vector<std::uint8_t> piece;
    call(service::string_input, 0, 0,
         static_cast<std::uint16_t>(std::min<std::size_t>(waiting, to_client_chunk)), {}, &piece);
    if (piece.empty()) break;
    budget -= std::min(budget, piece.size());
    for (const auto& c : clients_) {
      if (!c->gone) c->out = piece;
    }
  }
  // gensio calls write-ready again and again while the callback is on and the connection
  // takes bytes, so it is on exactly while bytes wait for that connection; the port's input
  // waits in its queue meanwhile, and pump() sends what comes later.
  for (const auto& c : clients_) set_writing(*c, !c->out.empty());
}

void Rfc2217Server::set_writing(Client& c, bool on) {
  if (c.gone || on == c.writing) return;
  c.writing = on;
  gensio_set_write_callback_enable(c.io, on);
}

void Rfc2217Server::pump(std::uint64_t now_ns) {
  now_ns_ = now_ns;
  // Dropped clients go now: no call of gensio's is inside one of them here.
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [](const auto& c) { return c->gone; }),
                 clients_.end());
  pump_lines(now_ns);
}

void Rfc2217Server::pump_lines(std::uint64_t now_ns) {
  now_ns_ = now_ns;
  if (live_clients() == 0) return;
  const driver::PortView v = core_.view(port_);
  // The port's input goes to the clients in batches (rfc2217_codes.h).
  if (!clients_hold_bytes() && v.input_count > 0 &&
      rfc2217::batch_due(v.input_count, v.last_receive_ns, now_ns,
                         rfc2217::character_ns(v.line_control, v.baud))) {
    send_to_clients();
  }
  const driver::PortView w = core_.view(port_);
  bool break_on = false;
  for (const auto& c : clients_) {
    if (c->gone) continue;
    break_on = break_on || c->break_on;
    if (!c->reading && w.output_count < w.output_capacity) {
      c->reading = true;
      gensio_set_read_callback_enable(c->io, true);
    }
    // The port's line changes go to every client, by the mask each set.
    if (w.input_lines != c->sent_lines) {
      const auto changed = static_cast<std::uint8_t>(w.input_lines ^ c->sent_lines);
      c->sent_lines = w.input_lines;
      if (((changed >> 4) & c->modem_mask) != 0) {
        sergensio_modemstate(c->sio, static_cast<unsigned>(w.input_lines | changed >> 4));
      }
    }
  }
  // A held break goes on one tick at a time, renewed before the tick ends.
  if (break_on && (!w.in_break || w.break_end_ns < now_ns + break_renew_ns)) {
    call(service::send_break, 1, 1);
  }
}

std::uint64_t Rfc2217Server::next_deadline_ns() const {
  if (live_clients() == 0) return driver::never;
  const driver::PortView v = core_.view(port_);
  std::uint64_t t = driver::never;
  if (!clients_hold_bytes() && v.input_count > 0) {
    t = rfc2217::batch_deadline_ns(v.last_receive_ns,
                                   rfc2217::character_ns(v.line_control, v.baud));
  }
  const bool break_on = std::any_of(clients_.begin(), clients_.end(),
                                    [](const auto& c) { return !c->gone && c->break_on; });
  if (break_on) {
    t = std::min(
        t, v.in_break && v.break_end_ns > break_renew_ns ? v.break_end_ns - break_renew_ns : 1);
  }
  return t;
}

std::string Rfc2217Server::describe() const {
  std::string text = "served: RFC 2217 on " + listening_;
  if (tls_) text += " over TLS";
  const std::size_t n = live_clients();
  if (n == 0) return text + ", no client";
  if (most_clients_ == 1) return text + ", client " + client_names();
  text += ", " + std::to_string(n) + " client" + (n == 1 ? "" : "s") + " of " +
          std::to_string(most_clients_) + ": ";
  // As many names as the status line holds, then how many more.
  std::size_t shown = 0;
  for (const auto& c : clients_) {
    if (c->gone) continue;
    const std::string more = " and " + std::to_string(n - shown) + " more";
    if (text.size() + c->name.size() + 2 + more.size() > wire::status_port_text) {
      return text + (shown == 0 ? more.substr(1) : more);
    }
    if (shown != 0) text += ", ";
    text += c->name;
    ++shown;
  }
  return text;
}

}  // namespace zvx::zvxd
