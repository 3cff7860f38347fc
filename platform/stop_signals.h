// The host's stop: SIGINT, SIGTERM and SIGHUP set a flag and make a self-pipe readable, so
// that a read or a sleep waiting in poll() ends with them; a closed pipe (SIGPIPE) is an error
// of the write, reported to the program, not a silent death. The handlers are the host's while
// a StopSignals lives, and those before it come back when it goes. A stop, once come, holds
// for the rest of the process.
#pragma once

#include <csignal>

namespace zvx {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Whether a stop signal came.
  [[nodiscard]] bool raised() const { return *flag() != 0; }
  // The flag a signal sets, for a wait that looks at it itself.
  [[nodiscard]] const volatile std::sig_atomic_t* flag() const;
  // Readable once a stop came; -1 when no pipe could be had.
  [[nodiscard]] int fd() const;

 private:
  struct sigaction old_int_ {}, old_term_ {}, old_hup_ {}, old_pipe_ {};
};

}  // namespace zvx
