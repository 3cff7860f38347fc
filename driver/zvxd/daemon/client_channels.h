// zvxd's side of a client's channels (wire/channels.h): the region it shares with one client,
// and what it knows of each channel that the client cannot change.
//
// Everything the client writes (the receive ring's tail, the send ring's head and bytes) is
// read once, checked against what zvxd knows, and copied before it is used; a client that
// moved an index where it cannot be is reported (`fault`) and its connection closed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "driver/core/port_driver.h"
#include "sys/sys.h"
#include "sys/unique_fd.h"
#include "wire/channels.h"

namespace zvx::zvxd {

class ClientChannels {
 public:
  // A new region: nullopt with the reason in `error` when memory cannot be had.
  static std::optional<ClientChannels> create(std::string& error);
  ClientChannels(ClientChannels&&) noexcept = default;
  ClientChannels& operator=(ClientChannels&&) noexcept = default;

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Once the client has the region, the mapping keeps it: the descriptor is not needed.
  void close_fd() { fd_.reset(); }

  // The channel of `port`, given to it now if it has none and one is free; -1 when none.
  int channel_for(int port);
  // The channel that serves `port`, or -1.
  [[nodiscard]] int find(int port) const;

  // What the client uses the channel for, from the calls it makes on the socket.
  void note_sends(int ch) { state_[static_cast<std::size_t>(ch)].sends = true; }
  void note_receives(int ch) { state_[static_cast<std::size_t>(ch)].receives = true; }

  // Takes what the client took from the receive ring out of the port's queue and queues what
  // it put in the send ring. False when the client broke the rings (`fault` says how).
  bool settle(int ch, driver::PortDriver& core, std::uint64_t now);
  // settle(), then withdraws what the client has not taken from the receive ring (it stays in
  // the port's queue), so the queue is exact for another reader.
  bool withdraw(int ch, driver::PortDriver& core, std::uint64_t now);
  // settle(), then (with `copies`) copies what waits in the input queue into the receive ring,
  // grants credit for the send ring, publishes the status, and looks again within a grain
  // (live). Only one channel of a port may hold copies of its queue: the caller says which.
  bool refresh(int ch, driver::PortDriver& core, std::uint64_t now, bool copies);
  // A look of the loop at a live channel: refresh(); a channel with nothing moved for a while
  // is withdrawn and stops being looked at (unless the client put a character in meanwhile).
  bool look(int ch, driver::PortDriver& core, std::uint64_t now, bool copies);

  [[nodiscard]] bool live(int ch) const { return state_[static_cast<std::size_t>(ch)].live; }
  [[nodiscard]] bool receives(int ch) const {
    return state_[static_cast<std::size_t>(ch)].receives;
  }
  [[nodiscard]] bool sends(int ch) const { return state_[static_cast<std::size_t>(ch)].sends; }
  [[nodiscard]] int port(int ch) const { return state_[static_cast<std::size_t>(ch)].port; }
  // The first of the loop's looks at channel `ch` at or after `t`, as its last refresh spaced
  // them.
  [[nodiscard]] std::uint64_t look_at_or_after_ns(int ch, std::uint64_t t) const;
  // When the loop next looks at channel `ch`: the first boundary after its last look of the
  // looks its line's rate sets (a grain, or a power of two of them while characters stream,
  // so the looks of all channels of a rate fall in the same turns); never when it is not live.
  [[nodiscard]] std::uint64_t next_look_ns(int ch) const;
  // Whether a look at channel `ch` may find anything to do before it goes idle: its port
  // moved since its last refresh (core.activity), a port of ours is sending to it, or its
  // client may move an index (it sends, or copies wait in its ring). A live channel that is
  // not stirred needs no look until idle_at_ns().
  [[nodiscard]] bool stirred(int ch, const driver::PortDriver& core) const;
  // When a live channel through which nothing moves is withdrawn (look()); never when it is
  // not live.
  [[nodiscard]] std::uint64_t idle_at_ns(int ch) const;
  [[nodiscard]] const std::string& fault() const { return fault_; }

 private:
  ClientChannels() = default;
  wire::channels::Channel& shared(int ch) const;
  void set_live(int ch, bool live);
  bool take_tx(int ch, driver::PortDriver& core, std::uint64_t now);
  bool take_consumed(int ch, std::uint32_t tail, driver::PortDriver& core, std::uint64_t now);

  struct State {
    int port = -1;
    bool sends = false;
    bool receives = false;
    bool live = false;
    std::uint32_t rx_base = 0;  // the ring entry of the queue's front character
    std::uint32_t rx_head = 0;
    std::uint32_t tx_tail = 0;
    std::uint32_t tx_limit = 0;
    std::array<std::uint8_t, wire::channels::ring_size> reported{};  // AH of each entry
    std::uint64_t last_look_ns = 0;
    std::uint64_t last_moved_ns = 0;  // something went through the channel
    std::uint64_t refreshed_activity = 0;  // the port's activity after the last refresh
    std::uint64_t look_every_ns = wire::channels::look_grain_ns;  // as the last refresh set it
  };
  static std::uint64_t idle_after_ns(const State& s);
  UniqueFd fd_;
  sys::Mapping mapping_;
  std::array<State, wire::channels::channel_count> state_{};
  std::string fault_;
};

}  // namespace zvx::zvxd
