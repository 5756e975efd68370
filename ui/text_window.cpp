// Text windows and the ANSI screen driver with its colours and colour pairs.
#include "ui/text_window.h"

#include "core/errors.h"
#include "core/console.h"

namespace zuvo {

static constexpr uint32_t COLOUR_PAIR_MODULE = 29;
static constexpr uint32_t COLOUR_MODULE = 30;

// Colours and pairs.

static constexpr uint32_t basic_colour(uint32_t code) {
  // The basic code sits in bits 28 to 31 and the flag in bit 24, above the RGB bytes: code 5
  // becomes 0x51000000.
  return code << 28 | ANSI_COLOUR_BASIC_ONLY;
}

// The unchanging copy that ansi_screen_reset_for_test restores from. Keep it equal to ansi_colours
// below, or a reset gives a different state from a fresh start.
static constexpr uint32_t initial_colours[ANSI_COLOURS] = {
    basic_colour(0), basic_colour(1), basic_colour(2), basic_colour(3),
    basic_colour(ANSI_COLOUR_MAGIC), basic_colour(5), basic_colour(6), basic_colour(7)};

// Both members are indexes into ansi_colours, not terminal codes. An index past the table, such as
// 9, gives the terminal's default colour.
struct colour_pair {
  uint8_t foreground;
  uint8_t background;
};

static constexpr colour_pair initial_pairs[ANSI_COLOUR_PAIRS] = {
    {9, 9}, {7, 4}, {7, 1}, {6, 4}, {0, 6}, {7, 1}, {6, 4}, {0, 7}};

static constinit uint32_t ansi_colours[ANSI_COLOURS] = {
    basic_colour(0), basic_colour(1), basic_colour(2), basic_colour(3),
    basic_colour(ANSI_COLOUR_MAGIC), basic_colour(5), basic_colour(6), basic_colour(7)};
static constinit colour_pair ansi_pairs[ANSI_COLOUR_PAIRS] = {
    {9, 9}, {7, 4}, {7, 1}, {6, 4}, {0, 6}, {7, 1}, {6, 4}, {0, 7}};
// The code sent for colours defined as ANSI_COLOUR_MAGIC, which colour 4 is at the start.
static constinit uint8_t ansi_magic_code = 4;

int ansi_colour_pair_define(uint32_t pair, uint32_t foreground, uint32_t background) {
  if (pair >= ANSI_COLOUR_PAIRS) return error(ZEINVAL, MC_CORE, COLOUR_PAIR_MODULE);
  // Large values are held at 0xff, which is still past the colour table and so means the default.
  // A bare cast would turn 0x100 into colour 0.
  ansi_pairs[pair].foreground = static_cast<uint8_t>(foreground > 0xff ? 0xff : foreground);
  ansi_pairs[pair].background = static_cast<uint8_t>(background > 0xff ? 0xff : background);
  return 0;
}

// Only the low four bits of `basic` survive the shift, and `rgb` must stay below bit 28 or it
// alters the code. Include ANSI_COLOUR_BASIC_ONLY in `rgb` to send no RGB part. Text keeps the old
// colour until the driver next emits the pair.
int ansi_colour_define(uint32_t colour, uint32_t basic, uint32_t rgb) {
  if (colour >= ANSI_COLOURS) return error(ZEINVAL, MC_CORE, COLOUR_MODULE);
  ansi_colours[colour] = basic << 28 | rgb;
  return 0;
}

// `which` is the first digit of the escape code, '3' for foreground and '4' for background: colour
// 7 with '3' sends 37, and a colour past the table sends 39.
void ansi_colour_emit(uint32_t colour, char which) {
  uint32_t value = colour < ANSI_COLOURS ? ansi_colours[colour] : basic_colour(ANSI_COLOUR_DEFAULT);
  uint32_t code = value >> 28;
  // Codes 10 to 15 are no basic colours, so they all take the current magic code.
  if (code > ANSI_COLOUR_DEFAULT) code = ansi_magic_code;
  printf("\x1b[%c%dm", which, static_cast<int>(code));
  // The RGB form follows the basic one so that it wins where it is understood; a terminal that
  // ignores it keeps the basic colour.
  if (!(value & ANSI_COLOUR_BASIC_ONLY))
    printf("\x1b[%c8;2;%d;%d;%dm", which, static_cast<int>((value >> 16) & 0xff),
           static_cast<int>((value >> 8) & 0xff), static_cast<int>(value & 0xff));
}

void ansi_colour_pair_emit(uint32_t pair) {
  // Pair numbers come from the attribute word's byte; those past the table
  // fall back to the terminal's default colours.
  colour_pair p = pair < ANSI_COLOUR_PAIRS ? ansi_pairs[pair] : colour_pair{9, 9};
  ansi_colour_emit(p.foreground, '3');
  ansi_colour_emit(p.background, '4');
}

void ansi_magic_colour_blue() { ansi_magic_code = 4; }
void ansi_magic_colour_default() { ansi_magic_code = static_cast<uint8_t>(ANSI_COLOUR_DEFAULT); }

// The ANSI screen.

static constinit uint32_t ansi_saved_usage = 0;

static void ansi_screen_attributes(screen_driver* screen, uint32_t attributes) {
  // Skips the escape sequences when nothing changed, which holds only while the record matches the
  // terminal.
  if (attributes == screen->attributes) return;
  screen->attributes = attributes;
  // The leading 0 resets colours as well as bold, so the pair has to be sent again after it.
  // Attributes 0x40200, for example, give bold and then pair 2.
  printf("\x1b[0;%dm", (attributes & TEXT_BOLD) ? 1 : 22);
  ansi_colour_pair_emit((attributes & TEXT_COLOUR_PAIR_MASK) >> 8);
}

static void ansi_screen_reset(screen_driver* screen) {
  // An attribute word of 0 means pair 0 without bold, exactly what is sent below, so the check in
  // ansi_screen_attributes stays right.
  screen->attributes = 0;
  screen->cursor_column = 0;
  screen->cursor_row = 0;
  printf("\x1b[0m");
  ansi_colour_pair_emit(0);
  printf("\x1b[2J");
}

static void ansi_screen_init(screen_driver* screen) {
  // One saved value only: init and exit must come in pairs, since a second init would overwrite
  // the usage to be restored.
  ansi_saved_usage = console_set_usage(CONSOLE_USAGE_TUI);
  ansi_screen_reset(screen);
}

static void ansi_screen_exit(screen_driver* screen) {
  ansi_screen_reset(screen);
  // Restored last, so the reset is still sent under the text interface's usage.
  console_set_usage(ansi_saved_usage);
}

static void ansi_screen_erase(screen_driver* screen, uint32_t attributes) {
  // Attributes go first because terminals commonly clear with the current background colour. The
  // clear does not move the cursor, so its record is kept.
  ansi_screen_attributes(screen, attributes & ~TEXT_CHARACTER_MASK);
  printf("\x1b[2J");
}

static void ansi_screen_move(screen_driver* screen, uint32_t row, uint32_t column) {
  // Characters written in sequence need no move, as put_character keeps this record in step with
  // the terminal.
  if (row == screen->cursor_row && column == screen->cursor_column) return;
  // Terminal positions start at 1, so row 0, column 0 is sent as 1;1.
  printf("\x1b[%d;%dH", static_cast<int>(row + 1), static_cast<int>(column + 1));
  screen->cursor_row = row;
  screen->cursor_column = column;
}

static void ansi_screen_put_character(screen_driver* screen, uint32_t attributed) {
  ansi_screen_attributes(screen, attributed & ~TEXT_CHARACTER_MASK);
  console_put_character(static_cast<int>(attributed & TEXT_CHARACTER_MASK));
  // Follows the terminal's own wrap: on 80 columns, a character at column 79 takes the record to
  // column 0 of the next row.
  if (++screen->cursor_column >= static_cast<uint32_t>(console_width)) {
    screen->cursor_column = 0;
    screen->cursor_row++;
  }
}

static int ansi_screen_get_character(screen_driver*) { return console_get_character(); }
static int ansi_screen_peek(screen_driver*) { return console_key_waiting() ? 1 : 0; }
static void ansi_screen_cursor(screen_driver*, int visible) {
  printf("\x1b[?25%c", visible ? 'h' : 'l');
}

// Initialised by position: the three zeroes are cursor column, cursor row and attributes, and the
// functions must keep the order of the struct.
constinit screen_driver ansi_screen = {
    0,
    0,
    0,
    ansi_screen_init,
    ansi_screen_exit,
    ansi_screen_erase,
    ansi_screen_move,
    ansi_screen_put_character,
    ansi_screen_get_character,
    ansi_screen_peek,
    ansi_screen_cursor,
};

// 80 by 25 applies only until text_screen_start puts in the console's real size.
constinit text_window text_standard_window = {&ansi_screen, 0, 0, 0, 0, 0, 80, 25};

// Windows.

int text_window_move(text_window* win, uint32_t row, uint32_t column) {
  // A refused move leaves the cursor where it was. Nothing is sent here in either case; the screen
  // moves when the next character is put.
  if (row >= win->height || column >= win->width) return -1;
  win->cursor_row = row;
  win->cursor_column = column;
  return 0;
}

int text_window_put_character(text_window* win, uint32_t character, text_wrap_mode wrap) {
  screen_driver* screen = win->screen;
  screen->move(screen, win->origin_row + win->cursor_row, win->origin_column + win->cursor_column);
  // Only the low byte of `character` is used, so colour and bold always come from the window.
  screen->put_character(screen, (character & TEXT_CHARACTER_MASK) | win->attributes);
  if (++win->cursor_column >= win->width) {
    if (wrap == TEXT_WRAP) {
      // Past the last row the cursor returns to row 0; the window does not scroll.
      win->cursor_column = 0;
      if (++win->cursor_row >= win->height) win->cursor_row = 0;
    } else {
      // Without wrapping the cursor stays in the last column, so further characters overwrite each
      // other there.
      win->cursor_column = win->width ? win->width - 1 : 0;
    }
  }
  return 0;
}

int text_window_put_string(text_window* win, const char* text, text_wrap_mode wrap,
                           size_t max_count) {
  for (size_t i = 0; i < max_count && text[i]; i++)
    text_window_put_character(win, static_cast<unsigned char>(text[i]), wrap);
  return 0;
}

int text_window_add_string(text_window* win, const char* text, size_t count) {
  return text_window_put_string(win, text, TEXT_WRAP, count);
}

namespace {
// `ctx` must stay the first member, because the callback casts the printf_context pointer back to
// this struct.
struct window_printf_context {
  printf_context ctx;
  text_window* win;
};
void window_printf_character(printf_context* ctx, unsigned int c) {
  auto* wctx = reinterpret_cast<window_printf_context*>(ctx);
  text_window_put_character(wctx->win, c, TEXT_WRAP);
}
}  // namespace

int text_window_printf(text_window* win, const char* format, ...) {
  window_printf_context wctx{{window_printf_character, 0}, win};
  va_list args;
  va_start(args, format);
  vcprintf(&wctx.ctx, format, args);
  va_end(args);
  return 0;
}

int text_window_attributes_off(text_window* win, uint32_t bits) {
  win->attributes &= ~bits;
  return 0;
}

int text_window_attributes_on(text_window* win, uint32_t bits) {
  win->attributes |= bits;
  return 0;
}

// Replaces bold and the other bits but keeps the colour pair, which text_window_colour_set
// changes.
int text_window_attributes_set(text_window* win, uint32_t bits) {
  win->attributes = (win->attributes & TEXT_COLOUR_PAIR_MASK) | (bits & ~TEXT_COLOUR_PAIR_MASK);
  return 0;
}

int text_window_colour_set(text_window* win, uint32_t pair) {
  if (pair >= ANSI_COLOUR_PAIRS) return -1;
  // Bold survives a colour change: 0x40200 set to pair 4 becomes 0x40400.
  win->attributes = (win->attributes & ~(TEXT_COLOUR_PAIR_MASK | TEXT_CHARACTER_MASK)) |
                    text_colour_pair(pair);
  return 0;
}

int text_window_clear_to_end_of_line(text_window* win) {
  uint32_t row = win->cursor_row;
  uint32_t column = win->cursor_column;
  // Wrapping is what ends the loop below: the space in the last column moves the cursor off the
  // row. Without it the cursor would stay there for good.
  if (win->width == 0) return 0;
  while (win->cursor_row == row) text_window_put_character(win, ' ', TEXT_WRAP);
  win->cursor_row = row;
  win->cursor_column = column;
  return 0;
}

int text_window_erase() {
  text_window* win = &text_standard_window;
  win->screen->erase(win->screen, win->attributes);
  return 0;
}

text_window* text_screen_start() {
  text_window* win = &text_standard_window;
  win->screen->init(win->screen);
  // A size that is not positive becomes 0, and then each text_window_move fails.
  win->height = console_height > 0 ? static_cast<uint32_t>(console_height) : 0;
  win->width = console_width > 0 ? static_cast<uint32_t>(console_width) : 0;
  text_window_move(win, 0, 0);
  return win;
}

int text_screen_end() {
  text_window* win = &text_standard_window;
  // Together with the next call this brings the attribute word to 0, so the next start does not
  // inherit bold or a colour.
  text_window_attributes_set(win, 0);
  text_window_colour_set(win, 0);
  text_cursor_set(1);
  // The height is tested first because height - 1 would wrap when it is 0.
  if (win->height && text_window_move(win, win->height - 1, 0) == 0)
    text_window_put_character(win, '\n', TEXT_WRAP);
  win->screen->exit(win->screen);
  return 0;
}

int text_cursor_set(int visible) {
  screen_driver* screen = text_standard_window.screen;
  screen->cursor(screen, visible);
  return 0;
}

void ansi_screen_reset_for_test() {
  for (unsigned int i = 0; i < ANSI_COLOURS; i++) ansi_colours[i] = initial_colours[i];
  for (unsigned int i = 0; i < ANSI_COLOUR_PAIRS; i++) ansi_pairs[i] = initial_pairs[i];
  ansi_magic_code = 4;
  ansi_screen.cursor_column = ansi_screen.cursor_row = ansi_screen.attributes = 0;
  text_standard_window = {&ansi_screen, 0, 0, 0, 0, 0, 80, 25};
}

}  // namespace zuvo
