#include "driver/zvxd/daemon/client_channels.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "driver/core/pacing.h"
#include "services/port_services.h"
#include "wire/trust.h"

namespace zvx::zvxd {

namespace ch = wire::channels;

namespace {

// A channel through which nothing has gone for this long (and three of its looks) is
// withdrawn and no longer looked at; the client's next call on the socket makes it live again.
constexpr std::uint64_t idle_ns = 5'000'000;

constexpr std::uint16_t cleared_by_status = status::line_errors | status::delta_cts |
                                            status::delta_dsr | status::delta_ri |
                                            status::delta_cd;

// While characters stream, a live channel is looked at once per the time its line takes for
// this many characters (a large FIFO's worth), in whole grains up to longest_look_ns (a USB
// serial adapter's usual latency), on the boundaries of that many grains, so that the looks
// of the channels of one rate fall in the same turns. They are half a ring, and a queue
// smaller than four times as many shortens it, so neither fills between two looks.
constexpr std::uint64_t stream_look_characters = 256;
constexpr std::uint64_t longest_look_ns = 16 * ch::look_grain_ns;
static_assert(stream_look_characters <= ch::ring_size / 2);
// A channel's rx_due lies this far after the look that copies the character, so that the
// client, napping until then, finds the look done.
constexpr std::uint64_t look_margin_ns = 250'000;

// The port that sends what `port` receives: itself behind a loopback plug, its partner on a
// null modem; -1 for a far end outside the board.
int sender_of(const driver::PortView& v) {
  if (v.link == driver::LinkKind::loop) return v.number;
  if (v.link == driver::LinkKind::pair) return v.partner;
  return -1;
}

std::uint64_t character_ns_of(const driver::PortView& v) {
  return driver::pacing::character_ns(driver::pacing::character_units(v.line_control), v.baud);
}

// How often a live channel of the port in `v` is looked at: once per stream_look_characters
// of the faster of its own line and its sender's; on the grain while a sender's output queue
// holds less than two such looks of the line's time (so its first character goes out within
// a grain, as on an idle line, and the line never runs dry between looks).
std::uint64_t look_every_ns(const driver::PortDriver& core, const driver::PortView& v,
                            bool sends) {
  std::uint64_t character = character_ns_of(v);
  if (const int sender = sender_of(v); sender >= 0 && sender != v.number) {
    character = std::min(character, character_ns_of(core.view(sender)));
  }
  const std::uint64_t characters = std::min<std::uint64_t>(
      {stream_look_characters, v.input_capacity / 4, v.output_capacity / 4});
  const std::uint64_t span = std::min(characters * character, longest_look_ns);
  const std::uint64_t every = std::max<std::uint64_t>(span / ch::look_grain_ns, 1) * ch::look_grain_ns;
  if (sends && v.output_count * character < 2 * every) return ch::look_grain_ns;
  return every;
}

// The rx_due word of the next character on its way to the port in `v` (wire/channels.h): the
// look that copies it (the first after the end of the character on its sender's line, at the
// earliest one character time after the last one came), and a margin; none when the sender
// sends nothing. Of a far end outside the board (a device, a link) zvxd knows only that
// nothing it sends can be in the ring before the next look.
std::uint32_t rx_due_of(const driver::PortDriver& core, const driver::PortView& v,
                        std::uint64_t now, std::uint64_t every) {
  const int sender = sender_of(v);
  if (sender < 0) return ch::rx_due_word(ch::boundary_at_or_after(now + 1, every) + look_margin_ns);
  const driver::PortView from = sender == v.number ? v : core.view(sender);
  if (!from.transmitting) return ch::rx_due_none;
  const std::uint64_t end = std::max(now + 1, v.last_receive_ns + character_ns_of(from));
  return ch::rx_due_word(ch::boundary_at_or_after(end, every) + look_margin_ns);
}

}  // namespace

std::optional<ClientChannels> ClientChannels::create(std::string& error) {
  ClientChannels c;
  c.fd_ = UniqueFd{::memfd_create("zvx client channels", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (!c.fd_) {
    error = std::string("cannot create a client's channels: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (::ftruncate(c.fd_.get(), static_cast<off_t>(ch::region_bytes)) != 0) {
    error = std::string("cannot size a client's channels: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::optional<sys::Mapping> m = sys::Mapping::map(c.fd_.get(), ch::region_bytes, true);
  if (!m) {
    error = std::string("cannot map a client's channels: ") + std::strerror(errno);
    return std::nullopt;
  }
  c.mapping_ = std::move(*m);
  // Sealed against resizing: a client cutting the memory would fault the driver's next touch.
  if (::fcntl(c.fd_.get(), F_ADD_SEALS, wire::channel_memory_seals()) != 0) {
    error = std::string("cannot seal a client's channels: ") + std::strerror(errno);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < ch::channel_count; ++i) {
    ch::store(c.shared(static_cast<int>(i)).port, ch::no_port);
  }
  return c;
}

ch::Channel& ClientChannels::shared(int i) const {
  return reinterpret_cast<ch::Channel*>(mapping_.data())[i];
}

int ClientChannels::find(int port) const {
  for (std::size_t i = 0; i < ch::channel_count; ++i) {
    if (state_[i].port == port) return static_cast<int>(i);
  }
  return -1;
}

int ClientChannels::channel_for(int port) {
  if (const int found = find(port); found >= 0) return found;
  const int free = find(-1);
  if (free < 0) return -1;
  state_[static_cast<std::size_t>(free)].port = port;
  ch::store(shared(free).port, static_cast<std::uint16_t>(port));
  return free;
}

void ClientChannels::set_live(int i, bool live) {
  ch::store(shared(i).live, static_cast<std::uint8_t>(live ? 1 : 0), std::memory_order_seq_cst);
  state_[static_cast<std::size_t>(i)].live = live;
}

bool ClientChannels::take_consumed(int i, std::uint32_t tail, driver::PortDriver& core,
                                   std::uint64_t now) {
  State& s = state_[static_cast<std::size_t>(i)];
  if (ch::distance(s.rx_base, tail) > ch::distance(s.rx_base, s.rx_head)) {
    fault_ = "the client moved its receive ring's tail where no character was";
    return false;
  }
  const std::uint32_t n = ch::distance(s.rx_base, tail);
  if (n == 0) return true;
  std::uint8_t reported = 0;
  for (std::uint32_t k = 0; k < n; ++k) reported |= s.reported[(s.rx_base + k) & ch::ring_mask];
  core.take_received(s.port, n, reported, now);
  s.rx_base = tail;
  s.last_moved_ns = now;
  return true;
}

bool ClientChannels::take_tx(int i, driver::PortDriver& core, std::uint64_t now) {
  State& s = state_[static_cast<std::size_t>(i)];
  ch::Channel& sh = shared(i);
  const std::uint32_t head = ch::load(sh.tx_head);
  if (ch::distance(s.tx_tail, head) > ch::distance(s.tx_tail, s.tx_limit)) {
    fault_ = "the client put more characters in its send ring than it had credit for";
    return false;
  }
  const std::uint32_t n = ch::distance(s.tx_tail, head);
  if (n == 0) return true;
  std::uint8_t bytes[ch::ring_size];
  for (std::uint32_t k = 0; k < n; ++k) {
    bytes[k] = ch::load(sh.tx[(s.tx_tail + k) & ch::ring_mask], std::memory_order_relaxed);
  }
  core.queue_accepted(s.port, std::span(bytes, n), now);
  s.tx_tail = head;
  s.last_moved_ns = now;
  return true;
}

bool ClientChannels::settle(int i, driver::PortDriver& core, std::uint64_t now) {
  if (state_[static_cast<std::size_t>(i)].port < 0) return true;
  return take_consumed(i, ch::load(shared(i).rx_tail), core, now) && take_tx(i, core, now);
}

bool ClientChannels::withdraw(int i, driver::PortDriver& core, std::uint64_t now) {
  State& s = state_[static_cast<std::size_t>(i)];
  if (s.port < 0) return true;
  if (!take_tx(i, core, now)) return false;
  ch::Channel& sh = shared(i);
  std::uint32_t tail = ch::load(sh.rx_tail);
  // The client may take one meanwhile: then its tail has moved, and the exchange goes again,
  // as often as there are entries to take and no more.
  for (std::size_t tries = 0; !ch::compare_exchange(sh.rx_tail, tail, s.rx_head); ++tries) {
    if (tries > ch::ring_size) {
      fault_ = "the client keeps moving its receive ring's tail";
      return false;
    }
  }
  if (!take_consumed(i, tail, core, now)) return false;
  // What was not taken stays at the front of the port's queue; the ring starts anew there.
  s.rx_base = s.rx_head;
  return true;
}

bool ClientChannels::refresh(int i, driver::PortDriver& core, std::uint64_t now, bool copies) {
  State& s = state_[static_cast<std::size_t>(i)];
  if (s.port < 0) return true;
  if (!settle(i, core, now)) return false;
  ch::Channel& sh = shared(i);
  const std::size_t queued = core.input_queued(s.port);
  std::size_t copied = ch::distance(s.rx_base, s.rx_head);
  if (s.receives && copies) {
    while (copied < queued && ch::distance(s.rx_base, s.rx_head) < ch::ring_size) {
      const std::uint16_t entry = core.receive_answer_at(s.port, copied);
      ch::store(sh.rx[s.rx_head & ch::ring_mask], entry, std::memory_order_relaxed);
      s.reported[s.rx_head & ch::ring_mask] = static_cast<std::uint8_t>(entry >> 8);
      ++s.rx_head;
      ++copied;
    }
    ch::store(sh.rx_head, s.rx_head);
  }
  const driver::PortView view = core.view(s.port);
  s.look_every_ns = look_every_ns(core, view, s.sends);
  if (s.receives) {
    ch::store(sh.rx_due, copies ? rx_due_of(core, view, now, s.look_every_ns) : ch::rx_due_unknown);
  }
  const std::uint16_t word = core.query_now(service::port_status, s.port);
  ch::store(sh.status, word);
  ch::store(sh.status_clean, static_cast<std::uint8_t>((word & cleared_by_status) == 0 ? 1 : 0));
  ch::store(sh.beyond, static_cast<std::uint32_t>(queued > copied ? queued - copied : 0));
  if (s.sends) {
    const std::size_t room = std::min<std::size_t>(core.output_room(s.port), ch::ring_size);
    const std::uint32_t limit = s.tx_tail + static_cast<std::uint32_t>(room);
    // Credit once granted stays: the client may be using it now.
    if (ch::distance(s.tx_tail, limit) > ch::distance(s.tx_tail, s.tx_limit)) {
      s.tx_limit = limit;
      ch::store(sh.tx_limit, limit);
    }
  }
  if (!s.live) {
    s.last_moved_ns = now;
    set_live(i, true);
  }
  s.last_look_ns = now;
  s.refreshed_activity = core.activity(s.port);
  return true;
}

bool ClientChannels::look(int i, driver::PortDriver& core, std::uint64_t now, bool copies) {
  State& s = state_[static_cast<std::size_t>(i)];
  if (!s.live) return true;
  if (!settle(i, core, now)) return false;
  if (now - s.last_moved_ns < idle_after_ns(s)) return refresh(i, core, now, copies);
  if (!withdraw(i, core, now)) return false;
  set_live(i, false);
  // A character put in as the channel stopped being live: the client saw it live, so it sent
  // no kick, and it is taken now.
  if (ch::load(shared(i).tx_head, std::memory_order_seq_cst) != s.tx_tail) {
    return refresh(i, core, now, copies);
  }
  return true;
}

bool ClientChannels::stirred(int i, const driver::PortDriver& core) const {
  const State& s = state_[static_cast<std::size_t>(i)];
  if (s.port < 0) return false;
  // A client that may put characters in, or take those copied, is looked at on the grain.
  return s.sends || s.rx_head != s.rx_base || core.activity(s.port) != s.refreshed_activity ||
         core.receiving(s.port);
}

std::uint64_t ClientChannels::idle_after_ns(const State& s) {
  return std::max(idle_ns, 3 * s.look_every_ns);
}

std::uint64_t ClientChannels::idle_at_ns(int i) const {
  const State& s = state_[static_cast<std::size_t>(i)];
  return s.live ? s.last_moved_ns + idle_after_ns(s) : driver::never;
}

std::uint64_t ClientChannels::look_at_or_after_ns(int i, std::uint64_t t) const {
  return ch::boundary_at_or_after(t, state_[static_cast<std::size_t>(i)].look_every_ns);
}

std::uint64_t ClientChannels::next_look_ns(int i) const {
  const State& s = state_[static_cast<std::size_t>(i)];
  if (!s.live) return driver::never;
  return ch::boundary_at_or_after(s.last_look_ns + 1, s.look_every_ns);
}

}  // namespace zvx::zvxd
