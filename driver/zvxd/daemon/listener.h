// The driver's socket: claiming its path, listening on it, and checking who connects.
//
// The path is claimed with a lock file beside the socket (`<socket>.lock`, holding the
// driver's pid): a driver that holds the lock is live, and a second one refuses to start; a
// socket left by a driver that died is stale and is taken over. The socket's directory is
// created 0700 (0710 for a group), the socket is 0600 (0660 for a group). A peer is let in
// when SO_PEERCRED names the driver's own user, root, or a member of the group.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "sys/unique_fd.h"

namespace zvx::zvxd {

class Listener {
 public:
  // Claims `path` (bound, not yet listening); on failure nullopt and a message in `error`.
  // With `with_group`, members of `group` are let in too.
  static std::optional<Listener> open(const std::string& path, gid_t group, bool with_group,
                                      std::string& error);
  // Starts accepting connections: called once everything a client may see is in place.
  bool listen(std::string& error);
  // Adopts the listening socket `fd` that a service manager passed, which must be at `path`.
  static std::optional<Listener> adopt(int fd, const std::string& path, gid_t group,
                                       bool with_group, std::string& error);
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Removes the socket (unless a service manager passed it) and the lock file, then releases
  // the lock.
  ~Listener();

  [[nodiscard]] int fd() const { return socket_.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Whether the peer on a connected socket may use the driver; `why` says why not.
  [[nodiscard]] bool admits(int client_fd, std::string& why) const;

 private:
  Listener() = default;
  // Takes the lock beside `path`; false with a message in `error`.
  bool claim(const std::string& path, std::string& error);
  // Writes the driver's pid into the held lock file, for `zvxd stop` and `zvxd status`.
  bool write_pid(std::string& error);
  std::string path_;
  std::string lock_path_;  // set once the lock is held
  UniqueFd lock_;
  bool passed_by_manager_ = false;
  UniqueFd socket_;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  bool with_group_ = false;
};

// The lock file that claims a socket path.
std::string lock_path(const std::string& socket_path);
// The pid of the driver that holds the lock on `socket_path`, or 0 when none holds it.
pid_t live_driver_pid(const std::string& socket_path);

}  // namespace zvx::zvxd
