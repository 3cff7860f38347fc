// The resident port driver's core: every port service on a set of configured ports, as a
// simulation paced by a clock.
//
// How it works. Each configured port has a line control byte and a rate, a protocol with its
// on and off characters, the 56-byte port record, input and output queues sized from the
// record's buffer fields (num_in and num_out, in units of 256 bytes), DTR and RTS out, CTS
// DSR RI CD in with delta latches, line error latches, and a data-waiting flag byte in the
// driver memory. A character takes (1 start + data + parity + stop bits) / baud seconds on
// the line; when it has left, the port's link delivers it to the far end, and the next one
// starts. All ports transmit in parallel. Flow control holds a transmitter between
// characters, as a UART would: XON/XOFF on the set characters (which are then not queued),
// CTS/RTS on the CTS input; the receiving side sends the off character, or lowers RTS, when
// its input queue is three quarters full and gives it back at half.
//
// Time is a value the host passes in: nanoseconds on a clock that only goes forward. The
// core never reads a clock and never blocks. The daemon passes the real clock; tests and the
// in-process glue pass a virtual one and jump it to next_event_ns() or a call's wake_ns().
//
// A call is a ServiceCall held by the host. serve() starts it or goes on with it; a service
// that waits (01h for room, 02h for a character, 0Fh for CX characters or an idle line, 07h
// for the end of its break) answers "not yet": the host calls serve() again at wake_ns() or
// as soon as activity() has changed, whichever comes first, and may serve other clients in
// between. cut_short() answers a waiting call at once, as its time-out would (its caller was
// told to stop); cancel() drops a call whose client went away. Either way a break the call
// holds ends then, as the line's would once its owner is gone; a port where several calls
// hold a break stays in break until the last of them ends.
//
// Besides the services, the host may wait for a port's output to leave (ServiceCall::drain,
// which no program can raise): answered once the output queue is empty and the last
// character has left the line, or once nothing has left for the receive time-out (the line
// is held by flow control or by the far end), with AX the characters still in the port.
//
// Caller memory is plain bytes carried by the call: what the service reads (0Eh: the CX
// bytes at ES:BX; 12h write: the 56 bytes at ES:SI) goes in, what it writes (0Fh: AX bytes
// for ES:BX; 12h read: 56 bytes for ES:SI) comes out; buffer_bytes() in
// services/port_services.h says how many for each service, and the host moves exactly those.
// No call moves more than max_transfer_bytes, and a call with fewer bytes than CX is taken as
// bounded by them.
//
// A port number that is not configured (or beyond 0-255) gets the not-served answer of
// services/port_services.h (06h AH bit 7 clear, 0Ch AH = FFh, 0Dh the null address, 01h 02h
// 03h 04h AX = 8000h (TIMEOUT alone), 05h AH = FFh, 0Ah 0Eh 0Fh AX = 0) and nothing done. A
// code that is no service returns the registers as they came.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <span>
#include <vector>

#include "driver/core/board.h"
#include "driver/core/config.h"
#include "driver/core/line_tap.h"
#include "driver/core/link.h"
#include "machine/regs.h"
#include "services/port_services.h"

