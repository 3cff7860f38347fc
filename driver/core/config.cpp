/*
 * Builds a driver configuration from command-line options and explains the first one it refuses.
 * parse_driver_options splits the arguments into option and value and hands each pair to a
 * ConfigParser, whose take() passes it to the method for that option. These check the whole value
 * before changing the configuration, and report through fail(). finish() then yields the result,
 * with the default ports when no --port was accepted.
 */
#include "driver/core/config.h"

#include <algorithm>
#include <charconv>

namespace zvx::driver {

namespace {

constexpr int highest_port = 255;

// A whole decimal number, nothing around it.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
  // Twelve digits fit easily in 64 bits, so the callers' range checks see the true number. The end
  // test refuses trailing text such as "8x", and from_chars itself takes no sign or leading blank
  // for an unsigned value.
  if (text.empty() || text.size() > 12) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc{} && end == text.data() + text.size();
}

// A whole hexadecimal number without prefix or suffix.
bool parse_hex(std::string_view text, std::uint64_t& value) {
  // A "0x" prefix fails too: from_chars reads the 0 and stops at the x, short of the end.
  if (text.empty() || text.size() > 8) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_port_number(std::string_view text, int& port) {
  std::uint64_t v = 0;
  if (!parse_decimal(text, v) || v > highest_port) return false;
  port = static_cast<int>(v);
  return true;
}

// HOST:TCPPORT, the port 1 to 65535; the host anything without blanks (a name, an IPv4
// address, or an IPv6 one in brackets).
bool valid_server(std::string_view text) {
  // The last colon splits host from port, so the colons of a bracketed IPv6 host stay with the
  // host. A colon at position 0 means the host is empty.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::uint64_t port = 0;
  if (!parse_decimal(text.substr(colon + 1), port) || port == 0 || port > 65535) return false;
  return text.substr(0, colon).find_first_of(" \t,") == std::string_view::npos;
}

std::string quoted(std::string_view text) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "\"" + std::string.
  std::string q;
  q.reserve(text.size() + 2);
  q += '"';
  q.append(text);
  q += '"';
  return q;
}

}  // namespace

std::string_view link_name(LinkKind kind) {
  for (const auto& l : link_names) {
    if (l.kind == kind) return l.name;
  }
  return {};
}

DriverConfig DriverConfig::default_board() {
  DriverConfig c;
  for (int n = 0; n < 8; ++n) c.ports.push_back(PortConfig{n, LinkKind::loop, -1});
  // A pair is stored as two entries, each naming the other as its peer; -1 stands for no peer.
  c.ports.push_back(PortConfig{8, LinkKind::pair, 9});
  c.ports.push_back(PortConfig{9, LinkKind::pair, 8});
  return c;
}

// The pointer leads into the ports vector, so adding or sorting ports makes it stale. It is null
// when the number is not configured.
const PortConfig* DriverConfig::port(int number) const {
  for (const auto& p : ports) {
    if (p.number == number) return &p;
  }
  return nullptr;
}

// Tells parse_driver_options that a bare option takes the next argument as its value. An option
// added to take() must be added here as well, or it works only in the --name=value form.
bool ConfigParser::is_option(std::string_view option) {
  return option == "--port" || option == "--board" || option == "--version-level";
}

// Returns false in every case, so a check can record its message and leave in one statement.
bool ConfigParser::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

bool ConfigParser::take(std::string_view option, std::string_view value) {
  error_.clear();
  if (option == "--port") return take_port(value);
  if (option == "--board") return take_board(value);
  if (option == "--version-level") return take_version_level(value);
  return fail("unknown option " + quoted(option));
}

