// The host's terminals: the controlling terminal, where keys are tested and the screen is
// drawn, and standard input when it is a terminal, where keys and lines are read. Both have
// their settings put back when the HostTerminal goes (sys::TerminalMode).
//
// The keyboard belongs to the foreground job: a program started in the background (a portdump
// left capturing with "&") sees no key and never touches the terminal's settings, which would
// stop it with SIGTTOU.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sys/terminal_mode.h"

namespace zvx {

class HostTerminal {
 public:
  HostTerminal();
  ~HostTerminal();
  HostTerminal(const HostTerminal&) = delete;
  HostTerminal& operator=(const HostTerminal&) = delete;

  // The controlling terminal's descriptor, -1 without one.
  [[nodiscard]] int fd() const { return tty_fd_; }
  // Whether there is a controlling terminal whose settings could be kept.
  [[nodiscard]] bool usable() const { return tty_ && tty_->usable(); }
  [[nodiscard]] bool keyboard_is_ours() const;
  // Whether a key waits on the controlling terminal, without reading it.
  [[nodiscard]] bool key_waits() const;
  // The same two for a program that tests the key round after round (`now_ns` on the host's
  // clock): whether the keyboard is the job's is asked of the terminal at most once within
  // owner_fresh_ns, whether a key waits at most once within key_fresh_ns, and answered from
  // that in between, so a test of a keyboard where nothing changed costs no system call. A
  // key waits then at most key_fresh_ns longer to be seen.
  bool keyboard_is_ours(std::uint64_t now_ns);
  bool key_waits(std::uint64_t now_ns);
  // What a sleep's poll of the terminal found as it ended, kept as a test of the key would.
  void key_seen(bool waits, std::uint64_t now_ns);
  static constexpr std::uint64_t key_fresh_ns = 1'000'000;
  static constexpr std::uint64_t owner_fresh_ns = 100'000'000;
  // Keys one at a time on the controlling terminal, without echo; Enter comes as CR, as the
  // console's key read gives it (a CR echoed goes back to the start of the line, an LF would
  // start a new one). Ctrl-C still raises SIGINT.
  void keys();
  // Standard input read key by key (getch), or line by line (read_line) as the terminal
  // edits lines, when it is a terminal.
  void input_keys();
  void input_lines();
  // Text for the controlling terminal, if there is one.
  void write(const std::string& text) const;

 private:
  int tty_fd_ = -1;
  bool ours_ = false;
  std::uint64_t ours_asked_ns_ = 0;
  bool ours_known_ = false;
  std::uint64_t no_key_ns_ = 0;  // when the terminal last said no key waits
  bool no_key_known_ = false;
  std::unique_ptr<sys::TerminalMode> tty_;
  std::unique_ptr<sys::TerminalMode> stdin_;
};

}  // namespace zvx
