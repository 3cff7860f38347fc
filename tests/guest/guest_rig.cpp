/*
 * Boots a Linux guest under QEMU once per process and keeps what its case script reports for the
 * tests to read. boot_and_run looks for QEMU, a kernel and busybox, has an initramfs built, then
 * gives each accelerator in turn a Machine of its own. Machine::start launches QEMU and connects
 * to its sockets; serve then runs a single-threaded poll loop until the guest is done, a failure
 * is set or time runs out. Console lines starting at "@@ " carry results one way and requests for
 * host actions the other way round, with replies queued back to the guest's console. Everything
 * learned lands in the GuestRun that the Machine refers to.
 */
#include "tests/guest/guest_rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "sys/sys.h"
#include "sys/unique_fd.h"
#include "tests/support/e2e.h"

#ifndef ZVX_GUEST_DIR
// This and the two macros below must be string literals: boot_and_run joins ZVX_GUEST_DIR to a
// file name at compile time.
#define ZVX_GUEST_DIR "."
#endif
#ifndef ZVX_GUEST_HELPER
#define ZVX_GUEST_HELPER "guest_helper"
#endif
#ifndef ZVX_BIN_DIR
#define ZVX_BIN_DIR "."
#endif

namespace zvx::guest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kvm_boot_deadline = 12s;  // a KVM that hangs gives way to TCG after this
// Used for any accelerator other than kvm. Both boot limits count from just before the fork, so
// the time QEMU takes to make its sockets is part of them.
constexpr auto boot_deadline = 120s;
// Also counted from the start of QEMU, so it includes the boot.
constexpr auto run_deadline = 1500s;   // the whole script, on a loaded machine without KVM
constexpr auto wait_deadline = 600s;   // one thing the rig waits for on the guest's behalf

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The first executable match in PATH order, or an empty string when there is none, which
// boot_and_run turns into a skip.
std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The newest /boot/vmlinuz-* that can be read and has the FTDI driver among its modules.
std::string find_kernel(std::string& version) {
  DIR* d = ::opendir("/boot");
  if (d == nullptr) return {};
  std::string best;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("vmlinuz-", 0) != 0) continue;
    // Cutting the eight characters of "vmlinuz-" leaves the release, so "vmlinuz-6.1.0" gives
    // "6.1.0", which also names the directory under /lib/modules.
    const std::string v = name.substr(8);
    const std::string ftdi = "/lib/modules/" + v + "/kernel/drivers/usb/serial/ftdi_sio.ko";
    if (::access(("/boot/" + name).c_str(), R_OK) != 0) continue;
    // The module may be installed plain or compressed; any of the three forms will do.
    if (!e2e::exists(ftdi) && !e2e::exists(ftdi + ".xz") && !e2e::exists(ftdi + ".zst")) continue;
    if (v > version) {
      version = v;
      best = "/boot/" + name;
    }
  }
  ::closedir(d);
  return best;
}

// Shows only that the device exists and this user may open it. Whether a guest really comes up
// under it is found out by kvm_boot_deadline.
bool kvm_opens() {
  const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The socket at `path`, tried until QEMU has made it or the deadline passes.
UniqueFd connect_unix(const std::string& path, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    UniqueFd fd = sys::connect_unix(path);
    // Non-blocking mode matters to the callers: pump_usb and the draining loops in serve read
    // until a read fails, and would hang on an idle socket otherwise.
    if (fd) {
      ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
      return fd;
    }
    ::poll(nullptr, 0, 50);  // QEMU has not made the socket yet
  }
  return {};
}

// Collects six bits per character and emits a byte whenever eight are there. For "TQ==": T is 19
// and Q is 16, so bits is 19 * 64 + 16 = 1232 with count 12; count drops to 4 and 1232 >> 4 = 77,
// the letter M. The four bits left over are padding and are dropped.
std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) continue;  // line ends, padding
    // Old bits run off the top of the unsigned value harmlessly, since at most 12 of the low ones
    // are still wanted.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// One boot of the guest with the given accelerator.
