/*
 * Plays the PC for tests entirely in memory, so that a program under test touches only values the
 * test can set or read. Console and file streams run through MemoryReader and MemoryWriter, which
 * hold their bytes jointly with TestPc; that is how output() and file() see what a program wrote.
 * A test prepares input, files, limits and the driver handler first, lets the program run, and
 * then looks at the recorded calls, the bus log, the cells and the captured bytes.
 */
#include "platform/test_pc.h"

#include <algorithm>
#include <cstring>

namespace zvx {

class TestPc::MemoryReader final : public RawFile {
 public:
  explicit MemoryReader(std::shared_ptr<std::string> bytes) : bytes_(std::move(bytes)) {}
  long read(std::uint8_t* buffer, std::size_t size) override {
    // pos_ stays at or below the size, so the difference cannot wrap; at the end n is 0 and the
    // read returns 0. This relies on the string not shrinking while a reader holds it.
    const std::size_t n = std::min(size, bytes_->size() - pos_);
    std::memcpy(buffer, bytes_->data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  bool write(const std::uint8_t*, std::size_t) override { return false; }
  bool close() override { return true; }

 private:
  std::shared_ptr<std::string> bytes_;
  std::size_t pos_ = 0;
};

class TestPc::MemoryWriter final : public RawFile {
 public:
  explicit MemoryWriter(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
  long read(std::uint8_t*, std::size_t) override { return -1; }
  bool write(const std::uint8_t* buffer, std::size_t size) override {
    // A full disk: the bytes that still fit are stored, the write as a whole fails.
    const std::size_t room =
        file_->fail_after > file_->bytes.size() ? file_->fail_after - file_->bytes.size() : 0;
    // With fail_after 10 and 8 bytes stored, a write of 5 stores 2 and returns false. An empty
    // write succeeds even on a full file.
    const std::size_t n = std::min(room, size);
    file_->bytes.append(reinterpret_cast<const char*>(buffer), n);
    return n == size;
  }
  bool close() override { return true; }

 private:
  std::shared_ptr<MemoryFile> file_;
};

TestPc::TestPc()
    : input_(std::make_shared<std::string>()),
      stdin_(std::make_unique<Stream>(std::make_unique<MemoryReader>(input_), TextMode::binary)),
      stdout_file_(std::make_shared<MemoryFile>()),
      stdout_(std::make_unique<Stream>(std::make_unique<MemoryWriter>(stdout_file_),
                                       TextMode::binary)) {
  std::memset(cells_, ' ', sizeof cells_);
}

TestPc::~TestPc() = default;

void TestPc::set_handler(Handler handler) { handler_ = std::move(handler); }

void TestPc::raise_port_driver(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
  // Recorded before the handler runs, so the log holds ES as the caller passed it.
  calls_.push_back(Call{in, seg.es});
  // Registers that the handler leaves alone come back unchanged.
  out = in;
  if (handler_) handler_(in, out, seg, bytes);
}

// Unread bytes of the old input are dropped, and a reference taken earlier from standard_input()
// is no longer valid.
void TestPc::set_input(std::string bytes) {
  input_ = std::make_shared<std::string>(std::move(bytes));
  stdin_ = std::make_unique<Stream>(std::make_unique<MemoryReader>(input_), TextMode::binary);
}

// Polls count from construction and are not reset here: after 3 polls, a value of 2 makes the next
// one true.
void TestPc::key_after_polls(int n) { key_after_ = n; }

std::string TestPc::output() {
  // Flushed first, so that bytes the stream may still hold are in the file before it is copied.
  stdout_->flush();
  return stdout_file_->bytes;
}

bool TestPc::kbhit() {
  ++kbhit_polls_;
  return stop_ || (key_after_ > 0 && kbhit_polls_ >= key_after_);
}

int TestPc::getch() { return stdin_->get(); }

int TestPc::getche() {
  const int c = stdin_->get();
  if (c != Stream::end_of_input) stdout_->put(static_cast<std::uint8_t>(c));
  return c;
}

// Keeps the newline and leaves the rest of a long line for the next call: with size 4, "abcdef"
// and a newline come as "abc", "def" and the newline alone. End of input before the first
// character gives null, and so does size 1, which has room only for the NUL.
char* TestPc::read_line(char* buffer, int size) {
  if (size <= 0) return nullptr;
  int n = 0;
  while (n < size - 1) {
    const int c = stdin_->get();
    if (c == Stream::end_of_input) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return n == 0 ? nullptr : buffer;
}

Stream& TestPc::standard_output() { return *stdout_; }
Stream& TestPc::standard_input() { return *stdin_; }

void TestPc::set_rows(int rows) {
  rows_ = std::clamp(rows, 1, screen_max_rows);
}

void TestPc::clear() {
  ++clear_count_;
  std::memset(cells_, ' ', sizeof cells_);
  cursor_row_ = 1;
  cursor_col_ = 1;
}

// The position is not checked, because write() tests each cell: "abcd" written from column -1
// shows only "cd", in columns 1 and 2.
void TestPc::move_to(int row, int col) {
  cursor_row_ = row;
  cursor_col_ = col;
}

void TestPc::write(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      ++cursor_row_;
      cursor_col_ = 1;
      continue;
    }
    if (*p == '\r') {
      cursor_col_ = 1;
      continue;
    }
    // Clipped, never wrapped: text past column 80 or the last row is dropped.
    if (cursor_row_ >= 1 && cursor_row_ <= rows_ && cursor_col_ >= 1 &&
        cursor_col_ <= screen_cols) {
      cells_[cursor_row_ - 1][cursor_col_ - 1] = *p;
    }
    // The column advances for a dropped character too, so text that starts left of the screen
    // lines up when it enters.
    ++cursor_col_;
  }
}

std::string TestPc::screen_row(int row) const { return screen_text(row, 1, screen_cols); }

std::string TestPc::screen_text(int row, int col, int length) const {
  std::string s;
  for (int c = col; c < col + length; ++c) {
    if (row < 1 || row > screen_max_rows || c < 1 || c > screen_cols) {
      s += ' ';
    } else {
      s += cells_[row - 1][c - 1];
    }
  }
  return s;
}

void TestPc::set_ticks(std::uint64_t ticks) { clock_ns_ = ns_at_tick(ticks); }

void TestPc::advance_ticks(std::uint64_t ticks) {
  // Lands on the start of the target tick; the part of the present tick that has passed is
  // dropped.
  clock_ns_ = ns_at_tick(ticks_at(clock_ns_) + ticks);
}

// The entry gets a new MemoryFile, so a write limit set earlier is gone and a writer still open
// keeps the old file.
void TestPc::put_file(const std::string& name, std::string bytes) {
  auto f = std::make_shared<MemoryFile>();
  f->bytes = std::move(bytes);
  files_[name] = f;
}

std::optional<std::string> TestPc::file(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second->bytes;
}

// Creates the file, empty, when the name is new, so it can then also be opened for reading.
void TestPc::fail_writes_after(const std::string& name, std::size_t bytes) {
  auto& f = files_[name];
  if (!f) f = std::make_shared<MemoryFile>();
  f->fail_after = bytes;
}

void TestPc::fail_output_after(std::size_t bytes) { stdout_file_->fail_after = bytes; }

std::unique_ptr<Stream> TestPc::open_file(const char* name, bool for_writing) {
  if (name == nullptr || *name == '\0') return nullptr;
  auto it = files_.find(name);
  if (for_writing) {
    std::shared_ptr<MemoryFile> f;
    if (it == files_.end()) {
      f = std::make_shared<MemoryFile>();
      files_[name] = f;
    } else {
      f = it->second;
      // Emptied in place, so a limit set before the program opens the file stays in force.
      f->bytes.clear();
    }
    return std::make_unique<Stream>(std::make_unique<MemoryWriter>(f), TextMode::dos_text);
  }
  if (it == files_.end()) return nullptr;
  // The reader gets its own copy; opening the same name for writing would otherwise shrink the
  // string under it.
  auto bytes = std::make_shared<std::string>(it->second->bytes);
  return std::make_unique<Stream>(std::make_unique<MemoryReader>(bytes), TextMode::dos_text);
}

void TestPc::on_out(std::uint16_t port, std::uint8_t value) {
  bus_log_.push_back(BusEvent{BusEvent::Kind::out, port, value});
}

void TestPc::on_adapter_access(bool is_write, std::uint32_t linear, std::uint8_t value) {
  bus_log_.push_back(
      BusEvent{is_write ? BusEvent::Kind::write : BusEvent::Kind::read, linear, value});
}

}  // namespace zvx
