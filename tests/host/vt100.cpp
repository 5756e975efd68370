// VT100 screen model.
#include "tests/host/vt100.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/host/host_console.h"

namespace zuvo_test {

// Turns a byte stream into a grid of cells with a three-state parser. Plain text goes through
// put(), which stamps the current pen on a cell and advances the cursor; a finished CSI sequence
// goes to escape(), which moves the cursor, changes the pen or clears the grid. The parser's state
// lives in members, so a sequence may be split between two feeds. Nothing scrolls: on the last row
// the cursor stays there and later text overwrites it.
vt100::vt100(int rows, int cols)
    : rows_(rows), cols_(cols), cells_(rows, std::vector<vt100_cell>(cols)) {}

void vt100::feed_console() {
  const std::string& raw = console_raw_output();
  if (consumed_ > raw.size()) consumed_ = 0;  // the console was cleared
  feed(raw.substr(consumed_));
  consumed_ = raw.size();
}

void vt100::feed(const std::string& text) {
  for (char c : text) {
    switch (state_) {
      case 0:
        if (c == 0x1b) {
          state_ = 1;
        } else if (c == '\r') {
          col_ = 0;
        } else if (c == '\n') {
          if (row_ < rows_ - 1) row_++;
        } else if (c == '\b') {
          if (col_ > 0) col_--;
        } else {
          put(c);
        }
        break;
      case 1:
        if (c == '[') {
          state_ = 2;
          params_.clear();
          private_ = false;
        } else {
          state_ = 0;
        }
        break;
      case 2:
        if (c == '?') {
          private_ = true;
        } else if ((c >= '0' && c <= '9') || c == ';') {
          params_.push_back(c);
        } else {
          escape(params_, c, private_);
          state_ = 0;
        }
        break;
    }
  }
}

void vt100::put(char c) {
  // After the last cell is written col_ rests at cols_, and the wrap waits for the next character,
  // so a full row followed by "\r\n" advances one row, not two.
  if (col_ >= cols_) {  // pending wrap
    col_ = 0;
    if (row_ < rows_ - 1) row_++;
  }
  vt100_cell cell = pen_;
  cell.ch = c;
  cells_[row_][col_] = cell;
  col_++;
}

void vt100::escape(const std::string& params, char final_char, bool private_mode) {
  std::vector<int> p;
  std::stringstream ss(params);
  std::string item;
  while (std::getline(ss, item, ';')) p.push_back(item.empty() ? -1 : std::atoi(item.c_str()));
  // getline yields nothing for an empty string; without this entry "ESC[m" would give the 'm' loop
  // nothing to run and the pen would not be reset.
  if (params.empty()) p.push_back(-1);
  auto arg = [&](size_t i, int dflt) { return i < p.size() && p[i] >= 0 ? p[i] : dflt; };

  if (private_mode) {
    if (arg(0, 0) == 25 && final_char == 'h') cursor_visible_ = true;
    if (arg(0, 0) == 25 && final_char == 'l') cursor_visible_ = false;
    return;
  }
  switch (final_char) {
    case 'H':
      // Positions count from 1, so "5;7" gives row 4, column 6; values outside the grid are
      // clamped to its edge.
      row_ = std::min(std::max(arg(0, 1), 1), rows_) - 1;
      col_ = std::min(std::max(arg(1, 1), 1), cols_) - 1;
      break;
    case 'J':
      if (arg(0, 0) == 2) {
        for (auto& r : cells_)
          for (auto& cell : r) {
            cell = pen_;
            cell.ch = ' ';
          }
        clears_++;
      }
      break;
    case 'm':
      for (size_t i = 0; i < p.size(); i++) {
        int v = p[i] < 0 ? 0 : p[i];
        if (v == 0) {
          pen_ = vt100_cell{};
        } else if (v == 1) {
          pen_.bold = true;
        } else if (v == 22) {
          pen_.bold = false;
        } else if (v == 38 || v == 48) {
          i += 4;  // 38;2;r;g;b: true colour is not modelled
        } else if (v >= 30 && v <= 39) {
          pen_.fg = v - 30;
        } else if (v >= 40 && v <= 49) {
          pen_.bg = v - 40;
        }
      }
      break;
    default:
      break;
  }
}

std::string vt100::row(int r) const {
  std::string s;
  for (const auto& cell : cells_[r]) s.push_back(cell.ch);
  // For a blank row find_last_not_of gives npos, and npos + 1 is 0, so the whole string is erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

int vt100::find(const std::string& needle) const {
  for (int r = 0; r < rows_; r++)
    if (row(r).find(needle) != std::string::npos) return r;
  return -1;
}

}  // namespace zuvo_test
