/*
 * Drives a port over a remote RFC 2217 server as a state machine: waiting, connecting, connected,
 * closing, and shut at the end. advance() starts a connection once its retry time has come,
 * gensio's callbacks land through the trampolines in on_open, on_event, on_setting_answer and
 * on_closed, and lost() handles failures and sets the next try. Outgoing characters go from
 * transmit() into pending_ and leave through write_out(); incoming ones go from on_event() into
 * staging_ and reach the port in advance(). Retries, batches and staged input depend on advance()
 * being called by the time next_event_ns() gives.
 */
#include "driver/zvxd/net/rfc2217_link.h"

#include <gensio/gensio.h>
#include <gensio/gensio_err.h>
#include <gensio/sergensio.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "driver/zvxd/log.h"
#include "driver/zvxd/net/rfc2217_codes.h"
#include "driver/zvxd/net/tls_files.h"
#include "services/port_services.h"

namespace zvx::zvxd {

namespace {

constexpr std::size_t write_chunk = 4096;

// The answers to 04h's four parts, by which part was asked.
enum Setting { baud_setting, datasize_setting, parity_setting, stopbits_setting };

int event_trampoline(gensio*, void* user, int event, int err, unsigned char* buf, gensiods* buflen,
                     const char* const*) {
  return static_cast<Rfc2217Link*>(user)->on_event(event, err, buf, buflen);
}
void open_trampoline(gensio*, int err, void* user) {
  static_cast<Rfc2217Link*>(user)->on_open(err);
}
void close_trampoline(gensio*, void* user) {
  static_cast<Rfc2217Link*>(user)->on_closed();
}
// gensio's callback carries one user pointer, which is the link, so the part that was asked is
// built into the function itself.
template <int which>
void answer_trampoline(sergensio*, int err, unsigned int value, void* user) {
  static_cast<Rfc2217Link*>(user)->on_setting_answer(which, err, value);
}

// HOST of HOST:TCPPORT (an IPv6 host without its brackets).
std::string host_of(const std::string& server) {
  // The last colon is the one before the port, so an IPv6 host keeps its own: "[::1]:2217" gives
  // "[::1]", then "::1" once the brackets go.
  const auto colon = server.rfind(':');
  std::string host = server.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// gensio's form of HOST:TCPPORT: "tcp,HOST,TCPPORT".
std::string tcp_spec(const std::string& server) {
  return "tcp," + host_of(server) + "," + server.substr(server.rfind(':') + 1);
}


// pop_back() drops the final character of the last text added, so the texts in status_bits have to
// end in a one-character separator.
std::string lines_text(unsigned modem_state) {
  std::string text;
  for (const auto& bit : status_bits) {
    if ((bit.mask & rfc2217::modem_lines_mask & modem_state) != 0) text += bit.text;
  }
  if (text.empty()) return "no lines up";
  text.pop_back();
  return text + " up";
}

std::string duration_text(std::uint64_t ns) {
  char text[32];
  // Two significant digits: 250'000'000 ns reads "0.25 s", 4'000'000'000 ns reads "4 s".
  std::snprintf(text, sizeof text, "%.2g s", static_cast<double>(ns) / 1e9);
  return text;
}

}  // namespace

Rfc2217Link::Rfc2217Link(driver::LinkPort& port, GensioLoop& loop, std::string server,
                         std::uint8_t line_control, std::uint32_t baud, std::uint64_t now_ns,
                         driver::TlsFiles tls)
    : port_(port),
      loop_(loop),
      server_(std::move(server)),
      tls_(std::move(tls)),
      line_control_(line_control),
      baud_(baud),
      before_line_control_(line_control),
      before_baud_(baud),
      character_ns_(rfc2217::character_ns(line_control, baud)),
      port_rts_((port.output_lines() & modem_control::rts) != 0) {
  // Nothing connects here: the state starts as waiting with its retry already due, so the first
  // advance() connects.
  retry_at_ns_ = now_ns;
}

Rfc2217Link::~Rfc2217Link() {
  shut();
}

void Rfc2217Link::shut() {
  // Set before the free, so a callback arriving from here on finds a state in which it does
  // nothing, and advance(), which connects only from waiting, never tries again.
  state_ = State::shut;
  if (io_ != nullptr) {
    gensio_free(io_);
    io_ = nullptr;
    sio_ = nullptr;
  }
}

std::string Rfc2217Link::describe() const {
  std::string text = "rfc2217 " + server_ + (tls_.on ? " over TLS" : "");
  switch (state_) {
    case State::connected:
      return text + ", connected; the server reports " + lines_text(modem_state_);
    case State::connecting:
      return text + ", connecting (every call answers TIMEOUT)";
    case State::closing:
    case State::waiting:
      text += ", not connected";
      if (!last_error_.empty()) text += " (" + last_error_ + ")";
      // The times are unsigned: a retry already due shows as 0, where a plain subtraction would
      // wrap to a huge wait.
      return text + "; every call answers TIMEOUT; next try in " +
             duration_text(retry_at_ns_ > loop_.now_ns() ? retry_at_ns_ - loop_.now_ns() : 0);
    case State::shut:
      break;
  }
  return text + ", closed";
}

void Rfc2217Link::connect(std::uint64_t now_ns) {
  (void)now_ns;
  // Has to precede gensio_open: on_open ignores a result that arrives in any other state.
  state_ = State::connecting;
  const std::string spec = tcp_spec(server_);
  int e = 0;
  if (!tls_.on) {
    e = str_to_gensio(("telnet(rfc2217)," + spec).c_str(), loop_.os(), event_trampoline, this,
                      &io_);
  } else {
    // tcp, ssl over it, telnet over that; each layer owns the one below, and the files go to
    // gensio as settings of their own, whatever their names hold.
    gensio* tcp = nullptr;
    // The lower layers get no event handler; only the telnet layer on top reports to this link. A
    // layer takes ownership of its child only when its allocation succeeds, so after a failure the
    // child is freed here.
    gensio* ssl = nullptr;
    e = str_to_gensio(spec.c_str(), loop_.os(), nullptr, nullptr, &tcp);
    if (e == 0) {
      const LayerSettings ssl_words(ssl_settings(tls_, false));
      e = gensio_filter_alloc("ssl", tcp, ssl_words.pointers.data(), loop_.os(), nullptr,
                              nullptr, &ssl);
      if (e != 0) gensio_free(tcp);
    }
    if (e == 0) {
      const LayerSettings telnet_words({"rfc2217"});
      e = gensio_filter_alloc("telnet", ssl, telnet_words.pointers.data(), loop_.os(),
                              event_trampoline, this, &io_);
      if (e != 0) gensio_free(ssl);
    }
  }
  if (e == 0) e = gensio_open(io_, open_trampoline, this);
  // Nothing was opened, so there is nothing to close: with io_ null and the state closing, lost()
  // skips gensio_close and goes straight to waiting with a retry time.
  if (e != 0) {
    if (io_ != nullptr) gensio_free(io_);
    io_ = nullptr;
    state_ = State::closing;  // lost() takes it from here
    lost(gensio_err_to_str(e), now_ns);
  }
}

void Rfc2217Link::on_open(int err) {
  const std::uint64_t now = loop_.now_ns();
  if (state_ != State::connecting) return;
  if (err != 0) {
    lost(gensio_err_to_str(err), now);
    return;
  }
  // Both checks come before sio_ and the connected state are set, so no setting or port byte is
  // sent to a server that fails them. Such a failure also leaves the back-off growing, as it is
  // reset only further down.
  if (tls_.on) {
    // gensio's ssl layer checked the certificate's signature (and may go on without it); its
    // name is checked here.
    if (!peer_authenticated(io_)) {
      lost("its certificate is not one " +
               (tls_.ca.empty() ? std::string("the system trusts") : "signed by " + tls_.ca),
           now);
      return;
    }
    std::string names;
    if (!certificate_names_host(io_, host_of(server_), names)) {
      lost("its certificate is for " + names + ", not " + host_of(server_), now);
      return;
    }
  }
  sio_ = gensio_to_sergensio(io_);
  // Asks the last connection left unanswered must not count here: with a leftover 1, send_line
  // would make it 2, and the sole answer would be skipped as one to an older ask.
  for (int& n : outstanding_) n = 0;
  if (sio_ == nullptr) {
    lost("the connection does not speak RFC 2217", now);
    return;
  }
  state_ = State::connected;
  backoff_ns_ = reconnect_first_ns;
  last_error_.clear();
  log::warning("port %d: connected to the RFC 2217 server %s", port_.number(), server_.c_str());
  // What the port runs now, again: the server may have been restarted with other settings.
  before_line_control_ = line_control_;
  // With the earlier settings equal to the present ones there is nothing to go back to, so
  // on_setting_answer lets a refusal of this first ask pass.
  before_baud_ = baud_;
  send_line(line_control_, baud_);
  send_protocol();
  sent_outputs_ = 0xFF;
  send_outputs();
  // The lines and their changes: a server may AND the state it sends with this mask
  // (pyserial's does), and the change bits alone would bring every line as down.
  sergensio_modemstate(sio_, rfc2217::modem_lines_mask | rfc2217::modem_changes_mask);
  sergensio_linestate(sio_, rfc2217::line_errors_mask);
  update_reading();
  // Comes after the state change, since input_lines() reports 0 until the link is connected.
  port_.inputs_changed(now);
  port_.link_ready(now);
}

// Ends a connection or an attempt and schedules the next one. It does nothing when already waiting
// or shut, so a second report of the same failure neither moves the retry nor doubles the
// back-off.
void Rfc2217Link::lost(const std::string& why, std::uint64_t now_ns) {
  const bool was_connected = state_ == State::connected;
  if (state_ == State::shut || state_ == State::waiting) return;
  last_error_ = why;
  if (io_ != nullptr && state_ != State::closing) {
    state_ = State::closing;
    // The send functions and the break calls test sio_, so clearing it stops them while the
    // connection closes.
    sio_ = nullptr;
    reading_ = false;
    gensio_set_read_callback_enable(io_, false);
    gensio_set_write_callback_enable(io_, false);
    // On success the free waits for on_closed. On failure no close callback will come, so the
    // connection is freed on a later turn of the loop, because this may be running inside one of
    // its own callbacks.
    if (gensio_close(io_, close_trampoline, this) != 0) {
      gensio* io = io_;
      loop_.later([io] { gensio_free(io); });
      io_ = nullptr;
    }
  }
  // While a close is still running the state stays closing and on_closed moves it to waiting, so a
  // retry cannot start before the old connection is gone, even if its time has passed.
  if (io_ == nullptr) state_ = State::waiting;
  retry_at_ns_ = now_ns + backoff_ns_;
  log::warning("port %d: %s the RFC 2217 server %s: %s; trying again in %s", port_.number(),
               was_connected ? "lost" : "cannot reach", server_.c_str(), why.c_str(),
               duration_text(backoff_ns_).c_str());
  // Failures in a row wait 0.25, 0.5, 1, 2, then 4 s each time, until on_open succeeds and resets
  // it.
  backoff_ns_ = std::min(backoff_ns_ * 2, reconnect_most_ns);
  staging_.clear();
  modem_state_ = 0;
  blocked_ = false;
  // Bytes not yet written are lost with the connection. The port is told, as its transmitter may
  // have stopped on ready() being false.
  if (!pending_.empty()) {
    pending_.clear();
    port_.link_ready(now_ns);
  }
  port_.inputs_changed(now_ns);
}

void Rfc2217Link::on_closed() {
  if (io_ != nullptr) gensio_free(io_);
  io_ = nullptr;
  // Tests for closing so that a link already shut stays shut.
  if (state_ == State::closing) state_ = State::waiting;
}

int Rfc2217Link::on_event(int event, int err, unsigned char* buf, gensiods* buflen) {
  const std::uint64_t now = loop_.now_ns();
  if (state_ != State::connected) {
    // A connection on its way out: what it still delivers is thrown away, and its callbacks
    // go off. gensio calls a handler again for as long as it leaves bytes untaken with the
    // callback on, so taking none here would keep the loop's turn from ending.
    if (io_ != nullptr && event == GENSIO_EVENT_READ) gensio_set_read_callback_enable(io_, false);
    if (io_ != nullptr && event == GENSIO_EVENT_WRITE_READY) {
      gensio_set_write_callback_enable(io_, false);
    }
    return 0;
  }
  switch (event) {
    case GENSIO_EVENT_READ: {
      if (err != 0) {
        lost(err == GE_REMCLOSE ? "the server closed the connection" : gensio_err_to_str(err), now);
        return 0;
      }
      // Takes what the staging has room for and leaves the rest with gensio. Once the staging is
      // full, update_reading() turns the callback off, or gensio would offer the same bytes over
      // and over.
      const std::size_t n = std::min<std::size_t>(*buflen, staging_.room());
      staging_.take(buf, n, now, port_.character_ns());
      *buflen = n;
      update_reading();
      return 0;
    }
    case GENSIO_EVENT_WRITE_READY: {
      // Sampled before write_out() changes it, so the port is woken when the hold ends and not on
      // every write-ready.
      const bool held = !ready(port_);
      write_out();
      if (held && ready(port_)) port_.link_ready(now);
      return 0;
    }
    case GENSIO_EVENT_SER_MODEMSTATE: {
      const unsigned state = *reinterpret_cast<const unsigned*>(buf);
      // With CTS known up (10h), a report of 11h has the same level, so changed is 0 and change
      // bit 01h shifted up gives a pulse of 10h. With CTS known down, the same report gives
      // changed 10h and no pulse.
      const unsigned changed = (modem_state_ ^ state) & rfc2217::modem_lines_mask;
      modem_state_ = state & rfc2217::modem_lines_mask;
      // A change bit without a change of level: the line moved and came back.
      const unsigned pulsed = (state & rfc2217::modem_changes_mask) << 4 & ~changed;
      if (pulsed != 0) {
        port_.inputs_pulsed(static_cast<std::uint8_t>(pulsed), now);
      } else {
        port_.inputs_changed(now);
      }
      return 0;
    }
    case GENSIO_EVENT_SER_LINESTATE: {
      const unsigned state = *reinterpret_cast<const unsigned*>(buf);
      static constexpr struct {
        unsigned bit;
        driver::LineError error;
      } errors[] = {
          {SERGENSIO_LINESTATE_OVERRUN_ERR, driver::LineError::overrun},
          {SERGENSIO_LINESTATE_PARITY_ERR, driver::LineError::parity},
          {SERGENSIO_LINESTATE_FRAMING_ERR, driver::LineError::framing},
          {SERGENSIO_LINESTATE_BREAK, driver::LineError::break_signal},
      };
      // One report can carry several errors: 06h delivers an overrun, then a parity error.
      for (const auto& e : errors) {
        if ((state & e.bit) != 0) port_.deliver_error(e.error, now);
      }
      return 0;
    }
    default:
      return GE_NOTSUP;
  }
}

void Rfc2217Link::on_setting_answer(int which, int err, unsigned int value) {
  if (state_ != State::connected) return;
  // Answers come in the order of the asks: only the answer to the latest ask is judged.
  if (outstanding_[which] > 0 && --outstanding_[which] > 0) return;
  bool agreed = err == 0;
  if (agreed) {
    switch (which) {
      case baud_setting:
        agreed = value == baud_;
        break;
      case datasize_setting:
        agreed = static_cast<int>(value) == lcr::data_bits(line_control_);
        break;
      case parity_setting:
        agreed = value == rfc2217::parity_value(line_control_);
        break;
      case stopbits_setting:
        agreed = static_cast<int>(value) == lcr::stop_bits(line_control_);
        break;
      default:
        break;
    }
  }
  if (agreed || (line_control_ == before_line_control_ && baud_ == before_baud_)) return;
  static constexpr const char* names[] = {"rate", "data size", "parity", "stop size"};
  char answer[64];
  if (err != 0) {
    std::snprintf(answer, sizeof answer, "refused the %s: %s", names[which],
                  gensio_err_to_str(err));
  } else {
    std::snprintf(answer, sizeof answer, "answered %s %u", names[which], value);
  }
  log::warning(
      "port %d: the RFC 2217 server %s %s to %u baud with line control %02Xh; the port keeps "
      "%u baud, %02Xh",
      port_.number(), server_.c_str(), answer, baud_, line_control_, before_baud_,
      before_line_control_);
  // Going back makes the present and earlier settings equal, so a refusal of the ask below cannot
  // start another round. Answers still due from the refused ask are skipped too: send_line raises
  // their counts from 1 to 2.
  line_control_ = before_line_control_;
  baud_ = before_baud_;
  character_ns_ = rfc2217::character_ns(line_control_, baud_);
  port_.restore_line(line_control_, baud_, loop_.now_ns());
  send_line(line_control_, baud_);
}

void Rfc2217Link::send_line(std::uint8_t line_control, std::uint32_t baud) {
  if (sio_ == nullptr) return;
  // Counted before the asks go out, one for each of the four parts, to match the one answer
  // expected for each.
  for (int& n : outstanding_) ++n;
  sergensio_baud(sio_, baud, answer_trampoline<baud_setting>, this);
  sergensio_datasize(sio_, static_cast<unsigned>(lcr::data_bits(line_control)),
                     answer_trampoline<datasize_setting>, this);
  sergensio_parity(sio_, rfc2217::parity_value(line_control), answer_trampoline<parity_setting>,
                   this);
  sergensio_stopbits(sio_, static_cast<unsigned>(lcr::stop_bits(line_control)),
                     answer_trampoline<stopbits_setting>, this);
}

// No answer is asked for, so a server that refuses the protocol changes nothing here. The PC-term
// variant of XON/XOFF goes out as plain XON/XOFF, and an unknown code as none.
void Rfc2217Link::send_protocol() {
  if (sio_ != nullptr)
    sergensio_flowcontrol(sio_, rfc2217::flow_value(protocol_), nullptr, nullptr);
}

// Sends just the lines that differ from sent_outputs_, so a change of RTS alone does not repeat
// DTR.
void Rfc2217Link::send_outputs() {
  if (sio_ == nullptr) return;
  const std::uint8_t lines = port_.output_lines();
  const std::uint8_t changed = lines ^ sent_outputs_;
  if ((changed & modem_control::dtr) != 0) {
    sergensio_dtr(sio_, (lines & modem_control::dtr) ? SERGENSIO_DTR_ON : SERGENSIO_DTR_OFF,
                  nullptr, nullptr);
  }
  if ((changed & modem_control::rts) != 0) {
    sergensio_rts(sio_, (lines & modem_control::rts) ? SERGENSIO_RTS_ON : SERGENSIO_RTS_OFF,
                  nullptr, nullptr);
  }
  sent_outputs_ = lines;
}

void Rfc2217Link::write_out() {
  std::uint8_t buffer[write_chunk];
  while (io_ != nullptr && state_ == State::connected && !pending_.empty()) {
    const std::size_t n = std::min(write_chunk, pending_.size());
    // pending_ is a deque, whose bytes need not lie in one piece, so they are copied to a flat
    // buffer for gensio.
    std::copy_n(pending_.begin(), n, buffer);
    gensiods taken = 0;
    const int e = gensio_write(io_, &taken, buffer, n, nullptr);
    if (e != 0) {
      // lost() has already cleared pending_ and blocked_, so this returns without touching them.
      lost(gensio_err_to_str(e), loop_.now_ns());
      return;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken < n) break;
  }
  // Leftover bytes turn the write callback on, and the next write-ready continues from them. It
  // goes off once nothing is left, as gensio would keep calling it.
  blocked_ = !pending_.empty();
  if (io_ != nullptr && state_ == State::connected) gensio_set_write_callback_enable(io_, blocked_);
}

bool Rfc2217Link::held_by_rts() const {
  return protocol_ == protocol::cts_rts && !port_rts_;
}

void Rfc2217Link::update_reading() {
  const bool want = state_ == State::connected && staging_.room() > 0;
  // Calls gensio only when the wish changes, which lets callers run this after anything that might
  // alter the room.
  if (want == reading_ || io_ == nullptr) return;
  reading_ = want;
  gensio_set_read_callback_enable(io_, want);
}

// --- driver::Link ---

void Rfc2217Link::transmit(driver::LinkPort&, std::uint8_t character, std::uint64_t now_ns) {
  // With no connection the character leaves the connector and is gone.
  if (state_ != State::connected) return;
  // Written in a batch with the ones that follow (flush).
  pending_.push_back(character);
  // Moves with each character, so the quiet time counts from the last one and a steady stream goes
  // out by size instead.
  pending_since_ns_ = now_ns;
}

void Rfc2217Link::outputs_changed(driver::LinkPort&, std::uint64_t now_ns) {
  // Refreshed first, because held_by_rts() below reads this copy.
  port_rts_ = (port_.output_lines() & modem_control::rts) != 0;
  send_outputs();
  if (!held_by_rts()) staging_.resume(now_ns, port_.character_ns());
}

void Rfc2217Link::break_started(driver::LinkPort&, std::uint64_t) {
  if (sio_ != nullptr) sergensio_sbreak(sio_, SERGENSIO_BREAK_ON, nullptr, nullptr);
}

void Rfc2217Link::break_ended(driver::LinkPort&, std::uint64_t) {
  if (sio_ != nullptr) sergensio_sbreak(sio_, SERGENSIO_BREAK_OFF, nullptr, nullptr);
}

std::uint8_t Rfc2217Link::input_lines(const driver::LinkPort&) const {
  return state_ == State::connected ? static_cast<std::uint8_t>(modem_state_) : 0;
}

bool Rfc2217Link::ready(const driver::LinkPort&) const {
  // The limit of 1024 lies above the 256 bytes of a batch, so a batch falls due before the port is
  // held.
  return !blocked_ && pending_.size() < pending_limit;
}

void Rfc2217Link::flush(std::uint64_t now_ns) {
  if (pending_.empty() || blocked_) return;
  // With 8 data bits, no parity and one stop bit at 115200 baud, a character takes 86806 ns, so a
  // lone one goes 173612 ns after it was queued; 256 waiting go at once.
  if (!rfc2217::batch_due(pending_.size(), pending_since_ns_, now_ns, character_ns_)) {
    return;
  }
  const bool held = !ready(port_);
  write_out();
  // A transmitter that stopped at pending_limit goes on.
  if (held && ready(port_)) port_.link_ready(now_ns);
}

bool Rfc2217Link::line_settings(driver::LinkPort&, std::uint8_t line_control, std::uint32_t baud,
                                std::uint64_t) {
  if (state_ != State::connected) return false;
  // Saved before the new values replace them: on_setting_answer returns to these if the server
  // disagrees. True only means that the ask was sent.
  before_line_control_ = line_control_;
  before_baud_ = baud_;
  line_control_ = line_control;
  baud_ = baud;
  character_ns_ = rfc2217::character_ns(line_control_, baud_);
  send_line(line_control, baud);
  return true;
}

void Rfc2217Link::protocol_changed(driver::LinkPort&, std::uint8_t code, std::uint8_t, std::uint8_t,
                                   std::uint64_t) {
  // Kept even with no connection, since on_open sends it.
  protocol_ = code;
  send_protocol();
}

void Rfc2217Link::flushed(driver::LinkPort&, std::uint64_t now_ns) {
  staging_.clear();
  // The emptied staging has room again, so reading that had stopped for lack of it resumes.
  update_reading();
  if (sio_ != nullptr) sergensio_flush(sio_, SERGENSIO_FLUSH_RCV_XMIT_BUFFERS);
  // If the write callback is still on, the next write-ready finds nothing pending and turns it
  // off.
  blocked_ = false;
  if (!pending_.empty()) {
    pending_.clear();
    port_.link_ready(now_ns);
  }
}

std::uint64_t Rfc2217Link::next_event_ns() const {
  std::uint64_t t = driver::never;
  // Connecting and closing add no time of their own, as gensio's callbacks end them.
  if (state_ == State::waiting) t = retry_at_ns_;
  if (!held_by_rts()) t = std::min(t, staging_.next_ns());
  // Blocked bytes are left out: they wait for a write-ready event, and a deadline already past
  // would keep waking the loop for nothing.
  if (!pending_.empty() && !blocked_) {
    t = std::min(t, rfc2217::batch_deadline_ns(pending_since_ns_, character_ns_));
  }
  return t;
}

void Rfc2217Link::advance(std::uint64_t now_ns) {
  if (state_ == State::waiting && now_ns >= retry_at_ns_) connect(now_ns);
  flush(now_ns);
  if (!held_by_rts()) {
    staging_.deliver_due(port_, now_ns);
    // Delivery may have made room in the staging, so reading can start again.
    update_reading();
  }
}

}  // namespace zvx::zvxd
