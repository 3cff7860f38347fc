// A served port's Telnet input while the port sends: a live Server in this process serving a
// looped-back port (port 0, 115200 baud) to RFC 2217 clients, and each input played as a
// script by TCP clients of the fuzzer's own. What a client sends as data goes out of the port
// and comes back in, so the port keeps sending to the client while its Telnet (commands,
// subnegotiations, COM-PORT options, cut anywhere) comes in; clients also stop reading, go
// away with a FIN or a reset, and connect back to back: the port takes two clients at once
// (clients=2), so a second shares it with the first (the port's input goes to both, while
// either may stop reading) and a third is refused. Every turn of the server's loop must end: a connection that kept gensio
// (or the loop over it) busy for ever is a hang past libFuzzer's time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/zvxd/cli/option_parser.h"
#include "driver/zvxd/log.h"
#include "driver/zvxd/cli/option_parser.h"
#include "driver/zvxd/daemon/server.h"
#include "sys/sys.h"

namespace {

using zvx::zvxd::Server;

// Turns of the loop after the script, for the last client's close to finish.
constexpr int closing_turns = 64;

// A TCP port on the loopback address that nobody listens on now.
int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Rig {
  std::string folder;
  int tcp_port = 0;
  std::unique_ptr<Server> server;

  Rig() {
    char dir[] = "/tmp/zvx-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    folder = dir;
    tcp_port = free_tcp_port();
    const std::string socket = folder + "/driver.sock";
    const std::string serve = std::to_string(tcp_port) + "=0,clients=2";
    const char* argv[] = {"zvxd",   "--socket",          socket.c_str(),
                          "--port", "0=loop,baud=115200", "--serve-rfc2217",
                          serve.c_str()};
    zvx::zvxd::Options options;
    std::string error;
    if (!zvx::zvxd::parse_options(static_cast<int>(std::size(argv)), argv, options, error)) {
      std::abort();
    }
    // A line per client is no news here.
    if (!zvx::zvxd::log::to_file(folder + "/zvxd.log", error)) std::abort();
    zvx::zvxd::block_stop_signals();
    server = Server::create(options, error);
    if (!server) std::abort();
  }
  ~Rig() {
    server.reset();
    ::unlink((folder + "/zvxd.log").c_str());
    ::rmdir(folder.c_str());
  }
  void turn(int timeout_ms = 0) const {
    if (!server->turn(timeout_ms)) std::abort();
  }
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                    errno != EINPROGRESS)) {
      std::abort();
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void send(const std::uint8_t* data, std::size_t size) const {
    ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  void read() const {
    std::uint8_t buffer[4096];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  void reset_on_close() const {
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

 private:
  int fd_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  ::truncate((rig.folder + "/zvxd.log").c_str(), 0);  // appended to from the start again
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::make_unique<Client>(rig.tcp_port));
  rig.turn();
  for (std::size_t at = 0; at < size;) {
    const std::uint8_t op = data[at++];
    Client& c = *clients.back();
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {  // bytes as they are: Telnet, data, anything
        const std::size_t n = std::min<std::size_t>(size - at, 1 + op / 8);
        c.send(data + at, n);
        at += n;
        break;
      }
      case 4:  // takes what the port sent
        c.read();
        break;
      case 5:  // another client at once, the first still there
        if (clients.size() < 3) clients.push_back(std::make_unique<Client>(rig.tcp_port));
        break;
      case 6:  // goes, with a reset or a FIN, and one comes back
        if ((op & 8) != 0) c.reset_on_close();
        clients.pop_back();
        if (clients.empty()) clients.push_back(std::make_unique<Client>(rig.tcp_port));
        break;
      default:  // lets the port send for a millisecond
        rig.turn(1);
        break;
    }
    rig.turn();
  }
  clients.clear();
  for (int turn = 0; turn < closing_turns; ++turn) rig.turn();
  return 0;
}
