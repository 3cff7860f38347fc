// zvxd's settings: what the command line chose (cli/option_parser.h reads it), for the
// daemon and its network ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/core/config.h"

namespace zvx::zvxd {

// --serve-rfc2217 [ADDRESS:]TCPPORT=N[,tls,cert=FILE,key=FILE[,ca=FILE]][,clients=K]: board
// port N for RFC 2217 clients on ADDRESS (the loopback address unless one is named) at TCPPORT
// (0: one the kernel picks), over TLS with tls (with ca=, a client must present a
// certificate that authority signed), to K clients at once.
inline constexpr std::size_t most_served_clients = 64;
struct ServeRfc2217 {
  std::string address = "127.0.0.1";
  unsigned tcp_port = 0;
  int port = 0;
  driver::TlsFiles tls{};
  std::size_t clients = 1;
};

enum class Command { serve, status, stop, monitor, check, reload, help, version };

struct Options {
  Command command = Command::serve;
  std::string socket;  // the default path when empty
  bool foreground = false;
  std::string group;   // members of this group may use the driver too
  std::string trace;   // file that gets one line per service call
  std::string log;     // file for the driver's messages; else syslog once detached
  bool watch = false;  // status: refresh until a key or a signal
  // monitor: the ports watched, the characters alone, the wall time for the time
  std::vector<std::uint16_t> monitor_ports;
  bool raw = false;
  bool wall_time = false;
  int passed_socket = -1;  // a listening socket from a service manager (LISTEN_FDS), or -1
  // Connections served at once; one more is refused with a line in the log. Each costs at
  // most a few largest frames of memory (Server says how much), so this bounds the daemon.
  std::size_t max_clients = 256;
  // How long a frame may stay unfinished (its first bytes came, the rest did not) before the
  // connection is closed: a client cannot hold a buffer by sending a frame slowly.
  std::uint64_t frame_timeout_ms = 10'000;
  driver::DriverConfig config;
  std::vector<ServeRfc2217> serve_rfc2217;
  // The configuration file: the one --config names, else `default_config` when it exists
  // (the caller names it; none when empty). `config_file` is the one that was read (empty:
  // none), and `command_line` the words after the program's name, kept so that a reload
  // reads the file again under the same command line.
  std::string config_path;
  std::string default_config;
  std::string config_file;
  std::vector<std::string> command_line;
};

// Reads the settings again as the start read them (the configuration file under the same
// command line, `started.command_line`) into `fresh`; false with a message in `error`. The
// command hands its parser to the daemon this way, so that a reload reads the file as a start
// does without the daemon knowing the command's words.
using SettingsReader =
    std::function<bool(const Options& started, Options& fresh, std::string& error)>;

}  // namespace zvx::zvxd
