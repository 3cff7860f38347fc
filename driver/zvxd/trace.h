// The trace of service calls (--trace FILE): one line per call, appended and flushed as the
// answer goes back, so a user sees exactly what a program asked of the driver:
//   14:03:27.512 lineconf[4711] Read Port Settings AX=0C00 BX=0000 CX=0000 DX=0001 SI=0000 ES=0000 -> AX=0003 BX=2580 CX=0000 DX=0001 SI=0000 ES=0000
// The time is the local time of the answer. A call whose program went away before its answer
// ends in "-> cancelled"; a code that is no service is named "service XXh".
#pragma once

#include <cstdio>
#include <string>

#include "wire/wire.h"

namespace zvx::zvxd {

// The line for one call, without its line end; `out` nullptr for a cancelled call.
std::string trace_line(const std::string& time, int pid, const std::string& program,
                       const wire::CallRegs& in, const wire::CallRegs* out);
// The local time now as HH:MM:SS.mmm.
std::string trace_time();

class Trace {
 public:
  Trace() = default;
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  // False with errno set when the file cannot be opened for appending.
  bool open(const std::string& path);
  [[nodiscard]] bool enabled() const { return file_ != nullptr; }
  void write(int pid, const std::string& program, const wire::CallRegs& in,
             const wire::CallRegs* out);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace zvx::zvxd
