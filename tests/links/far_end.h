// What the end-to-end tests of the links share: the bytes they send, zvxd status as text,
// and a connection of the test's own to the driver for the calls no program makes alone.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/driver_link.h"
#include "platform/test_pc.h"
#include "services/port_services.h"
#include "tests/support/e2e.h"

namespace zvx::e2e {

// Every byte value, `n` bytes; with `text_safe` no Ctrl-Z (portfeed's file would end there).
inline std::string every_byte(std::size_t n, bool text_safe = false) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) {
    const auto b = static_cast<char>(i * 7 % 256);
    if (text_safe && b == 0x1A) continue;
    s += b;
  }
  return s;
}

inline std::string status_of(const Daemon& d) {
  return run(bin("zvxd"), {"status", "--socket", d.socket()}, {}, {}, std::chrono::seconds(10))
      .output;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DriverProbe {
 public:
  explicit DriverProbe(const std::string& socket) {
    ::setenv("ZVX_DRIVER", socket.c_str(), 1);
    link_ = connect_port_driver();
  }
  [[nodiscard]] bool connected() const { return link_ != nullptr; }
  Regs call(std::uint8_t service, int port, std::uint8_t al = 0, std::uint16_t bx = 0,
            std::uint16_t cx = 0) {
    Regs in;
    Regs out;
    SegRegs seg;
    in.set_ah(service);
    in.set_al(al);
    in.bx = bx;
    in.cx = cx;
    in.dx = static_cast<std::uint16_t>(port);
    link_->call(scratch_, in, out, seg);
    return out;
  }
  // 0Eh with `bytes` (at most 1024): how many the driver took.
  std::size_t send(int port, const std::string& bytes) {
    const std::size_t n = std::min(bytes.size(), sizeof buffer_);
    std::memcpy(buffer_, bytes.data(), n);
    const FarPtr at = buffer_at();
    Regs in;
    Regs out;
    SegRegs seg;
    in.set_ah(service::string_output);
    in.cx = static_cast<std::uint16_t>(n);
    in.bx = at.offset;
    seg.es = at.segment;
    in.dx = static_cast<std::uint16_t>(port);
    link_->call(scratch_, in, out, seg);
    return out.ax;
  }

 private:
  FarPtr buffer_at() {
    if (buffer_at_.is_null()) buffer_at_ = scratch_.place(buffer_, sizeof buffer_);
    return buffer_at_;
  }
  TestPc scratch_;
  std::unique_ptr<DriverLink> link_;
  std::uint8_t buffer_[1024]{};
  FarPtr buffer_at_;
};

}  // namespace zvx::e2e
