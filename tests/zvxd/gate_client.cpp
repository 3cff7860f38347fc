// A small client of the driver for the end-to-end tests: each argument group is one step
// through HostPc and the client library (or a raw register load), and prints one line of
// what came back, so a test can chain processes and check what one saw of another's calls.
//   identify P                 06h: "AX=hhhh"
//   init P BAUD PARITY DATA STOP  04h through the client library: "AX=hhhh"
//   settings P                 0Ch: "AX=hhhh BX=hhhh CX=hhhh"
//   send P TEXT                0Eh: "sent N"
//   recv P N                   0Fh: "received N: TEXT"
//   count P                    0Ah: "count N"
//   flag P                     0Dh and a read of the flag: "flag hh"
//   record P                   12h read: "record hh hh ..." (56 bytes)
//   record-set P OFFSET VALUE  12h read, one byte changed, 12h write: "AX=hhhh"
//   out PORT VALUE             an OUT (hexadecimal): "out"
//   poke SEG OFF VALUE         a byte written at SEG:OFF (hexadecimal): "poke"
//   peek SEG OFF               a byte read at SEG:OFF: "peek hh"
#include <cstdlib>
#include <cstring>

#include "platform/host_main.h"
#include "client/port_client.h"

namespace {

struct GateClient {
  std::uint8_t buffer[0x10000]{};
  std::uint8_t record[zvx::port_record::size]{};
};

long number(const char* text, int base) { return std::strtol(text, nullptr, base); }

int run(zvx::Pc& pc, zvx::Args args) {
  static GateClient state;
  zvx::PortClient client(pc);
  const zvx::FarPtr buffer = pc.place(state.buffer, sizeof state.buffer);
  const zvx::FarPtr record = pc.place(state.record, sizeof state.record);
  std::size_t i = 0;
  auto arg = [&](std::size_t k) -> const char* { return i + k < args.size() ? args[i + k] : "0"; };
  auto raw = [&](std::uint8_t code, std::int16_t port, zvx::Regs in, zvx::SegRegs& seg) {
    in.set_ah(code);
    in.dx = static_cast<std::uint16_t>(port);
    zvx::Regs out;
    pc.int86x(zvx::port_interrupt, in, out, seg);
    return out;
  };
  while (i < args.size()) {
    const char* step = args[i];
    const auto port = static_cast<std::int16_t>(number(arg(1), 10));
    zvx::SegRegs seg;
    if (std::strcmp(step, "identify") == 0) {
      pc.printf("AX=%04X\n", raw(zvx::service::identify_port, port, {}, seg).ax);
      i += 2;
    } else if (std::strcmp(step, "init") == 0) {
      pc.printf("AX=%04X\n", client.ext_port_init(port, static_cast<std::int32_t>(number(arg(2), 10)),
                                                  arg(3)[0], static_cast<std::int16_t>(number(arg(4), 10)),
                                                  static_cast<std::int16_t>(number(arg(5), 10))));
      i += 6;
    } else if (std::strcmp(step, "settings") == 0) {
      const zvx::Regs out = raw(zvx::service::read_port_settings, port, {}, seg);
      pc.printf("AX=%04X BX=%04X CX=%04X\n", out.ax, out.bx, out.cx);
      i += 2;
    } else if (std::strcmp(step, "send") == 0) {
      const char* text = arg(2);
      const std::size_t n = std::strlen(text);
      std::memcpy(state.buffer, text, n);
      pc.printf("sent %u\n", client.string_output(port, buffer, static_cast<std::uint16_t>(n)));
      i += 3;
    } else if (std::strcmp(step, "recv") == 0) {
      const auto want = static_cast<std::uint16_t>(number(arg(2), 10));
      const std::uint16_t got = client.string_input(port, buffer, want);
      pc.printf("received %u: %.*s\n", got, static_cast<int>(got),
                reinterpret_cast<const char*>(state.buffer));
      i += 3;
    } else if (std::strcmp(step, "count") == 0) {
      pc.printf("count %u\n", client.input_count(port));
      i += 2;
    } else if (std::strcmp(step, "flag") == 0) {
      const std::uint32_t flag = client.register_port(port);
      pc.printf("flag %02X\n", pc.peekb(zvx::FarPtr::from_packed(flag)));
      i += 2;
    } else if (std::strcmp(step, "record") == 0 || std::strcmp(step, "record-set") == 0) {
      zvx::Regs in;
      in.bx = zvx::port_record::access_bx;
      in.cx = zvx::port_record::read_cx;
      seg.es = record.segment;
      raw(zvx::service::port_record_access, port, in, seg);
      if (step[6] == '\0') {
        pc.printf("record");
        for (const std::uint8_t b : state.record) pc.printf(" %02X", b);
        pc.printf("\n");
        i += 2;
      } else {
        const auto offset = static_cast<std::size_t>(number(arg(2), 10));
        if (offset < sizeof state.record) {
          state.record[offset] = static_cast<std::uint8_t>(number(arg(3), 16));
        }
        in.cx = zvx::port_record::write_cx;
        pc.printf("AX=%04X\n", raw(zvx::service::port_record_access, port, in, seg).ax);
        i += 4;
      }
    } else if (std::strcmp(step, "out") == 0) {
      pc.outp(static_cast<std::uint16_t>(number(arg(1), 16)),
              static_cast<std::uint8_t>(number(arg(2), 16)));
      pc.printf("out\n");
      i += 3;
    } else if (std::strcmp(step, "poke") == 0) {
      pc.pokeb(zvx::FarPtr{static_cast<std::uint16_t>(number(arg(1), 16)),
                           static_cast<std::uint16_t>(number(arg(2), 16))},
               static_cast<std::uint8_t>(number(arg(3), 16)));
      pc.printf("poke\n");
      i += 4;
    } else if (std::strcmp(step, "peek") == 0) {
      pc.printf("peek %02X\n", pc.peekb(zvx::FarPtr{static_cast<std::uint16_t>(number(arg(1), 16)),
                                                   static_cast<std::uint16_t>(number(arg(2), 16))}));
      i += 3;
    } else {
      pc.printf("unknown step %s\n", step);
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return zvx::host_main(argc, argv, run, {"gate_client"}); }
