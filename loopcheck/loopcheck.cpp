/*
 * Measures loopback throughput by sending one packet to each port still in play, reading one back
 * from each and turning tick differences into rates on a text screen. check_range or detect_ports
 * first settles the half-open range from start_port to end_port that the later loops share. The
 * per-port tables carry data between phases: write_phase leaves start ticks and counts, read_phase
 * adds end ticks and counts, and show_rates combines them. Only the returned counts decide the E
 * mark; the received bytes are not compared with the pattern.
 */
#include "loopcheck/loopcheck.h"

#include <cstdio>
#include <cstring>

#include "platform/decimal.h"
#include "services/port_services.h"

namespace zvx::loopcheck {

namespace {

constexpr FarPtr tick_word{0x0040, 0x006C};
constexpr std::uint16_t last_testable_port = MAX_PORTS - 1;
constexpr int time_line_column = 28;
constexpr int rate_offset = 4;  // from a cell's port number to its rate field
constexpr int first_cell_row = 5;

bool starts_with(const char* arg, const char* key) {
  return std::strncmp(arg, key, 2) == 0;
}

}  // namespace

Loopcheck::Loopcheck(Pc& pc_in) : pc(pc_in) {}

std::uint16_t Loopcheck::tick_count() {
  return pc.peekw(tick_word);
}

void Loopcheck::write_at(int row, int column, const char* text) {
  pc.move_to(row, column);
  pc.write(text);
}

void Loopcheck::parse_arguments(Args args) {
  for (const char* arg : args) {
    if (arg == nullptr) continue;
    if (arg[0] == '?') {
      pc.printf("USE: loopcheck [l=packetsize] [s=startPort#] [f=endPort#] [-p] [-w]\n");
      pc.printf("\t\t\t   -p = stop on error, -w for 50 line screen mode\n");
      pc.end(255);
    }
    if (starts_with(arg, "l=")) {
      loop_settings.packet_size = decimal_word(arg + 2);
      if (loop_settings.packet_size == 0 || loop_settings.packet_size > MAX_PACKET) {
        loop_settings.packet_size = MAX_PACKET;
      }
    } else if (starts_with(arg, "-p")) {
      loop_settings.stop_on_short_read = 1;
    } else if (starts_with(arg, "-w")) {
      loop_settings.screen_rows = 50;
      loop_settings.detect_limit = 128;
      loop_settings.column_height = 32;
    } else if (starts_with(arg, "s=")) {
      loop_settings.start_port = decimal_word(arg + 2);
    } else if (starts_with(arg, "f=")) {
      // The stored end is one past the last port, so "f=7" gives 8 and the loops can test p <
      // end_port.
      loop_settings.end_port = static_cast<std::uint16_t>(decimal_word(arg + 2) + 1u);
    }
  }
}

void Loopcheck::check_range() {
  LoopSettings& s = loop_settings;
  if (s.start_port > last_testable_port) {
    pc.printf("ERROR start port %u is above %u, the last port that can be tested\n",
              unsigned{s.start_port}, unsigned{last_testable_port});
    pc.end(255);
  }
  if (s.end_port == 0) return;  // detection, which stays below MAX_PORTS itself
  if (s.end_port <= s.start_port) {
    pc.printf("ERROR last port %u is below start port %u\n", s.end_port - 1u,
              unsigned{s.start_port});
    pc.end(255);
  }
  if (s.end_port > MAX_PORTS) s.end_port = MAX_PORTS;
}

void Loopcheck::fill_pattern() {
  for (unsigned i = 0; i < MAX_PACKET; ++i) {
    pattern_buffer[i] = static_cast<std::uint8_t>('a' + i % 26);
  }
}

bool Loopcheck::is_board_port(std::uint16_t port) {
  const Regs out = raise_service(service::identify_port, port, 0, FarPtr{});
  return (out.ah() & identify_board_port) != 0 && loopcheck_versions.contains(out.al());
}

void Loopcheck::detect_ports() {
  const std::uint16_t start = loop_settings.start_port;
  // The limit is counted from the start port; probing also stops at the end of the tables.
  unsigned limit = static_cast<std::uint16_t>(start + loop_settings.detect_limit);
  if (limit > MAX_PORTS) limit = MAX_PORTS;
  // Probing stops at the first port that does not answer as a board port, so board ports beyond a
  // gap are not found unless s= starts past it.
  std::uint16_t p = start;
  while (p < limit && is_board_port(p)) ++p;
  if (p == start) {
    pc.printf("ERROR no Zorvaplex ports detected\n");
    pc.end(255);
  }
  loop_settings.end_port = p;
}

// Ports run down a column, then on to the next, and the column pitch equals the column height.
// With start port 0 and height 16, port 20 has index 20, so its row is 20 % 16 + 5 = 9 and its
// column 16 + 1 = 17.
CellPosition Loopcheck::cell_position(std::uint16_t port) const {
  const unsigned idx = static_cast<std::uint16_t>(port - loop_settings.start_port);
  const unsigned height = loop_settings.column_height;
  return CellPosition{static_cast<int>(idx % height) + first_cell_row,
                      static_cast<int>((idx / height) * height) + 1};
}

void Loopcheck::draw_title_screen() {
  const LoopSettings& s = loop_settings;
  char line[96];
  pc.set_rows(s.screen_rows);
  pc.clear();
  write_at(1, 25, "Loopcheck v0.03");
  std::snprintf(line, sizeof line, "Packet Size = %d", int{s.packet_size});
  write_at(1, 50, line);
  write_at(2, 1, "Average String Write Time =");
  write_at(3, 1, "Average String Read Time  =");
  const unsigned columns_in_use =
      static_cast<std::uint16_t>(s.end_port - s.start_port - 1u) / s.column_height;
  // columns_in_use is the index of the last column: 40 ports at height 16 give 39 / 16 = 2, so k
  // takes 2, 1 and 0. Testing before the decrement lets the unsigned counter end after 0.
  for (unsigned k = columns_in_use + 1; k-- > 0;) {
    write_at(4, static_cast<int>(k * s.column_height) + 1, "#   CPS   OK");
  }
  for (std::uint16_t p = s.start_port; p < s.end_port; ++p) {
    const CellPosition cell = cell_position(p);
    std::snprintf(line, sizeof line, "%03d", int{p});
    write_at(cell.row, cell.column, line);
  }
  write_at(s.screen_rows, 20, "<HIT ANY KEY TO QUIT>");
}

Regs Loopcheck::raise_service(std::uint8_t code, std::uint16_t port, std::uint16_t count,
                              FarPtr buffer) {
  Regs in;
  in.set_ah(code);
  in.cx = count;
  in.dx = port;
  in.bx = buffer.offset;
  in.si = 0;
  SegRegs seg;
  seg.es = buffer.segment;
  Regs out;
  pc.int86x(port_interrupt, in, out, seg);
  return out;
}

std::uint16_t Loopcheck::write_packet(std::uint16_t port) {
  return raise_service(service::string_output, port, loop_settings.packet_size, pattern_address).ax;
}

std::uint16_t Loopcheck::read_packet(std::uint16_t port) {
  const std::uint16_t count =
      raise_service(service::string_input, port, loop_settings.packet_size, receive_address).ax;
  // A stop cuts the waiting read short: the cycle ends there and says nothing of the port.
  if (count != loop_settings.packet_size && pc.stop_requested()) {
    cycle_stopped = true;
    return count;
  }
  // The stop test above comes first so that a read cut short by a stop is not reported here as a
  // port's short read.
  if (count != loop_settings.packet_size && loop_settings.stop_on_short_read != 0) {
    pc.printf("\nOnly read = %d chars on port %d\n", int{static_cast<std::int16_t>(count)},
              int{port});
    pc.end(0);
  }
  return count;
}

// The average divides the time of the whole phase by the number of ports really called, while the
// extremes are single calls: 18 ticks over 8 ports give 18 * 54.95 / 8 = 123.64 ms. With no port
// left the divisor is 1, which avoids a division by zero.
void Loopcheck::show_time_line(int row) {
  const std::uint16_t measured = static_cast<std::uint16_t>(
      static_cast<std::uint16_t>(loop_settings.end_port - loop_settings.start_port) - skipped);
  const unsigned n = measured == 0 ? 1u : measured;
  const std::uint16_t phase_ticks = static_cast<std::uint16_t>(tick_count() - phase_start);
  average_ms = phase_ticks * MS_PER_TICK / n;
  char line[96];
  std::snprintf(line, sizeof line, "%10.2fmS (%10.2f/%10.2f)", average_ms, min_ticks * MS_PER_TICK,
                max_ticks * MS_PER_TICK);
  write_at(row, time_line_column, line);
}

void Loopcheck::begin_phase() {
  min_ticks = 0xFFFF;
  max_ticks = 0;
  skipped = 0;
  phase_start = tick_count();
}

void Loopcheck::note_call(std::uint16_t ticks) {
  if (ticks < min_ticks) min_ticks = ticks;
  if (ticks > max_ticks) max_ticks = ticks;
}

void Loopcheck::write_phase() {
  begin_phase();
  for (std::uint16_t p = loop_settings.start_port; p < loop_settings.end_port; ++p) {
    if (port_error[p] != 0) {
      ++skipped;
      continue;
    }
    // Taken before the call, because show_rates counts from here and not from the return of the
    // write.
    write_start[p] = tick_count();
    write_count[p] = write_packet(p);
    note_call(static_cast<std::uint16_t>(tick_count() - write_start[p]));
  }
  show_time_line(2);
}

void Loopcheck::read_phase() {
  begin_phase();
  for (std::uint16_t p = loop_settings.start_port; p < loop_settings.end_port; ++p) {
    if (port_error[p] != 0) {
      ++skipped;
      continue;
    }
    const std::uint16_t call_start = tick_count();
    read_count[p] = read_packet(p);
    // Leaves the time line as it was, since an unfinished phase would give a false average.
    if (cycle_stopped) return;
    read_end[p] = tick_count();
    note_call(static_cast<std::uint16_t>(read_end[p] - call_start));
  }
  show_time_line(3);
}

void Loopcheck::show_rates() {
  const std::uint16_t size = loop_settings.packet_size;
  char field[32];
  for (std::uint16_t p = loop_settings.start_port; p < loop_settings.end_port; ++p) {
    if (port_error[p] != 0) continue;
    // The span also covers the calls made for other ports between this write and this read, so a
    // port's rate depends on how many ports are tested. 1024 characters in 20 ticks give 1024 /
    // (20 * 0.05495), shown as 000932.
    const std::uint16_t elapsed = static_cast<std::uint16_t>(read_end[p] - write_start[p]);
    const char mark = (write_count[p] != size || read_count[p] != size) ? 'E' : ' ';
    if (elapsed == 0) {
      // The write started and the read ended within one tick: no rate can be told.
      std::snprintf(field, sizeof field, "------ %c", mark);
    } else {
      const double rate = size / (elapsed * SECONDS_PER_TICK);
      std::snprintf(field, sizeof field, "%06.0f %c", rate, mark);
    }
    const CellPosition cell = cell_position(p);
    write_at(cell.row, cell.column + rate_offset, field);
    // The mark is drawn before the port is dropped, and later cycles skip its cell, so the last
    // figure and the E stay on the screen.
    if (mark == 'E') port_error[p] = 1;
  }
}

void Loopcheck::run_measurement() {
  // Keys are looked at only between cycles, so a cycle in progress goes on to its end unless a
  // stop cuts a read short.
  while (!pc.kbhit()) {
    write_phase();
    read_phase();
    if (cycle_stopped) return;
    show_rates();
  }
}

int Loopcheck::run(Args args) {
  parse_arguments(args);
  check_range();
  fill_pattern();
  pattern_address = pc.place(pattern_buffer, sizeof pattern_buffer);
  receive_address = pc.place(receive_buffer, sizeof receive_buffer);
  // Must precede the drawing: with end_port still 0 the range is empty, and the column count in
  // draw_title_screen would wrap to a huge value.
  if (loop_settings.end_port == 0) detect_ports();
  draw_title_screen();
  run_measurement();
  pc.set_rows(25);
  write_at(25, 1, "Done\n");
  return 0;
}

int run(Pc& pc, Args args) {
  Loopcheck program(pc);
  return program.run(args);
}

}  // namespace zvx::loopcheck
