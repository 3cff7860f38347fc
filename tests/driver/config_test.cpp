// The driver's option forms: good ones give the configuration, bad ones a clear message.
#include "driver/core/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zvx::driver {
namespace {

// Lets the tests pass a braced list, which becomes the vector here. The views point at string
// literals, so they stay valid for the whole run. Failure comes back as an empty optional with the
// reason in error.
std::optional<DriverConfig> parse(const std::vector<std::string_view>& args, std::string& error) {
  return parse_driver_options(args, error);
}

// No options at all gives the built-in board: ports 0 to 7 looped, and 8 and 9 joined as a pair.
TEST(DriverConfig, DefaultBoard) {
  std::string error;
  const auto c = parse({}, error);
  ASSERT_TRUE(c) << error;
  // ASSERT, not EXPECT: the lines below index up to ports[9] and would read past the end of a
  // shorter vector.
  ASSERT_EQ(c->ports.size(), 10u);
  // -1 is the peer of a port that has no partner.
  for (int n = 0; n < 8; ++n)
    EXPECT_EQ(c->ports[static_cast<std::size_t>(n)], (PortConfig{n, LinkKind::loop, -1}));
  // Each half of a pair names the other, so 8 holds 9 and 9 holds 8.
  EXPECT_EQ(c->ports[8], (PortConfig{8, LinkKind::pair, 9}));
  EXPECT_EQ(c->ports[9], (PortConfig{9, LinkKind::pair, 8}));
  EXPECT_EQ(c->board, (BoardConfig{0x300, 0xD000, 64}));
  EXPECT_EQ(c->version_level, 21);
  // The expected PortConfig values above leave out baud and line control, so they are built from
  // the type's own defaults and would follow a changed default. These two lines pin the actual
  // numbers.
  EXPECT_EQ(c->ports[0].baud, 9600u);
  EXPECT_EQ(c->ports[0].line_control, 0x03);
}

TEST(DriverConfig, GoodForms) {
  // One command line and the whole configuration it must give, including what it leaves at its
  // default.
  struct Row {
    std::vector<std::string_view> args;
    // Listed by rising port number, whatever the order of the options: "12=open" followed by
    // "0=loop" expects 0 first, and "20+5=pair" expects 5 before 20.
    std::vector<PortConfig> ports;
    // Left as {} where the row has no --board, which stands for BoardConfig's own defaults.
    BoardConfig board;
    int version_level;
  };
  // Rows that give no --port expect these default ports. A single --port replaces the whole set,
  // so "0-3=loop" leaves four ports, not ten.
  const DriverConfig d = DriverConfig::default_board();
  // In "--port=255=open" the first = ends the option name and the second splits the port from its
  // link. lcr is read as hexadecimal, so 1A is 0x1A, while baud is decimal. "3fc:e800:32" is the
  // highest place for a 32 KB window: E800h plus 800h paragraphs ends at EFFFh.
  const std::vector<Row> rows = {
      {{"--port", "0-3=loop"},
       {{0, LinkKind::loop}, {1, LinkKind::loop}, {2, LinkKind::loop}, {3, LinkKind::loop}},
       {},
       21},
      {{"--port", "8+9=pair,baud=115200,lcr=1A"},
       {{8, LinkKind::pair, 9, 115200, 0x1A}, {9, LinkKind::pair, 8, 115200, 0x1A}},
       {},
       21},
      {{"--port", "0=loop,baud=4000000", "--port", "1=loop,baud=1500000", "--port", "2=open,baud=1"},
       {{0, LinkKind::loop, -1, 4'000'000}, {1, LinkKind::loop, -1, 1'500'000},
        {2, LinkKind::open, -1, 1}},
       {},
       21},
      {{"--port", "12=open", "--port", "0=loop,lcr=3,baud=300"},
       {{0, LinkKind::loop, -1, 300, 0x03}, {12, LinkKind::open}},
       {},
       21},
      {{"--port", "20+5=pair"}, {{5, LinkKind::pair, 20}, {20, LinkKind::pair, 5}}, {}, 21},
      {{"--port=255=open", "--version-level=17"}, {{255, LinkKind::open}}, {}, 17},
      {{"--port", "10=pty", "--port", "11=pty:/tmp/zvx-p11,baud=115200"},
       {{10, LinkKind::pty}, {11, LinkKind::pty, -1, 115200, 0x03, "/tmp/zvx-p11"}},
       {},
       21},
      {{"--port", "2-3=pty"}, {{2, LinkKind::pty}, {3, LinkKind::pty}}, {}, 21},
      {{"--port", "12=tty:/dev/ttyUSB0,lcr=1A"},
       {{12, LinkKind::tty, -1, 9600, 0x1A, "/dev/ttyUSB0"}},
       {},
       21},
      {{"--port", "13=rfc2217:ser.example:2001,baud=115200"},
       {{13, LinkKind::rfc2217, -1, 115200, 0x03, "ser.example:2001"}},
       {},
       21},
      {{"--port", "13=rfc2217:ser.example:2001,tls"},
       {{13, LinkKind::rfc2217, -1, 9600, 0x03, "ser.example:2001", TlsFiles{true}}},
       {},
       21},
      {{"--port", "13=rfc2217:ser.example:2001,tls,ca=/etc/ca.pem,cert=my.pem,key=my.key,baud=300"},
       {{13, LinkKind::rfc2217, -1, 300, 0x03, "ser.example:2001",
         TlsFiles{true, "/etc/ca.pem", "my.pem", "my.key"}}},
       {},
       21},
      {{"--board", "280:C800:8"}, d.ports, {0x280, 0xC800, 8}, 21},
      {{"--board", "3fc:e800:32", "--version-level", "0"}, d.ports, {0x3FC, 0xE800, 32}, 0},
  };
  for (const Row& row : rows) {
    // args[0] is read unchecked, so a row needs at least one argument; the second may be missing.
    SCOPED_TRACE(std::string(row.args[0]) + " " +
                 std::string(row.args.size() > 1 ? row.args[1] : ""));
    std::string error;
    const auto c = parse(row.args, error);
    // Stops the whole test at the first row refused, since c is dereferenced next.
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->ports, row.ports);
    EXPECT_EQ(c->board, row.board);
    EXPECT_EQ(c->version_level, row.version_level);
  }
}

