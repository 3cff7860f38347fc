#include "driver/zvxd/cli/option_parser.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "driver/zvxd/cli/config_file.h"
#include "driver/zvxd/cli/option_values.h"

#include "wire/monitor.h"

namespace zvx::zvxd {

namespace {

// The command words; without one zvxd starts the driver.
struct CommandWord {
  std::string_view word;
  Command command;
};
constexpr CommandWord command_words[] = {{"status", Command::status},
                                         {"stop", Command::stop},
                                         {"monitor", Command::monitor},
                                         {"check", Command::check},
                                         {"reload", Command::reload}};

constexpr std::uint64_t most_clients = 65'536;

const CommandWord* find_command(std::string_view word) {
  for (const CommandWord& c : command_words) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

std::string_view command_name(Command command) {
  for (const CommandWord& c : command_words) {
    if (c.command == command) return c.word;
  }
  return "starting the driver";
}

// What the options set as the file and the command line are read: the settings, the core's
// options, and the receive time-out, which is set on the core's configuration once it is made.
// The file's ports and served ports are kept apart from the command line's, which replace
// them port by port; the other settings are simply set again, the command line's last.
struct Parsing {
  Parsing(Options& o, driver::ConfigParser& d, driver::ConfigParser& f)
      : options(o), driver_options(d), file_ports(f) {}
  Options& options;
  driver::ConfigParser& driver_options;  // --board, --version-level and the command line's --port
  driver::ConfigParser& file_ports;      // the file's --port
  std::uint64_t receive_timeout_ms = 0;
  bool in_file = false;
  std::string where;  // "FILE:LINE" of the word being read; empty on the command line
  bool file_port = false;
  bool line_port = false;
  std::map<int, std::string> port_where[2];  // [in_file]: where each port was named
  std::vector<ServeRfc2217> file_serve;
  std::vector<std::string> serve_where[2];   // [in_file], as the served ports
};

using Setter = bool (*)(Parsing& p, std::string_view value, std::string& error);

// One option: its name, the word `zvxd --help` shows for its value (none: it takes no value),
// whether it belongs to starting the driver (refused with a command word), its lines of help,
// and what it sets.
struct OptionRow {
  std::string_view name;
  std::string_view value;
  bool starts_driver;
  std::string_view help;
  Setter set;
};

bool set_text(std::string_view value, std::string& field, const char* missing, std::string& error) {
  if (value.empty()) {
    error = missing;
    return false;
  }
  field = value;
  return true;
}

bool set_driver_option(Parsing& p, std::string_view name, std::string_view value,
                       std::string& error) {
  driver::ConfigParser& parser = p.in_file && name == "--port" ? p.file_ports : p.driver_options;
  if (!parser.take(name, value)) {
    error = parser.error();
    return false;
  }
  if (name == "--port") {
    (p.in_file ? p.file_port : p.line_port) = true;
    // Which ports the word named, so that a later error can say where they came from.
    driver::ConfigParser alone;
    if (alone.take(name, value)) {
      for (const driver::PortConfig& port : alone.finish().ports) {
        p.port_where[p.in_file ? 1 : 0][port.number] = p.where;
      }
    }
  }
  return true;
}

constexpr OptionRow option_rows[] = {
    {"--config", "FILE", false,
     "read the options from FILE, one a line without their \"--\" (see\n"
     "zvxd.conf(5)); without it zvxd reads $XDG_CONFIG_HOME/zvx/zvxd.conf\n"
     "(else ~/.config/zvx/zvxd.conf), or /etc/zvx/zvxd.conf for root,\n"
     "when it exists. The command line adds to the file and overrides it:\n"
     "its --port replaces the file's ports of the same numbers",
     [](Parsing& p, std::string_view v, std::string& e) {
       return set_text(v, p.options.config_path, "--config needs a file name", e);
     }},
    {"--socket", "PATH", false,
     "the socket to serve on; default: $ZVX_DRIVER, else\n"
     "$XDG_RUNTIME_DIR/zvx/driver.sock, else /tmp/zvx-<uid>/driver.sock\n"
     "(the programs look in the same places)",
     [](Parsing& p, std::string_view v, std::string& e) {
       return set_text(v, p.options.socket, "--socket needs a path", e);
     }},
    {"--foreground", "", true,
     "stay in the foreground, messages on standard error; without it zvxd\n"
     "detaches and returns as soon as the socket accepts connections, and\n"
     "its messages go to syslog (the journal)",
     [](Parsing& p, std::string_view, std::string&) {
       p.options.foreground = true;
       return true;
     }},
    {"--log", "FILE", true,
     "append the driver's messages (refused clients, failures) to FILE,\n"
     "each line with the time, instead of syslog or standard error; a\n"
     "regular file of this user (created 0600; a symbolic link, FIFO,\n"
     "folder or device there is refused)",
     [](Parsing& p, std::string_view v, std::string& e) {
       return set_text(v, p.options.log, "--log needs a file name", e);
     }},
    {"--watch", "", false,
     "with status: show every port's queues, rates, lines and far end,\n"
     "refreshed every second, until a key is pressed or a signal comes",
     [](Parsing& p, std::string_view, std::string&) {
       p.options.watch = true;
       return true;
     }},
    {"--raw", "", false,
     "with monitor: write the characters alone, as they crossed, both ways\n"
     "in the order they came",
     [](Parsing& p, std::string_view, std::string&) {
       p.options.raw = true;
       return true;
     }},
    {"--wall-time", "", false,
     "with monitor: show the local wall time to the microsecond instead of\n"
     "the time since the monitor began",
     [](Parsing& p, std::string_view, std::string&) {
       p.options.wall_time = true;
       return true;
     }},
    {"--group", "NAME", true,
     "let the members of group NAME use the driver too (the socket becomes\n"
     "0660 and is given to the group); otherwise only the driver's own user\n"
     "and root may connect",
     [](Parsing& p, std::string_view v, std::string&) {
       p.options.group = v;
       return true;
     }},
    {"--trace", "FILE", true,
     "append one line per service call to FILE, a regular file of this\n"
     "user (created 0600; a symbolic link or a FIFO there is refused): the\n"
     "time the answer went back, the program's name and pid, the service's\n"
     "name, the registers as they came in and, after \"->\", as they went back:\n"
     "  14:03:27.512 lineconf[4711] Read Port Settings AX=0C00 BX=0000\n"
     "  CX=0000 DX=0001 SI=0000 ES=0000 -> AX=0003 BX=2580 CX=0000 DX=0001\n"
     "  SI=0000 ES=0000\n"
     "(one line; a call whose program went away ends in \"-> cancelled\"); a\n"
     "call that carried bytes (String Output's, String Input's, a port\n"
     "record) ends with them: \"carried 2: 61 62 |ab|\".\n"
     "It shows every call's registers, characters sent one at a time among\n"
     "them (a traced driver gives no client channels, so every call goes\n"
     "on the socket); a write that fails is said once in the driver's\n"
     "messages and in zvxd status",
     [](Parsing& p, std::string_view v, std::string& e) {
       return set_text(v, p.options.trace, "--trace needs a file name", e);
     }},
    {"--receive-timeout", "MS", true,
     "how long Receive Character (02h) waits for a character and String\n"
     "Input (0Fh) for an idle line, in milliseconds (default 1000)",
     [](Parsing& p, std::string_view v, std::string& e) {
       if (parse_milliseconds(v, p.receive_timeout_ms)) return true;
       e = "--receive-timeout takes milliseconds, 1 to 3600000, not " + std::string(v);
       return false;
     }},
    {"--max-clients", "N", true,
     "serve at most N connections at once, 1 to 65536 (default 256); one\n"
     "more is refused with a message",
     [](Parsing& p, std::string_view v, std::string& e) {
       std::uint64_t n = 0;
       if (!parse_count(v, 1, most_clients, n)) {
         e = "--max-clients takes a number of clients, 1 to " + std::to_string(most_clients) +
             ", not " + std::string(v);
         return false;
       }
       p.options.max_clients = n;
       return true;
     }},
    {"--frame-timeout", "MS", true,
     "close a connection whose request stays unfinished this long, in\n"
     "milliseconds (default 10000)",
     [](Parsing& p, std::string_view v, std::string& e) {
       if (parse_milliseconds(v, p.options.frame_timeout_ms)) return true;
       e = "--frame-timeout takes milliseconds, 1 to 3600000, not " + std::string(v);
       return false;
     }},
    {"--version-level", "N", true,
     "the driver version level service 06h answers, 0 to 255 (default 21)",
     [](Parsing& p, std::string_view v, std::string& e) {
       return set_driver_option(p, "--version-level", v, e);
     }},
    {"--board", "BASE:SEGMENT:KB", true,
     "the board's I/O base port and its RAM window's segment, both in\n"
     "hexadecimal, and the window's size, 8, 32 or 64 KB (default 300:D000:64)",
     [](Parsing& p, std::string_view v, std::string& e) {
       return set_driver_option(p, "--board", v, e);
     }},
    {"--port", "SPEC", true,
     "a port or a range of ports and how their far end is wired:\n"
     "  --port 0-7=loop     ports 0 to 7 each with a loopback plug\n"
     "  --port 8+9=pair     ports 8 and 9 wired to each other (null modem)\n"
     "  --port 12=open      port 12 with nothing plugged in\n"
     "  --port 10=pty:/tmp/zvx-port10\n"
     "                      port 10's far end a pseudo-terminal: any serial\n"
     "                      program opens its slave (zvxd status names it;\n"
     "                      with :LINK also through that symbolic link)\n"
     "  --port 11=tty:/dev/ttyUSB0\n"
     "                      port 11 on a real serial device, which takes the\n"
     "                      port's settings, protocol and modem lines\n"
     "  --port 13=rfc2217:HOST:TCPPORT\n"
     "                      port 13 on a remote serial port behind an RFC 2217\n"
     "                      server (ser2net, a console server, another zvxd);\n"
     "                      zvxd reconnects by itself when it drops; over TLS\n"
     "                      with ,tls: the server's certificate is checked\n"
     "                      against ,ca=FILE or the system's store and its\n"
     "                      name against HOST (,cert=FILE,key=FILE: this\n"
     "                      end's, for a server that asks for one)\n"
     "each may add ,baud=N (1 to 4000000) and ,lcr=HH (the line control byte\n"
     "in hexadecimal) for its starting settings, 9600 and 03h (8N1) by default:\n"
     "  --port 0-3=loop,baud=115200 --port 4+5=pair,lcr=1A\n"
     "Ports not named are not board ports.",
     [](Parsing& p, std::string_view v, std::string& e) {
       return set_driver_option(p, "--port", v, e);
     }},
    {"--serve-rfc2217", "[ADDRESS:]TCPPORT=N[,SETTING]...", true,
     "serve board port N to RFC 2217 clients (pyserial's rfc2217:// URLs,\n"
     "another zvxd) at TCPPORT (0: one the kernel picks; zvxd status names\n"
     "it), on 127.0.0.1 unless ADDRESS is named. The settings:\n"
     "  clients=K           K clients at once (default 1, at most 64): the\n"
     "                      line's input goes to each, their output in turn\n"
     "  tls,cert=FILE,key=FILE\n"
     "                      over TLS with this certificate and key (a key\n"
     "                      another user can read is refused)\n"
     "  ca=FILE             with tls: a client must present a certificate\n"
     "                      this authority signed\n"
     "Without tls the protocol has no encryption and no authentication: a\n"
     "port served on another address is open to everyone on that network.",
     [](Parsing& p, std::string_view v, std::string& e) {
       ServeRfc2217 serve;
       if (!parse_serve(v, serve, e)) return false;
       (p.in_file ? p.file_serve : p.options.serve_rfc2217).push_back(serve);
       p.serve_where[p.in_file ? 1 : 0].push_back(p.where);
       return true;
     }},
};

const OptionRow* find_option(std::string_view name) {
  for (const OptionRow& o : option_rows) {
    if (o.name == name) return &o;
  }
  return nullptr;
}


}  // namespace

namespace {

// "FILE:LINE: " before a message about a word of the file; nothing on the command line.
std::string at(const std::string& where) { return where.empty() ? std::string() : where + ": "; }

// Sets one option from the file or the command line; false with a message in `error`.
bool take_option(Parsing& p, const OptionRow& option, std::string_view value, std::string& error) {
  if (!option.set(p, value, error)) {
    error = at(p.where) + error;
    return false;
  }
  return true;
}

// Reads the configuration file's words into `p`; false with a message naming the file, line
// and word.
bool take_file(Parsing& p, const std::string& path, const ConfigLoader& load, std::string& error) {
  std::vector<ConfigWord> words;
  if (!read_config(path, load, words, error)) return false;
  p.in_file = true;
  for (const ConfigWord& w : words) {
    p.where = w.where;
    const std::string shown = w.name.substr(2);
    const OptionRow* option = find_option(w.name);
    // The file describes the driver (and its socket); the commands' own words stay on the
    // command line.
    if (option == nullptr || (!option->starts_driver && w.name != "--socket")) {
      error = at(w.where) + "unknown word " + shown + (option != nullptr ? " in a file" : "") +
              "; zvxd.conf(5) lists them";
      return false;
    }
    const bool takes_value = !option->value.empty();
    if (takes_value && w.value.empty()) {
      error = at(w.where) + shown + " needs a value";
      return false;
    }
    if (!takes_value && !w.value.empty()) {
      error = at(w.where) + shown + " takes no value";
      return false;
    }
    if (!take_option(p, *option, w.value, error)) return false;
  }
  p.in_file = false;
  p.where.clear();
  return true;
}

}  // namespace

// The help's list of options, made from the table: each name and value, then its lines of
// help from the 21st column (on a line of their own when the name and value are longer).
std::string options_help() {
  constexpr std::size_t help_column = 20;
  std::string text;
  for (const OptionRow& o : option_rows) {
    std::string head = "  " + std::string(o.name);
    if (!o.value.empty()) head += " " + std::string(o.value);
    text += head;
    if (head.size() < help_column) {
      text += std::string(help_column - head.size(), ' ');
    } else {
      text += "\n" + std::string(help_column, ' ');
    }
    for (const char ch : o.help) {
      text += ch;
      if (ch == '\n') text += std::string(help_column, ' ');
    }
    text += "\n";
  }
  return text;
}

bool parse_options(int argc, const char* const* argv, Options& options, std::string& error) {
  return parse_options(argc, argv, options, error, load_config_from_disk);
}

bool parse_options(int argc, const char* const* argv, Options& options, std::string& error,
                   const ConfigLoader& load) {
  options.command_line.assign(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 1));
  driver::ConfigParser driver_options;
  driver::ConfigParser file_ports;
  Parsing parsing{options, driver_options, file_ports};
  // The command line first, its words kept to be set after the file's.
  struct LineWord {
    const OptionRow* option;
    std::string_view value;
  };
  std::vector<LineWord> line_words;
  // The first option that belongs to starting the driver, refused once a command word is seen
  // (before or after it).
  std::string serve_option;
  bool command_given = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--help" || word == "-h") {
      options.command = Command::help;
      return true;
    }
    if (word == "--version") {
      options.command = Command::version;
      return true;
    }
    if (const CommandWord* c = find_command(word)) {
      if (command_given) {
        error = "one command at a time: " + std::string(word) + " after " +
                std::string(command_name(options.command));
        return false;
      }
      command_given = true;
      options.command = c->command;
      continue;
    }
    // The ports a monitor watches are the words after its command word.
    if (options.command == Command::monitor && !word.starts_with("-")) {
      std::uint64_t port = 0;
      if (!parse_count(word, 0, 255, port)) {
        error = "monitor: " + std::string(word) + " is no port number (0 to 255)";
        return false;
      }
      options.monitor_ports.push_back(static_cast<std::uint16_t>(port));
      continue;
    }
    std::string_view name = word;
    std::string_view value;
    bool joined = false;
    if (const std::size_t eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
      joined = true;
    }
    const OptionRow* option = find_option(name);
    if (option == nullptr) {
      error = "unknown option " + std::string(word) + "; zvxd --help lists them";
      return false;
    }
    const bool takes_value = !option->value.empty();
    if (!takes_value && joined) {
      error = std::string(name) + " takes no value";
      return false;
    }
    if (takes_value && !joined) {
      if (i + 1 >= argc) {
        error = std::string(name) + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (option->starts_driver && serve_option.empty()) serve_option = name;
    if (option->name == "--config") {
      // Read before the rest, whichever place it has.
      if (!option->set(parsing, value, error)) return false;
      continue;
    }
    line_words.push_back(LineWord{option, value});
  }
  // check describes the board the file and the command line give; status, stop and reload
  // take nothing of it but the socket.
  if (options.command != Command::serve && options.command != Command::check &&
      !serve_option.empty()) {
    error = serve_option + " is an option for starting the driver, not for " +
            std::string(command_name(options.command));
    return false;
  }
  std::string file = options.config_path;
  if (file.empty() && !options.default_config.empty()) {
    struct stat st{};
    if (::stat(options.default_config.c_str(), &st) == 0 || errno != ENOENT) {
      file = options.default_config;
    }
  }
  // Named as the driver's status shows it; the driver keeps its folder, so a reload reads the
  // same file.
  if (!file.empty() && file.front() != '/') {
    if (char* here = ::getcwd(nullptr, 0)) {
      file = std::string(here) + "/" + file;
      std::free(here);
    }
  }
  if (!file.empty() && (options.command == Command::status || options.command == Command::stop)) {
    // Only the file's socket counts, and a file being mended does not keep a driver from
    // being asked or stopped.
    Options scratch;
    driver::ConfigParser scratch_driver;
    driver::ConfigParser scratch_ports;
    Parsing p{scratch, scratch_driver, scratch_ports};
    std::string ignored;
    if (take_file(p, file, load, ignored)) options.socket = scratch.socket;
  } else if (!file.empty()) {
    if (!take_file(parsing, file, load, error)) return false;
    options.config_file = file;
  }
  for (const LineWord& w : line_words) {
    if (!w.option->set(parsing, w.value, error)) return false;
  }
  if (options.watch && options.command != Command::status) {
    error = "--watch goes with status: zvxd status --watch";
    return false;
  }
  if ((options.raw || options.wall_time) && options.command != Command::monitor) {
    error = std::string(options.raw ? "--raw" : "--wall-time") +
            " goes with monitor: zvxd monitor [--raw] [--wall-time] PORT...";
    return false;
  }
  if (options.command == Command::monitor) {
    if (options.monitor_ports.empty()) {
      error = "monitor needs the ports to watch: zvxd monitor PORT...";
      return false;
    }
    for (std::size_t k = 0; k < options.monitor_ports.size(); ++k) {
      for (std::size_t j = 0; j < k; ++j) {
        if (options.monitor_ports[j] == options.monitor_ports[k]) {
          error = "monitor: port " + std::to_string(options.monitor_ports[k]) + " is named twice";
          return false;
        }
      }
    }
    if (options.monitor_ports.size() > wire::max_monitor_ports) {
      error = "monitor watches at most " + std::to_string(wire::max_monitor_ports) + " ports";
      return false;
    }
  }
  options.config = driver_options.finish();
  // The command line's ports replace the file's of the same numbers, and a pair of the file
  // goes whole when one of its ports is named again.
  if (parsing.file_port) {
    const std::vector<driver::PortConfig> from_line =
        parsing.line_port ? options.config.ports : std::vector<driver::PortConfig>{};
    const auto named = [&](int number) {
      return std::any_of(from_line.begin(), from_line.end(),
                         [number](const driver::PortConfig& p) { return p.number == number; });
    };
    options.config.ports = from_line;
    for (const driver::PortConfig& p : file_ports.finish().ports) {
      if (named(p.number) || (p.partner >= 0 && named(p.partner))) continue;
      options.config.ports.push_back(p);
    }
    std::sort(options.config.ports.begin(), options.config.ports.end(),
              [](const driver::PortConfig& a, const driver::PortConfig& b) {
                return a.number < b.number;
              });
  }
  const auto port_where = [&](int number) {
    const auto line = parsing.port_where[0].find(number);
    if (parsing.line_port && line != parsing.port_where[0].end()) return line->second;
    const auto in_file = parsing.port_where[1].find(number);
    return in_file != parsing.port_where[1].end() ? in_file->second : std::string();
  };
  // Served ports: the command line's replace the file's for the same board port.
  std::vector<std::string> serve_where = parsing.serve_where[0];
  for (std::size_t k = 0; k < parsing.file_serve.size(); ++k) {
    const ServeRfc2217& f = parsing.file_serve[k];
    if (std::any_of(options.serve_rfc2217.begin(), options.serve_rfc2217.end(),
                    [&f](const ServeRfc2217& s) { return s.port == f.port; })) {
      continue;
    }
    options.serve_rfc2217.push_back(f);
    serve_where.push_back(parsing.serve_where[1][k]);
  }
  for (std::size_t k = 0; k < options.serve_rfc2217.size(); ++k) {
    const ServeRfc2217& serve = options.serve_rfc2217[k];
    if (options.config.port(serve.port) == nullptr) {
      error = at(serve_where[k]) + "--serve-rfc2217: port " + std::to_string(serve.port) +
              " is not a board port";
      return false;
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (options.serve_rfc2217[j].port == serve.port) {
        error = at(serve_where[k]) + "--serve-rfc2217: port " + std::to_string(serve.port) +
                " is served twice";
        return false;
      }
    }
  }
  // A pty link or a device is one port's far end: a second port there would take it over.
  const auto far_end_path = [](const driver::PortConfig& p) {
    const bool named = p.link == driver::LinkKind::pty || p.link == driver::LinkKind::tty;
    return named ? std::string_view(p.path) : std::string_view();
  };
  for (std::size_t k = 0; k < options.config.ports.size(); ++k) {
    const driver::PortConfig& port = options.config.ports[k];
    if (far_end_path(port).empty()) continue;
    for (std::size_t j = 0; j < k; ++j) {
      if (far_end_path(options.config.ports[j]) == far_end_path(port)) {
        error = at(port_where(port.number)) + "--port: " + port.path +
                " is the far end of two ports, " + std::to_string(options.config.ports[j].number) +
                " and " + std::to_string(port.number);
        return false;
      }
    }
  }
  if (parsing.receive_timeout_ms != 0) {
    options.config.receive_timeout_ns = parsing.receive_timeout_ms * 1'000'000;
  }
  return true;
}

}  // namespace zvx::zvxd
