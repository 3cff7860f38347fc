// The daemon: one event loop over the listening socket, the clients and the signals.
//
// How it works. The loop waits in epoll for a client's bytes, a new connection or a stop
// signal (signalfd), and at most until its next wake-up (epoll_pwait2's timeout, to the
// nanosecond). Each client is one Connection that reads frames, one request at a time: while
// its call is pending nothing more is read from it, and only its going away is watched. A call
// goes to the core with serve(); one that waits (01h, 02h, 07h, 0Fh) stays pending and is
// served again when the core's activity() of its port changes or its wake_ns() comes, so a
// waiting client never holds up another. The turns look only at the connections that have
// something for them (a waiting call, a watch, an unfinished frame, or done); the others cost
// a turn nothing. The next wake-up is the earliest of the pending wake-ups and the core's next
// event that a client waits to see without a call (a flow-control threshold, a port a call
// waits on or a client watches, its flag included); what may come a grain late (a flag that
// nobody watches turning on, a link to the world, the channels' looks) falls on the boundaries
// of the look grain, so one turn takes what came on every port meanwhile; the rest of the
// simulation catches up when the next call advances it. The core runs on CLOCK_MONOTONIC. A
// client that goes
// away has its pending call cancelled and is removed at the end of that turn of the loop.
// Every frame is checked against its registers before anything of it is used; a frame that
// does not fit is answered with an error and the connection is closed, and the others go on.
// What a client can make the loop hold is bounded (max_input_bytes in connection.h), and so is
// the number of clients (--max-clients) and the time a request may stay unfinished
// (--frame-timeout). Out of descriptors, one spare descriptor lets the next connection be
// accepted and refused with a reason; lines about what peers do are kept to a rate (RateLog).
// Ports wired to a pseudo-terminal or a device have a DeviceLink each; the loop watches its
// descriptor for what the link asks (events()) and hands it what came, after bringing the
// core to the present; the link's own times are among the core's next events. Ports on the
// network are NetworkPorts' (net/network_ports.h): gensio's descriptors and deadlines join this
// loop the same way, and it takes its turn before the waiting calls are served.
// A client with nothing to do sends a watch: what it saw (flags, the answers of its status
// queries). The watch is answered with `woke` on the first turn of the loop that finds one of
// them changed, or when the client sends `unwatch` (a key was pressed), so a waiting program
// sleeps instead of asking again and again.
//
// Where it lives: the setup, the accepting and the description in server.cpp, the loop, its
// wake-ups and the sweep in loop.cpp. Each client is a Connection (connection.h: its calls in
// connection.cpp, its frames in connection_frames.cpp, its watch in connection_watch.cpp),
// which sees the daemon through Daemon (daemon.h); the clients' channels have one owner
// (channel_owner.h).
#pragma once

#include <array>
#include <bitset>
#include <csignal>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <sys/epoll.h>

#include "driver/core/port_driver.h"
#include "driver/zvxd/daemon/channel_owner.h"
#include "driver/zvxd/daemon/connection.h"
#include "driver/zvxd/daemon/daemon.h"
#include "driver/zvxd/links/device_link.h"
#include "driver/zvxd/daemon/listener.h"
#include "driver/zvxd/daemon/monitors.h"
#include "driver/zvxd/net/network_ports.h"
#include "driver/zvxd/options.h"
#include "driver/zvxd/rate_log.h"
#include "driver/zvxd/daemon/trace.h"
#include "sys/sys.h"

