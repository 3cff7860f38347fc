// zvxd against any request: frames from a fixed-seed generator on several connections at once,
// and after every batch a look at the driver's health.
//
// The generator makes valid calls of every service (and of codes that are no service) with
// random registers, calls whose body does not fit their registers, calls shorter than their
// registers, headers with stray bytes, frames of random kinds and lengths, frames written a
// byte at a time, several requests in one write, OUT requests, info requests, and clients that
// go away in the middle of a frame or of a call. Every reply is checked against what that
// request may get back. A call the driver may rightly leave waiting (0Fh on a line that keeps
// bringing characters, a long break) gets a short deadline, and its client then goes away.
//
// Port 0 is the witness: the generator sends it nothing but 06h and 0Ch, which change nothing.
// After each batch the driver must still run, answer a fresh client on port 0 exactly as a
// driver that never saw the batch would, hold none of the batch's connections, and describe
// itself through `zvxd status`. At the end it must stop on SIGTERM with status 0 (which, under
// the sanitizers, also means no leak), remove its socket, and have written nothing to its
// standard error but its own messages.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/port_services.h"
#include "sys/sys.h"
#include "tests/support/e2e.h"
#include "wire/exchange.h"
#include "wire/status.h"
#include "wire/wire.h"

namespace {

namespace e2e = zvx::e2e;
namespace wire = zvx::wire;
namespace service = zvx::service;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t seed = 20261230;
constexpr int batches = 8;
constexpr int clients = 6;
constexpr int actions_per_client = 60;
constexpr int version_level = 21;  // the driver's default
constexpr std::uint16_t witness_port = 0;
constexpr std::uint16_t board_base = 0x300;

const std::vector<std::string> driver_ports{"--port",   "0-7=loop", "--port",
                                            "8+9=pair", "--port",   "12=open"};

bool configured(std::uint16_t dx) {
  const auto port = static_cast<std::int16_t>(dx);
  return (port >= 0 && port <= 9) || port == 12;
}

// A call that answers at once or waits a bounded time (01h up to a second for room, 02h and an
// idle 0Fh the receive timeout, a break of up to 9 ticks) must be answered within this.
constexpr auto answer_deadline = 10s;
// A 0Fh on a line that keeps bringing characters, or a long break, may rightly take longer:
// it is given this long, and then its client goes away mid-call.
constexpr auto open_ended_wait = 1500ms;
// A frame cut short must get no reply; this long the connection is watched for one.
constexpr auto silence = 5ms;

constexpr std::array<std::uint8_t, 15> services{
    service::output_char,        service::receive_char,  service::port_status,
    service::ext_port_init,      service::set_protocol,  service::identify_port,
    service::send_break,         service::flush_buffers, service::input_count,
    service::read_port_settings, service::register_port, service::string_output,
    service::string_input,       service::set_dtr_rts,   service::port_record_access,
};
// Services that never wait: several of them may go in one write.
constexpr std::array<std::uint8_t, 11> prompt_services{
    service::port_status,        service::ext_port_init,      service::set_protocol,
    service::identify_port,      service::flush_buffers,      service::input_count,
    service::read_port_settings, service::register_port,      service::string_output,
    service::set_dtr_rts,        service::port_record_access,
};

std::string hex(unsigned v, int digits = 4) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, v);
  return text;
}

std::string describe(const wire::CallRegs& r) {
  return "AX=" + hex(r.regs.ax) + " BX=" + hex(r.regs.bx) + " CX=" + hex(r.regs.cx) +
         " DX=" + hex(r.regs.dx) + " SI=" + hex(r.regs.si) + " ES=" + hex(r.es);
}

