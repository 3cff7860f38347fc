/*
 * Turns one service call into one line of text and appends it to an open file. Trace::write has
 * trace_line join the time from trace_time, the program and the registers before and after the
 * call, then flushes, so the line can be read at once. Until open succeeds, write does nothing,
 * and callers need not ask first.
 */
#include "driver/zvxd/trace.h"

#include <ctime>

#include "services/port_services.h"

namespace zvx::zvxd {

namespace {

void append_regs(std::string& line, const wire::CallRegs& r) {
  // Six fields of seven characters and five spaces make 47, so 64 bytes hold them and the end.
  char text[64];
  std::snprintf(text, sizeof text, "AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X ES=%04X",
                r.regs.ax, r.regs.bx, r.regs.cx, r.regs.dx, r.regs.si, r.es);
  line += text;
}

}  // namespace

std::string trace_line(const std::string& time, int pid, const std::string& program,
                       const wire::CallRegs& in, const wire::CallRegs* out) {
  std::string line = time + " " + program + "[" + std::to_string(pid) + "] ";
  const std::string_view name = service_name(in.regs.ah());
  if (name.empty()) {
    char text[16];
    std::snprintf(text, sizeof text, "service %02Xh", in.regs.ah());
    line += text;
  } else {
    line += name;
  }
  line += ' ';
  append_regs(line, in);
  line += " -> ";
  if (out == nullptr) {
    line += "cancelled";
  } else {
    append_regs(line, *out);
  }
  return line;
}

std::string trace_time() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  // The division cuts rather than rounds: 512,999,999 ns gives .512, and the milliseconds stay
  // below 1000.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, now.tv_nsec / 1'000'000);
  return text;
}

Trace::~Trace() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Trace::open(const std::string& path) {
  // Mode "a" keeps the lines of earlier runs.
  file_ = std::fopen(path.c_str(), "ae");
  return file_ != nullptr;
}

void Trace::write(int pid, const std::string& program, const wire::CallRegs& in,
                  const wire::CallRegs* out) {
  if (file_ == nullptr) return;
  const std::string line = trace_line(trace_time(), pid, program, in, out);
  std::fprintf(file_, "%s\n", line.c_str());
  std::fflush(file_);
}

}  // namespace zvx::zvxd
