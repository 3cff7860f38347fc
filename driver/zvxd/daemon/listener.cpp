/*
 * Builds a listening Unix socket whose path belongs to one driver at a time, and decides which
 * peers may use it. Both ways in, binding a fresh socket or adopting a passed one, first check the
 * parent directory, then take an flock on a file beside the socket, and only after that touch the
 * socket's own file. The pid goes into the lock file as the last step, so other processes can read
 * it once setup has succeeded. Fields are filled in as each step succeeds, and the destructor
 * reads them to remove just what this object has claimed.
 */
#include "driver/zvxd/daemon/listener.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sys/sys.h"
#include "wire/trust.h"

namespace zvx::zvxd {

namespace {

std::string errno_text() { return std::strerror(errno); }

// Works on the text alone: "s.sock" gives ".", "/s.sock" gives "/" and "/tmp/zvx-1000/s.sock"
// gives "/tmp/zvx-1000".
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
  // Only the last component counts: "/run/user/1000/zvx" and "/tmp/zvx-1000" match, "/tmp/zvxd"
  // does not.
  const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  return name == "zvx" || name.rfind("zvx-", 0) == 0;
}

// The socket's directory: created 0700 (0710 with a group) when missing. One that exists must
// be a directory; when it is one of the driver's own its mode is set the same way, and one owned by another user is refused, since that user could swap the socket.
bool prepare_directory(const std::string& dir, gid_t group, bool with_group, std::string& error) {
  const mode_t mode = with_group ? 0710 : 0700;
  bool created = false;
  // Only the last component is created, so a missing grandparent is an error. EEXIST is no failure
  // yet: the checks below decide whether what is there will do.
  if (::mkdir(dir.c_str(), mode) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    error = "cannot create the directory " + dir + ": " + errno_text();
    return false;
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this name is refused below as not being a
  // directory, even if it points to one.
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
  // Only a root-owned directory gets this far without being ours. Mode 01777 passes, because the
  // sticky bit keeps users from renaming or deleting each other's files; 0755 passes, as others
  // cannot write; 0777 is refused.
  if (!own && !shared_sticky && (st.st_mode & 0022) != 0) {
    error = "the directory " + dir + " is writable by other users";
    return false;
  }
  if (created || (own && is_driver_directory(dir))) {
    if (with_group && ::chown(dir.c_str(), static_cast<uid_t>(-1), group) != 0) {
      error = "cannot give the directory " + dir + " to the group: " + errno_text();
      return false;
    }
    // mkdir's mode is cut down by the umask (0710 under umask 077 becomes 0700), so the mode is
    // set again even on a directory just created.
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
  // The comparison is >= because the terminating NUL must fit too: with Linux's 108-byte sun_path
  // the longest path taken is 107 characters.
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
      // strtoul skips the blanks between numbers and leaves end at p when no digits follow:
      // "Groups:\t4 24 1000" yields 4, 24 and 1000, then stops here.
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

// Tells three cases apart: 0 when the lock file cannot be opened or nobody holds the lock, the pid
// when a holder has written it, and -1 when the lock is held but no positive pid can be read.
// Callers must not take -1 for a process id. Without O_CREAT, asking leaves no lock file behind.
pid_t live_driver_pid(const std::string& socket_path) {
  UniqueFd fd{::open(lock_path(socket_path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) return 0;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return 0;  // nobody holds it
  if (errno != EWOULDBLOCK) return 0;
  // Zero-filled, with one byte fewer read than it holds, so strtol always meets a terminator.
  char text[32]{};
  const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
  if (n <= 0) return -1;  // held, pid not yet written
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

bool Listener::claim(const std::string& path, std::string& error) {
  const std::string lock = lock_path(path);
  // A few rounds at most: each one lost means a driver removed the file as it stopped.
  for (int round = 0; round < 8; ++round) {
    // O_CREAT without O_TRUNC: the file may belong to a running driver, whose pid must stay
    // readable for the message below.
    lock_ = UniqueFd{::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!lock_) {
      error = "cannot open the lock file " + lock + ": " + errno_text();
      return false;
    }
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        char text[32]{};
        const ssize_t n = ::pread(lock_.get(), text, sizeof text - 1, 0);
        const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        error = "a port driver is already running on " + path;
        if (pid > 0) error += " (pid " + std::to_string(pid) + ")";
        error += "; stop it with: zvxd stop";
      } else {
        error = "cannot lock " + lock + ": " + errno_text();
      }
      lock_.reset();
      return false;
    }
    // flock locks the inode, not the name. Say we open inode 10, its holder unlinks it and exits,
    // and another driver creates inode 11 at the same path: our lock on 10 succeeds but guards
    // nothing. So the lock counts only when the path still leads to the inode we hold.
    struct stat held{};
    struct stat at_path{};
    if (::fstat(lock_.get(), &held) != 0) {
      error = "cannot examine the lock file " + lock + ": " + errno_text();
      lock_.reset();
      return false;
    }
    if (::lstat(lock.c_str(), &at_path) == 0 && at_path.st_dev == held.st_dev &&
        at_path.st_ino == held.st_ino) {
      // Set only here, so after a failed claim the destructor leaves the other driver's lock file
      // in place.
      lock_path_ = lock;
      return true;
    }
    lock_.reset();  // removed by a driver that stopped meanwhile: try the new file
  }
  error = "cannot take the lock file " + lock + ": it keeps being replaced";
  return false;
}

bool Listener::write_pid(std::string& error) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, since a driver that died may have left a longer pid: "123\n" written over
  // "45678\n" would leave "123\n8\n". Needs the lock from claim().
  if (::ftruncate(lock_.get(), 0) != 0 ||
      ::pwrite(lock_.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    error = "cannot write the pid to " + lock_path_ + ": " + errno_text();
    return false;
  }
  return true;
}

std::optional<Listener> Listener::adopt(int fd, const std::string& path, gid_t group,
                                        bool with_group, std::string& error) {
  int domain = 0;
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof domain;
  // If a later query fails, its variable stays 0, which the check below refuses as well. The size
  // is set again before each call because getsockopt overwrites it.
  const bool is_socket = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0;
  size = sizeof type;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
  size = sizeof listening;
  ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
  if (!is_socket || domain != AF_UNIX || type != SOCK_STREAM || listening == 0) {
    error = "the descriptor the service manager passed is no listening Unix stream socket";
    return std::nullopt;
  }
  sockaddr_un addr{};
  socklen_t addr_size = sizeof addr;
  // An unnamed socket returns no more than the address family, and an abstract one starts with a
  // NUL; neither has a file to lock beside or to set a mode on.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) != 0 ||
      addr_size <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') {
    error = "the socket the service manager passed has no path";
    return std::nullopt;
  }
  const std::string passed(addr.sun_path,
                           strnlen(addr.sun_path, addr_size - offsetof(sockaddr_un, sun_path)));
  if (passed != path) {
    error = "the service manager passed a socket at " + passed + ", but the programs look for " +
            "the driver at " + path + "; give zvxd --socket " + passed +
            " and the programs ZVX_DRIVER=" + passed + ", or listen at " + path;
    return std::nullopt;
  }
  if (!prepare_directory(parent_of(path), group, with_group, error)) return std::nullopt;
  struct stat st{};
  // getsockname reports the name given at bind time, and the file may have been removed or
  // replaced since, so the path itself is examined too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    error = "the socket the service manager passed is not at " + path;
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    error = "the socket " + path + " belongs to another user";
    return std::nullopt;
  }
  Listener l;
  l.owner_ = ::geteuid();
  l.group_ = group;
  l.with_group_ = with_group;
  if (!l.claim(path, error)) return std::nullopt;
  // The group is changed before the mode is widened, so the file's previous group never gets
  // access through 0660.
  if (with_group && ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
    error = "cannot open " + path + " to the group: " + errno_text();
    return std::nullopt;
  }
  if (::chmod(path.c_str(), with_group ? 0660 : 0600) != 0) {
    error = "cannot set the mode of " + path + ": " + errno_text();
    return std::nullopt;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    error = "cannot set up the passed socket: " + errno_text();
    return std::nullopt;
  }
  // Until this point the descriptor stays with the caller on failure; from here on it belongs to
  // l.
  l.socket_ = UniqueFd{fd};
  l.path_ = path;
  l.passed_by_manager_ = true;
  if (!l.write_pid(error)) return std::nullopt;
  return l;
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
  if (!l.claim(path, error)) return std::nullopt;
  // Something that is no driver of ours may still listen there: leave it alone.
  // One that takes no connection (stopped, its queue full) is there all the same.
  UniqueFd probe = sys::connect_unix(path, wire::answer_timeout_ms());
  // errno is read straight after the attempt, so no call may be put between the two. Other
  // failures, such as a refused connection or a missing file, carry on to the takeover.
  if (probe || errno == EAGAIN || errno == EWOULDBLOCK) {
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
    // bind fails with EADDRINUSE while any file has this name, even a socket nobody listens on.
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
  // Mask 0177 takes 0777 down to 0600. The umask is shared by the whole process, so it is put back
  // right after the call.
  const int bound = ::bind(l.socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    error = "cannot bind " + path + ": " + std::strerror(bind_errno);
    return std::nullopt;
  }
  // Set only after bind succeeds: on an earlier failure the destructor finds it empty and leaves
  // the path alone.
  l.path_ = path;
  if (with_group) {
    if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0 ||
        ::chmod(path.c_str(), 0660) != 0) {
      error = "cannot open " + path + " to the group: " + errno_text();
      return std::nullopt;
    }
  }
  if (!l.write_pid(error)) return std::nullopt;
  return l;
}

// A socket from open() refuses connections until this runs; an adopted one listens already, and
// the call merely sets its backlog to 64.
bool Listener::listen(std::string& error) {
  if (::listen(socket_.get(), 64) != 0) {
    error = "cannot listen on " + path_ + ": " + errno_text();
    return false;
  }
  return true;
}

Listener::~Listener() {
  // The socket goes first, while the lock is still held; otherwise a successor could take the lock
  // and bind, and have its new socket deleted here. The members, and with them the lock, are
  // released after this body.
  if (socket_.valid() && !path_.empty() && !passed_by_manager_) ::unlink(path_.c_str());
  // Removed while still locked: see claim() for why a driver starting meanwhile is safe.
  if (lock_.valid() && !lock_path_.empty()) ::unlink(lock_path_.c_str());
}

bool Listener::admits(int client_fd, std::string& why) const {
  const std::optional<sys::PeerCred> cred = sys::peer_cred(client_fd);
  if (!cred) {
    why = "the peer's credentials cannot be read";
    return false;
  }
  // Cheapest checks first: /proc is read only when a group is set and neither the uid nor the
  // peer's own gid already matches.
  if (cred->uid == owner_ || cred->uid == 0) return true;
  if (with_group_ && (cred->gid == group_ || process_in_group(cred->pid, group_))) return true;
  why = "user " + std::to_string(cred->uid) + " may not use this port driver";
  return false;
}

}  // namespace zvx::zvxd
