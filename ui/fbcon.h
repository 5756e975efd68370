// Text console drawn into a linear framebuffer: a grid of 9-pixel-wide
// character cells from a bitmap font, optional margins and an optional
// background picture that shows through transparent cell backgrounds. ANSI
// escapes (cursor position, clear, colours, cursor visibility) are
// interpreted on output.
#pragma once

#include "core/types.h"
#include "ui/ansi_escape.h"

namespace zuvo {

struct console_configuration;

struct framebuffer_geometry {
  uint32_t width;   // pixels
  uint32_t height;
  size_t bytes_per_pixel;
  size_t bytes_per_line;
};

// RGB to pixel: each 8-bit component is shifted right by its scale, then
// left by its position (both modulo 32).
struct framebuffer_colour_map {
  uint8_t red_scale, green_scale, blue_scale;
  uint8_t red_lsb, green_lsb, blue_lsb;
};

struct framebuffer_font {
  uint32_t height;  // pixel rows of one glyph
  // Fills `height` bytes, one per pixel row, bit 7 the leftmost pixel.
  void (*glyph)(unsigned int character, uint8_t* rows);
};

// Background value of a cell that shows what lies beneath.
constexpr uint32_t FBCON_TRANSPARENT = 0xffffffff;
constexpr uint32_t FBCON_CELL_PIXELS = 9;
// Tallest glyph the console draws.
constexpr uint32_t FBCON_GLYPH_MAX = 256;

struct framebuffer_char_cell {
  uint32_t foreground;
  uint32_t background;  // FBCON_TRANSPARENT: picture or black
  uint32_t character;
};

struct framebuffer_console {
  uint8_t* start;
  size_t len;  // height x bytes per line
  framebuffer_geometry geometry;
  uint32_t columns;
  uint32_t rows;
  size_t cell_bytes;  // 9 x bytes per pixel
  size_t row_bytes;   // glyph height x bytes per line
  uint32_t left, right, top, bottom;
  size_t text_offset;  // top x bytes per line + left x bytes per pixel
  framebuffer_colour_map map;
  framebuffer_font font;
  uint32_t foreground;
  uint32_t background;
  uint32_t bold;
  uint32_t column;
  uint32_t row;
  ansi_escape_context ctx;
  int cursor_visible;
  framebuffer_char_cell* cells;  // user memory, row by row
  uint8_t* picture;              // user memory, framebuffer-sized, or none
};

// EINVAL when the configuration does not fit the framebuffer (requested
// area larger than the screen, margins leaving no room for one cell, a
// depth or pixel size the framebuffer cannot hold); ENOMEM without memory.
int framebuffer_console_setup(framebuffer_console* con, void* start,
                              const framebuffer_geometry* geometry,
                              const framebuffer_colour_map* map, const framebuffer_font* font,
                              const console_configuration* config);
void framebuffer_console_put_character(framebuffer_console* con, int character);
void framebuffer_console_release(framebuffer_console* con);

// Drawing steps, also used by the escape handlers.
void framebuffer_console_clear_rows(framebuffer_console* con, uint32_t first);
void framebuffer_console_draw_cell(framebuffer_console* con, uint32_t column, uint32_t row,
                                   const framebuffer_char_cell* cell);
void framebuffer_console_redraw_all(framebuffer_console* con);
void framebuffer_console_draw_cursor(framebuffer_console* con, int show);

// RGB (0xRRGGBB) as a pixel through the console's colour map.
uint32_t framebuffer_console_pixel(const framebuffer_colour_map* map, uint32_t rgb);

}  // namespace zuvo
