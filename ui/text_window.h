// Text windows over the ANSI screen: a window knows its attributes, origin,
// cursor and size and writes characters with cursor advance and wrapping;
// the screen turns moves, attributes and clears into escape sequences on the
// ordinary console output.
#pragma once

#include "core/lib/stdio.h"

namespace zuvo {

// Attribute word: bits 0-7 the character, bits 8-15 the colour pair, bold.
enum : uint32_t {
  TEXT_CHARACTER_MASK = 0xff,
  TEXT_COLOUR_PAIR_MASK = 0xff00,
  TEXT_BOLD = 0x40000,
};
constexpr uint32_t text_colour_pair(uint32_t pair) { return (pair << 8) & TEXT_COLOUR_PAIR_MASK; }

struct screen_driver {
  uint32_t cursor_column;
  uint32_t cursor_row;
  uint32_t attributes;
  void (*init)(screen_driver* screen);
  void (*exit)(screen_driver* screen);
  void (*erase)(screen_driver* screen, uint32_t attributes);
  void (*move)(screen_driver* screen, uint32_t row, uint32_t column);
  void (*put_character)(screen_driver* screen, uint32_t attributed_character);
  int (*get_character)(screen_driver* screen);
  int (*peek)(screen_driver* screen);
  void (*cursor)(screen_driver* screen, int visible);
};

struct text_window {
  screen_driver* screen;
  uint32_t attributes;
  uint32_t origin_column;
  uint32_t origin_row;
  uint32_t cursor_column;   // relative to the origin
  uint32_t cursor_row;
  uint32_t width;
  uint32_t height;
};

enum text_wrap_mode { TEXT_NO_WRAP = 0, TEXT_WRAP = 1 };

// The standard window over the ANSI screen.
extern text_window text_standard_window;
extern screen_driver ansi_screen;

int text_window_move(text_window* win, uint32_t row, uint32_t column);
int text_window_put_character(text_window* win, uint32_t character, text_wrap_mode wrap);
int text_window_put_string(text_window* win, const char* text, text_wrap_mode wrap,
                           size_t max_count);
int text_window_add_string(text_window* win, const char* text, size_t count);
int text_window_printf(text_window* win, const char* format, ...)
    ZUVO_PRINTF(2, 3);
int text_window_attributes_off(text_window* win, uint32_t bits);
int text_window_attributes_on(text_window* win, uint32_t bits);
int text_window_attributes_set(text_window* win, uint32_t bits);
int text_window_colour_set(text_window* win, uint32_t pair);
int text_window_clear_to_end_of_line(text_window* win);
int text_window_erase();

text_window* text_screen_start();
int text_screen_end();
int text_cursor_set(int visible);

// Colours and colour pairs of the ANSI screen.
constexpr unsigned int ANSI_COLOURS = 8;
constexpr unsigned int ANSI_COLOUR_PAIRS = 8;
constexpr uint32_t ANSI_COLOUR_BASIC_ONLY = 0x01000000;  // RGB part unused
constexpr uint32_t ANSI_COLOUR_DEFAULT = 9;               // the terminal's own colour
constexpr uint8_t ANSI_COLOUR_MAGIC = 15;                 // blue, or default on a plain console

int ansi_colour_pair_define(uint32_t pair, uint32_t foreground, uint32_t background);
int ansi_colour_define(uint32_t colour, uint32_t basic, uint32_t rgb);
void ansi_colour_pair_emit(uint32_t pair);
void ansi_colour_emit(uint32_t colour, char which);
void ansi_magic_colour_blue();
void ansi_magic_colour_default();

// Test support: initial colours, pairs, magic code and screen state.
void ansi_screen_reset_for_test();

}  // namespace zuvo
