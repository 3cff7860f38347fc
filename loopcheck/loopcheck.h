// loopcheck: the loopback throughput test on a fixed text screen.
//
// The run takes its settings from the command line, fills the test pattern, finds the board
// ports by service 06h when no last port is given, draws the title screen and then measures
// cycle after cycle until a key is waiting. A cycle writes one packet to every port of the
// range (service 0Eh), reads one packet back from every port (service 0Fh), shows the
// average, smallest and largest call time of each phase, and each port's characters per second
// from the start of its write to the end of its read. A port that accepted or returned other
// than a whole packet gets the mark "E" and is left out of every later cycle.
//
// Times are whole BIOS ticks read from the tick word at 0040:006C; every duration is taken
// modulo 65536, so a count that passes 65535 between two readings still gives the right value.
// The per-port tables are indexed by the port number itself, which is why only ports 0 to 127
// can be tested: the range is refused or cut before anything indexes them.
#pragma once

#include <cstdint>

#include "platform/pc.h"

namespace zvx::loopcheck {

inline constexpr double MS_PER_TICK = 54.95;
inline constexpr double SECONDS_PER_TICK = 0.05495;
inline constexpr std::uint16_t MAX_PORTS = 128;
inline constexpr std::uint16_t MAX_PACKET = 5120;

struct LoopSettings {
  std::uint16_t packet_size = 1024;      // "l=": 1 to MAX_PACKET
  std::uint16_t start_port = 0;          // "s="
  std::uint16_t end_port = 0;            // "f=" value + 1, or detection; 0 starts detection
  std::uint16_t stop_on_short_read = 0;  // "-p"
  std::uint16_t screen_rows = 25;        // "-w": 50
  std::uint16_t detect_limit = 64;       // "-w": 128
  std::uint16_t column_height = 16;      // "-w": 32
};

struct CellPosition {
  int row;
  int column;  // of the port number; the rate field starts 4 further on
};

struct Loopcheck {
  explicit Loopcheck(Pc& pc);

  // The whole run: parse, fill, detect, draw, measure, "Done". Returns the exit status, or
  // ends the run through Pc::end.
  int run(Args args);

  void parse_arguments(Args args);
  // Refuses a start port above 127 and a last port below the start port; cuts a range that
  // runs past port 127.
  void check_range();
  void fill_pattern();
  void detect_ports();
  bool is_board_port(std::uint16_t port);
  [[nodiscard]] CellPosition cell_position(std::uint16_t port) const;
  void draw_title_screen();

  void run_measurement();
  void write_phase();
  void read_phase();
  std::uint16_t write_packet(std::uint16_t port);
  std::uint16_t read_packet(std::uint16_t port);
  void show_rates();

  // The low 16 bits of the BIOS tick count, read afresh from memory.
  std::uint16_t tick_count();

  Pc& pc;
  LoopSettings loop_settings;

  std::uint8_t pattern_buffer[MAX_PACKET] = {};
  std::uint8_t receive_buffer[MAX_PACKET] = {};
  FarPtr pattern_address;
  FarPtr receive_address;

  std::uint16_t port_error[MAX_PORTS] = {};
  std::uint16_t write_start[MAX_PORTS] = {};
  std::uint16_t write_count[MAX_PORTS] = {};
  std::uint16_t read_count[MAX_PORTS] = {};
  std::uint16_t read_end[MAX_PORTS] = {};

  std::uint16_t phase_start = 0;
  std::uint16_t min_ticks = 0xFFFF;
  std::uint16_t max_ticks = 0;
  std::uint16_t skipped = 0;
  double average_ms = 0.0;
  // A stop cut a read of this cycle short: no rate of it is shown, the run ends.
  bool cycle_stopped = false;

 private:
  // Loads AH, CX, DX and ES:BX, sets SI to 0, raises INT 14H and returns the registers back.
  Regs raise_service(std::uint8_t code, std::uint16_t port, std::uint16_t count, FarPtr buffer);
  void write_at(int row, int column, const char* text);
  // The phase values set anew at the start of a phase, and one call's duration taken in.
  void begin_phase();
  void note_call(std::uint16_t ticks);
  // The phase's time line at `row`, column 28, from the phase values.
  void show_time_line(int row);
};

int run(Pc& pc, Args args);

}  // namespace zvx::loopcheck
