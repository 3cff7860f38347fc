// What the guest's case script needs beyond busybox, run inside the guest:
//   guest_helper loop DEV            the UART's loopback mode on (MCR bit 4, TIOCM_LOOP)
//   guest_helper out1 DEV on|off     the UART's OUT1 output (RI in loopback mode)
//   guest_helper settings DEV        the device's settings as the kernel holds them:
//                                    "<rate> <data bits><parity><stop bits>"
//   guest_helper breaks DEV          the driver's break counter (TIOCGICOUNT)
//   guest_helper lines DEV           the device's DTR and RTS: "DTR=1 RTS=0"
//   guest_helper open DEV [UID]      opens DEV (as UID) and says "opened" or why not
//   guest_helper pty SECONDS OUT CMD...
//                                    runs CMD on a pseudo-terminal of its own for SECONDS,
//                                    then sends SIGINT (the key) and copies what it showed
//                                    into OUT; the command's exit status
// The device is looked at and set through the descriptor of the process that holds it open
// (zvxd), when one does; else the helper opens it (as root, which TIOCEXCL lets in; it takes
// no lock).
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The UART-only modem bits of <asm/termios.h>, which clashes with <sys/ioctl.h>.
constexpr int TIOCM_OUT1 = 0x2000;
constexpr int TIOCM_LOOP = 0x8000;

// The descriptor a running process (zvxd) holds on `path`, taken with pidfd_getfd; -1 when
// none holds it. Opening the device again would not do to look at it: every open raises DTR
// and RTS, which would change the very lines being looked at.
int borrow_holders_fd(const char* path) {
  char* target = ::realpath(path, nullptr);
  if (target == nullptr) return -1;
  int found = -1;
  DIR* procs = ::opendir("/proc");
  while (procs != nullptr && found < 0) {
    const dirent* p = ::readdir(procs);
    if (p == nullptr) break;
    const int pid = std::atoi(p->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string fds = "/proc/" + std::string(p->d_name) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    while (d != nullptr && found < 0) {
      const dirent* f = ::readdir(d);
      if (f == nullptr) break;
      char link[PATH_MAX] = {};
      const std::string entry = fds + "/" + f->d_name;
      if (::readlink(entry.c_str(), link, sizeof link - 1) <= 0 || std::strcmp(link, target) != 0) {
        continue;
      }
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      found = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(f->d_name), 0));
      ::close(pidfd);
    }
    if (d != nullptr) ::closedir(d);
  }
  if (procs != nullptr) ::closedir(procs);
  ::free(target);
  return found;
}

int open_device(const char* path) {
  const int borrowed = borrow_holders_fd(path);
  if (borrowed >= 0) return borrowed;
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::printf("cannot open %s: %s\n", path, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

int modem_bit(const char* path, int bit, bool on) {
  const int fd = open_device(path);
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
    std::printf("cannot set the modem control of %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}

int settings(const char* path) {
  const int fd = open_device(path);
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) {
    std::printf("cannot read the settings of %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  int bits = 8;
  switch (t.c_cflag & CSIZE) {
    case CS5: bits = 5; break;
    case CS6: bits = 6; break;
    case CS7: bits = 7; break;
    default: break;
  }
  char parity = 'n';
  if ((t.c_cflag & PARENB) != 0) {
    parity = (t.c_cflag & CMSPAR) != 0 ? ((t.c_cflag & PARODD) != 0 ? 'm' : 's')
                                        : ((t.c_cflag & PARODD) != 0 ? 'o' : 'e');
  }
  std::printf("%u %d%c%d\n", t.c_ospeed, bits, parity, (t.c_cflag & CSTOPB) != 0 ? 2 : 1);
  return 0;
}

int breaks(const char* path) {
  const int fd = open_device(path);
  serial_icounter_struct k{};
  if (::ioctl(fd, TIOCGICOUNT, &k) != 0) {
    std::printf("cannot read the counters of %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  std::printf("%d\n", k.brk);
  return 0;
}

int lines(const char* path) {
  const int fd = open_device(path);
  int bits = 0;
  if (::ioctl(fd, TIOCMGET, &bits) != 0) {
    std::printf("cannot read the modem lines of %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  std::printf("DTR=%d RTS=%d\n", (bits & TIOCM_DTR) != 0 ? 1 : 0, (bits & TIOCM_RTS) != 0 ? 1 : 0);
  return 0;
}

int try_open(const char* path, const char* uid) {
  if (uid != nullptr && ::setuid(static_cast<uid_t>(std::atoi(uid))) != 0) {
    std::printf("cannot become user %s: %s\n", uid, std::strerror(errno));
    return 1;
  }
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::printf("refused: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("opened\n");
  return 0;
}

double seconds_now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int under_pty(double seconds, const char* out_path, char** command) {
  // <pty.h> brings <termios.h>, which clashes with termios2: the pseudo-terminal by hand.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  char slave_name[128] = {};
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    std::printf("cannot start a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::setsid();
    const int slave = ::open(slave_name, O_RDWR);  // becomes the controlling terminal
    if (slave < 0) std::_Exit(127);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::execvp(command[0], command);
    std::_Exit(127);
  }
  FILE* out = std::fopen(out_path, "wb");
  if (out == nullptr) return 1;
  const double stop_at = seconds_now() + seconds;
  bool stopped = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    const int n = ::poll(&p, 1, 100);
    if (n > 0) {
      char buffer[4096];
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got <= 0) break;  // the program closed the terminal: it has ended
      std::fwrite(buffer, 1, static_cast<std::size_t>(got), out);
    }
    if (!stopped && seconds_now() >= stop_at) {
      ::kill(child, SIGINT);
      stopped = true;
    }
  }
  std::fclose(out);
  int raw = 0;
  ::waitpid(child, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "loop" && argc == 3) return modem_bit(argv[2], TIOCM_LOOP, true);
  if (what == "out1" && argc == 4) return modem_bit(argv[2], TIOCM_OUT1, std::string(argv[3]) == "on");
  if (what == "settings" && argc == 3) return settings(argv[2]);
  if (what == "breaks" && argc == 3) return breaks(argv[2]);
  if (what == "lines" && argc == 3) return lines(argv[2]);
  if (what == "open" && (argc == 3 || argc == 4)) return try_open(argv[2], argc == 4 ? argv[3] : nullptr);
  if (what == "pty" && argc >= 5) return under_pty(std::atof(argv[2]), argv[3], argv + 4);
  std::fprintf(stderr, "guest_helper: unknown use\n");
  return 2;
}
