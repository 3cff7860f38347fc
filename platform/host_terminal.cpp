#include "platform/host_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>

#include "sys/sys.h"

namespace zvx {

HostTerminal::HostTerminal() {
  tty_fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty_fd_ >= 0) tty_ = std::make_unique<sys::TerminalMode>(tty_fd_);
  if (::isatty(0)) stdin_ = std::make_unique<sys::TerminalMode>(0);
}

HostTerminal::~HostTerminal() {
  stdin_.reset();
  tty_.reset();
  if (tty_fd_ >= 0) ::close(tty_fd_);
}

bool HostTerminal::keyboard_is_ours() const {
  return usable() && ::tcgetpgrp(tty_fd_) == ::getpgrp();
}

bool HostTerminal::key_waits() const {
  pollfd p{tty_fd_, POLLIN, 0};
  return sys::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void HostTerminal::keys() {
  if (tty_) tty_->keys(true);
}

void HostTerminal::input_keys() {
  if (stdin_) stdin_->keys(true);
}

void HostTerminal::input_lines() {
  if (stdin_) stdin_->restore();
}

void HostTerminal::write(const std::string& text) const {
  if (tty_fd_ >= 0) {
    sys::write_all(tty_fd_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
}

}  // namespace zvx
