// The text screen as the host draws it: what each screen operation sends to an ANSI terminal,
// and a copy of what it drew as 80x50 cells, so that where the screen was not a terminal, or
// standard output is not one, the final screen can be printed as plain text at the end.
//
// Text past the last column is clipped (autowrap is off while the screen is used), and so is
// text below the last row. While the program holds a fixed screen (it set the rows or placed
// text), a line of the host's would scroll it: held() says so until release().
#pragma once

#include <string>

#include "platform/stream.h"

namespace zvx {

class ScreenCopy {
 public:
  static constexpr int cols = 80;
  static constexpr int max_rows = 50;

  ScreenCopy();

  void set_rows(int rows);
  // The text that clears the screen and homes the cursor.
  std::string clear();
  void move_to(int row, int col);
  // The text that draws `text` from the cursor on.
  std::string write(const char* text);
  // The screen is the terminal's again: the text that gives back its autowrap and cursor
  // (nothing when the screen was not used).
  std::string release();

  [[nodiscard]] bool used() const { return used_; }
  [[nodiscard]] bool held() const { return held_; }
  // The rows as drawn, blanks at their ends left off, one line each.
  void print(Stream& out) const;

 private:
  // The text that takes the terminal's autowrap off, the first time the screen is used.
  std::string use();

  bool used_ = false;
  bool held_ = false;
  int rows_ = 25;
  int row_ = 1;
  int col_ = 1;
  char cells_[max_rows][cols];  // what the screen shows, blanks where nothing is
  int drawn_rows_ = 25;         // the most rows the screen had since it was cleared
};

}  // namespace zvx
