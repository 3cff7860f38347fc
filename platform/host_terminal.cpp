/*
 * Tests keys and draws through /dev/tty, while the mode of standard input is switched separately,
 * so a redirected input leaves the keyboard test working. The timed tests wrap the untimed ones
 * and reuse their last answer while it is fresh. Without a controlling terminal, writes to it do
 * nothing.
 */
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
  // Settings go back while the descriptor is still open; once it is closed, tty_ could not restore
  // through it.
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

bool HostTerminal::keyboard_is_ours(std::uint64_t now_ns) {
  if (!ours_known_ || now_ns - ours_asked_ns_ >= owner_fresh_ns) {
    ours_ = keyboard_is_ours();
    ours_asked_ns_ = now_ns;
    ours_known_ = true;
  }
  return ours_;
}

bool HostTerminal::key_waits(std::uint64_t now_ns) {
  // With no key found at 5,000,000 ns, a test at 5,900,000 answers false without a poll; at
  // 6,000,000 the terminal is asked again.
  if (no_key_known_ && now_ns - no_key_ns_ < key_fresh_ns) return false;
  const bool waits = key_waits();
  key_seen(waits, now_ns);
  return waits;
}

void HostTerminal::key_seen(bool waits, std::uint64_t now_ns) {
  // A key that waits is asked for again until it is read: only its absence is kept.
  no_key_known_ = !waits;
  no_key_ns_ = now_ns;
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
