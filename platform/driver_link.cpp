// The client end of the wire to zvxd (wire/wire.h).
//
// At connect the driver hands over two descriptors: its memory (mapped here read-only; the
// data-waiting flags and the board's state live there) and the board's RAM (mapped
// read-write). A call goes out as one frame with the bytes of caller memory the service reads
// and comes back as one frame with the bytes it writes; the gate (Pc::int86x) moves them. Once
// the driver has gone away (or answered with an error, or not at all within the answer
// deadline) the link stays down and every call reports that the driver could not be reached.
// Nothing is trusted before it is checked (wire/trust.h): the default socket's folder, the
// seals of the memory handed over, the size of every answer.
//
// A busy port's Output Character, Receive Character and Return Port Status, and the reads of
// its data-waiting flag, are served from the client's channels when zvxd handed them over
// and looks at the port's channel (wire/channels.h): a character is taken from the receive
// ring, put into the send ring, the status read from the channel, with no round trip. Out of
// credit, the call asks zvxd for room and waits as Output Character waits. Every index zvxd
// wrote is checked against the ring; a driver that breaks one is taken as gone.
//
// A call or a drain that waits by design is waited for together with the host's stop (and,
// for a drain, a key): once either comes, one cancel goes to the driver, which answers the
// waiting request at once; that answer is then read as any other.
#include "platform/driver_link.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <bitset>
#include <optional>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "services/driver_memory.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "wire/channels.h"
#include "wire/exchange.h"
#include "wire/trust.h"
#include "wire/wire.h"

namespace zvx {

namespace {

namespace ch = wire::channels;

constexpr std::uint8_t open_bus = 0xFF;
// The latest zvxd answers a room request: the output time-out of 01h (one second).
constexpr int room_answer_ms = 1000;

class SocketDriverLink final : public DriverLink {
 public:
  SocketDriverLink(UniqueFd socket, sys::Mapping driver_memory, sys::Mapping board_memory,
                   std::optional<sys::Mapping> channels, StopSignal stop)
      : socket_(std::move(socket)),
        driver_memory_(std::move(driver_memory)),
        board_memory_(std::move(board_memory)),
        channels_(std::move(channels)),
        stop_(stop) {
    frame_.reserve(wire::max_body);
    answer_.reserve(wire::max_body);
    channel_of_.fill(-1);
  }

  [[nodiscard]] bool answered_in_time() const override { return answered_in_time_; }
  [[nodiscard]] bool connected() const override { return static_cast<bool>(socket_); }

  bool call(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) override {
    if (!socket_) return false;
    if (in.ah() == service::output_char || in.ah() == service::string_output) {
      const auto port = static_cast<std::int16_t>(in.dx);
      if (port >= 0 && static_cast<std::size_t>(port) < written_.size()) {
        written_.set(static_cast<std::size_t>(port));
      }
    }
    if (ch::Channel* c = channel(in.dx)) {
      switch (serve_locally(*c, in, out)) {
        case Local::served:
          out.carry = false;
          return true;
        case Local::broken:
          drop();
          return false;
        case Local::no:
          break;
      }
      if (!socket_) return false;  // the wait for room found the driver gone
    }
    // On the socket: the deadline is changed only here, so that calls served from a channel
    // cost no system call.
    bound_answers(!wire::waits_by_design(in.ah()));
    const wire::CallRegs request{in, seg.es};
    const BufferBytes plan = buffer_bytes(in, seg.es);
    frame_.resize(wire::regs_size + bytes.reads.size());
    wire::put_regs(frame_.data(), request);
    if (!bytes.reads.empty()) {
      std::memcpy(frame_.data() + wire::regs_size, bytes.reads.data(), bytes.reads.size());
    }
    if (!exchange(wire::Kind::call, wire::Kind::answer, -1)) return false;
    // zvxd leaves a fresh status word in the port's channel after these.
    if (ch::Channel* c = channel(in.dx);
        c != nullptr && ch::opens_channel(in.ah())) {
      sent_after_word_[index_of(*c)] = false;
    }
    if (answer_.size() < wire::regs_size ||
        answer_.size() - wire::regs_size > plan.from_driver) {
      drop();
      return false;
    }
    const wire::CallRegs back = wire::get_regs(answer_.data());
    // A String Input brings as many characters as AX counts: the program takes that many
    // from its buffer as received.
    if (buffer_use(in.ah()) == BufferUse::writes_es_bx_cx &&
        answer_.size() - wire::regs_size != back.regs.ax) {
      drop();
      return false;
    }
    out = back.regs;
    out.carry = false;
    seg.es = back.es;
    bytes.writes.assign(answer_.begin() + wire::regs_size, answer_.end());
    return true;
  }