namespace zvx::driver {

// Queue sizes are num_in / num_out units of this many bytes.
inline constexpr std::size_t queue_unit = 256;
// The default record gives each queue 16 units: 4096 bytes.
inline constexpr std::uint8_t default_queue_units = 16;
// The most one call moves: the largest queue a record can give (255 units).
inline constexpr std::size_t max_transfer_bytes = 255 * queue_unit;

// One INT 14H call as it goes between a client and the core.
struct CallIn {
  Regs regs;
  std::uint16_t es = 0;
  std::vector<std::uint8_t> bytes;  // the caller memory the service reads (see above)
};

struct CallOut {
  Regs regs;
  std::uint16_t es = 0;
  std::vector<std::uint8_t> bytes;  // the caller memory the service writes (see above)
};

class PortDriver;

// A call from its start to its answer. The host keeps it while it is pending.
class ServiceCall {
 public:
  explicit ServiceCall(CallIn in) : in_(std::move(in)) {}
  // The host's wait for the output of `port` to leave (see above).
  static ServiceCall drain(int port) {
    CallIn in;
    in.regs.dx = static_cast<std::uint16_t>(port);
    ServiceCall c(std::move(in));
    c.drain_ = true;
    return c;
  }
  [[nodiscard]] bool is_drain() const { return drain_; }
  // The host's wait for room in the output queue of `port`: answered once the queue has room
  // for `want` characters (or is empty), or has some room and no character on the line (none
  // leaves to make more), or at the output time-out from its start, or when cut short; AX is
  // then the status word and CX the room (at most FFFFh). No program raises it: a
  // host that queues characters for a client ahead of its calls (zvxd's channels) waits with it.
  static ServiceCall room(int port, std::size_t want) {
    CallIn in;
    in.regs.dx = static_cast<std::uint16_t>(port);
    in.regs.cx = static_cast<std::uint16_t>(std::min<std::size_t>(want, 0xFFFF));
    ServiceCall c(std::move(in));
    c.room_ = true;
    return c;
  }
  [[nodiscard]] bool is_room() const { return room_; }

  [[nodiscard]] const CallIn& in() const { return in_; }
  [[nodiscard]] bool done() const { return done_; }
  // The answer, once done().
  [[nodiscard]] const CallOut& out() const { return out_; }
  // While pending: serve() again at this time at the latest.
  [[nodiscard]] std::uint64_t wake_ns() const { return wake_ns_; }

 private:
  friend class PortDriver;
  CallIn in_;
  CallOut out_;
  bool drain_ = false;
  bool room_ = false;
  bool started_ = false;
  bool done_ = false;
  bool cut_short_ = false;
  std::uint64_t start_ns_ = 0;
  std::uint64_t deadline_ns_ = 0;
  std::uint64_t wake_ns_ = never;
};

// A fault injected at a port's receiving side, for tests.
struct Fault {
  enum class Kind {
    parity_error,   // PAR_ERROR latched
    framing_error,  // FRM_ERROR latched
    overrun,        // OVR_ERROR latched
    break_signal,   // BRK_INTERRUPT latched
    force_lines,    // input lines in `lines` forced to the bits of `value`
    release_lines,  // input lines in `lines` follow the link again
  };
  Kind kind = Kind::parity_error;
  std::uint8_t lines = 0;  // status::cts | status::dsr | status::ri | status::cd
  std::uint8_t value = 0;
};

// What tests and the daemon's status may see of a port.
struct PortView {
  int number = 0;
  LinkKind link = LinkKind::loop;
  int partner = -1;
  std::uint32_t baud = 0;
  std::uint8_t line_control = 0;
  std::uint8_t protocol = protocol::none;
  std::uint8_t on_char = 0;
  std::uint8_t off_char = 0;
  std::size_t input_count = 0;
  std::size_t output_count = 0;
  std::size_t input_capacity = 0;
  std::size_t output_capacity = 0;
  std::uint8_t output_lines = 0;  // modem_control::dtr | modem_control::rts as driven
  std::uint8_t input_lines = 0;   // status::cts | dsr | ri | cd
  bool transmitting = false;      // a character is on the line
  bool held = false;              // transmission held by flow control
  bool in_break = false;
  std::uint64_t break_end_ns = 0;
  std::uint64_t sent = 0;      // characters put on the line
  std::uint64_t received = 0;  // characters that reached the receiver
  std::uint64_t last_receive_ns = 0;
  std::uint64_t dropped = 0;  // characters that found the input queue full (OVR_ERROR)
};

class PortDriver {
 public:
  // `driver_memory` must hold driver_memory::size bytes and `board_ram` the board's window
  // (config.board.ram_size() bytes); both are the host's and outlive the core. Throws
  // std::invalid_argument for a configuration or region that does not fit.
  PortDriver(const DriverConfig& config, std::span<std::uint8_t> driver_memory,
             std::span<std::uint8_t> board_ram, std::uint64_t now_ns = 0);
  ~PortDriver();
  PortDriver(const PortDriver&) = delete;
  PortDriver& operator=(const PortDriver&) = delete;

