#include "wire/monitor.h"

#include "services/port_services.h"

namespace zvx::wire {

namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_le(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

constexpr std::uint8_t lines_out_bits = modem_control::dtr | modem_control::rts;
constexpr std::uint8_t lines_in_bits = status::cts | status::dsr | status::ri | status::cd;
constexpr std::uint8_t error_bits = static_cast<std::uint8_t>(status::line_errors >> 8);

// Whether `count` bytes of `data` are what an entry of this kind carries.
bool carries(MonitorEntry::What what, std::size_t count, const std::uint8_t* data) {
  switch (what) {
    case MonitorEntry::sent:
    case MonitorEntry::received:
      return count >= 1 && count <= max_run;
    case MonitorEntry::lines_out:
      return count == 1 && (data[0] & ~lines_out_bits) == 0;
    case MonitorEntry::lines_in:
      return count == 1 && (data[0] & ~lines_in_bits) == 0;
    case MonitorEntry::errors:
      return count == 1 && data[0] != 0 && (data[0] & ~error_bits) == 0;
    case MonitorEntry::break_sent:
    case MonitorEntry::break_ended:
      return count == 0;
    case MonitorEntry::lost:
      return count == lost_size;
  }
  return false;
}

}  // namespace

std::size_t entry_size(const MonitorEntry& entry) {
  return monitor_entry_head + (entry.what == MonitorEntry::lost ? lost_size : entry.bytes.size());
}

std::vector<std::uint8_t> put_monitor(std::span<const std::uint16_t> ports) {
  std::vector<std::uint8_t> body;
  for (const std::uint16_t p : ports) put_le(body, p, 2);
  return body;
}

std::optional<std::vector<std::uint16_t>> get_monitor(std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() % 2 != 0 || body.size() / 2 > max_monitor_ports) {
    return std::nullopt;
  }
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < body.size(); i += 2) {
    const auto p = static_cast<std::uint16_t>(get_le(body.data() + i, 2));
    if (p >= port_numbers) return std::nullopt;
    for (const std::uint16_t q : ports) {
      if (q == p) return std::nullopt;
    }
    ports.push_back(p);
  }
  return ports;
}

void put_monitoring(std::uint8_t* out, const Monitoring& m) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(m.clock_ns >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(m.wall_ns >> (8 * i));
  }
}

std::optional<Monitoring> get_monitoring(std::span<const std::uint8_t> body) {
  if (body.size() != monitoring_size) return std::nullopt;
  return Monitoring{get_le(body.data(), 8), get_le(body.data() + 8, 8)};
}

void put_entry(std::vector<std::uint8_t>& body, const MonitorEntry& e) {
  body.push_back(e.what);
  put_le(body, e.port, 2);
  put_le(body, e.first_ns, 8);
  put_le(body, e.last_ns, 8);
  if (e.what == MonitorEntry::lost) {
    put_le(body, lost_size, 2);
    put_le(body, e.lost_characters, 8);
    put_le(body, e.lost_events, 4);
    return;
  }
  put_le(body, e.bytes.size(), 2);
  body.insert(body.end(), e.bytes.begin(), e.bytes.end());
}

std::optional<std::vector<MonitorEntry>> get_monitored(std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() > max_monitored_body) return std::nullopt;
  std::vector<MonitorEntry> entries;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < monitor_entry_head) return std::nullopt;
    const std::uint8_t* in = body.data() + at;
    if (in[0] > MonitorEntry::lost) return std::nullopt;
    MonitorEntry e;
    e.what = static_cast<MonitorEntry::What>(in[0]);
    e.port = static_cast<std::uint16_t>(get_le(in + 1, 2));
    e.first_ns = get_le(in + 3, 8);
    e.last_ns = get_le(in + 11, 8);
    const std::size_t count = get_le(in + 19, 2);
    at += monitor_entry_head;
    if (body.size() - at < count) return std::nullopt;
    const std::uint8_t* data = body.data() + at;
    if (e.port >= port_numbers || e.first_ns > e.last_ns || !carries(e.what, count, data)) {
      return std::nullopt;
    }
    // Only a run of characters or a loss spans time; an event is one moment.
    if (e.first_ns != e.last_ns && e.what != MonitorEntry::sent &&
        e.what != MonitorEntry::received && e.what != MonitorEntry::lost) {
      return std::nullopt;
    }
    if (e.what == MonitorEntry::lost) {
      e.lost_characters = get_le(data, 8);
      e.lost_events = static_cast<std::uint32_t>(get_le(data + 8, 4));
      if (e.lost_characters == 0 && e.lost_events == 0) return std::nullopt;
    } else {
      e.bytes.assign(data, data + count);
    }
    at += count;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace zvx::wire
