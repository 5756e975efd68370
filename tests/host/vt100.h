// A small VT100 screen model for host tests: it reads the console's raw
// output and keeps a grid of characters with their rendition, the cursor
// and its visibility, so a test can look at what a user would see.
#pragma once

#include <string>
#include <vector>

namespace zuvo_test {

struct vt100_cell {
  char ch = ' ';
  bool bold = false;
  int fg = 9;   // SGR colour digit; 9 = default
  int bg = 9;
};

class vt100 {
 public:
  vt100(int rows = 25, int cols = 80);
  // Interprets text (escape sequences, "\r", "\n", "\b", printable bytes).
  void feed(const std::string& text);
  // Feeds what the captured console printed since the last call.
  void feed_console();

  std::string row(int r) const;          // the row's characters, trailing blanks cut
  const vt100_cell& at(int r, int c) const { return cells_[r][c]; }
  // First row whose text contains `needle`, or -1.
  int find(const std::string& needle) const;
  int cursor_row() const { return row_; }
  int cursor_col() const { return col_; }
  bool cursor_visible() const { return cursor_visible_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int clears() const { return clears_; }

 private:
  void put(char c);
  void escape(const std::string& params, char final_char, bool private_mode);
  int rows_, cols_;
  std::vector<std::vector<vt100_cell>> cells_;
  int row_ = 0, col_ = 0;
  bool cursor_visible_ = true;
  vt100_cell pen_;
  int clears_ = 0;
  size_t consumed_ = 0;
  // Escape parsing state.
  int state_ = 0;  // 0 text, 1 after ESC, 2 inside CSI
  std::string params_;
  bool private_ = false;
};

}  // namespace zuvo_test