  int begin_watch(std::span<const wire::Condition> seen) override {
    if (!socket_) return -1;
    frame_.resize(seen.size() * wire::condition_size);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      wire::put_condition(frame_.data() + i * wire::condition_size, seen[i]);
    }
    if (!wire::send_frame(socket_.get(), wire::Kind::watch, frame_)) {
      drop();
      return -1;
    }
    watching_ = true;
    return socket_.get();
  }

  // From the rx_due words of the channels of the ports whose flag or status the round read.
  Due next_character(std::span<const wire::Condition> seen) override {
    Due due;
    due.fullest = std::exchange(fullest_, 0);
    const std::uint64_t now = sys::monotonic_ns();
    bool any = false;
    for (const wire::Condition& c : seen) {
      int port = -1;
      if (c.what == wire::Condition::driver_memory) {
        if (c.where >= driver_memory::flags_offset &&
            c.where - driver_memory::flags_offset < port_numbers) {
          port = c.where - driver_memory::flags_offset;
        }
      } else {
        port = static_cast<std::int16_t>(c.where);
      }
      const ch::Channel* of = port >= 0 ? channel(static_cast<std::uint16_t>(port)) : nullptr;
      const std::uint32_t word =
          of != nullptr && ch::load(of->live) != 0 ? ch::load(of->rx_due) : ch::rx_due_unknown;
      // Another byte of the driver's memory, or a port the driver says nothing of: no word.
      if (word == ch::rx_due_unknown) return due;
      any = true;
      if (word == ch::rx_due_none) continue;
      const std::uint64_t at = std::max(ch::rx_due_ns(word, now), now);
      due.at_ns = due.coming ? std::min(due.at_ns, at) : at;
      due.coming = true;
    }
    due.known = any;
    return due;
  }

  void end_watch() override {
    if (!watching_) return;
    watching_ = false;
    bound_answers(true);  // the `woke` is on its way or comes at once
    pollfd p{socket_.get(), POLLIN, 0};
    // The driver answers every watch exactly once, an unwatch that comes after that answer
    // included, so one `woke` is read whichever came first.
    if (sys::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
      if (!wire::send_frame(socket_.get(), wire::Kind::unwatch, {})) {
        drop();
        return;
      }
    }
    const std::optional<wire::Header> h = wire::recv_frame(socket_.get(), answer_);
    if (!h || h->kind != wire::Kind::woke) {
      if (!h && (errno == EAGAIN || errno == EWOULDBLOCK)) answered_in_time_ = false;
      drop();
    }
  }

  bool read(std::uint32_t linear, std::uint8_t& value) override {
    if (const std::uint8_t* p = driver_byte(linear)) {
      // A driver that went away keeps no data waiting and no window on; its last flags, still
      // mapped, would otherwise say forever that characters wait.
      value = socket_ ? *p : 0;
      // The flag of a port whose characters come through its channel.
      const std::uint32_t offset = linear - driver_memory::linear_start;
      if (socket_ && offset >= driver_memory::flags_offset &&
          offset - driver_memory::flags_offset < port_numbers) {
        const auto port = static_cast<std::uint16_t>(offset - driver_memory::flags_offset);
        if (const ch::Channel* c = channel(port); c != nullptr && ch::load(c->live) != 0) {
          value = characters_wait(*c, port) ? 1 : 0;
        }
      }
      return true;
    }
    if (linear < adapter_area_start || linear >= adapter_area_end) return false;
    const std::uint8_t* b = board_byte(linear);
    value = b != nullptr ? *b : open_bus;
    return true;
  }

  bool write(std::uint32_t linear, std::uint8_t value) override {
    if (driver_byte(linear) != nullptr) return true;  // read-only to programs
    if (linear < adapter_area_start || linear >= adapter_area_end) return false;
    if (std::uint8_t* b = board_byte(linear)) *b = value;
    return true;
  }

