// Bytes from a far end outside the process on their way to a port's receiver, handed in one
// character time apart so they arrive at the port's line rate however fast they came.
//
// A link reads into it as far as room() allows (while it is full the link reads no more, so
// the far end's writes wait in the kernel or on the network); the core calls the link's
// advance() at next_ns() and the link calls deliver_due(). A burst's first character starts
// on the line when it comes (or when the one before has fully arrived) and has arrived one
// character time later; the ones that follow it back to back arrive at the line's exact pace
// (pacing.h), so a device sending at the port's rate never outruns the staging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "driver/core/link.h"

namespace zvx::driver {

inline constexpr std::size_t staging_capacity = 4096;

class StagedInput {
 public:
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  [[nodiscard]] std::size_t room() const {
    return bytes_.size() >= staging_capacity ? 0 : staging_capacity - bytes_.size();
  }
  // Takes `n` bytes (at most room()) that came at `now_ns`.
  void take(const std::uint8_t* bytes, std::size_t n, std::uint64_t now_ns,
            std::uint64_t character_ns);
  // When the next character is due; never when none waits.
  [[nodiscard]] std::uint64_t next_ns() const {
    return bytes_.empty() ? never : next_delivery_ns_;
  }
  // Hands the port every character due by `now_ns`.
  void deliver_due(LinkPort& port, std::uint64_t now_ns);
  // The far end was held and goes on: its next character starts now.
  void resume(std::uint64_t now_ns, std::uint64_t character_ns);
  void clear() { bytes_.clear(); }

 private:
  std::deque<std::uint8_t> bytes_;
  std::uint64_t next_delivery_ns_ = 0;
  std::uint64_t line_free_ns_ = 0;  // when the last character handed in has fully arrived
  std::uint64_t excess_ = 0;        // how far next_delivery_ns_ lies after the exact end
};

}  // namespace zvx::driver
