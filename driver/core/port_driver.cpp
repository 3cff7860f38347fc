// The core as a whole: its ports, each with its link, built from the configuration, and
// what the host and the tests ask of them. The parts live by concern: the port's line model
// (line.cpp), its flow control (flow_control.cpp), its record (record.cpp), the services
// (services.cpp) and the event queue (events.cpp).
#include "driver/core/port_driver.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "driver/core/links.h"
#include "driver/core/port.h"
#include "services/driver_memory.h"

namespace zvx::driver {

namespace {
// Called from the constructor's initializer list, so a region that is too small throws before any
// port is made. A larger region is zeroed to its end, not just for the size required.
std::span<std::uint8_t> cleared(std::span<std::uint8_t> memory) {
  if (memory.size() < driver_memory::size) {
    throw std::invalid_argument("driver memory region smaller than " +
                                std::to_string(driver_memory::size) + " bytes");
  }
  std::fill(memory.begin(), memory.end(), std::uint8_t{0});
  return memory;
}
}  // namespace

// Ports are made first, then linked, then read for their lines. A bad configuration throws on the
// way, so no driver exists with only some of its ports.
PortDriver::PortDriver(const DriverConfig& config, std::span<std::uint8_t> driver_memory,
                       std::span<std::uint8_t> board_ram, std::uint64_t now_ns)
    : config_(config),
      memory_(cleared(driver_memory)),
      board_(config.board, board_ram, memory_),
      now_ns_(now_ns) {
  if (config_.version_level < 0 || config_.version_level > 255) {
    throw std::invalid_argument("version level outside 0..255");
  }
  for (const PortConfig& pc : config_.ports) {
    if (pc.number < 0 || pc.number >= port_numbers) {
      throw std::invalid_argument("port number " + std::to_string(pc.number) + " outside 0..255");
    }
    if (ports_[static_cast<std::size_t>(pc.number)]) {
      throw std::invalid_argument("port " + std::to_string(pc.number) + " configured twice");
    }
    if (!rate_runs(pc.baud)) {
      throw std::invalid_argument("port " + std::to_string(pc.number) + ": rate out of range");
    }
    ports_[static_cast<std::size_t>(pc.number)] = std::make_unique<Port>(*this, pc);
  }
  // A second pass, because a pair's partner may stand later in the list and must exist before a
  // link can refer to both.
  for (const PortConfig& pc : config_.ports) {
    Port& p = *ports_[static_cast<std::size_t>(pc.number)];
    active_.push_back(&p);
    switch (pc.link) {
      case LinkKind::loop:
        p.attach(std::make_shared<LoopLink>());
        break;
      case LinkKind::open:
      // A pseudo-terminal, a device or a network server is the host's to open; it sets the
      // link (set_link).
      case LinkKind::pty:
      case LinkKind::tty:
      case LinkKind::rfc2217:
        p.attach(std::make_shared<OpenLink>());
        break;
      case LinkKind::pair: {
        // A partner number outside the range finds no port and is refused here too. Both ends must
        // name each other: 2 naming 5 while 5 names 7 throws.
        Port* other = find(pc.partner);
        if (other == nullptr || other->config().link != LinkKind::pair ||
            other->config().partner != pc.number) {
          throw std::invalid_argument("port " + std::to_string(pc.number) +
                                      ": its pair partner is not paired with it");
        }
        // The lower number makes the one link that both ends share. With 2 and 5 paired, the turn
        // of 2 attaches it to both and the turn of 5 only checks.
        if (pc.number < pc.partner) {
          auto link = std::make_shared<PairLink>(p, *other);
          p.attach(link);
          other->attach(link);
        }
        break;
      }
    }
  }
  std::sort(active_.begin(), active_.end(),
            [](const Port* a, const Port* b) { return a->number() < b->number(); });
  // Needs every link in place, since a paired port's input lines come from its partner's outputs.
  for (Port* p : active_) p->settle_inputs();
}

PortDriver::~PortDriver() = default;

// Gives nullptr alike for a number outside the table and for a port not configured; the methods
// below rely on this one test.
PortDriver::Port* PortDriver::find(int port) const {
  if (port < 0 || port >= port_numbers) return nullptr;
  return ports_[static_cast<std::size_t>(port)].get();
}

bool PortDriver::configured(int port) const {
  return find(port) != nullptr;
}

// Answers from the port as it stands, without advancing the simulation. Codes other than the two
// handled here give 0 for a configured port.
std::uint16_t PortDriver::query_now(std::uint8_t code, int port) const {
  const Port* p = find(port);
  if (p == nullptr) {
    Regs out;
    std::uint16_t es = 0;
    not_served::answer(code, out, es);
    return out.ax;
  }
  if (code == service::port_status) return p->status_word();
  if (code == service::input_count) {
    // Held at the top of 16 bits: 70,000 waiting would be answered as 65,535, not wrapped round to
    // 4,464.
    return static_cast<std::uint16_t>(std::min<std::size_t>(p->input_count(), 0xFFFF));
  }
  return 0;
}

std::size_t PortDriver::input_queued(int port) const {
  const Port* p = find(port);
  return p ? p->input_count() : 0;
}

bool PortDriver::receiving(int port) const {
  const Port* p = find(port);
  return p != nullptr && p->arrivals_ns(1) != never;
}

// The answer that taking the character at place `q` would give, worked out while it stays queued.
// With three waiting, places 0 and 1 say that more data follows, place 2 does not, and place 3 is
// a timeout.
std::uint16_t PortDriver::receive_answer_at(int port, std::size_t q) {
  Port* p = find(port);
  if (p == nullptr || q >= p->input_count()) return status::timeout;
  std::uint16_t w = p->status_word() & 0xFF00;
  w = static_cast<std::uint16_t>(w & ~status::data_ready);
  if (q + 1 < p->input_count()) w |= status::data_ready;
  // Errors are latched for the port, not for each character, so only the first answer carries
  // them. They are noted as handed out, which lets take_received() clear them later.
  if (q > 0) w = static_cast<std::uint16_t>(w & ~status::line_errors);
  if (q == 0) p->note_errors_answered();
  // The take that brings a held queue down to half sends the on character: from that answer
  // on, the transmitter is busy with it.
  if (p->transmitting_after_taking(q + 1)) w = static_cast<std::uint16_t>(w & ~status::ts_empty);
  return static_cast<std::uint16_t>(w | p->input_at(q));
}

// Settles characters already handed out through receive_answer_at(): they leave the queue, and the
// errors in `reported`, the high byte of a status word, are cleared. A `reported` of 0x0A stands
// for 0x0A00, overrun and framing. With `n` of 0 time still moves on, but no error is cleared.
void PortDriver::take_received(int port, std::size_t n, std::uint8_t reported,
                               std::uint64_t now_ns) {
  advance(now_ns);
  Port* p = find(port);
  if (p == nullptr || n == 0) return;
  p->drop_input(n, now_ns_);
  p->clear_answered_errors(static_cast<std::uint16_t>((std::uint16_t{reported} << 8) & status::line_errors));
}

// An unknown port gives 0, just as a full queue does; configured() tells them apart.
std::size_t PortDriver::output_room(int port) const {
  const Port* p = find(port);
  return p ? p->output_room() : 0;
}

std::size_t PortDriver::output_size(int port) const {
  const Port* p = find(port);
  return p ? p->output_size() : 0;
}

// Advancing first lets the events due by now_ns happen before the new characters join the output
// queue.
void PortDriver::queue_accepted(int port, std::span<const std::uint8_t> characters,
                                std::uint64_t now_ns) {
  advance(now_ns);
  if (Port* p = find(port)) p->queue_accepted(characters, now_ns_);
}

PortView PortDriver::view(int port) const {
  const Port* p = find(port);
  return p ? p->view() : PortView{};
}

std::array<std::uint8_t, port_record::size> PortDriver::record(int port) const {
  const Port* p = find(port);
  return p ? p->record() : std::array<std::uint8_t, port_record::size>{};
}

void PortDriver::inject(int port, const Fault& fault, std::uint64_t now_ns) {
  advance(now_ns);
  if (Port* p = find(port)) p->inject(fault, now_ns_);
}

LinkPort* PortDriver::link_port(int port) {
  return find(port);
}

// Acts at the core's present time, without advancing it. Taking one end of a pair away leaves its
// partner on an open connector, whose input lines are low, so the partner must read its lines
// again.
void PortDriver::set_link(int port, std::shared_ptr<Link> link) {
  Port* p = find(port);
  if (p == nullptr) return;
  if (p->config().link == LinkKind::pair) {
    // The partner is looked up before this port falls back to open, which overwrites its number
    // with -1.
    if (Port* other = find(p->config().partner)) {
      other->fall_back_to_open();
      other->attach(std::make_shared<OpenLink>());
      other->inputs_changed(now_ns_);
    }
    p->fall_back_to_open();
  }
  p->attach(std::move(link));
  // Listed once, however often its link is replaced; replug() takes it off again.
  if (std::find(outside_.begin(), outside_.end(), p) == outside_.end()) outside_.push_back(p);
  // Both calls need the new link attached: the lines are read through it, and a transmitter the
  // old link held back gets its chance to start.
  p->inputs_changed(now_ns_);
  p->link_ready(now_ns_);
}

void PortDriver::tap_port(int port, bool on) {
  if (Port* p = find(port)) p->set_tapped(on);
}

// Pairs are refused at either end of the change, before time moves or anything is altered, since a
// second port would be involved. Kinds other than loop get an open connector, which set_link() can
// replace afterwards.
bool PortDriver::replug(const PortConfig& config, std::uint64_t now_ns) {
  Port* p = find(config.number);
  if (p == nullptr || p->config().link == LinkKind::pair || config.link == LinkKind::pair) {
    return false;
  }
  advance(now_ns);
  p->take_config(config);
  // The driver's own copy of the configuration is kept in step with the port's.
  for (PortConfig& c : config_.ports) {
    if (c.number == config.number) c = config;
  }
  if (config.link == LinkKind::loop) {
    p->attach(std::make_shared<LoopLink>());
  } else {
    p->attach(std::make_shared<OpenLink>());
  }
  outside_.erase(std::remove(outside_.begin(), outside_.end(), p), outside_.end());
  p->restore_line(config.line_control, config.baud, now_ns_);
  p->inputs_changed(now_ns_);
  p->link_ready(now_ns_);
  touch(config.number);
  return true;
}

}  // namespace zvx::driver