  // Starts `call` or goes on with it at `now_ns`, after advancing the simulation to it.
  // True once answered (call.done()).
  bool serve(ServiceCall& call, std::uint64_t now_ns);
  // The caller stops waiting: a call that waits is answered at `now_ns` as at its time-out
  // (01h TIMEOUT, nothing queued; 02h TIMEOUT; 0Fh what has come; 07h the break ends; a
  // drain what is still in the port). True once answered, as serve().
  bool cut_short(ServiceCall& call, std::uint64_t now_ns);
  // The client went away: the call is dropped and will not be answered, and nothing is
  // taken for it. A break it holds ends; characters accepted before stay and are sent.
  void cancel(ServiceCall& call);

  // Moves the simulation to `now_ns` (earlier times are taken as the present).
  void advance(std::uint64_t now_ns);
  // When something next happens on a port or link; never when all is quiet.
  [[nodiscard]] std::uint64_t next_event_ns() const;
  // When something next happens that can be seen without a call: a flow-control threshold is
  // reached, a break ends, or anything happens on a port in `interest` (a call waits on it, a
  // client watches it or its flag) — `exact`; a data-waiting flag turns on on a port outside
  // `interest` — `flag`, which a program that reads the flag itself sees at its next look, so
  // it may be taken up to a grain late; a character goes out to or comes in from a link that
  // reaches outside — `outside`, which may be taken a little late too. Everything else waits
  // for the next call, which advances the simulation first.
  struct SeenDue {
    std::uint64_t exact = never;
    std::uint64_t flag = never;
    std::uint64_t outside = never;
  };
  [[nodiscard]] SeenDue next_seen_ns(const std::bitset<port_numbers>& interest) const;
  [[nodiscard]] std::uint64_t now_ns() const { return now_ns_; }
  // Changes whenever a port's state moved in a way a pending call may wait for.
  [[nodiscard]] std::uint64_t activity() const { return activity_; }
  // The same for one port: it changes whenever that port's state moved (a character that
  // leaves one port and reaches another moves both), so a call pending on `port` need be served
  // again only when this changed or its wake_ns() came. 0 for a port that is not served.
  [[nodiscard]] std::uint64_t activity(int port) const {
    return port >= 0 && port < port_numbers ? port_activity_[static_cast<std::size_t>(port)] : 0;
  }

  // What a query service (Return Port Status, Input Count) would answer in AX for `port` now,
  // without the latches Return Port Status clears; a waiting client's watch compares it.
  [[nodiscard]] std::uint16_t query_now(std::uint8_t service, int port) const;

  // --- serving characters ahead of the calls ---
  // A host may hand a client the characters waiting in a port's input queue before it asks,
  // and take the client's characters for output before they are queued (zvxd's channels,
  // wire/channels.h). The characters it hands stay in the queue, so the flag, the counts and
  // flow control see them, until it takes those the client took.
  // The characters in the port's input queue; 0 for a port that is not served.
  [[nodiscard]] std::size_t input_queued(int port) const;
  // Whether a port of ours is sending the port a character now (its input may grow without
  // a call); false for a port that is not served.
  [[nodiscard]] bool receiving(int port) const;
  // What Receive Character would answer in AX for the character `q` places from the front of
  // the input queue, were the `q` before it taken first: AL the character, AH the line status
  // then (data ready while more follow it; the error bits only for the front one). `q` must be
  // below input_queued(). The answer for the front one notes the errors it hands out, for
  // take_received.
  [[nodiscard]] std::uint16_t receive_answer_at(int port, std::size_t q);
  // Takes `n` characters (at most those queued) from the front of the input queue, as `n`
  // Receive Character calls would, and clears the error bits of the line status `reported`
  // that their answers carried; an error latched again after the answer was computed stays,
  // for the next call to report, as it would after a Receive Character call.
  void take_received(int port, std::size_t n, std::uint8_t reported, std::uint64_t now_ns);
  // Room in the port's output queue, and its size; 0 for a port that is not served.
  [[nodiscard]] std::size_t output_room(int port) const;
  [[nodiscard]] std::size_t output_size(int port) const;
  // Queues characters a client was told were taken, past the queue's size if need be.
  void queue_accepted(int port, std::span<const std::uint8_t> characters, std::uint64_t now_ns);

