#include "fake_driver.h"

#include <algorithm>

#include "services/port_services.h"
#include "svcmenu/svcmenu.h"

namespace zvx::svcmenu::testing {

void FakeDriver::serve(const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
  switch (in.ah()) {
    case service::identify_port:
      if (board_ports.count(in.dx) != 0) {
        out.set_ah(identify_board_port);
        out.set_al(version);
      } else {
        out.ax = 0;
      }
      break;
    case service::output_char:
    case service::port_status:
    case service::ext_port_init:
      out.ax = status_word;
      break;
    case service::receive_char:
      out.ax = receive_ax;
      break;
    case service::set_protocol:
      out.set_ah(protocol_ah);
      out.set_al(0x5A);
      break;
    case service::input_count:
      out.ax = next_count < input_counts.size() ? input_counts[next_count++] : 0;
      break;
    case service::register_port:
      seg.es = flag_address.segment;
      out.bx = flag_address.offset;
      break;
    case service::string_output:
      sent.append(bytes.reads.begin(), bytes.reads.end());
      out.ax = in.cx;
      break;
    case service::string_input: {
      const std::size_t n = std::min<std::size_t>(in.cx, incoming.size() - next_incoming);
      bytes.writes.assign(incoming.begin() + static_cast<std::ptrdiff_t>(next_incoming),
                          incoming.begin() + static_cast<std::ptrdiff_t>(next_incoming + n));
      next_incoming += n;
      out.ax = static_cast<std::uint16_t>(n);
      break;
    }
    default:
      break;
  }
}

bool BusWatch::read(std::uint32_t linear, std::uint8_t& value) {
  if (linear == 0) ++null_reads;
  if (linear == driver_.flag_address.linear()) {
    value = driver_.flag_value;
    return true;
  }
  return false;
}

bool BusWatch::write(std::uint32_t linear, std::uint8_t value) {
  (void)value;
  return linear == driver_.flag_address.linear();
}

std::vector<Regs> Session::calls_of(std::uint8_t code) const {
  std::vector<Regs> found;
  for (const TestPc::Call& c : calls) {
    if (c.in.ah() == code) found.push_back(c.in);
  }
  return found;
}

Session run_menu(FakeDriver& driver, const std::string& input) {
  TestPc pc;
  BusWatch watch(driver);
  pc.attach(&watch);
  pc.set_handler([&driver](const Regs& in, Regs& out, SegRegs& seg, CallBytes& bytes) {
    driver.serve(in, out, seg, bytes);
  });
  pc.set_input(input);
  Session s;
  s.status = run_program(pc, [&] { return run(pc, {}); });
  pc.detach(&watch);
  s.output = pc.output();
  s.calls = pc.calls();
  s.clears = pc.clear_count();
  s.null_reads = watch.null_reads;
  return s;
}

std::string last_dialog_output(const std::string& output, const std::string& prompt) {
  const std::size_t at = output.rfind(prompt);
  if (at == std::string::npos) return "<no port prompt>";
  const std::size_t from = at + prompt.size();
  const std::size_t to = output.find("Press any key to continue...", from);
  if (to == std::string::npos) return "<no pause>";
  return output.substr(from, to - from);
}

}  // namespace zvx::svcmenu::testing
