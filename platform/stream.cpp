/*
 * Moves bytes between callers and a RawFile through one buffer each way; get and put translate
 * line ends on top of raw_get and raw_put. Bytes put reach the file when the buffer is full and
 * another comes, or at flush or close. Once a read or write fails, failed_ stays set and output is
 * refused.
 */
#include "platform/stream.h"

#include <cstring>

namespace zvx {

namespace {
constexpr std::uint8_t cr = 0x0D;
constexpr std::uint8_t lf = 0x0A;
constexpr std::uint8_t ctrl_z = 0x1A;
// Must differ from end_of_input and from every byte value, and match the initial value of
// pushed_back_ in the class.
constexpr int no_byte = -2;
}  // namespace

Stream::Stream(std::unique_ptr<RawFile> file, TextMode mode) : file_(std::move(file)), mode_(mode) {}

Stream::~Stream() { close(); }

int Stream::raw_get() {
  if (pushed_back_ != no_byte) {
    const int b = pushed_back_;
    pushed_back_ = no_byte;
    return b;
  }
  if (in_pos_ == in_len_) {
    if (at_end_ || !file_) return end_of_input;
    const long n = file_->read(in_buffer_, sizeof in_buffer_);
    if (n <= 0) {
      // A read error ends the input as the end of the file does; the caller sees no more bytes.
      if (n < 0) failed_ = true;
      at_end_ = true;
      return end_of_input;
    }
    in_pos_ = 0;
    in_len_ = static_cast<std::size_t>(n);
  }
  return in_buffer_[in_pos_++];
}

int Stream::get() {
  if (at_end_ && pushed_back_ == no_byte && in_pos_ == in_len_) return end_of_input;
  int b = raw_get();
  if (mode_ == TextMode::binary || b == end_of_input) return b;
  if (b == ctrl_z) {
    // Ctrl-Z ends a DOS text file; whatever follows it is never read.
    at_end_ = true;
    in_pos_ = in_len_;
    pushed_back_ = no_byte;
    return end_of_input;
  }
  // One byte is read ahead. For CR CR LF the first call returns CR and pushes the second CR back;
  // the next call joins that one with the LF.
  if (b == cr) {
    const int next = raw_get();
    if (next == lf) return lf;
    if (next != end_of_input) pushed_back_ = next;
  }
  return b;
}

bool Stream::raw_put(std::uint8_t byte) {
  if (failed_ || !file_) return false;
  if (out_len_ == sizeof out_buffer_ && !flush()) return false;
  out_buffer_[out_len_++] = byte;
  return true;
}

bool Stream::put(std::uint8_t byte) {
  if (mode_ == TextMode::dos_text && byte == lf && !raw_put(cr)) return false;
  return raw_put(byte);
}

bool Stream::write(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (!put(static_cast<std::uint8_t>(text[i]))) return false;
  }
  return true;
}

bool Stream::flush() {
  if (!file_) return !failed_;
  // After a failure the buffered bytes are dropped, not retried.
  if (failed_) {
    out_len_ = 0;
    return false;
  }
  if (out_len_ > 0) {
    if (!file_->write(out_buffer_, out_len_)) failed_ = true;
    out_len_ = 0;
  }
  return !failed_;
}

bool Stream::close() {
  if (!file_) return !failed_;
  const bool flushed = flush();
  const bool closed = file_->close();
  // The file is let go even when the flush failed, so a second close does no work and reports the
  // same result.
  file_.reset();
  if (!closed) failed_ = true;
  return flushed && closed;
}

}  // namespace zvx
