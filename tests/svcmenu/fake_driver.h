// A scripted port driver for the exerciser's in-process tests, and a way to run the
// exerciser on a TestPc with it.
//
// The driver answers every service the exerciser uses from values a test sets, takes and gives
// the caller's buffers as bytes as the real driver does, and puts a data-waiting flag byte on
// the bus. A watch device records every read of the null address.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/test_pc.h"

namespace zvx::svcmenu::testing {

struct FakeDriver {
  std::set<int> board_ports{3, 4, 5};
  std::uint8_t version = 20;
  std::uint16_t status_word = 0x6000;       // 01h, 03h, 04h
  std::uint16_t receive_ax = 0x6141;        // 02h
  std::uint8_t protocol_ah = 0x00;          // 05h (AL comes back as 5Ah, which must be dropped)
  std::vector<std::uint16_t> input_counts;  // 0Ah answers in order, then 0
  std::string incoming;                     // 0Fh hands these out in order
  FarPtr flag_address{0xD000, 0x0010};      // 0Dh
  std::uint8_t flag_value = 0;
  std::string sent;  // every byte 0Eh took from the caller

  std::size_t next_count = 0;
  std::size_t next_incoming = 0;

  void serve(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes);
};

// Answers for the flag byte and records reads at linear address 0.
class BusWatch final : public BusDevice {
 public:
  explicit BusWatch(const FakeDriver& driver) : driver_(driver) {}
  bool read(std::uint32_t linear, std::uint8_t& value) override;
  bool write(std::uint32_t linear, std::uint8_t value) override;
  int null_reads = 0;

 private:
  const FakeDriver& driver_;
};

struct Session {
  int status = -1;
  std::string output;
  std::vector<TestPc::Call> calls;
  int clears = 0;
  int null_reads = 0;

  // The calls of one service, in order.
  [[nodiscard]] std::vector<Regs> calls_of(std::uint8_t code) const;
};

// Runs the exerciser to its end with `input` on standard input.
Session run_menu(FakeDriver& driver, const std::string& input);

// The output of the last dialog: from behind its (last accepted) port prompt up to the pause
// text that follows it.
std::string last_dialog_output(const std::string& output, const std::string& prompt);

}  // namespace zvx::svcmenu::testing
