// A board port served to RFC 2217 clients (pyserial's rfc2217:// URLs, ser2net's peers, another
// zvxd's rfc2217 link): --serve-rfc2217 [ADDRESS:]TCPPORT=N.
//
// How it works. gensio's telnet(rfc2217) accepter listens on ADDRESS (127.0.0.1 unless one is
// named) on zvxd's loop (gensio_loop.h). The client it admits uses port N as a program does,
// through the same services and so with the same effects: its bytes go out with 0Eh (what
// does not fit waits in the connection: TCP holds the client), the port's input comes to it
// with 0Fh as fast as the connection takes it, its rate, data size, parity and stop size are
// 0Ch then 04h and its answer is what 0Ch reads back, its flow control 05h, DTR and RTS 11h,
// a purge 09h, a break 07h (held one tick at a time while the client holds it), and the
// port's modem lines are sent to it as notifications when they change. Nothing it sends
// reaches any other port or zvxd's own state.
// One client at a time: a second one gets a line saying who holds the port and is closed;
// the first notices nothing. A client that goes away leaves the port as it set it.
#pragma once

#include <gensio/gensio_types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/core/port_driver.h"
#include "driver/zvxd/net/gensio_loop.h"
#include "driver/zvxd/options.h"
#include "driver/zvxd/port_calls.h"

struct gensio;
struct gensio_accepter;
struct sergensio;

namespace zvx::zvxd {

class Rfc2217Server {
 public:
  // Listens for `spec` on zvxd's loop; nullptr with a message in `error`.
  static std::unique_ptr<Rfc2217Server> create(const ServeRfc2217& spec, driver::PortDriver& core,
                                               PortCalls& calls, GensioLoop& loop,
                                               std::string& error);
  ~Rfc2217Server();
  Rfc2217Server(const Rfc2217Server&) = delete;
  Rfc2217Server& operator=(const Rfc2217Server&) = delete;
  // Closes the client and stops listening (zvxd stops).
  void shut();

  // --- for the event loop, every turn ---
  // Moves what waits between the port and the client, and sends the lines when they moved.
  void pump(std::uint64_t now_ns);
  [[nodiscard]] std::uint64_t next_deadline_ns() const;
  // One line for zvxd status.
  [[nodiscard]] std::string describe() const;
  [[nodiscard]] int port_number() const { return port_; }

  // --- gensio's calls (static trampolines land here) ---
  int on_accept(int event, void* data);
  int on_event(int event, int err, unsigned char* buf, gensiods* buflen);
  void on_client_closed(gensio* io);

 private:
  Rfc2217Server(driver::PortDriver& core, PortCalls& calls, GensioLoop& loop,
                const ServeRfc2217& spec);
  // One service on the port, answered at once (a 07h's break runs on after).
  Regs call(std::uint8_t service, std::uint8_t al, std::uint16_t bx = 0, std::uint16_t cx = 0,
            std::span<const std::uint8_t> bytes = {}, std::vector<std::uint8_t>* out = nullptr);
  void drop_client(const char* why);
  void set_line_part(int event, unsigned value);
  void set_output_line(std::uint8_t line, bool on);
  void send_to_client();
  // The modem lines as they are, once per client unless it asks for them again.
  void send_lines_once();
  // The connection's write-ready callback on or off (on while to_client_ holds bytes).
  void set_writing(bool on);

  driver::PortDriver& core_;
  PortCalls& calls_;
  GensioLoop& loop_;
  int port_;
  std::string address_;
  std::string listening_;  // ADDRESS:TCPPORT as bound
  gensio_accepter* acc_ = nullptr;
  gensio* client_ = nullptr;
  sergensio* sio_ = nullptr;
  std::string client_name_;
  std::vector<gensio*> closing_;         // refused or dropped, waiting for their close to finish
  std::vector<std::uint8_t> to_client_;  // taken from the port, not yet by the connection
  bool reading_ = false;
  bool writing_ = false;
  bool break_on_ = false;
  unsigned modem_mask_ = 0;
  bool lines_sent_ = false;
  std::uint8_t sent_lines_ = 0;
  std::uint64_t now_ns_ = 0;
};

}  // namespace zvx::zvxd