namespace zvx::zvxd {

class Server final : public Daemon {
 public:
  // Sets everything up (memory, core, socket, loop); nullptr with a message in `error`.
  // The stop signals must already be blocked (block_stop_signals).
  static std::unique_ptr<Server> create(const Options& options, std::string& error);
  // How a reload (zvxd reload, SIGUSR1) reads the settings again; without one a reload
  // changes nothing and says so.
  void read_settings_with(SettingsReader reader) { read_settings_ = std::move(reader); }
  // What is wrong with the TLS files the network ports of `options` name (each a sentence
  // naming the port and the file, never what is in it), for zvxd check; none when all serve.
  static std::vector<std::string> tls_file_faults(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until a stop signal; the exit status.
  int run();
  // One turn of the loop, waiting at most `timeout_ms` for something to do (-1: no limit);
  // false when the loop failed. run() is these turns until a stop signal.
  bool turn(int timeout_ms);
  // The connections being served.
  [[nodiscard]] std::size_t client_count() const;
  [[nodiscard]] const std::string& socket_path() const { return listener_->path(); }

 private:
  Server() = default;

  // --- Daemon: what a connection sees ---
  driver::PortDriver& core() override { return *core_; }
  ChannelOwner& channel_owner() override { return *channel_owner_; }
  Monitors& monitors() override { return *monitors_; }
  RateLog& log() override { return log_; }
  Trace& trace() override { return trace_; }
  [[nodiscard]] std::span<const std::uint8_t> driver_memory() const override {
    return {driver_memory_.data(), driver_memory_.size()};
  }
  [[nodiscard]] int epoll_fd() const override { return epoll_.get(); }
  [[nodiscard]] wire::Status status() const override;
  std::vector<std::uint8_t>& scratch() override { return scratch_; }
  void wants_turns(Connection& c) override;

  void accept_clients();
  void refuse(int fd, pid_t pid, const std::string& program, const std::string& why);
  enum class Spare { refused, nobody_waits, none };
  Spare refuse_with_spare(int accept_errno);
  void rest_listener(int accept_errno);
  void rest_listener_until(std::uint64_t now);
  void serve_pending(std::uint64_t now);
  // When the loop must turn next at the latest (never: only for a descriptor's event).
  [[nodiscard]] std::uint64_t next_wake_ns(std::uint64_t now) const;
  // When the loop wakes for a client's wait for room (next_wake_ns).
  static std::uint64_t room_answer_ns(const Connection& c, const driver::ServiceCall& room);
  // The epoll wait of a turn: until an event, `wake_ns`, or `timeout_ms` (-1: no limit).
  int wait_for_events(epoll_event* events, int count, int timeout_ms, std::uint64_t wake_ns);
  // The connections that are done leave: out of the epoll set and the channels' owner.
  void sweep();
  bool open_links(std::string& error);
  // reload.cpp: the configuration file read again (SIGUSR1, zvxd reload), what changed in it
  // applied port by port, and what a reading did, for status.
  void reload();
  // Who holds `port` (a connected program has called it, waits on it or watches it), as
  // "program[pid]"; empty when nobody does.
  [[nodiscard]] std::string holder_of(int port) const;
  // Plugs a port anew as `config` says; empty when done, else why it was left as it was.
  std::string replug(const driver::PortConfig& config);
  void update_link_interest();

  Options options_;
  UniqueFd driver_memory_fd_;
  UniqueFd board_memory_fd_;
  sys::Mapping driver_memory_;
  sys::Mapping board_memory_;
  std::unique_ptr<driver::PortDriver> core_;
  // Declared after the core and before the connections and the network ports, so it outlives
  // everything that calls through it.
  std::unique_ptr<ChannelOwner> channel_owner_;
  // The core's tap; the connections that monitor leave it before they go.
  std::unique_ptr<Monitors> monitors_;
  std::optional<Listener> listener_;
  UniqueFd epoll_;
  UniqueFd signals_;
  bool no_pwait2_ = false;  // the kernel has no epoll_pwait2: waits are in milliseconds
  Trace trace_;
  RateLog log_;
  UniqueFd spare_fd_;                          // see accept_clients
  std::uint64_t listener_rests_until_ns_ = 0;  // 0: the listener is watched
  bool client_left_ = false;                   // in the last sweep
  std::map<int, std::unique_ptr<Connection>> clients_;
  // The connections the turns look at (Connection::wants_turns), each once; the others wait
  // in epoll for their next request and cost a turn nothing.
  std::vector<Connection*> busy_;
  struct WatchedLink {
    std::shared_ptr<DeviceLink> link;
    bool registered = false;  // in the epoll set
    unsigned generation = 0;  // the link's fd_generation() when it was added
    std::uint32_t interest = 0;
  };
  std::vector<WatchedLink> links_;
  // The rfc2217 links and served ports, with gensio on this loop; none when no port is networked.
  std::unique_ptr<NetworkPorts> network_;
  bool stopping_ = false;
  bool reload_asked_ = false;
  SettingsReader read_settings_;
  std::string config_file_;
  std::uint64_t config_read_at_ = 0;  // seconds since 1970; 0: never
  std::uint32_t config_reads_ = 0;
  bool config_taken_ = true;
  std::string config_note_;
  std::vector<std::uint8_t> scratch_;
};

// The signals that stop the driver and end `zvxd status --watch`: SIGTERM, SIGINT, SIGHUP.
// (SIGUSR1, blocked with them, asks the driver to read its configuration file again.)
sigset_t stop_signals();
// Blocks SIGTERM, SIGINT, SIGHUP and SIGUSR1 (they are read from a signalfd in the loop) and ignores
// SIGPIPE. Done before anything else, so a stop signal is never lost.
void block_stop_signals();

using sys::monotonic_ns;

}  // namespace zvx::zvxd