TEST(DriverConfig, BadFormsSayWhatIsWrong) {
  struct Row {
    std::vector<std::string_view> args;
    // A piece of the error text, not always all of it; it has to be specific enough to tell one
    // refusal from another.
    const char* message;
  };
  // Several rows sit one step past a limit: port 256, baud 4000001, TCP port 65536, level 256.
  // "300:E800:64" starts inside the adapter area but runs 1000h paragraphs to F7FFh, beyond EFFFh.
  // "96OO" ends in letters, so a number must be digits to its end. The rows with two --port
  // options are each valid alone and fail only because a port is named twice.
  const std::vector<Row> rows = {
      {{"--port", "0-7"}, "--port \"0-7\": expected PORTS=LINK"},
      {{"--port", "0-7=wire"}, "unknown link \"wire\" (loop, pair, open, pty, tty or rfc2217)"},
      {{"--port", "11=tty"}, "a tty link names its device, as 11=tty:/dev/ttyUSB0"},
      {{"--port", "11=tty:"}, "a tty link names its device"},
      {{"--port", "11=tty:,baud=300"}, "a tty link names its device"},
      {{"--port", "10=pty:"}, "pty: takes the path of the link to make"},
      {{"--port", "10=loop:/dev/ttyS0"}, "only a pty, a tty or an rfc2217 link takes a path"},
      {{"--port", "13=rfc2217"}, "an rfc2217 link names its server as HOST:TCPPORT"},
      {{"--port", "13=rfc2217:host"}, "an rfc2217 link names its server as HOST:TCPPORT"},
      {{"--port", "13=rfc2217::2001"}, "an rfc2217 link names its server as HOST:TCPPORT"},
      {{"--port", "13=rfc2217:host:0"}, "an rfc2217 link names its server as HOST:TCPPORT"},
      {{"--port", "13=rfc2217:host:65536"}, "an rfc2217 link names its server"},
      {{"--port", "13-14=rfc2217:host:2001"}, "one path serves one port"},
      {{"--port", "10-11=pty:/tmp/x"}, "one path serves one port"},
      {{"--port", "10-11=tty:/dev/ttyS0"}, "one path serves one port"},
      {{"--port", "10+11=tty:/dev/ttyS0"}, "A+B names a pair"},
      {{"--port", "10=pty", "--port", "10=tty:/dev/ttyS0"}, "port 10 is already configured"},
      {{"--port", "8+8=pair"}, "cannot be paired with itself"},
      {{"--port", "8-9=pair"}, "a pair is two port numbers from 0 to 255 joined by +"},
      {{"--port", "8=pair"}, "a pair is two port numbers"},
      {{"--port", "8+9=loop"}, "A+B names a pair; use 8+9=pair"},
      {{"--port", "256=loop"}, "a port number is 0 to 255"},
      {{"--port", "-1=loop"}, "a range is two port numbers"},
      {{"--port", "x=loop"}, "a port number is 0 to 255"},
      {{"--port", "7-3=loop"}, "the range runs downwards"},
      {{"--port", "0-300=loop"}, "a range is two port numbers from 0 to 255"},
      {{"--port", "1=loop,baud=0"}, "baud= takes a rate from 1 to 4000000"},
      {{"--port", "1=loop,baud=4000001"}, "baud= takes a rate from 1 to 4000000"},
      {{"--port", "1=loop,baud=96OO"}, "baud= takes a rate"},
      {{"--port", "1=loop,lcr=100"}, "lcr= takes a line control byte in hexadecimal, 00 to FF"},
      {{"--port", "1=loop,lcr="}, "lcr= takes"},
      {{"--port", "1=loop,speed=9600"}, "unknown setting \"speed=9600\""},
      {{"--port", "1=loop,tls"}, "unknown setting \"tls\" (baud=N or lcr=HH)"},
      {{"--port", "1=rfc2217:h:1,ca=x"}, "ca=, cert= and key= are for a TLS link: add tls"},
      {{"--port", "1=rfc2217:h:1,tls,ca="}, "ca= names a file"},
      {{"--port", "1=rfc2217:h:1,tls,key=k"}, "cert= and key= go together"},
      {{"--port", "1=rfc2217:h:1,tls,cert=c"}, "cert= and key= go together"},
      {{"--port", "1=rfc2217:h:1,tls,crt=c"}, "unknown setting \"crt=c\" (baud=N, lcr=HH, tls,"},
      {{"--port", "1=loop,"}, "unknown setting \"\""},
      {{"--port", "0-3=loop", "--port", "3=open"}, "port 3 is already configured"},
      {{"--port", "8+9=pair", "--port", "9+10=pair"}, "port 9 is already configured"},
      {{"--board", "300:D000:16"}, "the window is 8, 32 or 64 KB"},
      {{"--board", "301:D000:64"}, "the base port must be divisible by 4"},
      {{"--board", "10000:D000:64"}, "the base port is a hexadecimal I/O address"},
      {{"--board", "300:F000:8"}, "the window must lie within the adapter area C800h to EFFFh"},
      {{"--board", "300:E800:64"}, "the window must lie within the adapter area"},
      {{"--board", "300:C000:8"}, "the window must lie within the adapter area"},
      {{"--board", "300"}, "expected BASE:SEGMENT:KB, for example 300:D000:64"},
      {{"--board", "300:D000"}, "expected BASE:SEGMENT:KB"},
      {{"--board", "xyz:D000:64"}, "the base port is a hexadecimal I/O address"},
      {{"--board", "300:0xD000:64"}, "the segment is a hexadecimal segment"},
      {{"--version-level", "256"}, "--version-level \"256\": the level is a number from 0 to 255"},
      {{"--version-level", "abc"}, "the level is a number"},
      {{"--version-level", "-1"}, "the level is a number"},
      {{"--port"}, "--port needs a value"},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    std::string error;
    // EXPECT lets the remaining rows run, and the message is still checked when this fails.
    EXPECT_FALSE(parse(row.args, error));
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
  }
}

