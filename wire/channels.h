// A client's channels: memory that zvxd and one client share, through which the client's
// Output Character, Receive Character and Return Port Status calls of a busy port are served
// without a round trip on the socket.
//
// At connect zvxd hands each client, beside the driver memory and the board memory, a region
// of its own (`region_bytes`, sealed against resizing) with `channel_count` channels. zvxd
// gives a channel to a port the first time the client calls 01h, 02h, 03h or 0Dh for it on
// the socket, and the channel keeps that port until the client goes. While zvxd looks at a channel
// (it is `live`, and zvxd then looks at it once a `look_grain_ns`, or, while characters
// stream on its line, once per the time a FIFO's worth of them takes, up to sixteen grains):
//   - receiving: zvxd copies the characters waiting in the port's input queue into the
//     channel's receive ring, each with the line status Receive Character would answer with
//     (the characters stay in the queue: flags, counts and flow control still see them); the
//     client takes one by moving `rx_tail` on (compare-and-swap), and zvxd takes from the
//     queue what the client took at its next look. zvxd withdraws what the client has not
//     taken (moves `rx_tail` to `rx_head`) before anything else reads the port's input;
//   - sending: zvxd grants credit (`tx_limit`): the client may put characters into the send
//     ring up to it, and zvxd moves them into the port's output queue at its next look; it
//     grants no more than the output queue has room for. Out of credit, the client asks for
//     room on the socket (Kind::room) and waits;
//   - status: `status` is the port's status word at zvxd's last look, `beyond` the characters
//     in the input queue after those in the ring, `status_clean` whether the word has no
//     error or change bits (which Return Port Status would clear, so it is then asked for on
//     the socket), `rx_due` when the next character on its way to the port can be in the
//     receive ring (a program that polls naps until then; see rx_due_word below).
// When zvxd stops looking it clears `live` and then reads `tx_head` once more; a client that
// put a character in stores `tx_head` and then reads `live`: if it finds it clear it sends a
// `kick`, so a character is never left in the ring unseen.
//
// Neither side trusts the other: zvxd checks every index the client wrote against the ones it
// knows (a client that moved one where it cannot be is closed), and copies each byte it reads;
// the client checks zvxd's indices against its own (a driver that breaks them is dropped).
// Every field is read and written with atomic operations (std::atomic_ref).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "services/port_services.h"

namespace zvx::wire::channels {

// What a call answered on the socket does to the caller's channel of its port: a program
// that registers a port or asks its status is about to read it, one that sends a character
// is about to send more. zvxd opens (or refreshes) the channel after such a call, and the
// client then finds a fresh status word in it. Every other service leaves the channel alone.
enum class ChannelUse : std::uint8_t { none, sends, receives };
constexpr ChannelUse channel_use(std::uint8_t service) {
  switch (service) {
    case service::output_char: return ChannelUse::sends;
    case service::receive_char:
    case service::port_status:
    case service::register_port: return ChannelUse::receives;
    default: return ChannelUse::none;
  }
}
constexpr bool opens_channel(std::uint8_t service) {
  return channel_use(service) != ChannelUse::none;
}

inline constexpr std::size_t channel_count = 8;
inline constexpr std::size_t ring_size = 512;  // entries of each ring, a power of two
inline constexpr std::uint32_t ring_mask = ring_size - 1;
inline constexpr std::uint16_t no_port = 0xFFFF;
// zvxd looks at a live channel at least this often while a character may start on its line;
// while characters stream, once per a FIFO's worth of them (at most sixteen grains).
inline constexpr std::uint64_t look_grain_ns = 1'000'000;

// One channel as it lies in the region. Field by field: who writes it.
struct Channel {
  std::uint16_t port;           // zvxd; no_port while the channel is free
  std::uint8_t live;            // zvxd
  std::uint8_t status_clean;    // zvxd
  std::uint16_t status;         // zvxd
  std::uint16_t reserved;
  std::uint32_t beyond;         // zvxd
  std::uint32_t rx_head;        // zvxd: entries [rx_tail, rx_head) wait in rx
  std::uint32_t rx_tail;        // the client takes, zvxd withdraws: both by compare-and-swap
  std::uint32_t tx_limit;       // zvxd: the client may put characters up to here
  std::uint32_t tx_head;        // the client: characters [zvxd's tail, tx_head) wait in tx
  std::uint32_t rx_due;         // zvxd: rx_due_word of the next character's time
  std::uint16_t rx[ring_size];  // zvxd: AH line status, AL the character
  std::uint8_t tx[ring_size];   // the client
};

// `rx_due`: the monotonic clock's microseconds, their low 32 bits, before which the next
// character on its way to the port cannot be in the receive ring (zvxd says the time of the
// look that copies it, a little after it, so a client napping until then finds it there);
// rx_due_none when no character is on its way (nothing the port's far end on the board
// sends); for a far end outside the board (a device, a network link), the time of zvxd's next
// look; rx_due_unknown, as the region starts, when zvxd does not say. The client takes the time within half the word's range (35 minutes) of its
// own clock whose low bits match.
inline constexpr std::uint32_t rx_due_unknown = 0;
inline constexpr std::uint32_t rx_due_none = 1;
constexpr std::uint32_t rx_due_word(std::uint64_t ns) {
  const auto us = static_cast<std::uint32_t>(ns / 1000);
  return us <= rx_due_none ? rx_due_none + 1 : us;
}
// The time (ns) an rx_due word of a time says, seen at `now_ns`; 0 for one already past.
constexpr std::uint64_t rx_due_ns(std::uint32_t word, std::uint64_t now_ns) {
  const auto ahead = static_cast<std::int32_t>(word - static_cast<std::uint32_t>(now_ns / 1000));
  return ahead <= 0 ? 0 : (now_ns / 1000 + static_cast<std::uint64_t>(ahead)) * 1000;
}

// The first of the boundaries `every` ns apart at or after `t` (never past UINT64_MAX): where
// zvxd's looks at a channel fall, and the loop's turns that wait for them.
constexpr std::uint64_t boundary_at_or_after(std::uint64_t t, std::uint64_t every) {
  return t > UINT64_MAX - (every - 1) ? UINT64_MAX : (t + every - 1) / every * every;
}

inline constexpr std::size_t region_bytes = channel_count * sizeof(Channel);
static_assert(sizeof(Channel) % 8 == 0);
static_assert((ring_size & ring_mask) == 0);

template <class T>
T load(const T& field, std::memory_order order = std::memory_order_acquire) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}
template <class T>
void store(T& field, T value, std::memory_order order = std::memory_order_release) {
  std::atomic_ref<T>(field).store(value, order);
}
template <class T>
bool compare_exchange(T& field, T& expected, T desired) {
  return std::atomic_ref<T>(field).compare_exchange_strong(expected, desired,
                                                           std::memory_order_acq_rel);
}

// How far `to` lies after `from` on the ring's 32-bit count.
constexpr std::uint32_t distance(std::uint32_t from, std::uint32_t to) { return to - from; }

}  // namespace zvx::wire::channels