Bytes frame(std::uint8_t kind, std::uint32_t length, const Bytes& body) {
  Bytes f(wire::header_size);
  wire::put_header(f.data(), wire::Kind::call, length);
  f[4] = kind;
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Bytes call_body(const wire::CallRegs& in, const Bytes& payload) {
  Bytes b(wire::regs_size);
  wire::put_regs(b.data(), in);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes call_frame(const wire::CallRegs& in, const Bytes& payload) {
  const Bytes body = call_body(in, payload);
  return frame(static_cast<std::uint8_t>(wire::Kind::call), static_cast<std::uint32_t>(body.size()),
               body);
}

// One connection speaking the wire, every wait bounded.
class Conn {
 public:
  explicit Conn(const std::string& path) : fd_(zvx::sys::connect_unix(path)) {
    if (!fd_) {
      why_ = "cannot connect";
      return;
    }
    if (!wait(POLLIN, Clock::now() + answer_deadline)) {
      why_ = "no greeting";
      return;
    }
    Bytes body;
    zvx::UniqueFd fds[wire::hello_fds];
    int count = 0;
    const auto h = zvx::wire::recv_frame(fd_.get(), body, fds, &count);
    if (!h || h->kind != wire::Kind::hello || body.size() != wire::hello_size ||
        count < wire::hello_min_fds) {
      why_ = "no proper greeting";
      return;
    }
    ok_ = true;
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& why() const { return why_; }

  // All the bytes, within the answer deadline; false when the driver closed or stopped reading.
  bool send(const Bytes& bytes) { return send(bytes.data(), bytes.size()); }
  bool send(const std::uint8_t* p, std::size_t n) {
    const auto deadline = Clock::now() + answer_deadline;
    while (n > 0) {
      const ssize_t w = ::send(fd_.get(), p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        p += w;
        n -= static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && errno == EAGAIN && wait(POLLOUT, deadline)) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  enum class Got { frame, closed, timeout, garbled };
  Got next(wire::Header& h, Bytes& body, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    std::uint8_t header[wire::header_size];
    if (const Got g = read_exact(header, sizeof header, deadline); g != Got::frame) return g;
    const auto parsed = wire::parse_header(header);
    if (!parsed) return Got::garbled;
    h = *parsed;
    body.resize(h.length);
    return read_exact(body.data(), body.size(), deadline);
  }
  // Nothing at all arrives within `within`.
  bool quiet(Clock::duration within) { return !wait(POLLIN, Clock::now() + within); }

 private:
  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_.get(), events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }
  Got read_exact(std::uint8_t* p, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_.get(), p, n, MSG_DONTWAIT);
      if (r > 0) {
        p += r;
        n -= static_cast<std::size_t>(r);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        return Got::closed;  // the end, or ECONNRESET from a driver that closed first
      } else if (errno == EAGAIN && !wait(POLLIN, deadline)) {
        return Got::timeout;
      }
    }
    return Got::frame;
  }

  zvx::UniqueFd fd_;
  bool ok_ = false;
  std::string why_;
};

const char* got_name(Conn::Got g) {
  switch (g) {
    case Conn::Got::frame:
      return "a frame";
    case Conn::Got::closed:
      return "the connection closed";
    case Conn::Got::timeout:
      return "nothing before the deadline";
    case Conn::Got::garbled:
      return "a header no driver sends";
  }
  return "?";
}

// What an answer to `in` may be; empty when it is one.
std::string check_answer(const wire::CallRegs& in, const wire::Header& h, const Bytes& body) {
  if (h.kind != wire::Kind::answer) {
    return "a frame of kind " + std::to_string(static_cast<int>(h.kind)) +
           " instead of an answer: " + std::string(body.begin(), body.end());
  }
  if (body.size() < wire::regs_size) return "an answer shorter than its registers";
  const wire::CallRegs out = wire::get_regs(body.data());
  const std::string got = " (got " + describe(out) + ")";
  // 0Fh brings back exactly AX bytes; a record read brings the whole record on a board port
  // and nothing on any other (the caller's copy is left as it was).
  const std::size_t carried = body.size() - wire::regs_size;
  const std::uint8_t ah = in.regs.ah();
  const bool ours = configured(in.regs.dx);
  const std::size_t most = zvx::buffer_bytes(in.regs, in.es).from_driver;
  const bool fits = zvx::buffer_use(ah) == zvx::BufferUse::writes_es_bx_cx
                        ? carried == out.regs.ax && carried <= most
                        : carried == (ours ? most : 0);
  if (!fits) {
    return "an answer carrying " + std::to_string(carried) + " bytes where its registers allow " +
           std::to_string(most) + got;
  }
  if (out.regs.dx != in.regs.dx) return "DX changed" + got;
  if (zvx::service_name(ah).empty()) {
    return out == in ? "" : "a code that is no service came back changed" + got;
  }
  switch (ah) {
    case service::identify_port:
      if (ours && out.regs.ax != (zvx::identify_board_port << 8 | version_level)) {
        return "06h on a board port did not answer AH bit 7 and level 21" + got;
      }
      if (!ours && (out.regs.ah() & zvx::identify_board_port) != 0) {
        return "06h called a port that is not configured a board port" + got;
      }
      break;
    case service::read_port_settings:
      if (!ours && out.regs.ah() != zvx::settings_invalid_port) return "0Ch on no port" + got;
      break;
    case service::string_output:
    case service::string_input:
      if (out.regs.ax > in.regs.cx) return "more characters than CX" + got;
      if (!ours && out.regs.ax != 0) return "characters moved on no port" + got;
      break;
    default:
      break;
  }
  return "";
}

// One client: a connection at a time, opened as needed, and a generator of its own.
class Fuzzer {
 public:
  Fuzzer(const std::string& socket, std::uint32_t client_seed)
      : socket_(socket), rng_(client_seed) {}

  // The first failure of `actions` actions; empty when none failed.
  std::string run(int actions) {
    for (int i = 0; i < actions; ++i) {
      std::string failure = act();
      if (!failure.empty()) {
        conn_.reset();
        return "action " + std::to_string(i) + ": " + failure;
      }
    }
    conn_.reset();
    return "";
  }
  [[nodiscard]] int frames() const { return frames_; }
  [[nodiscard]] int left_waiting() const { return left_waiting_; }

 private:
  std::string act() {
    const int roll = below(100);
    if (roll < 40) return valid_call(false);
    if (roll < 46) return valid_call(true);
    if (roll < 50) return pipelined(false);
    if (roll < 52) return pipelined(true);
    if (roll < 60) return wrong_length();
    if (roll < 62) return shorter_than_registers();
    if (roll < 64) return stray_header_bytes();
    if (roll < 70) return random_kind();
    if (roll < 78) return outp(true);
    if (roll < 80) return outp(false);
    if (roll < 83) return info();
    if (roll < 88) return cut_short();
    if (roll < 95) return vanish_mid_call();
    return vanish_at_greeting();
  }

  // --- random values ---
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(rng_() & 0xFFu); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(rng_() & 0xFFFFu); }
  Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = u8();
    return b;
  }
  // Ports of the board, port numbers it does not serve, and any 16-bit DX.
  std::uint16_t random_port() {
    static constexpr std::array<std::uint16_t, 10> ours{1, 2, 3, 4, 5, 6, 7, 8, 9, 12};
    const int roll = below(4);
    if (roll < 2) return ours[static_cast<std::size_t>(below(static_cast<int>(ours.size())))];
    if (roll == 2) return static_cast<std::uint16_t>(below(256));
    return u16();
  }
  std::uint16_t random_cx() {
    static constexpr std::array<std::uint16_t, 8> edges{0,     1,      0x38,   0xFF,
                                                        0x100, 0x1000, 0x8000, 0xFFFF};
    const int roll = below(20);
    if (roll < 5) return static_cast<std::uint16_t>(below(64));
    if (roll < 8) return edges[static_cast<std::size_t>(below(static_cast<int>(edges.size())))];
    if (roll < 14) return static_cast<std::uint16_t>(below(4097));
    return u16();
  }

  wire::CallRegs random_call(std::uint8_t ah) {
    wire::CallRegs c;
    c.regs.ax = static_cast<std::uint16_t>(ah << 8 | u8());
    c.regs.bx = u16();
    c.regs.cx = random_cx();
    c.regs.dx = random_port();
    c.regs.si = u16();
    c.regs.di = u16();
    c.es = u16();
    switch (ah) {
      case service::port_record_access:
        if (below(2) == 0) c.regs.bx = zvx::port_record::access_bx;
        if (const int r = below(5); r < 2) {
          c.regs.cx = zvx::port_record::read_cx;
        } else if (r < 4) {
          c.regs.cx = zvx::port_record::write_cx;
        }
        break;
      case service::send_break: {
        static constexpr std::array<std::uint8_t, 3> als{0, 1, 1};
        if (below(4) != 0) c.regs.set_al(als[static_cast<std::size_t>(below(3))]);
        if (below(2) == 0) c.regs.bx = static_cast<std::uint16_t>(below(12));
        break;
      }
      case service::ext_port_init:
        if (below(2) == 0) c.regs.cx = static_cast<std::uint16_t>(below(3));
        break;
      case service::set_protocol: {
        static constexpr std::array<std::uint8_t, 4> codes{0x00, 0x03, 0x04, 0x08};
        if (below(4) != 0) c.regs.set_al(codes[static_cast<std::size_t>(below(4))]);
        break;
      }
      default:
        break;
    }
    // The witness is only asked, never changed.
    if (c.regs.dx == witness_port && ah != service::identify_port &&
        ah != service::read_port_settings) {
      c.regs.dx = 1;
    }
    return c;
  }
  wire::CallRegs random_call() {
    const std::uint8_t ah =
        below(10) == 0
            ? u8()
            : services[static_cast<std::size_t>(below(static_cast<int>(services.size())))];
    return random_call(ah);
  }
  Bytes payload(const wire::CallRegs& in) { return random_bytes(zvx::buffer_bytes(in.regs, in.es).to_driver); }

  // Whether the driver may rightly keep this call waiting beyond the answer deadline.
  static bool open_ended(const wire::CallRegs& in) {
    if (!configured(in.regs.dx)) return false;
    if (in.regs.ah() == service::string_input) return in.regs.cx != 0;
    if (in.regs.ah() == service::send_break) {
      const unsigned ticks = in.regs.al() == 1 ? in.regs.bx : 9;
      return ticks > 9;
    }
    return false;
  }

  // --- the connection ---
  std::string connect() {
    if (conn_) return "";
    conn_.emplace(socket_);
    if (!conn_->ok()) {
      const std::string why = conn_->why();
      conn_.reset();
      return "a new connection: " + why;
    }
    return "";
  }
  bool send(const Bytes& bytes) {
    ++frames_;
    return conn_->send(bytes);
  }
  void vanish() { conn_.reset(); }

  std::string await_answer(const wire::CallRegs& in) {
    const bool may_wait = open_ended(in);
    wire::Header h{};
    Bytes body;
    const Conn::Got g = conn_->next(
        h, body, may_wait ? Clock::duration(open_ended_wait) : Clock::duration(answer_deadline));
    if (g == Conn::Got::timeout && may_wait) {
      ++left_waiting_;
      vanish();
      return "";
    }
    if (g != Conn::Got::frame) return "call " + describe(in) + ": " + got_name(g);
    const std::string wrong = check_answer(in, h, body);
    return wrong.empty() ? "" : "call " + describe(in) + ": " + wrong;
  }

  // An error with a line of text, then the end of the connection.
  std::string await_refusal(const std::string& what) {
    wire::Header h{};
    Bytes body;
    const Conn::Got g = conn_->next(h, body, answer_deadline);
    if (g != Conn::Got::frame) return what + ": " + got_name(g) + " instead of an error";
    const std::string text(body.begin(), body.end());
    if (h.kind != wire::Kind::error)
      return what + ": a frame of kind " + std::to_string(static_cast<int>(h.kind)) +
             " instead of an error";
    if (text.rfind("zvxd: ", 0) != 0) return what + ": the error text \"" + text + "\"";
    const Conn::Got end = conn_->next(h, body, answer_deadline);
    vanish();
    if (end != Conn::Got::closed)
      return what + ": " + got_name(end) + " after the error, not the end";
    return "";
  }

  // --- the actions ---
  std::string valid_call(bool byte_by_byte) {
    if (std::string e = connect(); !e.empty()) return e;
    const wire::CallRegs in = random_call();
    const Bytes f = call_frame(in, payload(in));
    bool sent = true;
    ++frames_;
    if (byte_by_byte) {
      for (std::size_t i = 0; i < f.size() && sent; ++i) sent = conn_->send(&f[i], 1);
    } else {
      sent = conn_->send(f);
    }
    if (!sent) return "call " + describe(in) + ": the driver took no more bytes";
    return await_answer(in);
  }

  // Several calls in one write; with `waiting_first`, behind one that may wait (01h, 02h,
  // 07h or 0Fh), so they are taken only once it is answered.
  std::string pipelined(bool waiting_first) {
    if (std::string e = connect(); !e.empty()) return e;
    static constexpr std::array<std::uint8_t, 4> waiting{
        service::output_char, service::receive_char, service::send_break, service::string_input};
    std::vector<wire::CallRegs> calls;
    Bytes bytes;
    const int n = 2 + below(3);
    for (int i = 0; i < n; ++i) {
      wire::CallRegs in =
          waiting_first && i == 0
              ? random_call(
                    waiting[static_cast<std::size_t>(below(static_cast<int>(waiting.size())))])
              : random_call(prompt_services[static_cast<std::size_t>(
                    below(static_cast<int>(prompt_services.size())))]);
      if (in.regs.ah() == service::string_output)
        in.regs.cx = static_cast<std::uint16_t>(below(257));
      const Bytes f = call_frame(in, payload(in));
      bytes.insert(bytes.end(), f.begin(), f.end());
      calls.push_back(in);
    }
    frames_ += n - 1;
    if (!send(bytes)) return "several calls in one write: the driver took no more bytes";
    for (const wire::CallRegs& in : calls) {
      if (std::string e = await_answer(in); !e.empty()) return "in one write with others, " + e;
      if (!conn_) break;  // the first was left waiting, and its client went
    }
    return "";
  }

  std::string wrong_length() {
    if (std::string e = connect(); !e.empty()) return e;
    const wire::CallRegs in = random_call();
    const std::size_t right = zvx::buffer_bytes(in.regs, in.es).to_driver;
    std::size_t carried = right + 1 + static_cast<std::size_t>(below(100));
    if (right > 0 && below(2) == 0)
      carried = static_cast<std::size_t>(below(static_cast<int>(right)));
    const Bytes body = call_body(in, random_bytes(carried));
    // The driver may refuse at the header when the body is over the largest; the rest of the
    // bytes then find no reader.
    (void)send(frame(static_cast<std::uint8_t>(wire::Kind::call),
                     static_cast<std::uint32_t>(body.size()), body));
    return await_refusal("call " + describe(in) + " with " + std::to_string(carried) +
                         " bytes for " + std::to_string(right));
  }

  std::string shorter_than_registers() {
    if (std::string e = connect(); !e.empty()) return e;
    const auto n = static_cast<std::uint32_t>(below(static_cast<int>(wire::regs_size)));
    (void)send(frame(static_cast<std::uint8_t>(wire::Kind::call), n, random_bytes(n)));
    return await_refusal("a call of " + std::to_string(n) + " bytes");
  }

  std::string stray_header_bytes() {
    if (std::string e = connect(); !e.empty()) return e;
    const wire::CallRegs in = random_call();
    Bytes f = call_frame(in, payload(in));
    const std::size_t at = 5 + static_cast<std::size_t>(below(3));
    f[at] = static_cast<std::uint8_t>(1 + below(255));
    (void)send(f);
    return await_refusal("a call header with byte " + std::to_string(at) + " = " + hex(f[at], 2));
  }

  std::string random_kind() {
    if (std::string e = connect(); !e.empty()) return e;
    std::uint8_t kind = u8();
    // The requests a client may send; a cancel with no bytes is taken (and ignored when
    // nothing waits), a drain of two is answered.
    while (kind == static_cast<std::uint8_t>(wire::Kind::call) ||
           kind == static_cast<std::uint8_t>(wire::Kind::outp) ||
           kind == static_cast<std::uint8_t>(wire::Kind::info) ||
           kind == static_cast<std::uint8_t>(wire::Kind::watch) ||
           kind == static_cast<std::uint8_t>(wire::Kind::unwatch) ||
           kind == static_cast<std::uint8_t>(wire::Kind::cancel) ||
           kind == static_cast<std::uint8_t>(wire::Kind::drain)) {
      kind = u8();
    }
    std::uint32_t length = 0;
    if (const int r = below(20); r < 14) {
      length = static_cast<std::uint32_t>(below(64));
    } else if (r < 17) {
      length = static_cast<std::uint32_t>(below(20001));
    } else {
      length = static_cast<std::uint32_t>(rng_());
    }
    const Bytes body = random_bytes(length <= 20000 ? length : 0);
    (void)send(frame(kind, length, body));
    return await_refusal("a frame of kind " + std::to_string(kind) + " and " +
                         std::to_string(length) + " bytes");
  }

  std::string outp(bool well_formed) {
    if (std::string e = connect(); !e.empty()) return e;
    std::uint16_t port = u16();
    if (const int r = below(10); r < 4) {
      port = board_base;
    } else if (r == 4) {
      port = board_base + 2;
    }
    static constexpr std::array<std::uint8_t, 2> switches{0x40, 0x00};
    const std::uint8_t value = below(3) == 0 ? u8() : switches[static_cast<std::size_t>(below(2))];
    Bytes body{static_cast<std::uint8_t>(port & 0xFF), static_cast<std::uint8_t>(port >> 8), value};
    if (!well_formed)
      body = random_bytes(below(2) == 0 ? static_cast<std::size_t>(below(3))
                                        : 4 + static_cast<std::size_t>(below(40)));
    const std::string what =
        "OUT " + hex(port) + "," + hex(value, 2) + " of " + std::to_string(body.size()) + " bytes";
    (void)send(frame(static_cast<std::uint8_t>(wire::Kind::outp),
                     static_cast<std::uint32_t>(body.size()), body));
    if (!well_formed) return await_refusal(what);
    wire::Header h{};
    Bytes reply;
    const Conn::Got g = conn_->next(h, reply, answer_deadline);
    if (g != Conn::Got::frame) return what + ": " + got_name(g);
    if (h.kind != wire::Kind::done || !reply.empty()) return what + ": not a bare done";
    return "";
  }

  std::string info() {
    if (std::string e = connect(); !e.empty()) return e;
    const bool with_bytes = below(5) == 0;
    const Bytes body = random_bytes(with_bytes ? 1 + static_cast<std::size_t>(below(100)) : 0);
    (void)send(frame(static_cast<std::uint8_t>(wire::Kind::info),
                     static_cast<std::uint32_t>(body.size()), body));
    if (with_bytes)
      return await_refusal("an info request of " + std::to_string(body.size()) + " bytes");
    wire::Header h{};
    Bytes text;
    const Conn::Got g = conn_->next(h, text, answer_deadline);
    if (g != Conn::Got::frame) return std::string("info: ") + got_name(g);
    if (h.kind != wire::Kind::status || !wire::get_status(text)) return "info: no figures";
    return "";
  }

  std::string cut_short() {
    if (std::string e = connect(); !e.empty()) return e;
    const wire::CallRegs in = random_call();
    const Bytes f = call_frame(in, payload(in));
    const auto cut = 1 + static_cast<std::size_t>(below(static_cast<int>(f.size()) - 1));
    if (!send(Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut)))) {
      return "call " + describe(in) + " cut at " + std::to_string(cut) +
             ": the driver took no more bytes";
    }
    const bool quiet = conn_->quiet(silence);
    vanish();
    if (!quiet)
      return "call " + describe(in) + " cut at " + std::to_string(cut) +
             ": a reply to half a frame";
    return "";
  }

  std::string vanish_mid_call() {
    if (std::string e = connect(); !e.empty()) return e;
    const wire::CallRegs in = random_call();
    (void)send(call_frame(in, payload(in)));
    vanish();
    return "";
  }

  std::string vanish_at_greeting() {
    zvx::UniqueFd fd = zvx::sys::connect_unix(socket_);
    if (!fd) return "a connection that goes at once: cannot connect";
    return "";
  }

  const std::string& socket_;
  std::mt19937 rng_;
  std::optional<Conn> conn_;
  int frames_ = 0;
  int left_waiting_ = 0;
};

