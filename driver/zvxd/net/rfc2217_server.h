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
// Up to K clients at once (,clients=K; one by default): the port's input goes to every one of
// them (taken from the port once all have taken what came before, so the slowest sets the
// pace and none misses a byte), what each sends goes out in the order it comes, a setting
// from any applies to the port, and the port's line changes are notified to all. One more
// gets a line saying who holds the port and is closed; the others notice nothing. A client
// that goes away leaves the port as it set it.
// Over TLS (,tls,cert=FILE,key=FILE) gensio's ssl layer sits under the Telnet: a client that
// does not complete the handshake (one speaking plain Telnet, one without a certificate the
// ,ca=FILE authority signed when one is named) is one line in the log and never reaches the
// port, which serves on. A port served without TLS on an address other machines reach says so
// in the log as it starts.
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

  // One connected client.
  struct Client {
    Rfc2217Server* server;
    gensio* io = nullptr;
    sergensio* sio = nullptr;
    std::string name;
    std::vector<std::uint8_t> out;  // taken from the port, not yet by this connection
    bool gone = false;              // dropped; removed on the next pump
    bool reading = false;
    bool writing = false;
    bool break_on = false;
    unsigned modem_mask = 0;
    bool lines_sent = false;
    std::uint8_t sent_lines = 0;
  };

  // --- gensio's calls (static trampolines land here) ---
  int on_accept(int event, void* data);
  int on_event(Client& c, int event, int err, unsigned char* buf, gensiods* buflen);
  void on_client_closed(gensio* io);

 private:
  Rfc2217Server(driver::PortDriver& core, PortCalls& calls, GensioLoop& loop,
                const ServeRfc2217& spec);
  // One service on the port, answered at once (a 07h's break runs on after).
  Regs call(std::uint8_t service, std::uint8_t al, std::uint16_t bx = 0, std::uint16_t cx = 0,
            std::span<const std::uint8_t> bytes = {}, std::vector<std::uint8_t>* out = nullptr);
  // pump() without removing the dropped clients: safe inside a client's own call.
  void pump_lines(std::uint64_t now_ns);
  void drop_client(Client& c, const char* why);
  void set_line_part(Client& c, int event, unsigned value);
  void set_output_line(std::uint8_t line, bool on);
  // Moves the port's input to every client, at most what waited as it began.
  void send_to_clients();
  // The modem lines as they are, once per client unless it asks for them again.
  void send_lines_once(Client& c);
  // The connection's write-ready callback on or off (on while c.out holds bytes).
  void set_writing(Client& c, bool on);
  // Whether some client still holds bytes the port gave it.
  [[nodiscard]] bool clients_hold_bytes() const;
  [[nodiscard]] std::size_t live_clients() const;
  [[nodiscard]] std::string client_names() const;
  void close_refused(gensio* io);

  driver::PortDriver& core_;
  PortCalls& calls_;
  GensioLoop& loop_;
  int port_;
  std::string address_;
  std::string listening_;  // ADDRESS:TCPPORT as bound
  bool tls_ = false;
  bool ca_required_ = false;  // clients present a certificate ca_ signed
  std::string ca_;
  std::size_t most_clients_ = 1;
  gensio_accepter* acc_ = nullptr;  // the top of the stack: telnet, over ssl when TLS
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<gensio*> closing_;  // refused or dropped, waiting for their close to finish
  std::uint64_t now_ns_ = 0;
};

}  // namespace zvx::zvxd
