/*
 * Formats a wire::Status as the text shown to a user, without doing any output itself. status_text
 * wraps the process, client, trace and configuration details around board_text, which prints the
 * board and then one block for each port. The text a caller supplies in after_lines is handed down
 * by port number and ends up at the end of that port's lines row. Optional parts are left out when
 * their fields are empty or zero.
 */
#include "driver/zvxd/cli/status_printer.h"

#include <cstdio>
#include <ctime>

#include "services/port_services.h"

namespace zvx::zvxd {

namespace {

// Gives data bits, parity letter and stop bits in the customary order, as in 8N1.
std::string line_control_text(std::uint8_t lcr) {
  char text[16];
  std::snprintf(text, sizeof text, "%d%c%d", zvx::lcr::data_bits(lcr),
                zvx::lcr::parity_of(lcr).letter, zvx::lcr::stop_bits(lcr));
  return text;
}

// A port's modem lines that are up, out (DTR RTS) and in (CTS DSR RI CD), and its counts of
// characters.
std::string lines_text(const wire::PortFigures& p, const std::string& after) {
  std::string text = "       lines:";
  if ((p.output_lines & modem_control::dtr) != 0) text += " DTR";
  if ((p.output_lines & modem_control::rts) != 0) text += " RTS";
  text += " out,";
  // The status word is shared with bits that are not modem lines, such as errors; the mask keeps
  // those out of this row.
  constexpr std::uint16_t modem_lines = status::cts | status::dsr | status::ri | status::cd;
  for (const StatusBit& bit : status_bits) {
    if ((bit.mask & modem_lines) == 0 || (p.input_lines & bit.mask) == 0) continue;
    text += " ";
    // The table's names end with a separator. It is dropped here because the space goes in front,
    // which lets " in;" follow directly even when no line is up.
    text += bit.text.substr(0, bit.text.size() - 1);
  }
  text += " in; " + std::to_string(p.sent) + " sent, " + std::to_string(p.received) + " received" +
          after + "\n";
  return text;
}

std::string port_text(const wire::PortFigures& p, const std::string& after) {
  std::string wiring = p.link;
  // A negative partner means none; 0 is a port number like the others and is shown.
  if (p.partner >= 0) wiring += " with " + std::to_string(p.partner);
  char line[160];
  // snprintf cuts the row at 159 characters if the wiring text is very long, and the newline would
  // go with it. The longer free texts below are appended as strings and have no such limit.
  std::snprintf(line, sizeof line,
                "  %3d  %-12s %6u baud  %s (line control %02Xh)  %u waiting in, %u out\n",
                p.number, wiring.c_str(), p.baud, line_control_text(p.line_control).c_str(),
                p.line_control, p.input_count, p.output_count);
  std::string text = line;
  if (p.far_end_shown) {
    text += "       far end: " + p.far_end;
    if (p.staged != 0) text += ", " + std::to_string(p.staged) + " on the way in";
    if (p.dropped != 0) text += ", " + std::to_string(p.dropped) + " dropped on a full queue";
    text += "\n";
  }
  if (!p.served.empty()) text += "       " + p.served + "\n";
  return text + lines_text(p, after);
}

}  // namespace

std::string board_text(const wire::Status& s, const std::map<int, std::string>& after_lines) {
  std::string text = "version level " + std::to_string(s.version_level) + "\n";
  char line[160];
  std::snprintf(line, sizeof line,
                "board: registers at %03Xh, %d KB RAM window at %04Xh, window %s\n", s.board_base,
                s.board_kb, s.board_segment, s.window_on ? "on" : "off");
  text += line;
  text += "ports:\n";
  for (const wire::PortFigures& p : s.ports) {
    // find, since the map is const and a port without an entry simply gets nothing added.
    const auto after = after_lines.find(p.number);
    text += port_text(p, after == after_lines.end() ? std::string() : after->second);
  }
  return text;
}

std::string status_text(const wire::Status& s, const std::map<int, std::string>& after_lines) {
  std::string text = "pid " + std::to_string(s.pid) + ", socket " + s.socket + "\n" +
                     board_text(s, after_lines);
  text += "clients connected: " + std::to_string(s.clients) + " (this one included)\n";
  for (const wire::WaitingCall& c : s.waiting) {
    // Both arms must be std::string for the conditional to have one type.
    const std::string what = c.drain ? std::string("the output to leave")
                                     : "in " + std::string(service_name(c.service));
    text += "  " + c.program + "[" + std::to_string(c.pid) + "] waits " + what + " on port " +
            std::to_string(c.port) + "\n";
  }
  if (s.waiting_not_listed != 0) {
    text += "  and " + std::to_string(s.waiting_not_listed) + " more calls waiting\n";
  }
  if (s.traced) {
    text += "trace: " + s.trace;
    if (!s.trace_failure.empty()) text += " (failing: " + s.trace_failure + "; lines are missing)";
    text += "\n";
  }
  // Shown when a file is named or a read has happened, so a driver that read its configuration and
  // now has no file says "none".
  if (!s.config_file.empty() || s.config_reads != 0) {
    text += "configuration: " + (s.config_file.empty() ? std::string("none") : s.config_file);
    if (s.config_read_at != 0) {
      const auto when = static_cast<std::time_t>(s.config_read_at);
      std::tm local{};
      // Stays "?" if the time cannot be converted. The format needs 19 characters and a null for a
      // four-digit year, well within 32.
      char stamp[32] = "?";
      if (::localtime_r(&when, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
      }
      text += ", last read " + std::string(stamp);
    }
    text += "\n";
    if (!s.config_note.empty()) {
      // config_taken only chooses the prefix: the same note is shown plainly when the
      // configuration was taken and after "refused: " when it was not.
      text += std::string(s.config_taken ? "  " : "  refused: ") + s.config_note + "\n";
    }
  }
  return text;
}

}  // namespace zvx::zvxd