// One well-behaved call on a fresh connection's behalf.
std::optional<wire::CallRegs> call(Conn& c, std::uint8_t ah, std::uint8_t al, std::uint16_t cx,
                                   const Bytes& payload, Bytes* reply = nullptr) {
  wire::CallRegs in;
  in.regs.ax = static_cast<std::uint16_t>(ah << 8 | al);
  in.regs.cx = cx;
  in.regs.dx = witness_port;
  in.es = 0x1000;
  if (!c.send(call_frame(in, payload))) return std::nullopt;
  wire::Header h{};
  Bytes body;
  if (c.next(h, body, answer_deadline) != Conn::Got::frame || h.kind != wire::Kind::answer ||
      body.size() < wire::regs_size) {
    return std::nullopt;
  }
  if (reply != nullptr) reply->assign(body.begin() + wire::regs_size, body.end());
  return wire::get_regs(body.data());
}

bool driver_alive(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT: an ended driver stays to be reaped by its Daemon.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

void check_health(const e2e::Daemon& d, int batch) {
  SCOPED_TRACE("after batch " + std::to_string(batch));
  ASSERT_TRUE(driver_alive(d.pid())) << "zvxd has ended";
  {
    Conn c(d.socket());
    ASSERT_TRUE(c.ok()) << c.why();
    const auto id = call(c, service::identify_port, 0, 0, {});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->regs.ax, zvx::identify_board_port << 8 | version_level) << hex(id->regs.ax);
    const auto settings = call(c, service::read_port_settings, 0, 0, {});
    ASSERT_TRUE(settings);
    EXPECT_EQ(describe(*settings), "AX=0003 BX=2580 CX=0000 DX=0000 SI=0000 ES=1000");

    const auto byte = static_cast<std::uint8_t>('A' + batch);
    const auto sent = call(c, service::output_char, byte, 0, {});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->regs.ax & zvx::status::timeout, 0) << hex(sent->regs.ax);
    const auto back = call(c, service::receive_char, 0, 0, {});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->regs.al(), byte) << hex(back->regs.ax);
    EXPECT_EQ(back->regs.ax & zvx::status::timeout, 0) << hex(back->regs.ax);

    const Bytes text{'z', 'v', 'x', static_cast<std::uint8_t>('0' + batch)};
    const auto out =
        call(c, service::string_output, 0, static_cast<std::uint16_t>(text.size()), text);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->regs.ax, text.size());
    Bytes got;
    const auto in =
        call(c, service::string_input, 0, static_cast<std::uint16_t>(text.size()), {}, &got);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->regs.ax, text.size());
    EXPECT_EQ(got, text);
  }
  // None of the batch's connections is kept, and the driver describes itself.
  std::string status;
  EXPECT_TRUE(e2e::eventually([&] {
    const e2e::Result r = e2e::run(e2e::bin("zvxd"), {"status", "--socket", d.socket()});
    status = r.output;
    return r.status == 0 &&
           status.find("clients connected: 1 (this one included)\n") != std::string::npos;
  })) << status;
  EXPECT_EQ(status.rfind("zvxd is running: pid " + std::to_string(d.pid()), 0), 0u) << status;
}

