// The PC of the tests: everything a program touches is a value that a test sets or reads.
//
// - Console: standard input is a byte string (keys and lines alike come from it); `kbhit`
//   turns true after a set number of polls; standard output is captured.
// - Screen: an 80x50 cell array with the clipping of the real text screen.
// - Clock: a value in nanoseconds that tests set or advance (the tick word follows it).
// - Gate: every INT 14H call is recorded (registers in, ES) and answered by a handler; the
//   default handler returns the registers as they came (no driver loaded).
// - Files: an in-memory directory; a file may be set to fail its writes after N bytes.
// - Bus: every OUT and every access to the adapter area is logged in program order.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc.h"

namespace zvx {

class TestPc final : public Pc {
 public:
  struct Call {
    Regs in;
    std::uint16_t es;
  };
  // Serves a call as a driver does: from the registers and the bytes the gate gathered, the
  // registers back and the bytes to scatter (CallBytes).
  using Handler = std::function<void(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes)>;

  struct BusEvent {
    enum class Kind { out, read, write };
    Kind kind;
    std::uint32_t address;  // the I/O port for `out`, the linear address otherwise
    std::uint8_t value;
    bool operator==(const BusEvent&) const = default;
  };

  static constexpr int screen_cols = 80;
  static constexpr int screen_max_rows = 50;

  TestPc();
  ~TestPc() override;

  // --- gate ---
  void set_handler(Handler handler);
  [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

  // --- console ---
  void set_input(std::string bytes);
  // kbhit answers true from its n-th poll on (1: the first poll); 0 or less: never.
  void key_after_polls(int n);
  [[nodiscard]] int kbhit_polls() const { return kbhit_polls_; }
  // A stop signal, as the host has it: stop_requested() and kbhit() are true from now on.
  void request_stop() { stop_ = true; }
  bool stop_requested() override { return stop_; }
  // Everything written to standard output so far.
  [[nodiscard]] std::string output();

  // --- screen ---
  [[nodiscard]] int rows() const { return rows_; }
  [[nodiscard]] int clear_count() const { return clear_count_; }
  // One screen row (1-based), 80 characters, blanks where nothing was written.
  [[nodiscard]] std::string screen_row(int row) const;
  // `length` characters of a row from a column (both 1-based).
  [[nodiscard]] std::string screen_text(int row, int col, int length) const;

  // --- clock ---
  void set_clock_ns(std::uint64_t ns) { clock_ns_ = ns; }
  void advance_clock_ns(std::uint64_t ns) { clock_ns_ += ns; }
  // Sets the clock to the first nanosecond of BIOS tick `ticks`.
  void set_ticks(std::uint64_t ticks);
  void advance_ticks(std::uint64_t ticks);

  // --- files ---
  void put_file(const std::string& name, std::string bytes);
  [[nodiscard]] std::optional<std::string> file(const std::string& name) const;
  // Writes to this file fail once it holds `bytes` bytes.
  void fail_writes_after(const std::string& name, std::size_t bytes);
  // Writes to standard output fail once it holds `bytes` bytes.
  void fail_output_after(std::size_t bytes);

  // --- bus ---
  [[nodiscard]] const std::vector<BusEvent>& bus_log() const { return bus_log_; }
  void clear_bus_log() { bus_log_.clear(); }

  // --- Pc ---
  bool kbhit() override;
  int getch() override;
  int getche() override;
  char* read_line(char* buffer, int size) override;
  Stream& standard_output() override;
  Stream& standard_input() override;
  void set_rows(int rows) override;
  void clear() override;
  void move_to(int row, int col) override;
  void write(const char* text) override;
  std::uint64_t clock_ns() override { return clock_ns_; }
  std::unique_ptr<Stream> open_file(const char* name, bool for_writing) override;

 protected:
  void raise_port_driver(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) override;
  void on_out(std::uint16_t port, std::uint8_t value) override;
  void on_adapter_access(bool write, std::uint32_t linear, std::uint8_t value) override;

 private:
  struct MemoryFile {
    std::string bytes;
    std::size_t fail_after = static_cast<std::size_t>(-1);
  };
  class MemoryReader;
  class MemoryWriter;

  Handler handler_;
  std::vector<Call> calls_;
  std::shared_ptr<std::string> input_;
  std::unique_ptr<Stream> stdin_;
  std::shared_ptr<MemoryFile> stdout_file_;
  std::unique_ptr<Stream> stdout_;
  int key_after_ = 0;
  int kbhit_polls_ = 0;
  bool stop_ = false;
  int rows_ = 25;
  int clear_count_ = 0;
  int cursor_row_ = 1;
  int cursor_col_ = 1;
  char cells_[screen_max_rows][screen_cols] = {};
  std::uint64_t clock_ns_ = 0;
  std::map<std::string, std::shared_ptr<MemoryFile>> files_;
  std::vector<BusEvent> bus_log_;
};

}  // namespace zvx
