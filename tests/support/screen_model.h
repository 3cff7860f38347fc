// The screen as a terminal shows it after the ANSI output of HostPc (cursor positioning,
// clear, text), so tests can read back the cells a user sees.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace zvx::e2e {

// The screen as the terminal shows it after the ANSI output of HostPc.
class ScreenModel {
 public:
  explicit ScreenModel(const std::string& output) {
    clear();
    std::size_t i = 0;
    while (i < output.size()) {
      const char c = output[i];
      if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
        std::size_t j = i + 2;
        std::vector<int> params{0};
        while (j < output.size() && (std::isdigit(static_cast<unsigned char>(output[j])) ||
                                     output[j] == ';' || output[j] == '?')) {
          if (output[j] == ';') {
            params.push_back(0);
          } else if (output[j] != '?') {
            params.back() = params.back() * 10 + (output[j] - '0');
          }
          ++j;
        }
        if (j >= output.size()) break;
        if (output[j] == 'H') {
          row_ = params.empty() || params[0] == 0 ? 1 : params[0];
          col_ = params.size() < 2 || params[1] == 0 ? 1 : params[1];
        } else if (output[j] == 'J' && params[0] == 2) {
          clear();
        }
        i = j + 1;
        continue;
      }
      if (c == '\r') {
        col_ = 1;
      } else if (c == '\n') {
        ++row_;
      } else if (c >= ' ' && c < 0x7f) {
        if (row_ >= 1 && row_ <= rows && col_ >= 1 && col_ <= cols) {
          cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(col_ - 1)] = c;
        }
        ++col_;
      }
      ++i;
    }
  }
  [[nodiscard]] std::string text(int row, int col, int length) const {
    return cells_[static_cast<std::size_t>(row - 1)].substr(static_cast<std::size_t>(col - 1),
                                                            static_cast<std::size_t>(length));
  }

  static constexpr int rows = 50;
  static constexpr int cols = 80;

 private:
  void clear() {
    cells_.assign(rows, std::string(cols, ' '));
    row_ = 1;
    col_ = 1;
  }
  std::vector<std::string> cells_;
  int row_ = 1;
  int col_ = 1;
};

}  // namespace zvx::e2e
