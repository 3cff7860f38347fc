#include "driver/zvxd/links/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "services/port_services.h"
#include "sys/sys.h"

namespace zvx::zvxd {

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// Where the symbolic link at `path` points; empty when it is none.
std::string link_target(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

std::shared_ptr<PtyLink> PtyLink::create(driver::LinkPort& port, const std::string& link_path,
                                         std::string& error) {
  const std::string which = "port " + std::to_string(port.number()) + ": ";
  UniqueFd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  char name[128];
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0) {
    error = which + "cannot create a pseudo-terminal: " + errno_text();
    return nullptr;
  }
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    error = which + "cannot make the pseudo-terminal non-blocking: " + errno_text();
    return nullptr;
  }
  // The slave's settings, which the master reaches: raw, as a serial line carries bytes.
  termios t{};
  if (::tcgetattr(master.get(), &t) == 0) {
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(master.get(), TCSANOW, &t);
  }
  // Opened and closed once, so that the master reports a hang-up until a program opens it.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    error = which + "cannot open the pseudo-terminal's slave " + name + ": " + errno_text();
    return nullptr;
  }
  ::close(slave);

  auto link = std::make_shared<PtyLink>(port, std::move(master), name);
  if (!link_path.empty()) {
    struct stat st {};
    if (::lstat(link_path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        error = which + link_path + " exists and is not a symbolic link; zvxd leaves it alone";
        return nullptr;
      }
      ::unlink(link_path.c_str());
    }
    if (::symlink(name, link_path.c_str()) != 0) {
      error = which + "cannot make the link " + link_path + " to " + name + ": " + errno_text();
      return nullptr;
    }
    link->link_path_ = link_path;
  }
  return link;
}

PtyLink::PtyLink(driver::LinkPort& port, UniqueFd master, std::string slave_path)
    : DeviceLink(port, std::move(master)), slave_path_(std::move(slave_path)) {
  // The master hangs up until the slave is opened; the first look finds out.
  stop_watching();
}

PtyLink::~PtyLink() {
  if (!link_path_.empty() && link_target(link_path_) == slave_path_) ::unlink(link_path_.c_str());
}

std::string PtyLink::describe() const {
  std::string text = "pty " + slave_path_;
  if (!link_path_.empty()) text += " (link " + link_path_ + ")";
  text += present() ? ", open" : ", not open";
  return text;
}

// A pseudo-terminal carries no break; the far program sees none.
void PtyLink::break_started(driver::LinkPort&, std::uint64_t) {}

std::uint8_t PtyLink::input_lines(const driver::LinkPort&) const {
  return present() ? static_cast<std::uint8_t>(status::cts | status::dsr | status::cd) : 0;
}

void PtyLink::on_hangup(std::uint64_t now_ns) {
  stop_watching();
  set_present(false, now_ns);
}

void PtyLink::look(std::uint64_t now_ns) {
  pollfd p{fd(), POLLIN, 0};
  if (sys::poll(&p, 1, 0) < 0) return;
  if ((p.revents & POLLHUP) != 0) {
    // What the far program wrote before it closed still comes in.
    if ((p.revents & POLLIN) != 0) read_in(now_ns);
    on_hangup(now_ns);
    return;
  }
  termios t{};
  if (::tcgetattr(fd(), &t) == 0) far_rts_ = (t.c_cflag & CRTSCTS) != 0;
  if (!present()) {
    start_watching();
    set_present(true, now_ns);
  }
}

}  // namespace zvx::zvxd
