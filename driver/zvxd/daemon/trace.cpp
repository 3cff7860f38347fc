/*
 * Turns one service call into a line of text and appends it to the trace file. The line is built
 * by free functions that touch no file and keep no state, so its format can be checked without a
 * trace being open. Writing does nothing until an open has succeeded, so callers need not ask
 * first.
 */
#include "driver/zvxd/daemon/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/zvxd/log.h"
#include "sys/sys.h"

#include "services/port_services.h"

namespace zvx::zvxd {

namespace {

void append_regs(std::string& line, const wire::CallRegs& r) {
  char text[64];
  // Six fields of seven characters and five spaces make 47, which with the terminator fits the 64
  // bytes; another register needs this counted again.
  std::snprintf(text, sizeof text, "AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X ES=%04X",
                r.regs.ax, r.regs.bx, r.regs.cx, r.regs.dx, r.regs.si, r.es);
  line += text;
}

}  // namespace

std::string trace_line(const std::string& time, int pid, const std::string& program,
                       const wire::CallRegs& in, const wire::CallRegs* out,
                       std::span<const std::uint8_t> carried) {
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
  // Also reached for a cancelled call, whose bytes then follow the word.
  if (!carried.empty()) {
    line += " carried " + std::to_string(carried.size()) + ":";
    std::string text;
    for (const std::uint8_t c : carried) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", c);
      line += hex;
      // One character per byte, so 61 0A 7F gives |a..|; a line feed among the bytes cannot split
      // the record.
      text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    line += " |" + text + "|";
  }
  return line;
}

std::string trace_time() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  // Whole milliseconds, cut and not rounded: 512,900,000 ns prints as .512, so the field never
  // reaches 1000.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, now.tv_nsec / 1'000'000);
  return text;
}

bool Trace::open(const std::string& path, std::string& error) {
  // Held in a local until it proves valid, so a failed open leaves the members as they were.
  UniqueFd fd = sys::open_own_file_for_appending(path, error);
  if (!fd) return false;
  fd_ = std::move(fd);
  path_ = path;
  return true;
}

void Trace::write(int pid, const std::string& program, const wire::CallRegs& in,
                  const wire::CallRegs* out, std::span<const std::uint8_t> carried) {
  if (!fd_) return;
  const std::string line = trace_line(trace_time(), pid, program, in, out, carried) + "\n";
  if (sys::write_all(fd_.get(), reinterpret_cast<const std::uint8_t*>(line.data()),
                      line.size())) {
    return;
  }
  // Later calls still try to write, so lines may resume, but the first error stays recorded.
  if (!failure_.empty()) return;
  failure_ = std::strerror(errno);
  log::warning("cannot write the trace file %s: %s; lines of the trace are missing",
               path_.c_str(), failure_.c_str());
}

}  // namespace zvx::zvxd
