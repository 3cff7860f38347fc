// zvxd's request path on any bytes: a live Server in this process (on a socket in a temporary
// folder, with the default board and a port with nothing plugged in), and each input sent by
// a fresh client as it would be on the wire, after the hello. The client then shuts its
// sending side, takes what comes back, and closes; the server's loop is turned until it has
// let the client go. Every frame, whole or cut, good or bad, must leave the server serving
// the next input, within its memory bound and with no client left behind. Between the turns
// the client also scribbles on its channels, as a client that does not keep to them would:
// what it writes there (the receive ring's tail, the send ring's head and bytes) is drawn from
// the input, moved a little from where it should be or anywhere at all.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver/zvxd/log.h"
#include "driver/zvxd/cli/option_parser.h"
#include "driver/zvxd/daemon/server.h"
#include "sys/sys.h"
#include "wire/channels.h"
#include "wire/exchange.h"
#include "wire/wire.h"

namespace {

namespace wire = zvx::wire;
namespace ch = zvx::wire::channels;
using zvx::zvxd::Server;

// Turns of the loop an input may take; a call that waits longer (a long break) is cancelled
// when its client goes.
constexpr int turns_per_input = 64;

struct Rig {
  std::string folder;
  std::string socket;
  std::unique_ptr<Server> server;

  Rig() {
    char dir[] = "/tmp/zvx-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    folder = dir;
    socket = folder + "/driver.sock";
    const std::string s = socket;
    const char* argv[] = {"zvxd",   "--socket", s.c_str(), "--receive-timeout", "1",
                          "--port", "0-7=loop", "--port",  "8+9=pair",          "--port",
                          "12=open"};
    zvx::zvxd::Options options;
    std::string error;
    if (!zvx::zvxd::parse_options(static_cast<int>(std::size(argv)), argv, options, error)) std::abort();
    std::string log_error;
    // A line per bad frame is no news here.
    if (!zvx::zvxd::log::to_file(folder + "/zvxd.log", log_error)) std::abort();
    zvx::zvxd::block_stop_signals();
    server = Server::create(options, error);
    if (!server) std::abort();
  }
  ~Rig() {
    server.reset();
    ::unlink((folder + "/zvxd.log").c_str());
    ::rmdir(folder.c_str());
  }
};

// Reads what the server sent without waiting; false once the server has closed.
bool drain(int fd) {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

// One write of a client into its channels on this turn, drawn from the input.
void scribble(ch::Channel* channels, const std::uint8_t* data, std::size_t size, int turn) {
  const std::uint8_t v = data[(static_cast<std::size_t>(turn) * 7) % size];
  ch::Channel& c = channels[static_cast<std::size_t>(turn) % ch::channel_count];
  const auto step = static_cast<std::uint32_t>(v >> 2);
  switch (v & 3) {
    case 0:  // takes characters, maybe more than there are
      ch::store(c.rx_tail, ch::load(c.rx_tail) + step % 4);
      break;
    case 1:  // puts characters in, maybe past its credit
      ch::store(c.tx[ch::load(c.tx_head) & ch::ring_mask], v);
      ch::store(c.tx_head, ch::load(c.tx_head) + step % 3, std::memory_order_seq_cst);
      break;
    case 2:  // moves an index back
      ch::store(c.rx_tail, ch::load(c.rx_tail) - step);
      break;
    default: {  // anywhere at all
      std::uint32_t any = 0;
      for (std::size_t k = 0; k < 4; ++k) any = (any << 8) | data[(turn + k) % size];
      ch::store((v & 4) != 0 ? c.tx_head : c.rx_tail, any);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  ::truncate((rig.folder + "/zvxd.log").c_str(), 0);  // appended to from the start again
  zvx::UniqueFd client = zvx::sys::connect_unix(rig.socket);
  if (!client) std::abort();
  if (!rig.server->turn(0)) std::abort();  // accepts and greets
  std::vector<std::uint8_t> body;
  zvx::UniqueFd fds[wire::hello_fds];
  int count = 0;
  const std::optional<wire::Header> hello = wire::recv_frame(client.get(), body, fds, &count);
  if (!hello || hello->kind != wire::Kind::hello) std::abort();
  ch::Channel* channels = nullptr;
  if (count == wire::hello_fds) {
    void* p = ::mmap(nullptr, ch::region_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[2].get(), 0);
    if (p == MAP_FAILED) std::abort();
    channels = static_cast<ch::Channel*>(p);
  }
  std::size_t sent = 0;
  bool shut = false;
  bool open = true;
  for (int turn = 0; turn < turns_per_input && open; ++turn) {
    if (!shut) {
      const ssize_t n =
          sent < size ? ::send(client.get(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL) : 0;
      if (n > 0) sent += static_cast<std::size_t>(n);
      // All sent, or the server closed its side (it refused a frame): no more to send.
      if (sent == size || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::shutdown(client.get(), SHUT_WR);
        shut = true;
      }
    }
    if (channels != nullptr && size > 0) scribble(channels, data, size, turn);
    if (!rig.server->turn(0)) std::abort();
    open = drain(client.get());
  }
  if (channels != nullptr) ::munmap(channels, ch::region_bytes);
  client.reset();
  for (int turn = 0; rig.server->client_count() > 0; ++turn) {
    if (turn == turns_per_input || !rig.server->turn(0)) std::abort();
  }
  return 0;
}