TEST(ZvxdRobustness, AnyRequestLeavesTheDriverServing) {
  e2e::TempDir dir;
  const std::string errors = dir.file("zvxd.stderr");
  const std::string trace = dir.file("trace");
  std::vector<std::string> args = driver_ports;
  args.insert(args.end(), {"--receive-timeout", "20", "--trace", trace});
  e2e::Daemon d(args, errors);
  const std::string socket = d.socket();

  const auto start = Clock::now();
  int frames = 0;
  int left_waiting = 0;
  for (int batch = 0; batch < batches; ++batch) {
    std::vector<std::string> failures(clients);
    std::vector<Fuzzer> fuzzers;
    fuzzers.reserve(clients);
    for (int i = 0; i < clients; ++i) {
      fuzzers.emplace_back(socket, seed + static_cast<std::uint32_t>(batch * clients + i));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        failures[static_cast<std::size_t>(i)] =
            fuzzers[static_cast<std::size_t>(i)].run(actions_per_client);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < clients; ++i) {
      EXPECT_EQ(failures[static_cast<std::size_t>(i)], "")
          << "batch " << batch << ", client " << i << " (seed " << seed << " + "
          << batch * clients + i << ")";
      frames += fuzzers[static_cast<std::size_t>(i)].frames();
      left_waiting += fuzzers[static_cast<std::size_t>(i)].left_waiting();
    }
    check_health(d, batch);
    if (HasFatalFailure()) break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("%d frames in %lld ms; %d calls left waiting when their client went\n", frames,
              static_cast<long long>(took.count()), left_waiting);
  RecordProperty("frames", frames);

  EXPECT_EQ(d.stop(), 0);
  struct stat st {};
  EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "the socket is still there";

  // Everything on the driver's standard error is its own: one "zvxd: " line per refused
  // connection, nothing from a sanitizer.
  const std::string said = e2e::read_file(errors);
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("zvxd: ", 0), 0u) << line;
  }
  for (const char* word : {"Sanitizer", "runtime error", "SUMMARY"}) {
    EXPECT_EQ(said.find(word), std::string::npos) << said;
  }
  // One line per call: none is traced as answered and then again as cancelled.
  std::istringstream traced(e2e::read_file(trace));
  int traced_lines = 0;
  std::string previous_call;
  for (std::string line; std::getline(traced, line); ++traced_lines) {
    const std::size_t arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    const std::string call = line.substr(13, arrow - 13);  // after the time
    if (line.compare(arrow, std::string::npos, " -> cancelled") == 0) {
      EXPECT_NE(call, previous_call) << "traced twice: " << line;
    }
    previous_call = call;
  }
  EXPECT_GT(traced_lines, 0);
}

}  // namespace

