// A connection of an end-to-end test's own to a zvxd, through the same link the programs use:
// for the calls no program under test makes (a protocol before a transfer, a look at a port
// after one, its record). Its caller memory is one buffer of its own, which it hands to the
// link as the gate would.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/driver_link.h"
#include "services/driver_memory.h"
#include "services/port_services.h"

namespace zvx::e2e {

class DriverProbe {
 public:
  // The gate finds its driver by ZVX_DRIVER: it names `socket` for the connect only, and is
  // as it was afterwards (unset if it was).
  explicit DriverProbe(const std::string& socket) {
    const char* was = std::getenv("ZVX_DRIVER");
    const std::optional<std::string> before =
        was != nullptr ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("ZVX_DRIVER", socket.c_str(), 1);
    link_ = connect_port_driver();
    if (before) {
      ::setenv("ZVX_DRIVER", before->c_str(), 1);
    } else {
      ::unsetenv("ZVX_DRIVER");
    }
  }
  // Connected, and not given up since (a driver that went away, or broke its channels).
  [[nodiscard]] bool connected() const { return link_ != nullptr && link_->connected(); }

  // One call with AH = `service` on `port`; the registers back.
  Regs call(std::uint8_t service, int port, std::uint8_t al = 0, std::uint16_t bx = 0,
            std::uint16_t cx = 0) {
    Regs in;
    in.set_ah(service);
    in.set_al(al);
    in.bx = bx;
    in.cx = cx;
    in.dx = static_cast<std::uint16_t>(port);
    return raise(in);
  }
  // 0Eh with `bytes` (at most the buffer's 1024): how many the driver took.
  std::size_t send(int port, const std::string& bytes) {
    const std::size_t n = std::min(bytes.size(), sizeof buffer_);
    std::memcpy(buffer_, bytes.data(), n);
    Regs in;
    in.set_ah(service::string_output);
    in.cx = static_cast<std::uint16_t>(n);
    in.dx = static_cast<std::uint16_t>(port);
    return raise(in).ax;
  }
  // The port's data-waiting flag as a program reads it in the driver's memory.
  std::uint8_t flag(int port) {
    std::uint8_t value = 0xFF;
    link_->read(driver_memory::linear_start + driver_memory::flags_offset +
                    static_cast<std::uint32_t>(port),
                value);
    return value;
  }
  // 12h: the port's record as the driver holds it, and a record written back whole.
  std::array<std::uint8_t, port_record::size> record(int port) {
    record_call(port, port_record::read_cx);
    std::array<std::uint8_t, port_record::size> r{};
    std::memcpy(r.data(), buffer_, r.size());
    return r;
  }
  void write_record(int port, const std::array<std::uint8_t, port_record::size>& r) {
    std::memcpy(buffer_, r.data(), r.size());
    record_call(port, port_record::write_cx);
  }
  // 0Fh for up to `most` characters (at most 1024): what came.
  std::string receive(int port, std::uint16_t most) {
    Regs in;
    in.set_ah(service::string_input);
    in.cx = std::min<std::uint16_t>(most, sizeof buffer_);
    in.dx = static_cast<std::uint16_t>(port);
    const std::uint16_t got = std::min<std::uint16_t>(raise(in).ax, sizeof buffer_);
    return std::string(reinterpret_cast<const char*>(buffer_), got);
  }

 private:
  void record_call(int port, std::uint16_t direction) {
    Regs in;
    in.set_ah(service::port_record_access);
    in.bx = port_record::access_bx;
    in.cx = direction;
    in.dx = static_cast<std::uint16_t>(port);
    in.si = buffer_at.offset;
    raise(in);
  }
  Regs raise(Regs in) {
    Regs out;
    SegRegs seg;
    seg.es = buffer_at.segment;
    in.bx = in.ah() == service::string_output || in.ah() == service::string_input
                ? buffer_at.offset
                : in.bx;
    const BufferBytes buffer = buffer_bytes(in, seg.es);
    std::vector<std::uint8_t> writes;
    CallBytes bytes{std::span(buffer_, std::min(buffer.to_driver, sizeof buffer_)), writes};
    link_->call(in, out, seg, bytes);
    std::copy_n(writes.begin(), std::min({writes.size(), buffer.from_driver, sizeof buffer_}),
                buffer_);
    return out;
  }

  // Where the buffer is, as the call's registers name it.
  static constexpr FarPtr buffer_at{0x1000, 0x0000};
  std::unique_ptr<DriverLink> link_;
  std::uint8_t buffer_[1024]{};
};

}  // namespace zvx::e2e
