// A port's far end on a descriptor of the daemon's: the part the pty and the tty links share.
//
// How it works. The event loop watches the descriptor for what events() asks and calls
// on_ready() with what came; the core calls advance() at next_event_ns(). Bytes the far end
// writes are read into a staging queue of the link's own (at most staging_capacity bytes;
// while it is full the descriptor is not read, so the far end's writes wait in the kernel)
// and handed to the port one character time apart, so they arrive at the port's line rate,
// however fast they came. What the port transmits is written at once; what the descriptor
// cannot take yet waits here, and the port's transmitter is held (ready() false) until it has
// gone. While no far end is present (no program holds a pty's slave, a device is gone), what
// the port sends leaves and is lost, as on an open connector; before each such character the
// subclass is asked whether a far end has come meanwhile (check_presence), so a far end
// never misses what is sent after it came, whenever the last look was.
//
// A far end that uses hardware flow control (the sync_far_settings() of a subclass says so)
// stops sending while the port's RTS is low: nothing is handed to the port then.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "driver/core/link.h"
#include "driver/core/staged_input.h"
#include "sys/unique_fd.h"

namespace zvx::zvxd {


class DeviceLink : public driver::Link {
 public:
  DeviceLink(driver::LinkPort& port, UniqueFd fd);

  // --- for the event loop ---
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Counts the descriptors the link has had: one that was closed left the loop's set with
  // it, so the loop adds a new one afresh even when it got the same number.
  [[nodiscard]] unsigned fd_generation() const { return fd_generation_; }
  // EPOLLIN and EPOLLOUT as the link waits for them now; 0: the descriptor is not to be
  // watched at all (a hung-up descriptor would report its hang-up on every turn).
  [[nodiscard]] std::uint32_t events() const;
  // Whether the descriptor belongs in the loop's set now (with events() possibly 0).
  [[nodiscard]] bool watched() const { return fd_.valid() && watching_; }
  void on_ready(std::uint32_t events, std::uint64_t now_ns);
  // One line for zvxd status: where the far end is and how it is.
  [[nodiscard]] virtual std::string describe() const = 0;
  [[nodiscard]] int port_number() const { return port_.number(); }

  // --- driver::Link ---
  void transmit(driver::LinkPort& from, std::uint8_t character, std::uint64_t now_ns) override;
  void outputs_changed(driver::LinkPort& from, std::uint64_t now_ns) override;
  [[nodiscard]] bool ready(const driver::LinkPort& port) const override;
  [[nodiscard]] std::uint64_t next_event_ns() const override;
  void advance(std::uint64_t now_ns) override;
  void flushed(driver::LinkPort& from, std::uint64_t now_ns) override;

  [[nodiscard]] std::size_t staged() const { return staging_.size(); }

 protected:
  // Whether a far end is there to talk to.
  [[nodiscard]] bool present() const { return present_; }
  void set_present(bool present, std::uint64_t now_ns);
  // The descriptor hung up or failed (POLLHUP, POLLERR, EIO, end of file).
  virtual void on_hangup(std::uint64_t now_ns) = 0;
  // A look the subclass takes every look_interval_ns() (hang-up over, modem lines).
  virtual void look(std::uint64_t now_ns) = 0;
  [[nodiscard]] virtual std::uint64_t look_interval_ns() const = 0;
  // Called before a character is given up for want of a far end: finds out at once whether
  // one has come (set_present). By default the looks alone tell.
  virtual void check_presence(std::uint64_t now_ns) { (void)now_ns; }
  // The next look at `at_ns`, whatever the interval said before.
  void look_at(std::uint64_t at_ns) { next_look_ns_ = at_ns; }
  // Whether the far end holds its output while our RTS is low.
  [[nodiscard]] virtual bool far_uses_rts() const { return false; }
  // Reads what the descriptor has, as far as the staging queue takes it.
  void read_in(std::uint64_t now_ns);
  // Drops what waits to be written (a flush, a far end gone).
  void drop_output() { pending_.clear(); }
  void drop_input() { staging_.clear(); }
  void stop_watching() { watching_ = false; }
  void start_watching() { watching_ = true; }
  driver::LinkPort& port() { return port_; }
  [[nodiscard]] const driver::LinkPort& port() const { return port_; }
  void close_fd() {
    fd_.reset();
    ++fd_generation_;
  }
  // A device that came back: its new descriptor, watched from the next turn of the loop.
  void replace_fd(UniqueFd fd) {
    fd_ = std::move(fd);
    ++fd_generation_;
    watching_ = true;
  }

 private:
  void write_out(std::uint64_t now_ns);
  [[nodiscard]] bool held_by_rts() const;

  driver::LinkPort& port_;
  UniqueFd fd_;
  unsigned fd_generation_ = 0;
  bool present_ = false;
  bool watching_ = true;
  driver::StagedInput staging_;
  std::deque<std::uint8_t> pending_;
  std::uint64_t next_look_ns_ = 0;
};

}  // namespace zvx::zvxd
