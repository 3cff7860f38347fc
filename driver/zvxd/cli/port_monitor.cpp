/*
 * Connects to a running driver, asks it to report what crosses the given ports, and writes each
 * report to standard output until a signal or a failure ends the loop. The frames must come in
 * order: a hello, then one that carries the start clocks, then any number with entries.
 * MonitorPrinter is built from the start clocks, which is why it does not exist before the second
 * frame, and time_text measures each entry against them. Messages go to standard error, so
 * standard output holds nothing but what was monitored.
 */
#include "driver/zvxd/cli/port_monitor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "driver/zvxd/daemon/server.h"
#include "services/port_services.h"
#include "sys/sys.h"
#include "wire/exchange.h"
#include "wire/trust.h"
#include "wire/wire.h"

namespace zvx::zvxd {

namespace {

constexpr std::size_t bytes_a_line = 16;

// The names of the bits of the status word `value` as status_bits names them, or "none".
std::string bit_names(std::uint16_t value) {
  std::string text;
  for (const StatusBit& b : status_bits) {
    if ((value & b.mask) != 0) text += b.text;
  }
  if (text.empty()) return "none";
  // Each name in the table ends with a separator, so the last one leaves one too many; the early
  // return keeps pop_back off an empty string.
  text.pop_back();
  return text;
}

std::string lines_out_names(std::uint8_t lines) {
  std::string text;
  if ((lines & modem_control::dtr) != 0) text += "DTR ";
  if ((lines & modem_control::rts) != 0) text += "RTS ";
  if (text.empty()) return "none";
  text.pop_back();
  return text;
}

}  // namespace

// Both forms allow for a time before the start: the clocks are unsigned, so the smaller is always
// taken from the larger. The wall time then stops at zero instead of wrapping, and the relative
// time gets a minus sign.
std::string MonitorPrinter::time_text(std::uint64_t ns) const {
  char text[48];
  if (wall_time_) {
    // zvxd's clock runs with the wall clock from the start on.
    const std::uint64_t wall =
        ns >= start_.clock_ns ? start_.wall_ns + (ns - start_.clock_ns)
                              : start_.wall_ns - std::min(start_.wall_ns, start_.clock_ns - ns);
    const auto seconds = static_cast<std::time_t>(wall / 1'000'000'000u);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The remainder below one second, divided by 1000, is the microseconds: 250000000 ns prints as
    // .250000.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06u", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<unsigned>(wall % 1'000'000'000u / 1000));
    return text;
  }
  const bool before = ns < start_.clock_ns;
  // With a start of 5000000000 ns, an entry at 6250000000 ns gives 1250000 us and prints as
  // 1.250000.
  const std::uint64_t us = (before ? start_.clock_ns - ns : ns - start_.clock_ns) / 1000;
  std::snprintf(text, sizeof text, "%s%llu.%06llu", before ? "-" : "",
                static_cast<unsigned long long>(us / 1'000'000),
                static_cast<unsigned long long>(us % 1'000'000));
  return text;
}

// An entry adds one line, except that a run of characters adds one for every 16 bytes or part of
// them, and an empty run adds none.
std::string MonitorPrinter::render(std::span<const wire::MonitorEntry> entries) const {
  std::string out;
  char head[96];
  for (const wire::MonitorEntry& e : entries) {
    const std::string at = time_text(e.first_ns);
    switch (e.what) {
      case wire::MonitorEntry::sent:
      case wire::MonitorEntry::received: {
        const char* way = e.what == wire::MonitorEntry::sent ? "out" : "in ";
        const std::size_t n = e.bytes.size();
        // Only the first and last times of a run are known, so a later row gets a time in
        // proportion to its offset. For 33 bytes over 32 ms, the row at i = 16 is stamped 32 * 16
        // / 32 = 16 ms after the first. A single byte takes first_ns, which also avoids dividing
        // by zero.
        for (std::size_t i = 0; i < n; i += bytes_a_line) {
          // Characters of one run are spread evenly over its span.
          const std::uint64_t t =
              n > 1 ? e.first_ns + (e.last_ns - e.first_ns) * i / (n - 1) : e.first_ns;
          std::snprintf(head, sizeof head, "%s %3u %s ", time_text(t).c_str(), e.port, way);
          out += head;
          std::string text;
          for (std::size_t k = 0; k < bytes_a_line; ++k) {
            if (i + k < n) {
              const std::uint8_t c = e.bytes[i + k];
              char hex[4];
              std::snprintf(hex, sizeof hex, "%02x ", c);
              out += hex;
              text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            } else {
              // As wide as one "%02x " cell, so the text column of a short last row lines up with
              // the full rows.
              out += "   ";
            }
          }
          out += " " + text + "\n";
        }
        break;
      }
      case wire::MonitorEntry::lines_out:
        // at(0) throws std::out_of_range for an entry that came without its byte.
        std::snprintf(head, sizeof head, "%s %3u out lines %s\n", at.c_str(), e.port,
                      lines_out_names(e.bytes.at(0)).c_str());
        out += head;
        break;
      case wire::MonitorEntry::lines_in:
        std::snprintf(head, sizeof head, "%s %3u in  lines %s\n", at.c_str(), e.port,
                      bit_names(e.bytes.at(0)).c_str());
        out += head;
        break;
      case wire::MonitorEntry::break_sent:
        std::snprintf(head, sizeof head, "%s %3u out break begins\n", at.c_str(), e.port);
        out += head;
        break;
      case wire::MonitorEntry::break_ended:
        std::snprintf(head, sizeof head, "%s %3u out break ends\n", at.c_str(), e.port);
        out += head;
        break;
      case wire::MonitorEntry::errors:
        // The error bits arrive in one byte but belong to the high half of the status word, while
        // lines_in uses the low half. The shift lets both share one table: 02h is looked up as
        // 0200h.
        std::snprintf(head, sizeof head, "%s %3u in  errors %s\n", at.c_str(), e.port,
                      bit_names(static_cast<std::uint16_t>(e.bytes.at(0) << 8)).c_str());
        out += head;
        break;
      case wire::MonitorEntry::lost:
        std::snprintf(head, sizeof head,
                      "%s %3u lost %llu characters and %u line events (not read in time)\n",
                      at.c_str(), e.port, static_cast<unsigned long long>(e.lost_characters),
                      e.lost_events);
        out += head;
        break;
    }
  }
  return out;
}

// Adds to lost without clearing it, so the caller sets the starting value. Line, break and error
// entries leave no trace in the output.
std::string MonitorPrinter::raw(std::span<const wire::MonitorEntry> entries, std::uint64_t& lost) {
  std::string out;
  for (const wire::MonitorEntry& e : entries) {
    if (e.what == wire::MonitorEntry::sent || e.what == wire::MonitorEntry::received) {
      out.append(e.bytes.begin(), e.bytes.end());
    } else if (e.what == wire::MonitorEntry::lost) {
      lost += e.lost_characters;
    }
  }
  return out;
}

int monitor(const std::string& path, std::span<const std::uint16_t> ports, bool raw,
            bool wall_time) {
  UniqueFd socket = sys::connect_unix(path, wire::answer_timeout_ms());
  if (!socket) {
    std::fprintf(stderr, "zvxd monitor: no port driver answers at %s\n", path.c_str());
    return 1;
  }
  wire::set_answer_deadline(socket.get(), true);
  std::vector<std::uint8_t> body;
  UniqueFd fds[wire::hello_fds];
  int count = 0;
  std::optional<wire::Header> h = wire::recv_frame(socket.get(), body, fds, &count);
  if (!h || h->kind != wire::Kind::hello) {
    if (h && h->kind == wire::Kind::error) {
      // The body is counted bytes with no terminating null, so the length is passed along with the
      // pointer.
      std::fprintf(stderr, "zvxd monitor: %.*s\n", static_cast<int>(body.size()),
                   reinterpret_cast<const char*>(body.data()));
    } else {
      std::fprintf(stderr, "zvxd monitor: no port driver answers at %s\n", path.c_str());
    }
    return 1;
  }
  // The memories of the hello are not this client's business.
  for (UniqueFd& fd : fds) fd.reset();
  // The signals must be blocked before they are read through the descriptor; otherwise their
  // default action could end the process instead of waking the poll.
  const sigset_t stops = stop_signals();
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  const UniqueFd signals{::signalfd(-1, &stops, SFD_CLOEXEC)};
  const std::vector<std::uint8_t> request = wire::put_monitor(ports);
  if (!wire::send_frame(socket.get(), wire::Kind::monitor, request)) {
    std::fprintf(stderr, "zvxd monitor: the port driver at %s went away\n", path.c_str());
    return 1;
  }
  std::optional<MonitorPrinter> printer;
  std::uint64_t lost_said = 0;
  for (;;) {
    // Asleep until zvxd sends what crossed, or a stop signal comes.
    pollfd waits[2] = {{signals.get(), POLLIN, 0}, {socket.get(), POLLIN, 0}};
    if (sys::poll(waits, 2, -1) < 0) return 1;
    // Looked at before the socket, so a stop signal wins over frames still waiting, and a busy
    // port cannot hold off the end.
    if ((waits[0].revents & POLLIN) != 0) return 0;
    // Also reached when the driver closes its end: poll reports that without POLLIN being needed,
    // and the failed read below turns it into the message.
    h = wire::recv_frame(socket.get(), body);
    if (h && h->kind == wire::Kind::error) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(body.size()),
                   reinterpret_cast<const char*>(body.data()));
      return 1;
    }
    if (!h) {
      std::fprintf(stderr, "zvxd monitor: the port driver at %s went away\n", path.c_str());
      return 1;
    }
    // An empty printer marks that the answer to the request is still due. That frame holds the
    // clocks and no entries, hence the continue; each later frame must be a monitored one.
    if (!printer) {
      const std::optional<wire::Monitoring> start =
          h->kind == wire::Kind::monitoring ? wire::get_monitoring(body) : std::nullopt;
      if (!start) {
        std::fprintf(stderr, "zvxd monitor: the port driver did not begin the monitor\n");
        return 1;
      }
      printer.emplace(*start, wall_time);
      // Said on standard error, so the characters alone stay on standard output.
      std::string named;
      for (const std::uint16_t p : ports) named += (named.empty() ? "" : " ") + std::to_string(p);
      std::fprintf(stderr, "zvxd monitor: watching port%s %s of the driver at %s; a signal ends it\n",
                   ports.size() > 1 ? "s" : "", named.c_str(), path.c_str());
      continue;
    }
    const std::optional<std::vector<wire::MonitorEntry>> entries =
        h->kind == wire::Kind::monitored ? wire::get_monitored(body) : std::nullopt;
    if (!entries) {
      std::fprintf(stderr, "zvxd monitor: the port driver sent a frame no monitor takes\n");
      return 1;
    }
    if (raw) {
      std::uint64_t lost = 0;
      const std::string bytes = MonitorPrinter::raw(*entries, lost);
      if (!bytes.empty() && !sys::write_all(1, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size())) {
        return 1;
      }
      // The message gives the running total, not the loss of this frame: losses of 10 and then 5
      // are reported as 10 and 15.
      if (lost > 0) {
        lost_said += lost;
        std::fprintf(stderr, "zvxd monitor: %llu characters lost (not read in time)\n",
                     static_cast<unsigned long long>(lost_said));
      }
    } else {
      const std::string text = printer->render(*entries);
      if (!sys::write_all(1, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
        return 1;
      }
    }
  }
}

}  // namespace zvx::zvxd
