// The host's files: standard input and output, and the DOS text files a program opens by name.
//
// Standard input is read waiting in poll() together with the stop (StopSignals), so a stop
// signal ends a waiting read as the end of the input. Every byte the program hands to standard
// output or to a file it writes is counted: output is something happening, so a round that
// wrote is no idle one (IdleWatch). The files a program writes are flushed together whenever
// it goes to sleep, so what it wrote is in the file while it waits (a capture that `tail -f`
// follows); a file may outlive the host, and the host the file.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/stop_signals.h"
#include "platform/stream.h"

namespace zvx {

class HostFiles {
 public:
  // `stops` outlives the files.
  explicit HostFiles(const StopSignals& stops);
  ~HostFiles();
  HostFiles(const HostFiles&) = delete;
  HostFiles& operator=(const HostFiles&) = delete;

  Stream& standard_input() { return *in_; }
  Stream& standard_output() { return *out_; }
  // A file opened by name in text mode (for_writing creates or empties it); nullptr when it
  // cannot be opened, an empty name included.
  std::unique_ptr<Stream> open(const char* name, bool for_writing);
  // Standard output and every file being written, out now.
  void flush_all();
  // The bytes the program wrote to standard output and the files so far, flushed or still
  // buffered: output written between two key tests counts as acting.
  [[nodiscard]] std::uint64_t bytes_written() const;

  struct Book;

 private:
  std::shared_ptr<Book> book_;
  std::unique_ptr<Stream> in_;
  std::unique_ptr<Stream> out_;
};

}  // namespace zvx
