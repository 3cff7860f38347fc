/*
 * Builds the text of zvxd --help from two hand-written parts with the list of options between
 * them. That list comes from options_help(), made from the table the parser itself uses, so a new
 * option appears there without a change here. The usage lines, the default board and the signals
 * are plain text and have to be kept in step by hand.
 */
#include "driver/zvxd/cli/option_parser.h"

#include <string>

namespace zvx::zvxd {

const char* help_text() {
  // Static, so the text is put together once, on the first call, and the pointer returned below
  // stays good after it. options_help() ends in a line break and the literal after it begins with
  // one, which makes the blank line before "With no --port".
  static const std::string text = R"(zvxd: the resident port driver of the Zorvaplex board.

It serves the board's ports to the suite's programs (svcmenu, loopcheck, portdump, portfeed,
portopt, lineconf, memprobe) over a Unix socket, the way the DOS driver served INT 14H.

Usage:
  zvxd [--config FILE] [--socket PATH] [--foreground] [--group NAME] [--trace FILE] [--log FILE]
       [--receive-timeout MS] [--max-clients N] [--frame-timeout MS] [--version-level N]
       [--board BASE:SEGMENT:KB] [--port SPEC]...
       [--serve-rfc2217 [ADDRESS:]TCPPORT=N[,SETTING]...]...
  zvxd status [--watch] [--socket PATH]
                                tell whether a driver runs and what it serves;
                                exit status 0 when one runs, 1 when none does
  zvxd stop [--socket PATH]     stop the running driver and wait until it is gone
  zvxd monitor [--raw] [--wall-time] [--socket PATH] PORT...
                                show what crosses the ports' lines as it crosses,
                                each way, with its time, until a signal
  zvxd check [--config FILE] [options]
                                read and check the configuration file (and the
                                devices and files it names), print the board it
                                describes; exit status 0 when it is sound, 1 when not
  zvxd reload [--config FILE] [--socket PATH]
                                have the running driver read its own file again
                                (as SIGUSR1 does; --config only finds the socket):
                                ports whose line did not change keep their
                                clients; exit status 0 when it took the file
  zvxd --help                   this text
  zvxd --version                the suite's version
Options may come before the command word as well as after it.

Options:
)" + options_help() + R"(
With no --port, zvxd serves the default board: ports 0-7 looped back, 8 and 9 a null-modem
pair, the registers at 300h and a 64 KB window at D000h.

Signals: SIGTERM, SIGINT and SIGHUP stop the driver cleanly; the socket and its lock file
are removed. SIGUSR1 reads the configuration file again, as zvxd reload.

Started by a service manager with a listening Unix socket (LISTEN_FDS and LISTEN_PID, as
systemd's zvxd.socket passes it), zvxd serves on that socket and leaves it in place at stop.
)";
  // The caller must not free this.
  return text.c_str();
}

}  // namespace zvx::zvxd