bool ConfigParser::take_port(std::string_view spec) {
  const std::string shown = "--port " + quoted(spec) + ": ";
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos) {
    return fail(shown +
                "expected PORTS=LINK, for example 0-7=loop, 8+9=pair, 12=open, 10=pty or "
                "11=tty:/dev/ttyUSB0");
  }
  const std::string_view ports = spec.substr(0, eq);
  std::string_view rest = spec.substr(eq + 1);
  // The first comma ends the link, so a path cannot contain one. The first colon after that ends
  // the link's name: "rfc2217:host:2001" gives the name "rfc2217" and the path "host:2001". When
  // either mark is absent, substr with npos keeps the whole text.
  const auto comma = rest.find(',');
  std::string_view kind_text = rest.substr(0, comma);
  rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  // pty:LINK and tty:DEVICE carry a path after the link's name.
  const auto colon = kind_text.find(':');
  const bool has_path = colon != std::string_view::npos;
  const std::string_view path = has_path ? kind_text.substr(colon + 1) : std::string_view{};
  kind_text = kind_text.substr(0, colon);

  const LinkName* kind = nullptr;
  for (const auto& l : link_names) {
    if (l.name == kind_text) kind = &l;
  }
  if (kind == nullptr) {
    return fail(shown + "unknown link " + quoted(kind_text) +
                         " (loop, pair, open, pty, tty or rfc2217)");
  }
  if (kind->kind == LinkKind::tty && (!has_path || path.empty())) {
    return fail(shown + "a tty link names its device, as 11=tty:/dev/ttyUSB0");
  }
  // A bare "pty" is accepted without a path; just the colon with nothing behind it is refused.
  if (kind->kind == LinkKind::pty && has_path && path.empty()) {
    return fail(shown + "pty: takes the path of the link to make, as 10=pty:/tmp/zvx-port10");
  }
  if (kind->kind == LinkKind::rfc2217 && !valid_server(path)) {
    return fail(shown + "an rfc2217 link names its server as HOST:TCPPORT, as "
                        "13=rfc2217:192.0.2.7:2001");
  }
  if (has_path && kind->kind != LinkKind::pty && kind->kind != LinkKind::tty &&
      kind->kind != LinkKind::rfc2217) {
    return fail(shown + "only a pty, a tty or an rfc2217 link takes a path");
  }

  int first = 0;
  int last = 0;
  // The link kind decides how the port part is read, which is why it was resolved first: "8+9"
  // needs a pair, and "0-7" or "5" any other link. A single port becomes a range with equal ends,
  // so the code below handles both alike.
  const auto plus = ports.find('+');
  const auto dash = ports.find('-');
  if (kind->kind == LinkKind::pair) {
    if (plus == std::string_view::npos || !parse_port_number(ports.substr(0, plus), first) ||
        !parse_port_number(ports.substr(plus + 1), last)) {
      return fail(shown + "a pair is two port numbers from 0 to 255 joined by +, as 8+9");
    }
    if (first == last) return fail(shown + "a port cannot be paired with itself");
  } else if (plus != std::string_view::npos) {
    return fail(shown + "A+B names a pair; use " + std::string(ports) + "=pair");
  } else if (dash != std::string_view::npos) {
    if (!parse_port_number(ports.substr(0, dash), first) ||
        !parse_port_number(ports.substr(dash + 1), last)) {
      return fail(shown + "a range is two port numbers from 0 to 255 joined by -, as 0-7");
    }
    if (last < first) return fail(shown + "the range runs downwards");
  } else {
    if (!parse_port_number(ports, first)) {
      return fail(shown + "a port number is 0 to 255");
    }
    last = first;
  }
  // Compares the ends and not the notation, so "10-10" with a path still passes as one port.
  if (has_path && last != first) {
    return fail(shown + "one path serves one port; name each port with its own --port");
  }

  std::uint32_t baud = default_baud;
  std::uint8_t line_control = default_line_control;
  TlsFiles tls;
  const bool network = kind->kind == LinkKind::rfc2217;
  // `more` tracks whether a comma was seen, not whether text is left. "loop" therefore has no
  // settings, while "loop," has one empty setting, which is refused as unknown. A setting given
  // twice keeps its last value.
  bool more = comma != std::string_view::npos;
  while (more) {
    const auto next = rest.find(',');
    const std::string_view setting = rest.substr(0, next);
    more = next != std::string_view::npos;
    rest = more ? rest.substr(next + 1) : std::string_view{};
    std::uint64_t v = 0;
    if (setting.starts_with("baud=")) {
      if (!parse_decimal(setting.substr(5), v) || v < slowest_baud || v > fastest_baud) {
        return fail(shown + "baud= takes a rate from " + std::to_string(slowest_baud) + " to " +
                    std::to_string(fastest_baud));
      }
      baud = static_cast<std::uint32_t>(v);
    } else if (setting.starts_with("lcr=")) {
      if (!parse_hex(setting.substr(4), v) || v > 0xFF) {
        return fail(shown + "lcr= takes a line control byte in hexadecimal, 00 to FF");
      }
      line_control = static_cast<std::uint8_t>(v);
    } else if (network && setting == "tls") {
      tls.on = true;
    } else if (network && (setting.starts_with("ca=") || setting.starts_with("cert=") ||
                           setting.starts_with("key="))) {
      const auto eq_at = setting.find('=');
      const std::string_view file = setting.substr(eq_at + 1);
      if (file.empty()) return fail(shown + std::string(setting) + " names a file");
      // Three names are possible here, so two letters settle it: "ca" by its second letter, "cert"
      // as the other one with c, and "key" as the rest.
      std::string& field = setting[0] == 'c' ? (setting[1] == 'a' ? tls.ca : tls.cert) : tls.key;
      field = std::string(file);
    } else {
      return fail(shown + "unknown setting " + quoted(setting) +
                  (network ? " (baud=N, lcr=HH, tls, ca=FILE, cert=FILE or key=FILE)"
                           : " (baud=N or lcr=HH)"));
    }
  }
  // Checked after the loop so that the settings may come in any order: "ca=FILE,tls" is as good as
  // "tls,ca=FILE". A ca= file may stand alone with tls, but cert= and key= need each other.
  if (!tls.on && (!tls.ca.empty() || !tls.cert.empty() || !tls.key.empty())) {
    return fail(shown + "ca=, cert= and key= are for a TLS link: add tls");
  }
  if (tls.cert.empty() != tls.key.empty()) {
    return fail(shown + "cert= and key= go together: this end's certificate and its key");
  }

  // New ports are gathered apart and join the configuration only once all of them are known to be
  // free. With 3 taken, "0-7=loop" is refused as a whole and adds none of its eight ports.
  std::vector<PortConfig> adding;
  if (kind->kind == LinkKind::pair) {
    adding.push_back(PortConfig{first, LinkKind::pair, last, baud, line_control});
    adding.push_back(PortConfig{last, LinkKind::pair, first, baud, line_control});
  } else {
    for (int n = first; n <= last; ++n) {
      adding.push_back(
          PortConfig{n, kind->kind, -1, baud, line_control, std::string(path), tls});
    }
  }
  // The first accepted --port replaces whatever ports were there. Clearing ahead of the duplicate
  // check loses nothing on a refusal, because an empty list has no duplicates to refuse.
  if (!any_port_) config_.ports.clear();
  for (const auto& p : adding) {
    if (config_.port(p.number) != nullptr) {
      return fail(shown + "port " + std::to_string(p.number) + " is already configured");
    }
  }
  any_port_ = true;
  config_.ports.insert(config_.ports.end(), adding.begin(), adding.end());
  std::sort(config_.ports.begin(), config_.ports.end(),
            [](const PortConfig& a, const PortConfig& b) { return a.number < b.number; });
  return true;
}

