// One client of the daemon: its socket, its frames (the bytes in and out, cut and checked),
// its one pending call, its watch and its channels. It sees the daemon through Daemon
// (daemon.h) alone.
//
// How it works. Accepted and greeted with the hello and the shared memories (Server), it
// takes one request at a time: a call goes to the core and waits there as long as its service
// waits, an OUT goes to the board, a drain waits for a port's output to leave; a cancel cuts a
// waiting call or drain short; an error closes it once it is sent, and a client that goes away
// has its pending call cancelled. A connection never goes away in the middle of what it does:
// a socket that fails, a client that left or an error sent marks it done (its call cancelled,
// its channels given back), nothing more is sent or taken, and the loop sweeps it at the end
// of its turn.
#pragma once

#include <cstddef>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "driver/core/port_driver.h"
#include "driver/zvxd/daemon/client_channels.h"
#include "driver/zvxd/daemon/daemon.h"
#include "driver/zvxd/daemon/monitor_feed.h"
#include "sys/unique_fd.h"
#include "wire/wire.h"

namespace zvx::zvxd {

// What one client can make the driver hold, whatever it sends: its input never holds more
// than one largest frame (a read takes at most what fits below this, and a whole frame is
// taken before more is read); its answers go out one at a time (nothing more is taken from
// it until what it was sent has gone out), so they hold at most one largest frame too; and
// its one pending call keeps at most one buffer of caller memory; its channels are one region
// of wire::channels::region_bytes (about 12 KB) and zvxd's note of the status each ring's
// characters were copied with (4 KB). About 220 KB in all, and
// --max-clients bounds the number of clients.
inline constexpr std::size_t max_input_bytes = wire::max_frame;
// An input buffer left empty and larger than this is given back, so an idle client holds
// next to nothing.
inline constexpr std::size_t idle_input_capacity = 4096;

class Connection {
 public:
  // A client accepted on `fd` (in the daemon's epoll set, tagged by its fd, with no events).
  Connection(Daemon& daemon, UniqueFd fd, pid_t pid, std::string program,
             std::optional<ClientChannels> channels);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& program() const { return program_; }
  // Swept by the loop at the end of this turn.
  [[nodiscard]] bool done() const { return done_; }
  // Done, or closing once its error is sent: served no more.
  [[nodiscard]] bool stopped() const { return done_ || closing_; }

  // --- the loop's calls ---
  // Its socket is watched for its first request.
  void begin() { update_interest(); }
  // What epoll reported for its socket.
  void on_event(std::uint32_t events);
  // Its waiting call served again when the core moved or its time came; true when it was
  // answered (a request that came meanwhile is taken then).
  bool serve_again(std::uint64_t now);
  // An unfinished frame older than `timeout_ms` closes it.
  void expire_unfinished_frame(std::uint64_t now, std::uint64_t timeout_ms);
  // A watch that no longer holds is answered.
  void wake_if_changed();
  // Whether it has called a service of `port` (it holds the port for a reload).
  [[nodiscard]] bool used_port(int port) const {
    return port >= 0 && port < port_numbers && used_ports_.test(static_cast<std::size_t>(port));
  }
  // The call it waits in, or nullptr.
  [[nodiscard]] const driver::ServiceCall* pending() const { return pending_.get(); }
  // The conditions of its watch while one waits, else none.
  [[nodiscard]] std::span<const wire::Condition> watched() const {
    return watching_ ? std::span<const wire::Condition>(watch_) : std::span<const wire::Condition>();
  }
  // Whether the loop's turns have anything to do with it: a waiting call, a watch, an
  // unfinished frame, or it is done (to be swept). It tells the daemon when this may have
  // become true (Daemon::wants_turns); `listed` is the loop's note that it was told.
  [[nodiscard]] bool wants_turns() const {
    return done_ || pending_ || watching_ || partial_since_ns_ != 0;
  }
  bool listed = false;
  // When its unfinished frame began to wait for its other bytes; 0 when none waits.
  [[nodiscard]] std::uint64_t partial_since_ns() const { return partial_since_ns_; }
  // Its channels, for the channels' owner; none when it could not have them or the driver is
  // traced.
  [[nodiscard]] std::optional<ClientChannels>& channels() { return channels_; }
  [[nodiscard]] const std::optional<ClientChannels>& channels() const { return channels_; }
  // Refuses what it did with `message`: logged, sent as an error, and it closes once that is
  // sent; its waiting call ends and its channels go back now.
  void fail(const std::string& message);
  // The daemon goes: a waiting call is cancelled in the core.
  void abandon();
  // --- as a monitor (monitors.h) ---
  // Its feed while it monitors, else nullptr.
  [[nodiscard]] MonitorFeed* monitor_feed() { return monitor_ ? &*monitor_ : nullptr; }
  // What its feed holds, in bytes.
  // (A feed that holds only a count of what it lost still has that to send.)
  [[nodiscard]] std::size_t held_by_feed() const {
    return monitor_ && !monitor_->empty() ? std::max<std::size_t>(monitor_->held(), 1) : 0;
  }
  // The bytes it was sent and has not taken yet.
  [[nodiscard]] std::size_t unsent() const { return out_.size() - out_start_; }
  // Its feed goes out as `monitored` frames once what it was sent before has gone.
  void send_monitored();

