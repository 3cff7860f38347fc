#include "driver/zvxd/listener.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sys/sys.h"

namespace zvx::zvxd {

namespace {

std::string errno_text() { return std::strerror(errno); }

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The default directories ($XDG_RUNTIME_DIR/zvx, /tmp/zvx-<uid>) are the driver's own; any
// other directory that exists is the user's choice and keeps its mode.
bool is_driver_directory(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  return name == "zvx" || name.rfind("zvx-", 0) == 0;
}

// The socket's directory: created 0700 (0710 with a group) when missing. One that exists must
// be a directory; when it is one of the driver's own its mode is set the same way, and one owned by another user is refused, since that user could swap the socket.
bool prepare_directory(const std::string& dir, gid_t group, bool with_group, std::string& error) {
  const mode_t mode = with_group ? 0710 : 0700;
  bool created = false;
  if (::mkdir(dir.c_str(), mode) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    error = "cannot create the directory " + dir + ": " + errno_text();
    return false;
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    error = "cannot examine the directory " + dir + ": " + errno_text();
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir + " is not a directory";
    return false;
  }
  const bool own = st.st_uid == ::geteuid();
  const bool shared_sticky = (st.st_mode & S_ISVTX) != 0;  // /tmp and the like
  if (!own && st.st_uid != 0) {
    error = "the directory " + dir + " belongs to another user";
    return false;
  }
  if (!own && !shared_sticky && (st.st_mode & 0022) != 0) {
    error = "the directory " + dir + " is writable by other users";
    return false;
  }
  if (created || (own && is_driver_directory(dir))) {
    if (with_group && ::chown(dir.c_str(), static_cast<uid_t>(-1), group) != 0) {
      error = "cannot give the directory " + dir + " to the group: " + errno_text();
      return false;
    }
    if (::chmod(dir.c_str(), mode) != 0) {
      error = "cannot set the mode of " + dir + ": " + errno_text();
      return false;
    }
  }
  return true;
}

bool fill_address(const std::string& path, sockaddr_un& addr, std::string& error) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "the socket path " + path + " is empty or too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The supplementary groups of a process, from /proc.
bool process_in_group(pid_t pid, gid_t group) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* f = std::fopen(name, "re");
  if (f == nullptr) return false;
  char line[4096];
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Groups:", 7) != 0) continue;
    char* p = line + 7;
    for (;;) {
      char* end = nullptr;
      const unsigned long g = std::strtoul(p, &end, 10);
      if (end == p) break;
      if (g == group) found = true;
      p = end;
    }
    break;
  }
  std::fclose(f);
  return found;
}

}  // namespace

std::string lock_path(const std::string& socket_path) { return socket_path + ".lock"; }

pid_t live_driver_pid(const std::string& socket_path) {
  UniqueFd fd{::open(lock_path(socket_path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) return 0;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return 0;  // nobody holds it
  if (errno != EWOULDBLOCK) return 0;
  char text[32]{};
  const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
  if (n <= 0) return -1;  // held, pid not yet written
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

std::optional<Listener> Listener::open(const std::string& path, gid_t group, bool with_group,
                                       std::string& error) {
  sockaddr_un addr{};
  if (!fill_address(path, addr, error)) return std::nullopt;
  if (!prepare_directory(parent_of(path), group, with_group, error)) return std::nullopt;

  Listener l;
  l.owner_ = ::geteuid();
  l.group_ = group;
  l.with_group_ = with_group;
  const std::string lock = lock_path(path);
  l.lock_ = UniqueFd{::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!l.lock_) {
    error = "cannot open the lock file " + lock + ": " + errno_text();
    return std::nullopt;
  }
  if (::flock(l.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      char text[32]{};
      const ssize_t n = ::pread(l.lock_.get(), text, sizeof text - 1, 0);
      const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
      error = "a port driver is already running on " + path;
      if (pid > 0) error += " (pid " + std::to_string(pid) + ")";
      error += "; stop it with: zvxd stop";
    } else {
      error = "cannot lock " + lock + ": " + errno_text();
    }
    return std::nullopt;
  }
  // Something that is no driver of ours may still listen there: leave it alone.
  if (UniqueFd probe = sys::connect_unix(path)) {
    error = "another program is listening on " + path;
    return std::nullopt;
  }
  // What is left at the path is a socket whose driver died: take it over.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return std::nullopt;
    }
    if (::unlink(path.c_str()) != 0) {
      error = "cannot remove the stale socket " + path + ": " + errno_text();
      return std::nullopt;
    }
  }

  l.socket_ = UniqueFd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!l.socket_) {
    error = "cannot create a socket: " + errno_text();
    return std::nullopt;
  }
  // The socket is born without access for anyone else, so there is no moment it is open.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(l.socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    error = "cannot bind " + path + ": " + std::strerror(bind_errno);
    return std::nullopt;
  }
  l.path_ = path;
  if (with_group) {
    if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0 ||
        ::chmod(path.c_str(), 0660) != 0) {
      error = "cannot open " + path + " to the group: " + errno_text();
      return std::nullopt;
    }
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(l.lock_.get(), 0) != 0 ||
      ::pwrite(l.lock_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    error = "cannot write the pid to " + lock + ": " + errno_text();
    return std::nullopt;
  }
  return l;
}

bool Listener::listen(std::string& error) {
  if (::listen(socket_.get(), 64) != 0) {
    error = "cannot listen on " + path_ + ": " + errno_text();
    return false;
  }
  return true;
}

Listener::~Listener() {
  if (socket_.valid() && !path_.empty()) ::unlink(path_.c_str());
  if (lock_.valid() && !path_.empty()) {
    // Emptied rather than removed: removing it would let a second driver lock a new file
    // while a client still looks at the old one.
    if (::ftruncate(lock_.get(), 0) != 0) {
      // Nothing more to do on the way out; the lock is released below all the same.
    }
  }
}

bool Listener::admits(int client_fd, std::string& why) const {
  const std::optional<sys::PeerCred> cred = sys::peer_cred(client_fd);
  if (!cred) {
    why = "the peer's credentials cannot be read";
    return false;
  }
  if (cred->uid == owner_ || cred->uid == 0) return true;
  if (with_group_ && (cred->gid == group_ || process_in_group(cred->pid, group_))) return true;
  why = "user " + std::to_string(cred->uid) + " may not use this port driver";
  return false;
}

}  // namespace zvx::zvxd
