#include "platform/screen_copy.h"

#include <algorithm>
#include <cstring>

namespace zvx {

ScreenCopy::ScreenCopy() { std::memset(cells_, ' ', sizeof cells_); }

std::string ScreenCopy::use() {
  if (used_) return {};
  used_ = true;
  return "\x1b[?7l";  // no autowrap: text past the last column is clipped
}

void ScreenCopy::set_rows(int rows) {
  held_ = true;
  rows_ = rows < 1 ? 1 : rows;
  // A program that goes back to 25 rows for its last line (loopcheck -w) still drew 50.
  if (rows_ > drawn_rows_) drawn_rows_ = rows_;
}

std::string ScreenCopy::clear() {
  std::string s = use();
  s += "\x1b[H\x1b[2J";
  std::memset(cells_, ' ', sizeof cells_);
  drawn_rows_ = rows_;
  row_ = 1;
  col_ = 1;
  return s;
}

void ScreenCopy::move_to(int row, int col) {
  row_ = row;
  col_ = col;
}

std::string ScreenCopy::write(const char* text) {
  held_ = true;
  std::string s = use();
  bool positioned = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r') {
      // The terminal's cursor follows, so what comes after the text (a shell prompt after
      // "Done\n") starts on the next line.
      const bool on_screen = row_ >= 1 && row_ <= rows_;
      if (*p == '\n') ++row_;
      col_ = 1;
      if (on_screen) s += *p == '\n' ? "\r\n" : "\r";
      positioned = on_screen && row_ <= rows_;
      continue;
    }
    if (row_ >= 1 && row_ <= rows_ && col_ >= 1 && col_ <= cols) {
      if (!positioned) {
        s += "\x1b[" + std::to_string(row_) + ";" + std::to_string(col_) + "H";
        positioned = true;
      }
      s += *p;
      if (row_ <= max_rows) cells_[row_ - 1][col_ - 1] = *p;
    } else {
      positioned = false;
    }
    ++col_;
  }
  return s;
}

std::string ScreenCopy::release() {
  held_ = false;
  return used_ ? "\x1b[?7h\x1b[?25h" : "";  // autowrap and cursor back on
}

void ScreenCopy::print(Stream& out) const {
  int rows = drawn_rows_ < max_rows ? drawn_rows_ : max_rows;
  // Empty rows at the foot are left off: a screen only cleared (svcmenu) adds nothing.
  const auto blank = [](char c) { return c == ' '; };
  while (rows > 0 && std::all_of(cells_[rows - 1], cells_[rows - 1] + cols, blank)) --rows;
  for (int r = 0; r < rows; ++r) {
    int length = cols;
    while (length > 0 && cells_[r][length - 1] == ' ') --length;
    for (int c = 0; c < length; ++c) out.put(static_cast<std::uint8_t>(cells_[r][c]));
    out.put('\n');
  }
}

}  // namespace zvx