 private:
  void read_from();
  void take_frames();
  void take_call(std::span<const std::uint8_t> body);
  void take_outp(std::span<const std::uint8_t> body);
  void take_watch(std::span<const std::uint8_t> body);
  void take_cancel();
  void take_drain(std::span<const std::uint8_t> body);
  void take_room(std::span<const std::uint8_t> body);
  void take_kick();
  void take_info(std::span<const std::uint8_t> body);
  void take_monitor(std::span<const std::uint8_t> body);
  [[nodiscard]] bool still_holds(const wire::Condition& condition) const;
  // Whether its bytes are read now: not while an error or answers wait to go out, and, while
  // a request waits, only until a largest frame's worth is held (all a waiting request may
  // still get is a cancel; the rest waits in the socket).
  [[nodiscard]] bool takes_bytes() const;
  bool serve(std::uint64_t now);
  // The port the pending call is for.
  [[nodiscard]] int pending_port() const { return static_cast<std::int16_t>(pending_->in().regs.dx); }
  void answer();
  // Queues a frame and sends what the socket takes; nothing once it stopped.
  void queue_frame(wire::Kind kind, std::span<const std::uint8_t> body);
  void put_frame(wire::Kind kind, std::span<const std::uint8_t> body);
  void flush();
  void cancel_pending();
  // Done: its call cancelled, its channels given back, its socket out of the epoll set.
  void drop();
  // Its channels go back to the ports, once.
  void release_channels();
  void update_interest();

  Daemon& daemon_;
  UniqueFd fd_;
  pid_t pid_ = 0;
  std::string program_;
  std::vector<std::uint8_t> in_;   // bytes received and not yet taken
  std::size_t in_start_ = 0;       // where the next frame begins in `in_`
  std::vector<std::uint8_t> out_;  // bytes of answers not yet sent
  std::size_t out_start_ = 0;
  std::unique_ptr<driver::ServiceCall> pending_;
  std::uint64_t seen_activity_ = 0;  // the pending call's port's activity when last served
  // The conditions of a watch not yet answered.
  std::vector<wire::Condition> watch_;
  std::bitset<port_numbers> used_ports_;
  bool watching_ = false;
  std::uint64_t partial_since_ns_ = 0;
  bool closing_ = false;      // close once `out_` is sent
  bool done_ = false;         // removed at the end of this turn of the loop
  bool peer_shut_ = false;    // the client shut its sending side (it may still read answers)
  bool read_closed_ = false;  // ... and everything it sent has been read
  std::uint32_t interest_ = 0;
  std::optional<ClientChannels> channels_;
  bool channels_released_ = false;
  std::optional<MonitorFeed> monitor_;
};

}  // namespace zvx::zvxd