  void out(std::uint16_t port, std::uint8_t value) override {
    if (!socket_) return;
    bound_answers(true);
    frame_.resize(wire::outp_size);
    frame_[0] = static_cast<std::uint8_t>(port & 0xFFu);
    frame_[1] = static_cast<std::uint8_t>(port >> 8);
    frame_[2] = value;
    exchange(wire::Kind::outp, wire::Kind::done, -1);
  }

  [[nodiscard]] bool handed_output() const override { return socket_ && written_.any(); }

  std::vector<Held> drain_output(int key_fd) override {
    std::vector<Held> held;
    for (std::size_t port = 0; port < written_.size() && socket_; ++port) {
      if (!written_.test(port)) continue;
      bound_answers(false);  // the driver bounds a drain by the receive time-out
      frame_.resize(wire::drain_size);
      wire::put_drain(frame_.data(), static_cast<std::uint16_t>(port));
      if (!exchange(wire::Kind::drain, wire::Kind::drained, key_fd)) break;
      if (answer_.size() != wire::drained_size) {
        drop();
        break;
      }
      const std::uint32_t left = wire::get_drained(answer_.data());
      // Cut short by a stop or a key: the user ended the wait, nothing to report.
      if (left != 0 && !cancelled_) held.push_back(Held{static_cast<int>(port), left});
      if (cancelled_) break;
    }
    return held;
  }

 private:
  enum class Local { no, served, broken };

  // The channel zvxd gave the port in DX, or nullptr. A channel keeps its port while the
  // client is connected, so it is looked for until found and then remembered.
  ch::Channel* channel(std::uint16_t dx) {
    const auto port = static_cast<std::int16_t>(dx);
    if (!channels_ || port < 0 || port >= port_numbers) return nullptr;
    auto* all = reinterpret_cast<ch::Channel*>(channels_->data());
    std::int8_t& known = channel_of_[static_cast<std::size_t>(port)];
    if (known >= 0) return &all[known];
    for (std::size_t i = 0; i < ch::channel_count; ++i) {
      if (ch::load(all[i].port) == static_cast<std::uint16_t>(port)) {
        known = static_cast<std::int8_t>(i);
        return &all[i];
      }
    }
    return nullptr;
  }

  [[nodiscard]] std::size_t index_of(const ch::Channel& c) const {
    return static_cast<std::size_t>(&c - reinterpret_cast<const ch::Channel*>(channels_->data()));
  }

  // Whether characters wait for the program: in the receive ring, or in the port's queue
  // beyond it (the driver's flag says whether any is in the queue at all).
  [[nodiscard]] bool characters_wait(const ch::Channel& c, std::uint16_t port) const {
    if (ch::load(c.rx_head) != ch::load(c.rx_tail)) return true;
    const std::uint8_t* flag =
        driver_byte(driver_memory::linear_start + driver_memory::flags_offset + port);
    return flag != nullptr && *flag != 0 && ch::load(c.beyond) != 0;
  }

  [[nodiscard]] std::uint16_t status_of(const ch::Channel& c, std::uint16_t port) const {
    const auto word = static_cast<std::uint16_t>(ch::load(c.status) & ~status::data_ready);
    return characters_wait(c, port) ? static_cast<std::uint16_t>(word | status::data_ready) : word;
  }

  Local serve_locally(ch::Channel& c, const Regs& in, Regs& out) {
    switch (in.ah()) {
      case service::receive_char:
        return receive_local(c, out);
      case service::output_char:
        return output_local(c, in, out);
      case service::port_status:
        // Only a word with nothing for Return Port Status to clear is answered here, and
        // not one that says the transmitter is empty when a character was put in since.
        if (ch::load(c.live) == 0 || ch::load(c.status_clean) == 0) return Local::no;
        out.ax = status_of(c, in.dx);
        if (sent_after_word_[index_of(c)] && (out.ax & status::ts_empty) != 0) return Local::no;
        return Local::served;
      default:
        return Local::no;
    }
  }

