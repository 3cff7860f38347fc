// What the driver serves: its ports, how each is wired, its version level and the board.
//
// A DriverConfig is a plain value. zvxd builds it from its command line with ConfigParser,
// which knows the driver's own option forms:
//   --port 0-7=loop          ports 0 to 7 each with a loopback plug
//   --port 8+9=pair          ports 8 and 9 wired to each other as a null modem
//   --port 12=open           port 12 with nothing plugged in
//   --port 10=pty[:LINK]     port 10's far end a pseudo-terminal, its slave also reached
//                            through the symbolic link LINK (one port; a range without LINK)
//   --port 11=tty:/dev/ttyX  port 11 on a serial device (one port)
//   --port 13=rfc2217:HOST:TCPPORT[,tls[,ca=FILE][,cert=FILE,key=FILE]]
//                            port 13 on a remote serial port, through an RFC 2217 server
//                            (over TLS with tls: the server's certificate checked against
//                            ca= or the system's store, this end's given with cert= key=)
//     each with ",baud=N" (1 to 4000000) and ",lcr=HH" (hexadecimal) for its starting line
//     settings, 9600 and 03h by default
//   --board BASE:SEGMENT:KB  base port and segment in hexadecimal, KB 8, 32 or 64
//   --version-level N        the level service 06h answers, 0 to 255 (default 21)
// With no --port, the default board: ports 0-7 looped back, 8 and 9 a null-modem pair, the
// registers at 300h and a 64 KB window at D000h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zvx::driver {

enum class LinkKind { loop, pair, open, pty, tty, rfc2217 };

struct LinkName {
  LinkKind kind;
  std::string_view name;
};
inline constexpr LinkName link_names[] = {
    {LinkKind::loop, "loop"},
    {LinkKind::pair, "pair"},
    {LinkKind::open, "open"},
    {LinkKind::pty, "pty"},
    {LinkKind::tty, "tty"},
    {LinkKind::rfc2217, "rfc2217"},
};
std::string_view link_name(LinkKind kind);

inline constexpr std::uint32_t default_baud = 9600;
inline constexpr std::uint8_t default_line_control = 0x03;  // 8 data bits, 1 stop, no parity
inline constexpr std::uint32_t slowest_baud = 1;            // the slowest rate the core paces
inline constexpr std::uint32_t fastest_baud = 4'000'000;    // the fastest rate the core paces
// The port record's `baud` is this clock divided by the rate.
inline constexpr std::uint32_t record_divisor_base = 115200;
inline constexpr int default_version_level = 21;

// A network port's TLS: on or off, and its files (none named when empty): the certificate
// authority that signs the peer's certificate, and this end's certificate and private key.
struct TlsFiles {
  bool on = false;
  std::string ca{};
  std::string cert{};
  std::string key{};
  bool operator==(const TlsFiles&) const = default;
};

struct PortConfig {
  int number = 0;  // 0 to 255
  LinkKind link = LinkKind::loop;
  int partner = -1;  // the other port of a pair; -1 for the other links
  std::uint32_t baud = default_baud;
  std::uint8_t line_control = default_line_control;
  // pty: the symbolic link to make to the slave (none when empty); tty: the device;
  // rfc2217: the server as HOST:TCPPORT.
  std::string path{};
  // rfc2217: ,tls[,ca=FILE][,cert=FILE,key=FILE]
  TlsFiles tls{};
  bool operator==(const PortConfig&) const = default;
};

struct BoardConfig {
  std::uint16_t base_port = 0x300;
  std::uint16_t segment = 0xD000;
  int kb = 64;  // 8, 32 or 64
  bool operator==(const BoardConfig&) const = default;
  [[nodiscard]] std::size_t ram_size() const { return static_cast<std::size_t>(kb) * 1024; }
};

struct DriverConfig {
  std::vector<PortConfig> ports;  // in ascending port number
  int version_level = default_version_level;
  BoardConfig board;
  // How long 02h waits for a character and 0Fh for a line to stay idle.
  std::uint64_t receive_timeout_ns = 1'000'000'000;
  // How long 01h waits for room in the output queue.
  std::uint64_t output_timeout_ns = 1'000'000'000;

  // Ports 0-7 looped back, 8 and 9 a null-modem pair, the default board.
  static DriverConfig default_board();
  [[nodiscard]] const PortConfig* port(int number) const;
};

// Reads the driver's options one at a time; the daemon hands it every option it does not
// handle itself. Errors are sentences fit to print after the program's name.
class ConfigParser {
 public:
  // Whether `option` ("--port", "--board", "--version-level") is one of the driver's.
  static bool is_option(std::string_view option);
  // Takes one option with its value. False, with error(), when the value is wrong.
  bool take(std::string_view option, std::string_view value);
  // The configuration: the default board's ports when no --port was given.
  [[nodiscard]] DriverConfig finish() const;
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  bool fail(std::string message);
  bool take_port(std::string_view spec);
  bool take_board(std::string_view spec);
  bool take_version_level(std::string_view text);

  DriverConfig config_ = DriverConfig{};
  bool any_port_ = false;
  std::string error_;
};

// A whole list of driver options ("--port", "0-7=loop", "--board", "300:D000:64", ...), as
// tests and tools give it. The option may also be joined to its value with "=".
std::optional<DriverConfig> parse_driver_options(std::span<const std::string_view> args,
                                                 std::string& error);

}  // namespace zvx::driver
