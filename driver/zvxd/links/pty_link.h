// A port whose far end is a pseudo-terminal: zvxd holds the master, any serial program opens
// the slave (a terminal emulator, pyserial, socat) and talks to the port as over a cable.
//
// The port keeps the core's simulated UART; this link carries its bytes (see device_link.h).
// The far end's lines: CTS, DSR and CD are up while some program holds the slave open and
// down when none does. The master tells: it reports a hang-up while no one has the slave
// open. So that it does so from the start, the slave is opened and closed once at creation;
// zvxd never keeps it open (that would hide every hang-up, and would keep what the port sends
// while nobody listens for whoever opens the slave next). While hung up the master is not
// watched (it would report the hang-up on every turn of the loop); a look every
// pty_look_interval_ns sees the slave opened again, and so does a look taken at once before
// the port's next character would go to no one: what the port sends while nobody holds the
// slave is lost, as on an open connector, and everything it sends after a program opened the
// slave reaches that program. (A far program that empties its input at open, as pyserial
// does, drops what came before that itself.) The slave starts raw, so that a program
// that sets nothing gets the bytes as they are. A far program that sets hardware flow
// control (CRTSCTS on the slave) stops sending while the port's RTS is low; its own XON/XOFF
// (IXON) the kernel does on the slave.
#pragma once

#include <memory>
#include <string>

#include "driver/zvxd/links/device_link.h"

namespace zvx::zvxd {

inline constexpr std::uint64_t pty_look_interval_ns = 20'000'000;

class PtyLink final : public DeviceLink {
 public:
  // A new pseudo-terminal for `port`, and the symbolic link `link_path` to its slave when it
  // is not empty (a symbolic link left there by an earlier run is replaced; anything else
  // at that path is left alone and is an error). nullptr with a message in `error`.
  static std::shared_ptr<PtyLink> create(driver::LinkPort& port, const std::string& link_path,
                                         std::string& error);
  // Removes the symbolic link if it still points at this slave.
  ~PtyLink() override;

  [[nodiscard]] const std::string& slave_path() const { return slave_path_; }
  [[nodiscard]] const std::string& link_path() const { return link_path_; }
  [[nodiscard]] std::string describe() const override;

  void break_started(driver::LinkPort& from, std::uint64_t now_ns) override;
  [[nodiscard]] std::uint8_t input_lines(const driver::LinkPort& port) const override;

  PtyLink(driver::LinkPort& port, UniqueFd master, std::string slave_path);

 protected:
  void on_hangup(std::uint64_t now_ns) override;
  void look(std::uint64_t now_ns) override;
  void check_presence(std::uint64_t now_ns) override { look(now_ns); }
  [[nodiscard]] std::uint64_t look_interval_ns() const override { return pty_look_interval_ns; }
  [[nodiscard]] bool far_uses_rts() const override { return far_rts_; }

 private:
  std::string slave_path_;
  std::string link_path_;
  bool far_rts_ = false;
};

}  // namespace zvx::zvxd