  // Takes the next character of the receive ring, unless zvxd withdraws it first. zvxd moves
  // the tail once per withdrawal; a driver that keeps moving it is taken as broken.
  Local receive_local(ch::Channel& c, Regs& out) {
    std::uint32_t tail = ch::load(c.rx_tail);
    for (std::size_t tries = 0; tries <= ch::ring_size; ++tries) {
      const std::uint32_t waiting = ch::distance(tail, ch::load(c.rx_head));
      if (waiting == 0) return Local::no;
      if (waiting > ch::ring_size) return Local::broken;
      fullest_ = std::max(fullest_, waiting);
      const std::uint16_t entry = ch::load(c.rx[tail & ch::ring_mask], std::memory_order_relaxed);
      if (ch::compare_exchange(c.rx_tail, tail, tail + 1)) {
        out.ax = entry;
        return Local::served;
      }
      // The tail moved under us (zvxd withdrew what waited): `tail` is where it is now.
    }
    return Local::broken;
  }

  // Puts the character into the send ring while there is credit; without, asks for room.
  Local output_local(ch::Channel& c, const Regs& in, Regs& out) {
    if (ch::load(c.live) == 0) return Local::no;
    const std::uint32_t head = ch::load(c.tx_head, std::memory_order_relaxed);
    std::uint32_t credit = ch::distance(head, ch::load(c.tx_limit));
    if (credit > ch::ring_size) return Local::broken;
    std::optional<std::uint16_t> fresh;
    // With nothing to send on the line, the call itself starts it at once.
    const bool idle_line = (ch::load(c.status) & status::ts_empty) != 0;
    if (credit == 0 && idle_line) return Local::no;
    if (credit == 0) {
      std::uint16_t word = 0;
      if (!ask_room(in.dx, word)) return Local::no;  // the driver went away: socket_ says so
      credit = ch::distance(head, ch::load(c.tx_limit));
      if (credit > ch::ring_size) return Local::broken;
      // Cut short by a stop, or no room within the output time-out: nothing is queued.
      if (cancelled_ || credit == 0) {
        out.ax = static_cast<std::uint16_t>(word | status::timeout);
        return Local::served;
      }
      fresh = word;
    }
    ch::store(c.tx[head & ch::ring_mask], in.al(), std::memory_order_relaxed);
    ch::store(c.tx_head, head + 1, std::memory_order_seq_cst);
    // zvxd clears `live` before it reads the head a last time: one of the two sees the other.
    // A line that had nothing to send at zvxd's last look is told at once too: the character
    // would otherwise wait for the next look to start.
    if ((ch::load(c.live, std::memory_order_seq_cst) == 0 || idle_line) &&
        !wire::send_frame(socket_.get(), wire::Kind::kick, {})) {
      drop();
      return Local::no;
    }
    // The character is on its way: the transmitter is not empty, whatever the word says.
    out.ax = static_cast<std::uint16_t>((fresh ? *fresh : status_of(c, in.dx)) & ~status::ts_empty);
    if (idle_line) sent_after_word_[index_of(c)] = true;
    return Local::served;
  }

  bool ask_room(std::uint16_t port, std::uint16_t& word) {
    // zvxd answers at the output time-out at the latest; a driver that has not answered by
    // then and the answer deadline after it (stopped, say) is taken as not answering.
    bound_answers(false);
    frame_.resize(wire::room_size);
    wire::put_room(frame_.data(), port);
    if (!exchange(wire::Kind::room, wire::Kind::room_given, -1,
                  room_answer_ms + wire::answer_timeout_ms())) {
      return false;
    }
    if (answer_.size() != wire::room_given_size) {
      drop();
      return false;
    }
    word = wire::get_room_given(answer_.data());
    return true;
  }

