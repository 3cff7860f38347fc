#include "wire/status.h"

#include <algorithm>

#include "wire/wire.h"

namespace zvx::wire {

namespace {

class Writer {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  // At most `most` bytes of `s`, a control character in it sent as '?'.
  void text(const std::string& s, std::size_t most) {
    const std::size_t n = std::min(s.size(), most);
    u16(static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<std::uint8_t>(s[i]);
      u8(c < 0x20 || c == 0x7F ? static_cast<std::uint8_t>('?') : c);
    }
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool u8(std::uint8_t& v) {
    if (at_ >= bytes_.size()) return false;
    v = bytes_[at_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::uint8_t lo = 0;
    std::uint8_t hi = 0;
    if (!u8(lo) || !u8(hi)) return false;
    v = static_cast<std::uint16_t>(lo | (hi << 8));
    return true;
  }
  bool i16(std::int16_t& v) {
    std::uint16_t u = 0;
    if (!u16(u)) return false;
    v = static_cast<std::int16_t>(u);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t lo = 0;
    std::uint16_t hi = 0;
    if (!u16(lo) || !u16(hi)) return false;
    v = lo | (static_cast<std::uint32_t>(hi) << 16);
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    if (!u32(lo) || !u32(hi)) return false;
    v = lo | (static_cast<std::uint64_t>(hi) << 32);
    return true;
  }
  bool flag(bool& v) {
    std::uint8_t b = 0;
    if (!u8(b) || b > 1) return false;
    v = b == 1;
    return true;
  }
  // A text of at most `most` bytes, none of them a control character.
  bool text(std::string& s, std::size_t most) {
    std::uint16_t n = 0;
    if (!u16(n) || n > most || n > bytes_.size() - at_) return false;
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(at_);
    if (std::any_of(first, first + n, [](std::uint8_t c) { return c < 0x20 || c == 0x7F; })) {
      return false;
    }
    s.assign(first, first + n);
    at_ += n;
    return true;
  }
  [[nodiscard]] bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Bytes of a port and of a waiting call without their texts' bytes.
constexpr std::size_t port_fixed = 2 + 2 + 2 + 4 + 1 + 4 + 4 + 1 + 1 + 8 + 8 + 1 + 2 + 4 + 8 + 2;
constexpr std::size_t waiting_fixed = 2 + 4 + 1 + 1 + 2;

void put_port(Writer& w, const PortFigures& p, std::size_t text_most) {
  w.u16(static_cast<std::uint16_t>(p.number));
  w.text(p.link, status_name_text);
  w.u16(static_cast<std::uint16_t>(p.partner));
  w.u32(p.baud);
  w.u8(p.line_control);
  w.u32(p.input_count);
  w.u32(p.output_count);
  w.u8(p.output_lines);
  w.u8(p.input_lines);
  w.u64(p.sent);
  w.u64(p.received);
  w.u8(p.far_end_shown ? 1 : 0);
  w.text(p.far_end, text_most);
  w.u32(p.staged);
  w.u64(p.dropped);
  w.text(p.served, text_most);
}

bool get_port(Reader& r, PortFigures& p) {
  return r.i16(p.number) && r.text(p.link, status_name_text) && r.i16(p.partner) &&
         r.u32(p.baud) && r.u8(p.line_control) && r.u32(p.input_count) && r.u32(p.output_count) &&
         r.u8(p.output_lines) && r.u8(p.input_lines) && r.u64(p.sent) && r.u64(p.received) &&
         r.flag(p.far_end_shown) && r.text(p.far_end, status_port_text) && r.u32(p.staged) &&
         r.u64(p.dropped) && r.text(p.served, status_port_text);
}

}  // namespace

std::vector<std::uint8_t> put_status(const Status& s) {
  const std::size_t ports = std::min(s.ports.size(), status_ports);
  const std::size_t listed = std::min(s.waiting.size(), status_waiting);
  // Everything but the ports' own words, and how many of those there are.
  std::size_t other = 4 + 1 + 2 + std::min(s.socket.size(), status_path_text) + 2 + 2 + 2 + 1 + 2;
  std::size_t texts = 0;
  std::size_t text_bytes = 0;
  for (std::size_t i = 0; i < ports; ++i) {
    const PortFigures& p = s.ports[i];
    other += port_fixed + std::min(p.link.size(), status_name_text);
    for (const std::string* t : {&p.far_end, &p.served}) {
      if (t->empty()) continue;
      ++texts;
      text_bytes += std::min(t->size(), status_port_text);
    }
  }
  other += 4 + 2 + 4;
  for (std::size_t i = 0; i < listed; ++i) {
    other += waiting_fixed + std::min(s.waiting[i].program.size(), status_name_text);
  }
  other += 1 + 2 + std::min(s.trace.size(), status_path_text) + 2 +
           std::min(s.trace_failure.size(), status_port_text);
  other += 2 + std::min(s.config_file.size(), status_path_text) + 8 + 4 + 1 + 2 +
           std::min(s.config_note.size(), status_path_text);
  // The port texts share what is left of a frame when they would not all fit.
  std::size_t text_most = status_port_text;
  if (texts != 0 && other + text_bytes > max_body) {
    text_most = other < max_body ? (max_body - other) / texts : 0;
  }

  Writer w;
  w.u32(s.pid);
  w.u8(s.version_level);
  w.text(s.socket, status_path_text);
  w.u16(s.board_base);
  w.u16(s.board_kb);
  w.u16(s.board_segment);
  w.u8(s.window_on ? 1 : 0);
  w.u16(static_cast<std::uint16_t>(ports));
  for (std::size_t i = 0; i < ports; ++i) put_port(w, s.ports[i], text_most);
  w.u32(s.clients);
  w.u16(static_cast<std::uint16_t>(listed));
  w.u32(s.waiting_not_listed + static_cast<std::uint32_t>(s.waiting.size() - listed));
  for (std::size_t i = 0; i < listed; ++i) {
    const WaitingCall& c = s.waiting[i];
    w.text(c.program, status_name_text);
    w.u32(c.pid);
    w.u8(c.service);
    w.u8(c.drain ? 1 : 0);
    w.u16(static_cast<std::uint16_t>(c.port));
  }
  w.u8(s.traced ? 1 : 0);
  w.text(s.trace, status_path_text);
  w.text(s.trace_failure, status_port_text);
  w.text(s.config_file, status_path_text);
  w.u64(s.config_read_at);
  w.u32(s.config_reads);
  w.u8(s.config_taken ? 1 : 0);
  w.text(s.config_note, status_path_text);
  return std::move(w.bytes());
}

std::optional<Status> get_status(std::span<const std::uint8_t> body) {
  if (body.size() > max_body) return std::nullopt;
  Reader r(body);
  Status s;
  std::uint16_t ports = 0;
  if (!r.u32(s.pid) || !r.u8(s.version_level) || !r.text(s.socket, status_path_text) ||
      !r.u16(s.board_base) || !r.u16(s.board_kb) || !r.u16(s.board_segment) ||
      !r.flag(s.window_on) || !r.u16(ports) || ports > status_ports) {
    return std::nullopt;
  }
  s.ports.resize(ports);
  for (std::size_t i = 0; i < ports; ++i) {
    PortFigures& p = s.ports[i];
    if (!get_port(r, p) || p.number < 0 || p.number >= static_cast<int>(status_ports) ||
        p.partner < -1 || p.partner >= static_cast<int>(status_ports) ||
        (i > 0 && p.number <= s.ports[i - 1].number)) {
      return std::nullopt;
    }
  }
  std::uint16_t listed = 0;
  if (!r.u32(s.clients) || !r.u16(listed) || listed > status_waiting ||
      !r.u32(s.waiting_not_listed)) {
    return std::nullopt;
  }
  s.waiting.resize(listed);
  for (WaitingCall& c : s.waiting) {
    if (!r.text(c.program, status_name_text) || !r.u32(c.pid) || !r.u8(c.service) ||
        !r.flag(c.drain) || !r.i16(c.port)) {
      return std::nullopt;
    }
  }
  if (!r.flag(s.traced) || !r.text(s.trace, status_path_text) ||
      !r.text(s.trace_failure, status_port_text) || !r.text(s.config_file, status_path_text) ||
      !r.u64(s.config_read_at) || !r.u32(s.config_reads) || !r.flag(s.config_taken) ||
      !r.text(s.config_note, status_path_text) || !r.at_end()) {
    return std::nullopt;
  }
  return s;
}

}  // namespace zvx::wire