bool ConfigParser::take_board(std::string_view spec) {
  const std::string shown = "--board " + quoted(spec) + ": ";
  const auto c1 = spec.find(':');
  // Without a first colon c2 becomes npos as well, so one test covers both missing colons. A third
  // colon ends up in the KB text, where parse_decimal refuses it.
  const auto c2 = c1 == std::string_view::npos ? c1 : spec.find(':', c1 + 1);
  if (c2 == std::string_view::npos) {
    return fail(shown + "expected BASE:SEGMENT:KB, for example 300:D000:64");
  }
  std::uint64_t base = 0;
  std::uint64_t segment = 0;
  std::uint64_t kb = 0;
  if (!parse_hex(spec.substr(0, c1), base) || base > 0xFFFF) {
    return fail(shown + "the base port is a hexadecimal I/O address, 0 to FFFF");
  }
  if (base % 4 != 0) return fail(shown + "the base port must be divisible by 4");
  if (!parse_hex(spec.substr(c1 + 1, c2 - c1 - 1), segment) || segment > 0xFFFF) {
    return fail(shown + "the segment is a hexadecimal segment, as D000");
  }
  if (!parse_decimal(spec.substr(c2 + 1), kb) || (kb != 8 && kb != 32 && kb != 64)) {
    return fail(shown + "the window is 8, 32 or 64 KB");
  }
  // Both ends are tested in linear addresses, the end being exclusive. E800 with 32 KB ends at
  // F0000h and fits; with 64 KB it would end at F8000h and is refused.
  const std::uint64_t start = segment * 16;
  if (start < 0xC8000 || start + kb * 1024 > 0xF0000) {
    return fail(shown + "the window must lie within the adapter area C800h to EFFFh");
  }
  config_.board = BoardConfig{static_cast<std::uint16_t>(base), static_cast<std::uint16_t>(segment),
                              static_cast<int>(kb)};
  return true;
}

bool ConfigParser::take_version_level(std::string_view text) {
  std::uint64_t v = 0;
  if (!parse_decimal(text, v) || v > 255) {
    return fail("--version-level " + quoted(text) + ": the level is a number from 0 to 255");
  }
  config_.version_level = static_cast<int>(v);
  return true;
}

DriverConfig ConfigParser::finish() const {
  if (any_port_) return config_;
  // The default ports come from a fresh configuration, so each setting that applies without --port
  // has to be copied over by hand. A field added to DriverConfig and left out here would fall back
  // to its default whenever no --port is given.
  DriverConfig c = DriverConfig::default_board();
  c.version_level = config_.version_level;
  c.board = config_.board;
  c.receive_timeout_ns = config_.receive_timeout_ns;
  c.output_timeout_ns = config_.output_timeout_ns;
  return c;
}

std::optional<DriverConfig> parse_driver_options(std::span<const std::string_view> args,
                                                 std::string& error) {
  ConfigParser parser;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view option = args[i];
    std::string_view value;
    // Splits at the first equals sign, so "--port=0-7=loop" gives "--port" and "0-7=loop". An
    // unknown name in this form is caught later by take().
    const auto eq = option.find('=');
    if (option.starts_with("--") && eq != std::string_view::npos) {
      value = option.substr(eq + 1);
      option = option.substr(0, eq);
    } else if (ConfigParser::is_option(option)) {
      if (i + 1 >= args.size()) {
        error = std::string(option) + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken as it stands, even if it begins with dashes; the increment
      // keeps the loop from reading it again as an option.
      value = args[++i];
    } else {
      error = "unknown option \"" + std::string(option) + "\"";
      return std::nullopt;
    }
    if (!parser.take(option, value)) {
      error = parser.error();
      return std::nullopt;
    }
  }
  return parser.finish();
}

}  // namespace zvx::driver
