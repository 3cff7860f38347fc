#include "driver/zvxd/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "sys/sys.h"

namespace zvx::zvxd::log {

namespace {

enum class Sink { standard_error, syslog, file };

Sink sink = Sink::standard_error;
std::FILE* log_file = nullptr;  // kept open to the end of the process, as syslog's socket is

}  // namespace

void to_standard_error() { sink = Sink::standard_error; }

void to_syslog() {
  ::openlog("zvxd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  sink = Sink::syslog;
}

bool to_file(const std::string& path, std::string& error) {
  // As the trace file is opened (sys::open_own_file_for_appending).
  std::string reason;
  UniqueFd opened = sys::open_own_file_for_appending(path, reason);
  const int fd = opened.release();
  const char* why = fd < 0 ? reason.c_str() : nullptr;
  std::FILE* file = why == nullptr ? ::fdopen(fd, "a") : nullptr;
  if (why == nullptr && file == nullptr) why = std::strerror(errno);
  if (why != nullptr) {
    error = "cannot open the log file " + path + ": " + why;
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (log_file != nullptr) std::fclose(log_file);
  log_file = file;
  sink = Sink::file;
  return true;
}

bool to_a_file() { return sink == Sink::file; }

void warning(const char* format, ...) {
  char text[1024];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  switch (sink) {
    case Sink::syslog:
      ::syslog(LOG_WARNING, "%s", text);
      break;
    case Sink::file: {
      char stamp[32] = "";
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
      }
      // One line per flush, so that lines of two drivers sharing a file never interleave; a
      // message that finds the disk full is lost, and so would be one about it.
      std::fprintf(log_file, "%s zvxd[%d]: %s\n", stamp, static_cast<int>(::getpid()), text);
      std::fflush(log_file);
      break;
    }
    case Sink::standard_error:
      std::fprintf(stderr, "zvxd: %s\n", text);
      break;
  }
}

}  // namespace zvx::zvxd::log
