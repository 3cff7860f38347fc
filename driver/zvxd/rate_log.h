// The driver's messages (log.h) about what peers do (bad frames, refused connections), kept
// to a rate: a client that sends nothing but bad frames must not flood the log. At most
// `burst` lines go out in each window; the rest are counted, and the count is said with the
// first line of a later window, or when the log goes away.
#pragma once

#include <cstdint>
#include <string>

namespace zvx::zvxd {

class RateLog {
 public:
  static constexpr int burst = 10;
  static constexpr std::uint64_t window_ns = 1'000'000'000;

  RateLog() = default;
  ~RateLog();
  RateLog(const RateLog&) = delete;
  RateLog& operator=(const RateLog&) = delete;

  // Says `text` unless this window's lines are spent.
  void line(std::uint64_t now_ns, const std::string& text);

 private:
  void say_left_out();
  std::uint64_t window_start_ns_ = 0;
  int in_window_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace zvx::zvxd
