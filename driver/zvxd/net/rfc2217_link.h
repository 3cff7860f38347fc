// A port whose far end is a remote serial port behind an RFC 2217 server (ser2net, a console
// server, another zvxd): --port N=rfc2217:HOST:TCPPORT.
//
// The port keeps the core's queues and pacing; this link carries its bytes over a Telnet
// connection with the Com Port Control option (gensio's telnet(rfc2217) over tcp, on zvxd's
// loop: see gensio_loop.h) and maps the services onto the remote UART:
//   04h  rate, data size, parity and stop size go to the server; the port takes them at once
//        and, when the server answers with other values or an error, goes back to the ones
//        it had (restore_line), as the tty link leaves a refused rate
//   05h  the server's flow control: XON/XOFF, RTS/CTS or none
//   11h  DTR and RTS; 07h break on at its start and off at its end; 09h purges its buffers
// The server's modem state and line state notifications become the status word's lines,
// delta bits and error bits. No request waits for its answer: a server that never answers
// one (ser2net before a device without modem lines ignores DTR and RTS) stalls nothing, and
// the status word shows what it last reported.
// Bytes: what the port transmits is written in batches (rfc2217_codes.h: 256 bytes, or two
// quiet character times); while the connection cannot take more (or pending_limit waits)
// the port's transmitter is held (ready() false). What the server sends is
// staged (staged_input.h) and handed in at the port's rate; while the staging is full the
// connection is not read, so TCP holds the server, which holds its device; while the port
// runs RTS/CTS and its RTS is low nothing is handed in either. So no byte is lost when the
// network is faster or slower than the line.
// The connection: made at start and whenever it drops, after a back-off from
// reconnect_first_ns doubling to reconnect_most_ns (zvxd status and the log say so). While
// there is none every status the port answers carries TIMEOUT, 04h is refused, and what the
// port sends is lost; once connected again the port's settings, protocol and lines are sent
// again.
#pragma once

#include <gensio/gensio_types.h>

#include <cstdint>
#include <deque>
#include <string>

#include "driver/core/config.h"
#include "driver/core/link.h"
#include "driver/zvxd/net/gensio_loop.h"
#include "driver/core/staged_input.h"

struct gensio;
struct sergensio;

namespace zvx::zvxd {

inline constexpr std::uint64_t reconnect_first_ns = 250'000'000;
inline constexpr std::uint64_t reconnect_most_ns = 4'000'000'000;
// What the port may transmit ahead of a turn's write (more than a turn at 115200 brings).
inline constexpr std::size_t pending_limit = 1024;

class Rfc2217Link final : public driver::Link {
 public:
  // A link for `port` to the server at `server` (HOST:TCPPORT), connecting on zvxd's loop
  // from `now_ns` on; the port starts with `line_control` and `baud`. With `tls` on, the
  // connection runs over TLS (check_tls_files has passed its files): the server's certificate
  // must be signed by its CA (the system's store when it names none) and name HOST, or the
  // connection is dropped and tried again later; it never goes on in the clear.
  Rfc2217Link(driver::LinkPort& port, GensioLoop& loop, std::string server,
              std::uint8_t line_control, std::uint32_t baud, std::uint64_t now_ns,
              driver::TlsFiles tls = {});
  ~Rfc2217Link() override;
  // Closes the connection for good (zvxd stops); nothing reconnects after.
  void shut();
  // Writes what the port transmitted once a batch is due (rfc2217_codes.h).
  void flush(std::uint64_t now_ns);

  [[nodiscard]] std::string describe() const;
  [[nodiscard]] int port_number() const { return port_.number(); }
  [[nodiscard]] bool connected() const { return state_ == State::connected; }
  [[nodiscard]] std::size_t staged() const { return staging_.size(); }

  // --- driver::Link ---
  void transmit(driver::LinkPort& from, std::uint8_t character, std::uint64_t now_ns) override;
  void outputs_changed(driver::LinkPort& from, std::uint64_t now_ns) override;
  void break_started(driver::LinkPort& from, std::uint64_t now_ns) override;
  void break_ended(driver::LinkPort& from, std::uint64_t now_ns) override;
  [[nodiscard]] std::uint8_t input_lines(const driver::LinkPort& port) const override;
  [[nodiscard]] bool ready(const driver::LinkPort& port) const override;
  bool line_settings(driver::LinkPort& from, std::uint8_t line_control, std::uint32_t baud,
                     std::uint64_t now_ns) override;
  void protocol_changed(driver::LinkPort& from, std::uint8_t code, std::uint8_t on_char,
                        std::uint8_t off_char, std::uint64_t now_ns) override;
  void flushed(driver::LinkPort& from, std::uint64_t now_ns) override;
  [[nodiscard]] bool vanished() const override { return state_ != State::connected; }
  [[nodiscard]] std::uint64_t next_event_ns() const override;
  void advance(std::uint64_t now_ns) override;

  // --- gensio's calls (static trampolines land here) ---
  int on_event(int event, int err, unsigned char* buf, gensiods* buflen);
  void on_open(int err);
  void on_closed();
  void on_setting_answer(int which, int err, unsigned int value);

 private:
  enum class State { waiting, connecting, connected, closing, shut };
  void connect(std::uint64_t now_ns);
  void lost(const std::string& why, std::uint64_t now_ns);
  void send_line(std::uint8_t line_control, std::uint32_t baud);
  void send_outputs();
  void send_protocol();
  void write_out();
  [[nodiscard]] bool held_by_rts() const;
  void update_reading();

  driver::LinkPort& port_;
  GensioLoop& loop_;
  std::string server_;
  driver::TlsFiles tls_;
  gensio* io_ = nullptr;
  sergensio* sio_ = nullptr;
  State state_ = State::waiting;
  std::uint64_t retry_at_ns_ = 0;
  std::uint64_t backoff_ns_ = reconnect_first_ns;
  std::string last_error_;
  // What the port runs, as last asked of the server, and what it ran before that ask.
  std::uint8_t line_control_;
  std::uint32_t baud_;
  std::uint8_t before_line_control_;
  std::uint32_t before_baud_;
  // Kept here, as the port's own are behind calls the core makes for every event.
  std::uint64_t character_ns_;  // one character's time at those settings
  bool port_rts_;               // the port's RTS as last changed
  int outstanding_[4] = {};     // asks of rate, data size, parity, stop size not yet answered
  std::uint8_t protocol_ = 0;
  std::uint8_t sent_outputs_ = 0xFF;  // none sent yet
  unsigned modem_state_ = 0;          // the server's last report: SERGENSIO_MODEMSTATE_* bits
  driver::StagedInput staging_;
  std::deque<std::uint8_t> pending_;    // transmitted, not yet taken by the connection
  bool blocked_ = false;                // the connection took less than it was given
  std::uint64_t pending_since_ns_ = 0;  // when the last of pending_ left the line
  bool reading_ = false;
};

}  // namespace zvx::zvxd
