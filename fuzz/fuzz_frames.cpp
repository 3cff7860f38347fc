// The wire's frame decoder on any bytes: the input is a stream of frames as a peer would send
// them. Each header is parsed; a frame that parses has its body taken as its kind says (the
// registers of a call and the bytes of caller memory they name, the hello), and the stream
// goes on after it. Nothing may read outside the input, and what parses must hold the
// decoder's promises: a body no longer than its kind allows, no call naming more bytes than a
// frame carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
      default:
        break;
    }
  }
  return 0;
}