namespace zvx {
namespace {

// --log FILE is opened as the trace is: a planted symbolic link is not followed, a FIFO with no
// reader, a folder or a device is refused at start instead of holding it (stop signals
// blocked) in open(), and a file of another user is not written to. zvxd says why and ends 1.
TEST(ZvxdLogFile, WhatIsNoRegularFileOfThisUserIsRefusedAtStart) {
  e2e::TempDir dir;
  const std::string target = dir.file("target");
  e2e::write_file(target, "kept\n");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  struct Row {
    std::string path;
    const char* reason;
  };
  std::vector<Row> rows = {
      {dir.file("link"), "it is a symbolic link"},
      {dir.file("fifo"), "it is not a regular file"},
      {dir.file("folder"), "Is a directory"},
      {"/dev/null", "it is not a regular file"},
  };
  if (::geteuid() == 0) {  // only root can give a file to another user
    e2e::write_file(dir.file("theirs"), "");
    ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
    rows.push_back({dir.file("theirs"), "it belongs to another user"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const e2e::Result r =
        e2e::run(e2e::bin("zvxd"),
                 {"--foreground", "--socket", dir.file("driver.sock"), "--log", row.path}, {}, {},
                 std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << r.error;
    EXPECT_EQ(r.error, "zvxd: cannot open the log file " + row.path + ": " + row.reason + "\n");
  }
  EXPECT_EQ(e2e::read_file(target), "kept\n");

  // A new log file is created for this user alone.
  const std::string log = dir.file("zvxd.log");
  {
    e2e::Daemon d({"--log", log});
  }
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zvx
