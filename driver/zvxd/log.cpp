#include "driver/zvxd/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "sys/sys.h"

namespace zvx::zvxd::log {

namespace {

enum class Sink { standard_error, syslog, file };

Sink sink = Sink::standard_error;
UniqueFd log_file;

}  // namespace

void to_standard_error() { sink = Sink::standard_error; }

void to_syslog() {
  ::openlog("zvxd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  sink = Sink::syslog;
}

bool to_file(const std::string& path, std::string& error) {
  UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600)};
  if (!fd) {
    error = "cannot open the log file " + path + ": " + std::strerror(errno);
    return false;
  }
  log_file = std::move(fd);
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
      char line[1100];
      const int n = std::snprintf(line, sizeof line, "%s zvxd[%d]: %s\n", stamp,
                                  static_cast<int>(::getpid()), text);
      const std::size_t size = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof line - 1);
      // One write per line, so lines of two drivers sharing a file never interleave.
      if (!sys::write_all(log_file.get(), reinterpret_cast<const std::uint8_t*>(line), size)) {
        // A full disk: the message is lost, and so would be a message about it.
      }
      break;
    }
    case Sink::standard_error:
      std::fprintf(stderr, "zvxd: %s\n", text);
      break;
  }
}

}  // namespace zvx::zvxd::log
