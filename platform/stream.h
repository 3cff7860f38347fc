// Byte streams: standard input and output, and files opened by name.
//
// A `Stream` sits on a `RawFile` (the host's descriptor, or an in-memory file of the test PC)
// and adds a write buffer and, for files opened by name, the DOS text-file rules: writing
// stores LF as CR LF; reading gives CR LF as LF and ends at the first Ctrl-Z. Standard input
// and output are opened untranslated. Every failure is reported: `put` returns false once a
// write has failed, `close` returns false when the last flush or the close failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zvx {

// What the host (or the test PC) provides under a stream.
class RawFile {
 public:
  virtual ~RawFile() = default;
  // Up to `size` bytes into `buffer`; 0 at the end of the input, -1 on an error.
  virtual long read(std::uint8_t* buffer, std::size_t size) = 0;
  // All `size` bytes or false.
  virtual bool write(const std::uint8_t* buffer, std::size_t size) = 0;
  virtual bool close() = 0;
};

enum class TextMode { binary, dos_text };

class Stream {
 public:
  static constexpr int end_of_input = -1;

  Stream(std::unique_ptr<RawFile> file, TextMode mode);
  // Virtual: a host may hand out streams of its own kind (HostPc's files, flushed while the
  // program sleeps).
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next byte (0 to 255), or `end_of_input` at the end, on a read error, and from the
  // first Ctrl-Z on in text mode.
  int get();
  // Writes one byte (LF as CR LF in text mode); false when this or an earlier write failed.
  bool put(std::uint8_t byte);
  bool write(const char* text, std::size_t size);
  // Hands the buffered bytes to the file; false when that failed now or earlier.
  bool flush();
  // Flushes and closes; false when anything failed. A closed stream ignores further use.
  bool close();
  [[nodiscard]] bool failed() const { return failed_; }
  // Bytes written and not yet handed to the file.
  [[nodiscard]] std::size_t buffered() const { return out_len_; }
  [[nodiscard]] bool is_open() const { return file_ != nullptr; }

 private:
  int raw_get();
  bool raw_put(std::uint8_t byte);

  std::unique_ptr<RawFile> file_;
  TextMode mode_;
  bool failed_ = false;
  bool at_end_ = false;
  int pushed_back_ = -2;  // a byte read ahead after a CR, or -2 for none
  std::uint8_t in_buffer_[4096] = {};
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  std::uint8_t out_buffer_[4096] = {};
  std::size_t out_len_ = 0;
};

}  // namespace zvx
