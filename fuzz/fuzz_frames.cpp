// The wire's frame decoder on any bytes: the input is a stream of frames as a peer would send
// them. Each header is parsed; a frame that parses has its body taken as its kind says (the
// registers of a call and the bytes of caller memory they name, the hello), and the stream
// goes on after it. Nothing may read outside the input, and what parses must hold the
// decoder's promises: a body no longer than its kind allows, no call naming more bytes than a
// frame carries; a monitor's request, its start and its entries that the checks take read
// back byte for byte once put again, each entry within its kind's bounds.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "wire/monitor.h"
#include "wire/wire.h"

namespace wire = zvx::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  while (size - at >= wire::header_size) {
    const std::optional<wire::Header> h = wire::parse_header(data + at);
    if (!h) break;
    if (h->length > wire::max_body_of(h->kind)) std::abort();
    at += wire::header_size;
    if (size - at < h->length) break;
    const std::uint8_t* body = data + at;
    at += h->length;
    switch (h->kind) {
      case wire::Kind::call:
      case wire::Kind::answer: {
        if (h->length < wire::regs_size) break;
        const wire::CallRegs regs = wire::get_regs(body);
        const zvx::BufferBytes plan = zvx::buffer_bytes(regs.regs, regs.es);
        if (plan.to_driver > wire::max_buffer || plan.from_driver > wire::max_buffer) std::abort();
        std::uint8_t again[wire::regs_size];
        wire::put_regs(again, regs);
        if (!(wire::get_regs(again) == regs)) std::abort();
        break;
      }
      case wire::Kind::hello:
        if (h->length == wire::hello_size) (void)wire::get_hello(body);
        break;
      case wire::Kind::monitor:
        if (const auto ports = wire::get_monitor(std::span(body, h->length))) {
          if (ports->empty() || ports->size() > wire::max_monitor_ports) std::abort();
          const std::vector<std::uint8_t> again = wire::put_monitor(*ports);
          if (again.size() != h->length || !std::equal(again.begin(), again.end(), body)) std::abort();
        }
        break;
      case wire::Kind::monitoring:
        if (const auto start = wire::get_monitoring(std::span(body, h->length))) {
          std::uint8_t again[wire::monitoring_size];
          wire::put_monitoring(again, *start);
          if (!std::equal(again, again + sizeof again, body)) std::abort();
        }
        break;
      case wire::Kind::monitored:
        if (const auto entries = wire::get_monitored(std::span(body, h->length))) {
          std::vector<std::uint8_t> again;
          for (const wire::MonitorEntry& e : *entries) {
            if (e.first_ns > e.last_ns || e.port >= zvx::port_numbers || e.bytes.size() > wire::max_run) {
              std::abort();
            }
            wire::put_entry(again, e);
          }
          if (again.size() != h->length || !std::equal(again.begin(), again.end(), body)) std::abort();
        }
        break;
      default:
        break;
    }
  }
  return 0;
}
