#include "driver/zvxd/links/device_link.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "services/port_services.h"
#include "sys/sys.h"

namespace zvx::zvxd {

namespace {
constexpr std::size_t chunk = 4096;
}

DeviceLink::DeviceLink(driver::LinkPort& port, UniqueFd fd) : port_(port), fd_(std::move(fd)) {}

std::uint32_t DeviceLink::events() const {
  if (!fd_ || !watching_) return 0;
  std::uint32_t want = 0;
  if (staging_.room() > 0) want |= EPOLLIN;
  if (!pending_.empty()) want |= EPOLLOUT;
  return want;
}

void DeviceLink::on_ready(std::uint32_t events, std::uint64_t now_ns) {
  if ((events & EPOLLOUT) != 0 && !pending_.empty()) {
    write_out(now_ns);
    if (pending_.empty()) port_.link_ready(now_ns);
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) read_in(now_ns);
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) on_hangup(now_ns);
}

void DeviceLink::read_in(std::uint64_t now_ns) {
  std::uint8_t buffer[chunk];
  while (fd_ && staging_.room() > 0) {
    const std::size_t room = std::min(chunk, staging_.room());
    const ssize_t n = ::read(fd_.get(), buffer, room);
    if (n > 0) {
      staging_.take(buffer, static_cast<std::size_t>(n), now_ns, port_.character_ns());
      continue;
    }
    if (n < 0 && errno == EAGAIN) return;
    // End of file or EIO: the far end hung up (a pty's slave closed, a device unplugged).
    on_hangup(now_ns);
    return;
  }
}

void DeviceLink::write_out(std::uint64_t now_ns) {
  std::uint8_t buffer[chunk];
  while (fd_ && !pending_.empty()) {
    const std::size_t n = std::min(chunk, pending_.size());
    std::copy_n(pending_.begin(), n, buffer);
    const ssize_t written = sys::write(fd_.get(), buffer, n);
    if (written > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + written);
      continue;
    }
    if (written < 0 && errno == EAGAIN) return;
    pending_.clear();
    on_hangup(now_ns);
    return;
  }
}

void DeviceLink::transmit(driver::LinkPort&, std::uint8_t character, std::uint64_t now_ns) {
  // A far end may have come since the last look: it is asked for before a character is
  // given up, so none sent after a program opened the far end is lost.
  if (!present_ && fd_) check_presence(now_ns);
  // With no far end the character leaves the connector and is gone.
  if (!present_ || !fd_) return;
  pending_.push_back(character);
  write_out(now_ns);
}

void DeviceLink::outputs_changed(driver::LinkPort&, std::uint64_t now_ns) {
  // RTS back up lets a far end that waited on it go on; its next character starts now.
  if (!held_by_rts()) staging_.resume(now_ns, port_.character_ns());
}

bool DeviceLink::ready(const driver::LinkPort&) const {
  return pending_.empty();
}

std::uint64_t DeviceLink::next_event_ns() const {
  std::uint64_t t = next_look_ns_;
  if (!held_by_rts()) t = std::min(t, staging_.next_ns());
  return t;
}

void DeviceLink::advance(std::uint64_t now_ns) {
  if (now_ns >= next_look_ns_) {
    look(now_ns);
    const std::uint64_t interval = look_interval_ns();
    next_look_ns_ = interval == driver::never ? driver::never : now_ns + interval;
  }
  if (!held_by_rts()) staging_.deliver_due(port_, now_ns);
}

void DeviceLink::flushed(driver::LinkPort&, std::uint64_t now_ns) {
  staging_.clear();
  if (!pending_.empty()) {
    pending_.clear();
    port_.link_ready(now_ns);
  }
}

void DeviceLink::set_present(bool present, std::uint64_t now_ns) {
  if (present == present_) return;
  present_ = present;
  if (!present && !pending_.empty()) {
    pending_.clear();
    port_.link_ready(now_ns);
  }
  port_.inputs_changed(now_ns);
}

bool DeviceLink::held_by_rts() const {
  return far_uses_rts() && (port_.output_lines() & modem_control::rts) == 0;
}

}  // namespace zvx::zvxd