class Machine {
 public:
  Machine(GuestRun& run, std::string dir) : run_(run), dir_(std::move(dir)) {}
  ~Machine() { stop(); }
  // Not copyable: a copy would stop the same process a second time, and the callbacks in waits_
  // hold this object's address.
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // False when QEMU could not be started.
  bool start(const std::string& qemu, const std::string& kernel, const std::string& initramfs,
             const std::string& accelerator);
  // Runs the script to its end; "booted" false when the guest did not come up in time.
  void serve(Clock::duration boot_limit, bool& booted);
  // Ends QEMU if it still runs and reaps it; may be called again, as the destructor does after
  // serve.
  void stop();

 private:
  void on_console_line(const std::string& line);
  void on_host_action(const std::string& action, const std::string& argument);
  void answer(const std::string& text);
  void monitor(const std::string& command);
  void pump_usb();
  void check_waits();

  // Refers to the caller's object, which must outlive the Machine.
  GuestRun& run_;
  std::string dir_;
  pid_t pid_ = -1;
  UniqueFd console_in_;
  UniqueFd console_out_;
  UniqueFd uart_;
  UniqueFd usb_;
  UniqueFd monitor_;
  Clock::time_point started_;
  Clock::time_point booted_at_;
  bool booted_ = false;
  bool done_ = false;
  // Console output not yet ended by a newline, kept until the rest of the line arrives.
  std::string line_;
  std::string blob_name_;
  std::string blob_text_;
  bool in_blob_ = false;
  // Replies waiting for room in the guest's console input; serve writes them out in order.
  std::string to_console_;
  std::string usb_out_;  // what waits to go to the adapter's far end
  std::size_t usb_mark_ = 0;  // how much had come from the adapter when it was put back
  // A wait on the guest's behalf: answered once `ready` holds, or at its deadline.
  struct Wait {
    std::function<bool()> ready;
    // Called at the deadline too, so it must find out for itself whether the wait succeeded.
    std::function<std::string()> reply;
    Clock::time_point deadline;
  };
  std::vector<Wait> waits_;
};

