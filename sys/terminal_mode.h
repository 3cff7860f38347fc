// One terminal's settings, saved when the guard is made and put back when it goes (and by
// restore()), so that no way out of a program leaves the terminal without echo.
//
// keys() puts the terminal in the mode where keys come one at a time: non-canonical, VMIN 1,
// VTIME 0, without echo; Ctrl-C still raises SIGINT. With `enter_as_cr`, Enter comes as CR
// (ICRNL off), as the PC console's key read gives it. A descriptor that is no terminal (or
// whose settings cannot be read) is left alone: usable() is false and keys() does nothing.
#pragma once

#include <termios.h>

namespace zvx::sys {

class TerminalMode {
 public:
  explicit TerminalMode(int fd);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  // Whether the settings were saved: the descriptor is a terminal.
  [[nodiscard]] bool usable() const { return saved_; }
  // Keys one at a time, without echo; true once the terminal is in that mode.
  bool keys(bool enter_as_cr);
  // The saved settings back, if keys() changed them.
  void restore();

 private:
  int fd_;
  termios original_{};
  bool saved_ = false;
  bool changed_ = false;  // keys() asked for the mode since the last restore()
  bool in_keys_ = false;  // and the terminal took it
};

}  // namespace zvx::sys