// Drives the parser one option at a time, as a program with further options of its own would:
// is_option to ask, take for each name and value, finish for the result.
TEST(DriverConfig, ParserTakesTheDaemonsOptions) {
  EXPECT_TRUE(ConfigParser::is_option("--port"));
  EXPECT_TRUE(ConfigParser::is_option("--board"));
  EXPECT_TRUE(ConfigParser::is_option("--version-level"));
  // An option the parser does not know is left to the caller.
  EXPECT_FALSE(ConfigParser::is_option("--socket"));
  ConfigParser parser;
  EXPECT_TRUE(parser.take("--version-level", "29"));
  // "bad" has no =, so it is refused, but the parser stays usable.
  EXPECT_FALSE(parser.take("--port", "bad"));
  EXPECT_FALSE(parser.error().empty());
  EXPECT_TRUE(parser.take("--port", "4=open"));
  // A successful take clears the earlier message, so error has to be read straight after the take
  // that failed.
  EXPECT_TRUE(parser.error().empty());
  const DriverConfig c = parser.finish();
  EXPECT_EQ(c.version_level, 29);
  // Only port 4: the refused option left nothing behind, and naming one port dropped the default
  // ones.
  EXPECT_EQ(c.ports, (std::vector<PortConfig>{{4, LinkKind::open}}));
  EXPECT_EQ(link_name(LinkKind::pair), "pair");
}

}  // namespace
}  // namespace zvx::driver