bool Machine::start(const std::string& qemu, const std::string& kernel,
                    const std::string& initramfs, const std::string& accelerator) {
  // The attempts share one directory, and a killed QEMU leaves its socket files behind.
  for (const char* name : {"uart.sock", "usb.sock", "monitor.sock"}) {
    ::unlink((dir_ + "/" + name).c_str());
  }
  // The order of the -serial options decides which port is ttyS0 and which ttyS1. With wait=off
  // QEMU runs on without waiting for the rig to connect. panic=-1 makes a panicking kernel reboot
  // at once, and -no-reboot turns that into an exit of QEMU, which serve sees as the end of the
  // console instead of waiting for a deadline.
  const std::vector<std::string> args = {
      qemu, "-accel", accelerator, "-m", "768", "-smp", "1", "-nodefaults", "-no-user-config",
      "-display", "none", "-no-reboot", "-kernel", kernel, "-initrd", initramfs, "-append",
      "console=ttyS0 quiet loglevel=3 panic=-1",
      // ttyS0: the console on standard input and output.
      "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
      // ttyS1: a 16550A whose far end is a telnet socket (a break is IAC BRK on it).
      "-chardev", "socket,id=uart,path=" + dir_ + "/uart.sock,server=on,wait=off,telnet=on",
      "-serial", "chardev:uart",
      // ttyUSB0: an FT232 on an xHCI bus, its far end a socket of the rig's.
      "-device", "qemu-xhci,id=xhci", "-chardev",
      "socket,id=usb,path=" + dir_ + "/usb.sock,server=on,wait=off", "-device",
      "usb-serial,bus=xhci.0,chardev=usb,id=ftdi",
      "-monitor", "unix:" + dir_ + "/monitor.sock,server=on,wait=off"};
  // Close-on-exec keeps the rig's ends of both pipes out of QEMU; the copies dup2 makes on 0 and 1
  // do not carry the flag and survive the exec. The parent in turn closes the child's ends after
  // the fork: while it held the write end of out_pipe, reading the console would never report end
  // of file.
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    run_.failure = std::string("cannot start QEMU: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run_.failure = std::string("cannot start QEMU: ") + std::strerror(errno);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return false;
  }
  const std::string log = dir_ + "/qemu-" + accelerator + ".log";
  started_ = Clock::now();
  pid_ = ::fork();
  if (pid_ < 0) {
    run_.failure = std::string("cannot start QEMU: ") + std::strerror(errno);
    for (const int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return false;
  }
  // A session of its own keeps a Ctrl-C typed at the test's terminal from reaching QEMU. If the
  // exec fails, the child just exits with 127, and the parent notices because the sockets never
  // appear.
  if (pid_ == 0) {
    ::setsid();
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(qemu.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  console_in_ = UniqueFd{in_pipe[1]};
  console_out_ = UniqueFd{out_pipe[0]};
  ::fcntl(console_in_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(console_out_.get(), F_SETFL, O_NONBLOCK);
  // One deadline shared by all three sockets, not 30 seconds for each.
  const auto deadline = Clock::now() + 30s;
  uart_ = connect_unix(dir_ + "/uart.sock", deadline);
  usb_ = connect_unix(dir_ + "/usb.sock", deadline);
  monitor_ = connect_unix(dir_ + "/monitor.sock", deadline);
  if (!uart_ || !usb_ || !monitor_) {
    run_.failure = "QEMU made none of its sockets; its messages:\n" + e2e::read_file(log);
    return false;
  }
  run_.accelerator = accelerator;
  return true;
}

void Machine::stop() {
  // Covers a QEMU never started and one already stopped. The check must stay: kill with a pid of
  // -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  int raw = 0;
  // Zero means the child still runs. If serve has already reaped it, waitpid returns -1 and
  // nothing is killed.
  if (::waitpid(pid_, &raw, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &raw, 0);
  }
  pid_ = -1;
}

// Only queues the line; nothing is written here, so this can be called from any point of the loop
// without blocking.
void Machine::answer(const std::string& text) {
  to_console_ += text + "\n";
}

// The command must go out in a single write. A short or failed one sets run_.failure, which ends
// the loop in serve. QEMU's reply is not waited for: serve reads it and drops it.
void Machine::monitor(const std::string& command) {
  const std::string line = command + "\n";
  if (::write(monitor_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    run_.failure = "the monitor did not take: " + command;
  }
}

void Machine::on_host_action(const std::string& action, const std::string& argument) {
  if (action == "break") {
    // IAC BRK: QEMU's telnet end hands the UART a break.
    const char brk[] = {'\xff', '\xf3'};
    answer(::write(uart_.get(), brk, sizeof brk) == 2 ? "ok" : "not sent");
  } else if (action == "ftdi-exchange") {
    const std::size_t size = std::stoul(argument);
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(18);
    run_.usb_sent.clear();
    for (std::size_t i = 0; i < size; ++i) run_.usb_sent.push_back(static_cast<char>(random()));
    run_.usb_received.clear();
    usb_out_ = run_.usb_sent;
    // The reply gives the length of the data in its written_as_text form, not the number of raw
    // bytes.
    answer("ok " + std::to_string(e2e::written_as_text(run_.usb_sent).size()));
  } else if (action == "ftdi-drained") {
    const std::size_t size = std::stoul(argument);
    // Waits for both directions: all of usb_sent handed to the socket and at least `size` bytes
    // come back.
    waits_.push_back(Wait{[this, size] { return usb_out_.empty() && run_.usb_received.size() >= size; },
                          [this] {
                            // A snapshot, because later steps go on appending to usb_received.
                            run_.usb_exchanged = run_.usb_received;
                            // What was sent is the total less what still waits: with 10000 bytes
                            // to send and 1808 left in usb_out_, it says sent=8192. After a
                            // timeout this shows how far the exchange got.
                            return "sent=" + std::to_string(run_.usb_sent.size() - usb_out_.size()) +
                                   " received=" + std::to_string(run_.usb_received.size());
                          },
                          Clock::now() + wait_deadline});
  } else if (action == "ftdi-expect") {
    // From the last replug on: the bytes may have come before the guest asked.
    const std::size_t from = usb_mark_;
    // `from` is copied into both callbacks, so a later replug does not move the start of a search
    // already waiting.
    waits_.push_back(Wait{[this, from, argument] {
                            return run_.usb_received.find(argument, from) != std::string::npos;
                          },
                          [this, from, argument] {
                            return run_.usb_received.find(argument, from) != std::string::npos
                                       ? std::string("seen")
                                       : "not seen; came: " + run_.usb_received.substr(from);
                          },
                          Clock::now() + wait_deadline});
  } else if (action == "unplug") {
    monitor("device_del ftdi");
    answer("ok");
  } else if (action == "replug") {
    // Text that came before this point, perhaps the very same words, cannot satisfy a later
    // ftdi-expect.
    usb_mark_ = run_.usb_received.size();
    // The id is the same as at the start, so that a further unplug finds the adapter by it; the
    // chardev, and with it the socket's path, is reused as well.
    monitor("device_add usb-serial,bus=xhci.0,chardev=usb,id=ftdi");
    answer("ok");
  } else {
    answer("unknown action " + action);
  }
}

void Machine::check_waits() {
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (it->ready() || Clock::now() >= it->deadline) {
      answer(it->reply());
      // erase returns the next element, so the iterator must not be advanced as well. Replying
      // only appends to to_console_ and leaves waits_ alone.
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
}

void Machine::on_console_line(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // Inside a blob each line is base64 text, and only a line that is exactly "@@ end" closes it; no
  // other marker is looked at until then.
  if (in_blob_) {
    if (line == "@@ end") {
      run_.blobs[blob_name_] = base64_decode(blob_text_);
      in_blob_ = false;
    } else {
      blob_text_ += line;
    }
    return;
  }
  // The marker need not begin the line, since other console output may stand in front of it; lines
  // without one are ignored.
  const std::size_t at = line.find("@@ ");
  if (at == std::string::npos) return;
  std::istringstream words(line.substr(at + 3));
  std::string kind;
  std::string key;
  words >> kind >> key;
  std::string rest;
  std::getline(words, rest);
  // Removes just the separator, so spaces inside the argument survive: "@@ host ftdi-expect hello
  // there" gives kind "host", key "ftdi-expect" and rest "hello there".
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  if (kind == "booted") {
    booted_ = true;
    booted_at_ = Clock::now();
    run_.boot_seconds = seconds_since(started_);
  } else if (kind == "result") {
    run_.results[key] = rest;
  } else if (kind == "blob") {
    blob_name_ = key;
    blob_text_.clear();
    in_blob_ = true;
  } else if (kind == "time") {
    run_.times[key] = std::atof(rest.c_str());
  } else if (kind == "host") {
    on_host_action(key, rest);
  } else if (kind == "guest" && key == "done") {
    done_ = true;
    run_.case_seconds = seconds_since(booted_at_);
  }
}

void Machine::pump_usb() {
  // QEMU drops the far end's connection when the adapter is pulled out; it listens again.
  if (!usb_) usb_ = connect_unix(dir_ + "/usb.sock", Clock::now() + 100ms);
  // Still no connection, as while the adapter is unplugged: the next turn of serve tries again,
  // and usb_out_ keeps its bytes.
  if (!usb_) return;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(usb_.get(), buffer, sizeof buffer);
    // End of file means QEMU closed the connection. Dropping the descriptor makes the next call
    // connect anew.
    if (n == 0) {
      usb_.reset();
      return;
    }
    if (n < 0) break;
    run_.usb_received.append(buffer, static_cast<std::size_t>(n));
  }
  while (!usb_out_.empty()) {
    const ssize_t n = ::write(usb_.get(), usb_out_.data(), std::min<std::size_t>(usb_out_.size(), 4096));
    if (n <= 0) break;
    // Only what the socket took is removed; the rest goes out on a later turn, when poll reports
    // room.
    usb_out_.erase(0, static_cast<std::size_t>(n));
  }
}

void Machine::serve(Clock::duration boot_limit, bool& booted) {
  const auto boot_by = started_ + boot_limit;
  const auto end_by = started_ + run_deadline;
  while (!done_ && run_.failure.empty()) {
    const auto now = Clock::now();
    // Leaves failure empty on purpose: a guest that did not boot is for boot_and_run to judge,
    // which may have another accelerator to try.
    if (!booted_ && now >= boot_by) break;
    if (now >= end_by) {
      run_.failure = "the guest did not finish its cases in time";
      break;
    }
    check_waits();
    // POLLOUT is asked for only while there is something to write, as an idle writable descriptor
    // would make poll return at once and the loop spin. The 100 ms limit on the poll keeps the
    // deadlines and check_waits going when nothing arrives.
    pollfd fds[5] = {{console_out_.get(), POLLIN, 0},
                     {usb_.get(), static_cast<short>(POLLIN | (usb_out_.empty() ? 0 : POLLOUT)), 0},
                     {uart_.get(), POLLIN, 0},
                     {monitor_.get(), POLLIN, 0},
                     {console_in_.get(), static_cast<short>(to_console_.empty() ? 0 : POLLOUT), 0}};
    ::poll(fds, 5, 100);
    char buffer[8192];
    // When QEMU has gone and its output is used up, poll may report POLLHUP without POLLIN; the
    // read then returns 0 and the loop ends.
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(console_out_.get(), buffer, sizeof buffer);
      if (n == 0) {
        if (!done_) run_.failure = "QEMU ended before the guest finished";
        break;
      }
      if (n > 0) {
        run_.console.append(buffer, static_cast<std::size_t>(n));
        if (std::getenv("ZVX_GUEST_CONSOLE") != nullptr) {
          std::fwrite(buffer, 1, static_cast<std::size_t>(n), stderr);  // to follow a run
        }
        line_.append(buffer, static_cast<std::size_t>(n));
        // One read may hold several lines or part of one. "@@ boo" stays in line_ until "ted" and
        // a newline follow, and only then is the line handled.
        for (std::size_t end = line_.find('\n'); end != std::string::npos; end = line_.find('\n')) {
          on_console_line(line_.substr(0, end + 1));
          line_.erase(0, end + 1);
        }
      }
    }
    pump_usb();
    // The UART's telnet end negotiates options, and the monitor echoes: neither matters.
    while (::read(uart_.get(), buffer, sizeof buffer) > 0) {
    }
    while (::read(monitor_.get(), buffer, sizeof buffer) > 0) {
    }
    if (!to_console_.empty()) {
      const ssize_t n = ::write(console_in_.get(), to_console_.data(), to_console_.size());
      if (n > 0) to_console_.erase(0, static_cast<std::size_t>(n));
    }
  }
  booted = booted_;
  if (done_) {
    // The guest powers itself off; give QEMU a moment to go, then make sure it has.
    const auto deadline = Clock::now() + 10s;
    int raw = 0;
    while (Clock::now() < deadline && ::waitpid(pid_, &raw, WNOHANG) == 0) ::poll(nullptr, 0, 50);
  }
  stop();
}

GuestRun boot_and_run() {
  GuestRun run;
  const std::string qemu = find_in_path("qemu-system-x86_64");
  if (qemu.empty()) {
    run.skipped = "qemu-system-x86_64 is not installed (scripts/setup installs qemu-system-x86)";
    return run;
  }
  std::string version;
  const std::string kernel = find_kernel(version);
  if (kernel.empty()) {
    run.skipped = "no readable /boot/vmlinuz-* with the ftdi_sio module (linux-image-amd64)";
    return run;
  }
  if (find_in_path("busybox").empty()) {
    run.skipped = "busybox is not installed (busybox-static)";
    return run;
  }
  e2e::TempDir dir;
  const std::string initramfs = dir.file("initramfs.cpio");
  // ZVX_GUEST_CASES names another script, to try something in the guest by hand.
  const char* cases = std::getenv("ZVX_GUEST_CASES");
  const e2e::Result made =
      e2e::run(ZVX_GUEST_DIR "/make_initramfs",
               {initramfs, version, ZVX_BIN_DIR,
                cases != nullptr ? std::string(cases) : ZVX_GUEST_DIR "/cases.sh", ZVX_GUEST_HELPER},
               {}, {}, 120s);
  if (made.status != 0) {
    run.failure = "the initramfs could not be made: " + made.output + made.error;
    return run;
  }
  // ZVX_GUEST_ACCEL=tcg skips a KVM known not to work here.
  const char* forced = std::getenv("ZVX_GUEST_ACCEL");
  // A forced accelerator is the only one tried: forcing kvm keeps its short boot limit and leaves
  // no fallback.
  std::vector<std::string> accelerators;
  if (forced != nullptr && *forced != '\0') {
    accelerators.push_back(forced);
  } else {
    if (kvm_opens()) accelerators.push_back("kvm");
    accelerators.push_back("tcg");
  }
  std::string tried;
  for (const std::string& accelerator : accelerators) {
    // A fresh record for each attempt, so nothing from a failed boot mixes with the results of the
    // next.
    GuestRun attempt;
    bool booted = false;
    {
      // The inner block ends this Machine, and with it its QEMU, before the log is read and before
      // the next attempt uses the same socket paths.
      Machine machine(attempt, dir.path());
      // A failed start returns at once, with the reason start has set; the next accelerator is
      // tried only after a guest that did not boot.
      if (!machine.start(qemu, kernel, initramfs, accelerator)) return attempt;
      machine.serve(accelerator == "kvm" ? Clock::duration(kvm_boot_deadline) : Clock::duration(boot_deadline),
                    booted);
    }
    if (booted || accelerator == accelerators.back()) {
      // A reason already set by serve, such as QEMU ending early, is more exact and is kept.
      if (!booted && attempt.failure.empty()) {
        attempt.failure = "the guest did not come up; its console:\n" + attempt.console +
                          "\nQEMU said:\n" + e2e::read_file(dir.file("qemu-" + accelerator + ".log"));
      }
      // Records the fallback beside the accelerator used, as in "tcg (kvm did not boot within 12
      // s)".
      if (!tried.empty()) attempt.accelerator += " (" + tried + ")";
      return attempt;
    }
    tried = accelerator + " did not boot within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kvm_boot_deadline).count()) +
            " s";
  }
  return run;
}

}  // namespace

const GuestRun& guest_run() {
  // The static makes the first caller boot the guest and every later one share the result. A skip
  // or a failure is kept as well, so the boot is not tried again in this process.
  static const GuestRun run = [] {
    GuestRun r = boot_and_run();
    if (r.skipped.empty()) {
      std::printf("guest: %s, booted in %.1f s, cases took %.1f s\n", r.accelerator.c_str(),
                  r.boot_seconds, r.case_seconds);
      for (const auto& [name, seconds] : r.times) std::printf("guest:   %-20s %6.2f s\n", name.c_str(), seconds);
      std::fflush(stdout);
    }
    return r;
  }();
  return run;
}

std::string sha256_hex(const std::string& bytes) {
  // The bytes go in on standard input. sha256sum prints the digest, then a space and a name, so
  // what stands before the first space is the digest.
  const e2e::Result r = e2e::run(find_in_path("sha256sum"), {}, {}, bytes, 60s);
  return r.output.substr(0, r.output.find(' '));
}

}  // namespace zvx::guest