  // Sends frame_ as `kind` and reads the answer into answer_; false (and the link down) when
  // the answer is not of kind `expect`. While the answer is awaited, a stop (or `key_fd`
  // turning readable) sends one cancel.
  // `wait_ms` bounds a wait by design (-1: the driver's own bound is the only one).
  bool exchange(wire::Kind kind, wire::Kind expect, int key_fd, int wait_ms = -1) {
    cancelled_ = false;
    if (!wire::send_frame(socket_.get(), kind, frame_)) {
      drop();
      return false;
    }
    // A request answered at once is read under the answer deadline; one that waits by design
    // is awaited with the stop.
    if (!bounded_ && !await_answer(key_fd, wait_ms)) {
      drop();
      return false;
    }
    // Once the answer has begun, the rest of it comes at once: a driver that stops in the
    // middle of a frame holds the program no longer than the deadline.
    bound_answers(true);
    const std::optional<wire::Header> h = wire::recv_frame(socket_.get(), answer_);
    if (!h || h->kind != expect) {
      if (!h && (errno == EAGAIN || errno == EWOULDBLOCK)) answered_in_time_ = false;
      drop();
      return false;
    }
    return true;
  }

  // Until the socket has something to read (or is closed: the read tells), or a stop or a key
  // has sent the cancel: the driver answers a cancel at once, so its answer is then read
  // under the answer deadline.
  // False as well when `wait_ms` (-1: no bound) passes with nothing to read.
  bool await_answer(int key_fd, int wait_ms = -1) {
    const std::uint64_t deadline_ns =
        wait_ms < 0 ? 0 : sys::monotonic_ns() + static_cast<std::uint64_t>(wait_ms) * 1'000'000;
    for (;;) {
      if (stop_.raised()) return cancel();
      int timeout_ms = -1;
      if (wait_ms >= 0) {
        const std::uint64_t now = sys::monotonic_ns();
        if (now >= deadline_ns) {
          answered_in_time_ = false;
          return false;
        }
        timeout_ms = static_cast<int>((deadline_ns - now + 999'999) / 1'000'000);
      }
      pollfd fds[3] = {{socket_.get(), POLLIN, 0}, {stop_.fd, POLLIN, 0}, {key_fd, POLLIN, 0}};
      if (sys::poll(fds, 3, timeout_ms) < 0) return false;
      if (fds[0].revents != 0) return true;
      if (fds[2].revents != 0) return cancel();
      // The stop descriptor: the flag is set before it turns readable, so the next turn
      // sends the cancel.
    }
  }

  bool cancel() {
    if (!wire::send_frame(socket_.get(), wire::Kind::cancel, {})) return false;
    cancelled_ = true;
    bound_answers(true);
    return true;
  }

  // A request answered at once waits for its answer no longer than the deadline; one that
  // waits by design as long as it takes (the driver bounds it). The socket's receive timeout
  // is changed only when that changes.
  void bound_answers(bool bounded) {
    if (bounded == bounded_) return;
    bounded_ = bounded;
    wire::set_answer_deadline(socket_.get(), bounded);
  }

  void drop() { socket_.reset(); }

  [[nodiscard]] const std::uint8_t* driver_byte(std::uint32_t linear) const {
    const std::uint32_t base = driver_memory::linear_start;
    if (linear < base || linear - base >= driver_memory_.size()) return nullptr;
    return driver_memory_.data() + (linear - base);
  }

  // The board RAM byte at `linear` while the window is on and covers it, else nullptr. The
  // board's state is read from the driver memory at every access, as the driver changes it.
  [[nodiscard]] std::uint8_t* board_byte(std::uint32_t linear) const {
    if (!socket_ || driver_memory_.size() < driver_memory::size) return nullptr;
    const std::uint8_t* memory = driver_memory_.data();
    if (memory[driver_memory::board_window_on] == 0) return nullptr;
    const std::uint32_t start =
        static_cast<std::uint32_t>(driver_memory::read_u16(memory, driver_memory::board_segment))
        << 4;
    const std::uint32_t bytes = std::uint32_t{memory[driver_memory::board_kb]} * 1024;
    if (linear < start || linear - start >= bytes) return nullptr;
    const std::uint32_t offset = linear - start;
    if (offset >= board_memory_.size()) return nullptr;
    return board_memory_.data() + offset;
  }

  UniqueFd socket_;
  bool watching_ = false;
  sys::Mapping driver_memory_;
  sys::Mapping board_memory_;
  std::optional<sys::Mapping> channels_;  // none when the driver handed over none
  std::array<std::int8_t, port_numbers> channel_of_{};  // -1: not known yet
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> answer_;
  bool bounded_ = true;  // connect_port_driver leaves the deadline set
  bool answered_in_time_ = true;
  StopSignal stop_;
  bool cancelled_ = false;  // the request under way was cut short
  std::uint32_t fullest_ = 0;  // the most entries waiting in a receive ring since next_character
  std::bitset<256> written_;  // ports the program handed output to
  // Per channel: a character was put in for a line whose word said it had nothing to send,
  // and no socket call has brought a fresh word since.
  std::array<bool, ch::channel_count> sent_after_word_{};
};

}  // namespace

std::unique_ptr<DriverLink> connect_port_driver(std::string& refusal, StopSignal stop) {
  const std::string path = driver_socket_path();
  refusal = wire::check_default_socket_folder(path);
  if (!refusal.empty()) return nullptr;
  // A driver too busy or stopped to take the connection, or later to read what is sent to
  // it, is given up after the answer deadline.
  UniqueFd socket = sys::connect_unix(path, wire::answer_timeout_ms());
  if (!socket) {
    // No socket, or nobody behind it: no driver runs, and HostPc says so. Anything else (a
    // driver of another user, say) is worth its own line.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      refusal = "the port driver at " + path + " does not answer";
    } else if (errno != ENOENT && errno != ECONNREFUSED) {
      refusal = "cannot reach the port driver at " + path + ": " + std::strerror(errno);
    }
    return nullptr;
  }
  wire::set_answer_deadline(socket.get(), true);
  std::vector<std::uint8_t> body;
  UniqueFd fds[wire::hello_fds];
  int fd_count = 0;
  const std::optional<wire::Header> h = wire::recv_frame(socket.get(), body, fds, &fd_count);
  if (!h && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    refusal = "the port driver at " + path + " does not answer";
    return nullptr;
  }
  if (h && h->kind == wire::Kind::error) {
    refusal.assign(body.begin(), body.end());
    return nullptr;
  }
  if (!h || h->kind != wire::Kind::hello || body.size() != wire::hello_size ||
      fd_count < wire::hello_min_fds) {
    refusal = "the port driver at " + path + " did not greet as zvxd does";
    return nullptr;
  }
  const wire::Hello hello = wire::get_hello(body.data());
  if (hello.version != wire::protocol_version) {
    refusal = "the port driver at " + path + " speaks another version of the wire (" +
              std::to_string(hello.version) + ", not " + std::to_string(wire::protocol_version) + ")";
    return nullptr;
  }
  // Memory that could shrink under its mapping would fault on the next touch; memory that
  // is not zvxd's is not mapped at all.
  struct Memory {
    int fd;
    int seals;
    const char* what;
  };
  for (const Memory& m : {Memory{fds[0].get(), wire::driver_memory_seals(), "driver memory"},
                          Memory{fds[1].get(), wire::board_memory_seals(), "board memory"},
                          Memory{fds[2].get(), wire::channel_memory_seals(), "client memory"}}) {
    if (m.fd < 0) continue;
    if (const std::string why = wire::check_seals(m.fd, m.seals); !why.empty()) {
      refusal = "not using the port driver at " + path + ": the " + m.what + " it hands over " + why;
      return nullptr;
    }
  }
  // The channels are mapped whole only if the memory holds them: it cannot shrink (sealed).
  std::optional<sys::Mapping> channels;
  if (fds[2]) {
    struct stat st{};
    if (::fstat(fds[2].get(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) < wire::channels::region_bytes) {
      refusal = "not using the port driver at " + path +
                ": the client memory it hands over is smaller than its channels";
      return nullptr;
    }
    channels = sys::Mapping::map(fds[2].get(), wire::channels::region_bytes, true);
    if (!channels) {
      refusal = std::string("cannot map the port driver's memory: ") + std::strerror(errno);
      return nullptr;
    }
  }
  std::optional<sys::Mapping> driver_memory =
      sys::Mapping::map(fds[0].get(), hello.driver_memory_bytes, false);
  std::optional<sys::Mapping> board_memory =
      sys::Mapping::map(fds[1].get(), hello.board_memory_bytes, true);
  if (!driver_memory || !board_memory) {
    refusal = std::string("cannot map the port driver's memory: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<SocketDriverLink>(std::move(socket), std::move(*driver_memory),
                                            std::move(*board_memory), std::move(channels), stop);
}

}  // namespace zvx
