// The trace of service calls (--trace FILE): one line per call, appended and flushed as the
// answer goes back, so a user sees exactly what a program asked of the driver:
//   14:03:27.512 lineconf[4711] Read Port Settings AX=0C00 BX=0000 CX=0000 DX=0001 SI=0000 ES=0000 -> AX=0003 BX=2580 CX=0000 DX=0001 SI=0000 ES=0000
// The time is the local time of the answer. A call whose program went away before its answer
// ends in "-> cancelled"; a code that is no service is named "service XXh". A call that
// carried bytes of caller memory (String Output's characters, String Input's, a port record)
// ends with them, in hexadecimal and as text (a dot for what is not printable):
//   ... -> AX=0002 BX=0000 CX=0002 DX=0000 SI=0000 ES=1000 carried 2: 61 62 |ab|
//
// The trace shows what programs send, so it is a regular file of the driver's user only:
// opened without following a symbolic link, created 0600, refused when it is anything else
// (a FIFO would block the loop, a device or another user's file is no trace). Each line goes
// out in one write; the first write that fails is said once in the driver's messages, and
// failure() keeps it for zvxd status.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sys/unique_fd.h"
#include "wire/wire.h"

namespace zvx::zvxd {

// The line for one call, without its line end; `out` nullptr for a cancelled call; `carried`
// the bytes of caller memory it moved.
std::string trace_line(const std::string& time, int pid, const std::string& program,
                       const wire::CallRegs& in, const wire::CallRegs* out,
                       std::span<const std::uint8_t> carried = {});
// The local time now as HH:MM:SS.mmm.
std::string trace_time();

class Trace {
 public:
  Trace() = default;
  ~Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  // False with the reason in `error` when `path` cannot be opened for appending or is no
  // regular file of this user.
  bool open(const std::string& path, std::string& error);
  [[nodiscard]] bool enabled() const { return fd_.valid(); }
  void write(int pid, const std::string& program, const wire::CallRegs& in,
             const wire::CallRegs* out, std::span<const std::uint8_t> carried = {});
  // Empty while every line went out; else the first write's error.
  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  UniqueFd fd_;
  std::string path_;
  std::string failure_;
};

}  // namespace zvx::zvxd
