// A connection's frames: the requests cut from the bytes a client sent, each checked by its
// header before its body is used, and the answers queued and sent as the client takes them.
// A client that does not read its answers gets no more of them. While a request waits, only a
// cancel is taken from what follows it; the rest is taken once the request is answered.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "driver/zvxd/daemon/channel_owner.h"
#include "driver/zvxd/daemon/connection.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "driver/zvxd/daemon/monitors.h"
#include "wire/monitor.h"
#include "wire/wire.h"

namespace zvx::zvxd {

using sys::monotonic_ns;

void Connection::take_frames() {
  bool took = false;
  // A client that does not read its answers gets no more of them: nothing more is taken
  // from it until what it was sent has gone out.
  while (!stopped() && out_start_ == out_.size()) {
    const std::size_t have = in_.size() - in_start_;
    if (have < wire::header_size) break;
    const std::uint8_t* frame = in_.data() + in_start_;
    const std::optional<wire::Header> h = wire::parse_header(frame);
    if (!h) {
      char text[96];
      std::snprintf(text, sizeof text,
                    "a frame of kind %u and %u bytes is no request the driver takes", frame[4],
                    static_cast<unsigned>(frame[0] | (frame[1] << 8) | (frame[2] << 16) |
                                          (static_cast<unsigned>(frame[3]) << 24)));
      fail(text);
      return;
    }
    if (have < wire::header_size + h->length) break;
    if (pending_ && h->kind != wire::Kind::cancel) break;
    const std::span<const std::uint8_t> body(frame + wire::header_size, h->length);
    // Taken before the request is handled; its bytes stay where they are until the loop ends.
    in_start_ += wire::header_size + h->length;
    took = true;
    if (watching_ && h->kind != wire::Kind::unwatch) {
      fail("a request came while the client's watch waits");
      return;
    }
    if (monitor_) {
      fail("a monitor sends nothing once it monitors");
      return;
    }
    if (h->kind != wire::Kind::cancel && h->kind != wire::Kind::unwatch &&
        !daemon_.channel_owner().settle(*this, monotonic_ns())) {
      return;
    }
    switch (h->kind) {
      case wire::Kind::watch:
        take_watch(body);
        break;
      case wire::Kind::unwatch:
        // (It carries no bytes: parse_header refuses any.) A watch answered already has
        // its `woke` on the way, and is not answered again.
        if (watching_) {
          watching_ = false;
          queue_frame(wire::Kind::woke, {});
        }
        break;
      case wire::Kind::call:
        take_call(body);
        break;
      case wire::Kind::outp:
        take_outp(body);
        break;
      case wire::Kind::cancel:
        take_cancel();
        break;
      case wire::Kind::drain:
        take_drain(body);
        break;
      case wire::Kind::room:
        take_room(body);
        break;
      case wire::Kind::kick:
        take_kick();
        break;
      case wire::Kind::info:
        take_info(body);
        break;
      case wire::Kind::monitor:
        take_monitor(body);
        break;
      default:
        fail("a frame of this kind is sent by the driver, not to it");
        break;
    }
  }
  // What is left (part of the next frame) moves to the front, so the buffer holds no more
  // than the frame it waits for.
  if (in_start_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_start_));
    in_start_ = 0;
  }
  if (in_.empty() && in_.capacity() > idle_input_capacity) std::vector<std::uint8_t>().swap(in_);
  const bool answered_all = !pending_ && !stopped() && out_start_ == out_.size();
  if (read_closed_ && answered_all) {
    // The client sent all it will and has every answer: the connection is done (an
    // unfinished frame it left is dropped with it).
    drop();
    return;
  }
  // The deadline of an unfinished frame runs while the driver waits for the client's bytes,
  // from the moment the frame's first bytes were there to be taken.
  if (!answered_all || in_.empty() || took) partial_since_ns_ = 0;
  if (answered_all && !in_.empty() && partial_since_ns_ == 0) partial_since_ns_ = monotonic_ns();
  update_interest();
  if (wants_turns()) daemon_.wants_turns(*this);
}

void Connection::take_kick() {
  // (No bytes.) The client put characters into a send ring zvxd no longer looked at: they
  // were queued as the requests were settled, and those channels are live again. A channel
  // the client broke meanwhile stops the connection, and the owner then leaves its other
  // channels as they are.
  if (!channels_) return;
  for (std::size_t i = 0; i < wire::channels::channel_count; ++i) {
    const int ch = static_cast<int>(i);
    if (channels_->sends(ch) && !channels_->live(ch)) {
      daemon_.channel_owner().after_call(*this, service::output_char, channels_->port(ch),
                                         monotonic_ns());
    }
  }
}

void Connection::take_info(std::span<const std::uint8_t> body) {
  if (!body.empty()) {
    fail("an info request carries no bytes");
    return;
  }
  queue_frame(wire::Kind::status, wire::put_status(daemon_.status()));
}

void Connection::take_monitor(std::span<const std::uint8_t> body) {
  const std::optional<std::vector<std::uint16_t>> ports = wire::get_monitor(body);
  if (!ports) {
    fail("a monitor request names 1 to " + std::to_string(wire::max_monitor_ports) +
         " ports from 0 to 255, each once; this one does not (" + std::to_string(body.size()) +
         " bytes)");
    return;
  }
  for (const std::uint16_t p : *ports) {
    if (!daemon_.core().configured(p)) {
      fail("port " + std::to_string(p) + " is not served, so it cannot be monitored");
      return;
    }
  }
  // What crossed before now is not the monitor's: the core is brought to the present first.
  const std::uint64_t now = monotonic_ns();
  daemon_.core().advance(now);
  wire::Monitoring start;
  start.clock_ns = now;
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  start.wall_ns = static_cast<std::uint64_t>(wall.tv_sec) * 1'000'000'000u +
                  static_cast<std::uint64_t>(wall.tv_nsec);
  std::uint8_t frame[wire::monitoring_size];
  wire::put_monitoring(frame, start);
  queue_frame(wire::Kind::monitoring, frame);
  if (stopped()) return;
  monitor_.emplace(*ports);
  daemon_.monitors().join(*this, monitor_->ports());
}

void Connection::send_monitored() {
  if (!monitor_ || stopped() || out_start_ != out_.size() || monitor_->empty()) return;
  for (const std::vector<std::uint8_t>& page : monitor_->take()) {
    std::uint8_t header[wire::header_size];
    wire::put_header(header, wire::Kind::monitored, page.size());
    out_.insert(out_.end(), header, header + sizeof header);
    out_.insert(out_.end(), page.begin(), page.end());
  }
  flush();
}

void Connection::queue_frame(wire::Kind kind, std::span<const std::uint8_t> body) {
  if (stopped()) return;
  put_frame(kind, body);
}

void Connection::put_frame(wire::Kind kind, std::span<const std::uint8_t> body) {
  std::uint8_t header[wire::header_size];
  wire::put_header(header, kind, body.size());
  out_.insert(out_.end(), header, header + sizeof header);
  out_.insert(out_.end(), body.begin(), body.end());
  flush();
}

void Connection::flush() {
  if (done_) return;
  while (out_start_ < out_.size()) {
    const ssize_t n = sys::send(fd_.get(), out_.data() + out_start_, out_.size() - out_start_);
    if (n < 0) {
      if (errno == EAGAIN) break;
      drop();
      return;
    }
    out_start_ += static_cast<std::size_t>(n);
  }
  if (out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
    if (closing_) {
      drop();
      return;
    }
  }
  update_interest();
}

}  // namespace zvx::zvxd
