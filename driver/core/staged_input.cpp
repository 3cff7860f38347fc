/*
 * Spaces queued bytes one character time apart. take() dates the first of a burst, deliver_due()
 * hands over what is due and dates the next, and resume() can only push a waiting byte later.
 */
#include "driver/core/staged_input.h"

#include <algorithm>

namespace zvx::driver {

void StagedInput::take(const std::uint8_t* bytes, std::size_t n, std::uint64_t now_ns,
                       std::uint64_t character_ns) {
  if (n == 0) return;
  if (bytes_.empty()) {
    // With line_free_ns_ at 1000, now_ns at 400 and 100 per character, the byte is due at 1100,
    // not 500.
    next_delivery_ns_ = std::max(now_ns, line_free_ns_) + character_ns;
    excess_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes, bytes + n);
}

void StagedInput::deliver_due(LinkPort& port, std::uint64_t now_ns) {
  while (!bytes_.empty() && next_delivery_ns_ <= now_ns) {
    const std::uint64_t at = next_delivery_ns_;
    const std::uint8_t character = bytes_.front();
    bytes_.pop_front();
    line_free_ns_ = at;
    // The next one follows back to back, from where this one exactly ended.
    const driver::pacing::End next = port.character_end(at, excess_);
    next_delivery_ns_ = next.ns;
    excess_ = next.excess;
    port.deliver(character, at);
  }
}

void StagedInput::resume(std::uint64_t now_ns, std::uint64_t character_ns) {
  if (!bytes_.empty() && now_ns + character_ns > next_delivery_ns_) {
    next_delivery_ns_ = now_ns + character_ns;
    excess_ = 0;
  }
}

}  // namespace zvx::driver
