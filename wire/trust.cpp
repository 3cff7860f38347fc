/*
 * Decides whether a client goes on with what it found at the driver's socket, and how long its
 * reads may wait. The two checks, of the socket's folder and of a memory's seals, return an empty
 * string to accept and a reason to refuse, so non-empty text means failure.
 */
#include "wire/trust.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "services/port_services.h"

namespace zvx::wire {

namespace {

constexpr int default_answer_timeout_ms = 10'000;

constexpr std::uint8_t services_that_wait[] = {service::output_char, service::receive_char,
                                               service::send_break, service::string_input};

}  // namespace

// F_SEAL_FUTURE_WRITE bars new writable mappings while one made before the seal keeps working;
// F_SEAL_SEAL fixes the set, so no seal can be added later.
int driver_memory_seals() { return F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL; }
int board_memory_seals() { return F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL; }
int channel_memory_seals() { return F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL; }

std::string check_seals(int fd, int seals) {
  const int have = ::fcntl(fd, F_GET_SEALS);
  if (have < 0) return std::string("is no sealed memory (") + std::strerror(errno) + ")";
  if ((have & seals) != seals) return "lacks the seals zvxd puts on its memory";
  return {};
}

std::string check_default_socket_folder(const std::string& socket_path) {
  if (const char* p = std::getenv("ZVX_DRIVER"); p != nullptr && *p != '\0') return {};
  const std::size_t slash = socket_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string folder = socket_path.substr(0, slash);
  struct stat st{};
  // lstat looks at the link itself, so a symbolic link fails the S_ISDIR test instead of passing
  // as the folder it points to.
  if (::lstat(folder.c_str(), &st) != 0) return {};  // no folder, no driver: nothing to trust
  const std::string refusal = "not using the port driver at " + socket_path + ": its folder " + folder;
  if (!S_ISDIR(st.st_mode)) return refusal + " is not a folder (a symbolic link, say)";
  if (st.st_uid != ::geteuid()) {
    return refusal + " belongs to user " + std::to_string(st.st_uid) + ", not to you";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refusal + " may be written by other users";
  return {};
}

int answer_timeout_ms() {
  if (const char* t = std::getenv("ZVX_ANSWER_TIMEOUT_MS"); t != nullptr && *t != '\0') {
    char* end = nullptr;
    const long ms = std::strtol(t, &end, 10);
    // "1500" gives 1500; "2s", "0" and "3600001" fall back to 10000, as does a number too big for
    // long, which strtol caps above the limit.
    if (*end == '\0' && ms > 0 && ms <= 3'600'000) return static_cast<int>(ms);
  }
  return default_answer_timeout_ms;
}

void set_answer_deadline(int socket, bool bounded) {
  const int ms = bounded ? answer_timeout_ms() : 0;
  // A zero timeval means no limit, which is how the unbounded wait is set; 1500 ms becomes 1 s and
  // 500000 microseconds.
  const timeval limit{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

bool waits_by_design(std::uint8_t service) {
  return std::find(std::begin(services_that_wait), std::end(services_that_wait), service) !=
         std::end(services_that_wait);
}

}  // namespace zvx::wire
