/*
 * Limits log lines per window by counting the surplus, which the next window's first line or the
 * destructor reports.
 */
#include "driver/zvxd/rate_log.h"

#include "driver/zvxd/log.h"

namespace zvx::zvxd {

RateLog::~RateLog() { say_left_out(); }

void RateLog::say_left_out() {
  if (left_out_ == 0) return;
  log::warning("%llu more lines like these were left out",
               static_cast<unsigned long long>(left_out_));
  left_out_ = 0;
}

void RateLog::line(std::uint64_t now_ns, const std::string& text) {
  // The count is zero only before the very first line, which thus opens a window at any clock
  // value.
  if (in_window_ == 0 || now_ns - window_start_ns_ >= window_ns) {
    window_start_ns_ = now_ns;
    in_window_ = 0;
    say_left_out();
  }
  if (in_window_ >= burst) {
    ++left_out_;
    return;
  }
  ++in_window_;
  log::warning("%s", text.c_str());
}

}  // namespace zvx::zvxd
