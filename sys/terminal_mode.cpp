/*
 * Switches a terminal to single-key input and back, working from the settings saved at
 * construction, and does not close the descriptor.
 */
#include "sys/terminal_mode.h"

namespace zvx::sys {

TerminalMode::TerminalMode(int fd) : fd_(fd) {
  if (fd_ >= 0 && ::tcgetattr(fd_, &original_) == 0) saved_ = true;
}

TerminalMode::~TerminalMode() { restore(); }

bool TerminalMode::keys(bool enter_as_cr) {
  if (!saved_) return false;
  // Asked once until restore(): a program asks before every key test.
  if (changed_) return in_keys_;
  termios t = original_;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  if (enter_as_cr) t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Set before the attempt, so a refused change is not tried again until restore(), which then
  // still writes the original settings back. Until then, later calls ignore a different
  // enter_as_cr.
  changed_ = true;
  in_keys_ = ::tcsetattr(fd_, TCSANOW, &t) == 0;
  return in_keys_;
}

void TerminalMode::restore() {
  if (!saved_ || !changed_) return;
  ::tcsetattr(fd_, TCSANOW, &original_);
  changed_ = false;
  in_keys_ = false;
}

}  // namespace zvx::sys
