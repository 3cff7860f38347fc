// What the tests of zvxd share: a connection that speaks the wire itself, for frames no client
// would send, the board with a port that has nothing plugged in, a connection as another user,
// and a run of the gate client (ZVX_GATE_CLIENT, its path, comes from the test's build).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "sys/sys.h"
#include "wire/exchange.h"
#include "wire/wire.h"
#include "machine/regs.h"
#include "tests/support/e2e.h"

namespace zvx::zvxd_test {

namespace e2e = zvx::e2e;

namespace wire = zvx::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::eventually;

// A connection that speaks the wire itself.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(zvx::sys::connect_unix(path)) {
    if (!fd_) return;
    // A driver that never greets fails the test instead of hanging it.
    const timeval greeting_deadline{20, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &greeting_deadline, sizeof greeting_deadline);
    std::vector<std::uint8_t> body;
    int count = 0;
    const auto h = zvx::wire::recv_frame(fd_.get(), body, fds_, &count);
    greeted_ = h && h->kind == wire::Kind::hello && count >= wire::hello_min_fds;
    if (greeted_) hello_ = wire::get_hello(body.data());
    if (h && h->kind == wire::Kind::error) refusal_.assign(body.begin(), body.end());
  }
  // The text of the error frame the driver sent instead of its greeting.
  [[nodiscard]] const std::string& refusal() const { return refusal_; }
  [[nodiscard]] int socket() const { return fd_.get(); }
  [[nodiscard]] bool greeted() const { return greeted_; }
  [[nodiscard]] const wire::Hello& hello() const { return hello_; }
  [[nodiscard]] int fd(int i) const { return fds_[i].get(); }

  bool send_bytes(const std::vector<std::uint8_t>& bytes) {
    return zvx::sys::send_all(fd_.get(), bytes.data(), bytes.size());
  }
  void send_call(const zvx::Regs& regs, std::uint16_t es, const std::vector<std::uint8_t>& payload = {}) {
    ASSERT_TRUE(try_send_call(regs, es, payload));
  }
  // A call that may find the connection closed already (the driver ends it on its own).
  bool try_send_call(const zvx::Regs& regs, std::uint16_t es, const std::vector<std::uint8_t>& payload = {}) {
    std::vector<std::uint8_t> body(wire::regs_size);
    wire::put_regs(body.data(), wire::CallRegs{regs, es});
    body.insert(body.end(), payload.begin(), payload.end());
    return zvx::wire::send_frame(fd_.get(), wire::Kind::call, body);
  }
  // Whether something (a frame or the end) can be read within `timeout`.
  bool readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
  // The next frame, or nullopt at the end of the stream (or nothing within the timeout).
  std::optional<wire::Header> next(std::vector<std::uint8_t>& body, std::chrono::milliseconds timeout = 20s) {
    if (!readable(timeout)) return std::nullopt;
    return zvx::wire::recv_frame(fd_.get(), body);
  }
  // Whether the driver closed the connection within the timeout. A driver that closes before
  // it read what was still on its way (a request sent after the fault it found in the channels)
  // resets the connection instead of ending it: closed all the same.
  bool closed(std::chrono::milliseconds timeout = 20s) {
    if (!readable(timeout)) return false;
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  zvx::UniqueFd fd_;
  zvx::UniqueFd fds_[wire::hello_fds];
  bool greeted_ = false;
  wire::Hello hello_;
  std::string refusal_;
};

inline zvx::Regs regs_for(std::uint8_t service, int port, std::uint16_t cx = 0, std::uint16_t bx = 0) {
  zvx::Regs r;
  r.set_ah(service);
  r.dx = static_cast<std::uint16_t>(port);
  r.cx = cx;
  r.bx = bx;
  return r;
}

inline const std::vector<std::string> ports_with_open{"--port", "0-7=loop", "--port", "8+9=pair",
                                                      "--port", "12=open"};

// The board of ports_with_open and the driver's options `more`.
inline std::vector<std::string> ports_with_open_and(std::initializer_list<std::string> more) {
  std::vector<std::string> args = ports_with_open;
  args.insert(args.end(), more);
  return args;
}

// What a connection from a child process finds once `become` (run in the child) has made it
// another user: "hello", "error: TEXT" (the driver's refusal), "connect: TEXT" (the socket's
// modes), "nothing", or "cannot become the user" when `become` fails.
template <class Become>
std::string connect_as(const std::string& socket, Become become) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(out[0]);
    std::string result;
    if (!become()) {
      result = "cannot become the user";
    } else if (zvx::UniqueFd fd = zvx::sys::connect_unix(socket); !fd) {
      result = std::string("connect: ") + std::strerror(errno);
    } else {
      std::vector<std::uint8_t> body;
      const auto h = zvx::wire::recv_frame(fd.get(), body);
      if (h && h->kind == wire::Kind::hello) {
        result = "hello";
      } else if (h && h->kind == wire::Kind::error) {
        result = "error: " + std::string(body.begin(), body.end());
      } else {
        result = "nothing";
      }
    }
    if (::write(out[1], result.data(), result.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(out[1]);
  const std::string result = e2e::read_file("/dev/fd/" + std::to_string(out[0]));
  ::close(out[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return result;
}

inline e2e::Result gate(const e2e::Daemon& d, const std::vector<std::string>& args) {
  return e2e::run(std::string(ZVX_GATE_CLIENT), args, {d.env()});
}

}  // namespace zvx::zvxd_test
