// The host's way to the resident port driver (zvxd).
//
// HostPc raises INT 14H through a DriverLink and attaches it to its memory map, where it
// answers for the driver's memory (data-waiting flags, read-only) and the board's RAM window.
// `connect_port_driver` finds the driver by the socket path below; with no driver running it
// gives nullptr, and HostPc then answers every call as a driver that serves no port.
#pragma once

#include <csignal>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/pc.h"
#include "wire/wire.h"

namespace zvx {

// The host's stop: a descriptor that turns readable, and a flag that is set, once a stop
// signal came. While it holds, the gate waits for no call: it tells the driver to cut the
// call short, and the driver answers at once as the call's time-out would.
struct StopSignal {
  int fd = -1;
  const volatile std::sig_atomic_t* requested = nullptr;
  [[nodiscard]] bool raised() const { return requested != nullptr && *requested != 0; }
};

class DriverLink : public BusDevice {
 public:
  // Serves one INT 14H call: the caller memory the service reads comes in `bytes.reads`, what
  // it writes goes back in `bytes.writes`. False when the driver could not be reached; `out`,
  // `seg` and `bytes.writes` are then left as they came in.
  virtual bool call(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) = 0;
  // False once a request went unanswered past its deadline (the driver is stopped or
  // wedged), true while the driver answered or went away.
  [[nodiscard]] virtual bool answered_in_time() const { return true; }
  // False once the driver went away (or was given up): the link stays down.
  [[nodiscard]] virtual bool connected() const { return true; }

  // A program that polls and saw nothing change sleeps: the driver is asked to answer once
  // one of `seen` no longer holds. Gives the descriptor that turns readable when that answer
  // has come, or -1 when the driver cannot watch (it went away).
  virtual int begin_watch(std::span<const wire::Condition> seen) = 0;
  // Ends the watch begun last, whether its answer came or the sleep ended for another reason
  // (a key, a signal, the next tick).
  virtual void end_watch() = 0;

  // What the driver's channels say of the characters streaming in, asked before each sleep
  // of a program that polls: for the ports a round read (their flags and status words),
  // `known` when the driver said for every one of them when the next character is due; then
  // `coming` when one is on its way to one of them, the earliest by `at_ns` (the host's
  // monotonic clock), when it can be read. `fullest`: the most characters that waited in a
  // port's receive ring at once since the last ask (a nap that lets the ring fill would
  // leave the rest to calls on the socket).
  struct Due {
    bool known = false;
    bool coming = false;
    std::uint64_t at_ns = 0;
    std::uint32_t fullest = 0;
  };
  virtual Due next_character(std::span<const wire::Condition> seen) {
    (void)seen;
    return {};
  }

  // A port whose line held what the program handed it for longer than the receive time-out.
  struct Held {
    int port = 0;
    std::uint32_t characters = 0;  // still in the port
  };
  // At the end of the run: waits until what the program handed to each port's output (01h,
  // 0Eh) has left the port's line, as a terminal's close waits for its output to go out. A
  // stop, or `key_fd` turning readable (a key), ends the wait at once. The ports held.
  // Whether the program handed any port output (drain_output has something to wait for).
  [[nodiscard]] virtual bool handed_output() const { return false; }
  virtual std::vector<Held> drain_output(int key_fd) {
    (void)key_fd;
    return {};
  }
};

// The driver at driver_socket_path(). nullptr when none answers there: with `refusal` empty
// when none runs, else the one line that says why it is not used (its socket's folder is not
// the user's, it refused this user, its memory lacks zvxd's seals, it does not answer).
// `stop` is the host's, for the calls that wait.
std::unique_ptr<DriverLink> connect_port_driver(std::string& refusal, StopSignal stop = {});
// The same, for a caller that needs no reason.
inline std::unique_ptr<DriverLink> connect_port_driver() {
  std::string refusal;
  return connect_port_driver(refusal);
}

}  // namespace zvx
