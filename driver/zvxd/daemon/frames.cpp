// A session's frames: the requests cut from the bytes a client sent, each checked by its
// header before its body is used, and the answers queued and sent as the client takes them.
// A client that does not read its answers gets no more of them. While a request waits, only a
// cancel is taken from what follows it; the rest is taken once the request is answered.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/epoll.h>

#include "driver/zvxd/daemon/server.h"
#include "driver/zvxd/daemon/connection.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "wire/wire.h"

namespace zvx::zvxd {

void Server::take_frames(Connection& c) {
  bool took = false;
  // A client that does not read its answers gets no more of them: nothing more is taken
  // from it until what it was sent has gone out.
  while (!c.closing && !c.gone && c.out_start == c.out.size()) {
    const std::size_t have = c.in.size() - c.in_start;
    if (have < wire::header_size) break;
    const std::uint8_t* frame = c.in.data() + c.in_start;
    const std::optional<wire::Header> h = wire::parse_header(frame);
    if (!h) {
      char text[96];
      std::snprintf(text, sizeof text,
                    "a frame of kind %u and %u bytes is no request the driver takes", frame[4],
                    static_cast<unsigned>(frame[0] | (frame[1] << 8) | (frame[2] << 16) |
                                          (static_cast<unsigned>(frame[3]) << 24)));
      fail(c, text);
      return;
    }
    if (have < wire::header_size + h->length) break;
    if (c.pending && h->kind != wire::Kind::cancel) break;
    const std::span<const std::uint8_t> body(frame + wire::header_size, h->length);
    // Taken before the request is handled; its bytes stay where they are until the loop ends.
    c.in_start += wire::header_size + h->length;
    took = true;
    if (c.watching && h->kind != wire::Kind::unwatch) {
      fail(c, "a request came while the client's watch waits");
      return;
    }
    if (h->kind != wire::Kind::cancel && h->kind != wire::Kind::unwatch && !settle_channels(c)) {
      return;
    }
    switch (h->kind) {
      case wire::Kind::watch:
        take_watch(c, body);
        break;
      case wire::Kind::unwatch:
        // (It carries no bytes: parse_header refuses any.) A watch answered already has
        // its `woke` on the way, and is not answered again.
        if (c.watching) {
          c.watching = false;
          queue_frame(c, wire::Kind::woke, {});
        }
        break;
      case wire::Kind::call:
        take_call(c, body);
        break;
      case wire::Kind::outp:
        take_outp(c, body);
        break;
      case wire::Kind::cancel:
        take_cancel(c);
        break;
      case wire::Kind::drain:
        take_drain(c, body);
        break;
      case wire::Kind::room:
        take_room(c, body);
        break;
      case wire::Kind::kick:
        // (No bytes.) The client put characters into a send ring zvxd no longer looked at:
        // they were queued as the requests were settled, and those channels are live again.
        // A channel the client broke meanwhile lets it go, and its channels with it.
        if (c.channels) {
          for (std::size_t i = 0; i < wire::channels::channel_count && c.channels && !c.closing;
               ++i) {
            const int ch = static_cast<int>(i);
            if (c.channels->sends(ch) && !c.channels->live(ch)) {
              channel_after_call(c, service::output_char, c.channels->port(ch), monotonic_ns());
            }
          }
        }
        break;
      case wire::Kind::info:
        if (!body.empty()) {
          fail(c, "an info request carries no bytes");
        } else {
          const std::string text = describe();
          queue_frame(c, wire::Kind::info_text,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                std::min(text.size(), wire::max_text)));
        }
        break;
      default:
        fail(c, "a frame of this kind is sent by the driver, not to it");
        break;
    }
  }
  // What is left (part of the next frame) moves to the front, so the buffer holds no more
  // than the frame it waits for.
  if (c.in_start > 0) {
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(c.in_start));
    c.in_start = 0;
  }
  if (c.in.empty() && c.in.capacity() > idle_input_capacity) std::vector<std::uint8_t>().swap(c.in);
  if (c.gone) return;
  const bool answered_all = !c.pending && !c.closing && c.out_start == c.out.size();
  if (c.read_closed && answered_all) {
    // The client sent all it will and has every answer: the connection is done (an
    // unfinished frame it left is dropped with it).
    drop(c);
    return;
  }
  // The deadline of an unfinished frame runs while the driver waits for the client's bytes,
  // from the moment the frame's first bytes were there to be taken.
  if (!answered_all || c.in.empty() || took) c.partial_since_ns = 0;
  if (answered_all && !c.in.empty() && c.partial_since_ns == 0) c.partial_since_ns = monotonic_ns();
  update_interest(c);
}

void Server::queue_frame(Connection& c, wire::Kind kind, std::span<const std::uint8_t> body) {
  std::uint8_t header[wire::header_size];
  wire::put_header(header, kind, body.size());
  c.out.insert(c.out.end(), header, header + sizeof header);
  c.out.insert(c.out.end(), body.begin(), body.end());
  flush(c);
}

void Server::flush(Connection& c) {
  while (c.out_start < c.out.size()) {
    const ssize_t n = sys::send(c.fd.get(), c.out.data() + c.out_start, c.out.size() - c.out_start);
    if (n < 0) {
      if (errno == EAGAIN) break;
      drop(c);
      return;
    }
    c.out_start += static_cast<std::size_t>(n);
  }
  if (c.out_start == c.out.size()) {
    c.out.clear();
    c.out_start = 0;
    if (c.closing) {
      drop(c);
      return;
    }
  }
  update_interest(c);
}

}  // namespace zvx::zvxd