  // --- rates ---
  // Told each time 04h asks `port` for a rate it does not take (one the core cannot pace, or
  // one the device behind its link cannot run), with the rate it keeps.
  using RateRefused = std::function<void(int port, std::uint32_t asked, std::uint32_t kept)>;
  void on_rate_refused(RateRefused told) { rate_refused_ = std::move(told); }

  // --- watching lines (line_tap.h) ---
  // The tap told of what crosses the tapped ports' lines (nullptr: none); the host's, and it
  // outlives the core or is set back to nullptr first.
  void set_tap(LineTap* tap) { tap_ = tap; }
  // Whether the tap is told of `port`; nothing for a port that is not served.
  void tap_port(int port, bool on);

  // --- the board ---
  void out(std::uint16_t port, std::uint8_t value) { board_.out(port, value); }
  Board& board() { return board_; }

  // --- ports ---
  [[nodiscard]] bool configured(int port) const;
  [[nodiscard]] PortView view(int port) const;
  [[nodiscard]] const DriverConfig& config() const { return config_; }
  // The port record as a read of 12h would give it now.
  [[nodiscard]] std::array<std::uint8_t, port_record::size> record(int port) const;
  void inject(int port, const Fault& fault, std::uint64_t now_ns);
  // For links that reach outside (pty, tty): the port's side of its link, and a new link
  // for a port (the old one is dropped; a pair partner falls back to an open connector).
  LinkPort* link_port(int port);
  void set_link(int port, std::shared_ptr<Link> link);
  // Plugs configured port `config.number` anew, as the configuration of a running driver
  // changed: a loopback plug or an open connector (the host sets the link of a pty, tty or
  // rfc2217 far end afterwards with set_link), and the line back at the starting settings.
  // Its queues, record and flags stay. False, with nothing done, for a port that is not
  // configured and for pairs, on either side (their partner would be re-wired too).
  bool replug(const PortConfig& config, std::uint64_t now_ns);

 private:
  class Port;
  struct Ops;
  Port* find(int port) const;
  void touch(int port) {
    ++activity_;
    ++port_activity_[static_cast<std::size_t>(port)];
  }

  DriverConfig config_;
  std::span<std::uint8_t> memory_;
  Board board_;
  std::array<std::unique_ptr<Port>, port_numbers> ports_;
  std::vector<Port*> active_;   // configured ports, ascending
  std::vector<Port*> outside_;  // ports whose links were set from outside (their own events)
  std::vector<std::uint64_t> outside_next_;  // their links' next times, during advance()
  // The ports' own next events, earliest first (ties by port number); stale entries are
  // dropped as they come up.
  struct Event {
    std::uint64_t at;
    int port;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : port > o.port; }
  };
  mutable std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  void drop_stale_events() const;
  std::uint64_t now_ns_ = 0;
  std::uint64_t activity_ = 0;
  std::array<std::uint64_t, port_numbers> port_activity_{};
  RateRefused rate_refused_;
  LineTap* tap_ = nullptr;
};

}  // namespace zvx::driver
