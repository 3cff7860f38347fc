// The links that need nothing outside the process: a loopback plug, a null-modem pair and an
// open connector.
//
//   loop  TX to RX, RTS to CTS, DTR to DSR and CD; a break comes straight back
//   pair  each port's TX to the other's RX, RTS to the other's CTS, DTR to the other's DSR
//         and CD; a break reaches the other port
//   open  what is sent leaves and nothing comes back; the input lines stay low
#pragma once

#include "driver/core/link.h"

namespace zvx::driver {

class LoopLink final : public Link {
 public:
  void transmit(LinkPort& from, std::uint8_t character, std::uint64_t now_ns) override;
  void outputs_changed(LinkPort& from, std::uint64_t now_ns) override;
  void break_started(LinkPort& from, std::uint64_t now_ns) override;
  [[nodiscard]] std::uint8_t input_lines(const LinkPort& port) const override;
};

class PairLink final : public Link {
 public:
  PairLink(LinkPort& a, LinkPort& b) : a_(a), b_(b) {}
  void transmit(LinkPort& from, std::uint8_t character, std::uint64_t now_ns) override;
  void outputs_changed(LinkPort& from, std::uint64_t now_ns) override;
  void break_started(LinkPort& from, std::uint64_t now_ns) override;
  [[nodiscard]] std::uint8_t input_lines(const LinkPort& port) const override;
  // The port at the other end from `port`.
  [[nodiscard]] LinkPort& other(const LinkPort& port) const;

 private:
  LinkPort& a_;
  LinkPort& b_;
};

class OpenLink final : public Link {
 public:
  void transmit(LinkPort& from, std::uint8_t character, std::uint64_t now_ns) override;
  void outputs_changed(LinkPort& from, std::uint64_t now_ns) override;
  void break_started(LinkPort& from, std::uint64_t now_ns) override;
  [[nodiscard]] std::uint8_t input_lines(const LinkPort& port) const override;
};

// The modem input lines that a port's own (or its partner's) outputs give through the
// loopback plug and the null-modem cable: RTS to CTS, DTR to DSR and CD.
std::uint8_t wired_inputs(std::uint8_t far_outputs);

}  // namespace zvx::driver
