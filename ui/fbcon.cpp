// Framebuffer text console.
#include "ui/fbcon.h"

#include "core/errors.h"
#include "core/image/pixbuf.h"
#include "core/lib/string.h"
#include "core/umalloc.h"
#include "core/console.h"

namespace zuvo {

// Draws text into a linear framebuffer by keeping a grid of character cells in memory and painting
// their glyphs pixel by pixel. Setup checks the geometry, works out margins and grid, and
// allocates the cells and, if asked, a converted background picture; after a failed setup, output
// is dropped. Characters pass through the escape parser first: plain ones are stored in the grid
// and drawn, while finished sequences reach handlers that change the colours, position or cursor
// in the same console structure. The cursor is not stored in the grid, so redrawing its cell from
// the grid removes it.
static constexpr uint32_t FBCON_MODULE = 28;

static constexpr uint32_t FBCON_DEFAULT_RGB = 0xaaaaaa;
// ORed into the foreground, not used alone: 0xaaaaaa becomes 0xffffff, and red 0xaa0000 becomes
// 0xff5555.
static constexpr uint32_t FBCON_BOLD_RGB = 0x555555;

// Each scale drops the low bits a channel has no room for, and each lsb moves the rest into place.
// With scales 3, 2, 3 and lsbs 11, 5, 0, the colour 0xaaaaaa gives 21, 42 and 21, packed as
// 0xad55. The remainders keep the shift counts below 32.
uint32_t framebuffer_console_pixel(const framebuffer_colour_map* map, uint32_t rgb) {
  uint32_t red = (rgb >> 16) & 0xff, green = (rgb >> 8) & 0xff, blue = rgb & 0xff;
  return ((red >> (map->red_scale % 32)) << (map->red_lsb % 32)) |
         ((green >> (map->green_scale % 32)) << (map->green_lsb % 32)) |
         ((blue >> (map->blue_scale % 32)) << (map->blue_lsb % 32));
}

// Basic ANSI colour n (bit 0 red, bit 1 green, bit 2 blue) at intensity 0xAA.
static uint32_t fbcon_basic_rgb(unsigned int n) {
  return ((n & 1) ? 0xaa0000u : 0) | ((n & 2) ? 0x00aa00u : 0) | ((n & 4) ? 0x0000aau : 0);
}

// Stores the low byte first, one byte at a time, so 3-byte pixels and unaligned addresses need no
// special case.
static void fbcon_write_pixel(uint8_t* dst, size_t bytes_per_pixel, uint32_t pixel) {
  for (size_t i = 0; i < bytes_per_pixel; i++) dst[i] = static_cast<uint8_t>(pixel >> (8 * i));
}

// Handlers receive only the parser context, so the console is found from it. This holds only for a
// context embedded in a framebuffer_console.
static framebuffer_console* fbcon_of(ansi_escape_context* ctx) {
  return container_of(ctx, framebuffer_console, ctx);
}

void framebuffer_console_draw_cell(framebuffer_console* con, uint32_t column, uint32_t row,
                                   const framebuffer_char_cell* cell) {
  if (column >= con->columns || row >= con->rows) return;
  uint8_t glyph[FBCON_GLYPH_MAX];
  // Rows the font callback leaves unwritten then show as background.
  memset(glyph, 0, sizeof(glyph));
  con->font.glyph(cell->character, glyph);

  size_t bpp = con->geometry.bytes_per_pixel;
  // Byte offset of the cell's top left pixel. It serves both the screen and the picture copy,
  // which share one layout.
  size_t offset = column * con->cell_bytes + row * con->row_bytes + con->text_offset;
  bool transparent = cell->background == FBCON_TRANSPARENT;
  for (uint32_t y = 0; y < con->font.height; y++, offset += con->geometry.bytes_per_line) {
    uint8_t* dst = con->start + offset;
    // A transparent cell first gets its line of picture, or black, which wipes the old glyph; the
    // loop below then writes only the set pixels.
    if (transparent) {
      if (con->picture)
        memcpy(dst, con->picture + offset, con->cell_bytes);
      else
        memset(dst, 0, con->cell_bytes);
    }
    uint8_t bits = glyph[y];
    for (uint32_t x = 0; x < FBCON_CELL_PIXELS; x++, dst += bpp) {
      // The ninth column has no bit: always background.
      bool set = x < 8 && (bits & (0x80u >> x));
      if (set)
        fbcon_write_pixel(dst, bpp, cell->foreground);
      else if (!transparent)
        fbcon_write_pixel(dst, bpp, cell->background);
    }
  }
}

void framebuffer_console_redraw_all(framebuffer_console* con) {
  for (uint32_t row = 0; row < con->rows; row++)
    for (uint32_t column = 0; column < con->columns; column++)
      framebuffer_console_draw_cell(con, column, row,
                                    &con->cells[static_cast<size_t>(row) * con->columns + column]);
}

void framebuffer_console_draw_cursor(framebuffer_console* con, int show) {
  if (con->column >= con->columns || con->row >= con->rows) return;
  // Works on a copy so that the inverted colours do not get into the grid.
  framebuffer_char_cell cell =
      con->cells[static_cast<size_t>(con->row) * con->columns + con->column];
  if (show) {
    cell.background = con->foreground;
    // The transparent marker is not a colour, so the character under the cursor is drawn with
    // pixel value 0 instead.
    cell.foreground = con->background == FBCON_TRANSPARENT ? 0 : con->background;
  }
  framebuffer_console_draw_cell(con, con->column, con->row, &cell);
}

// Changes the grid only, filling it with blanks in the current colours; the caller must redraw to
// make it visible.
void framebuffer_console_clear_rows(framebuffer_console* con, uint32_t first) {
  if (first >= con->rows) return;
  size_t start = static_cast<size_t>(first) * con->columns;
  size_t end = static_cast<size_t>(con->rows) * con->columns;
  for (size_t i = start; i < end; i++) con->cells[i] = {con->foreground, con->background, ' '};
}

// ESC [ row ; column H
static void fbcon_cursor_position(ansi_escape_context* ctx, unsigned int, const int32_t* params) {
  framebuffer_console* con = fbcon_of(ctx);
  // Must come before the position changes, or the cursor block would stay on the screen at the old
  // place.
  framebuffer_console_draw_cursor(con, 0);
  // Positions count from 1, and an absent one is -1. Row 5 becomes 4, while absent, 0 or too large
  // values go to the first row or column. The 64-bit type keeps negative results comparable with
  // the unsigned grid size.
  int64_t row = static_cast<int64_t>(params[0]) - 1;
  int64_t column = static_cast<int64_t>(params[1]) - 1;
  con->row = (row >= 0 && row < con->rows) ? static_cast<uint32_t>(row) : 0;
  con->column = (column >= 0 && column < con->columns) ? static_cast<uint32_t>(column) : 0;
  framebuffer_console_draw_cursor(con, con->cursor_visible);
}

// ESC [ n J: every form clears the whole screen.
static void fbcon_erase(ansi_escape_context* ctx, unsigned int, const int32_t*) {
  framebuffer_console* con = fbcon_of(ctx);
  framebuffer_console_clear_rows(con, 0);
  // Repainting from the grid also removes the old cursor, so it is not hidden separately.
  framebuffer_console_redraw_all(con);
  con->row = 0;
  con->column = 0;
  framebuffer_console_draw_cursor(con, con->cursor_visible);
}

// ESC [ n ; ... m
static void fbcon_rendition(ansi_escape_context* ctx, unsigned int count, const int32_t* params) {
  framebuffer_console* con = fbcon_of(ctx);
  if (count > ANSI_ESCAPE_MAX_PARAMS) count = ANSI_ESCAPE_MAX_PARAMS;
  for (unsigned int i = 0; i < count; i++) {
    int32_t p = params[i];
    if (p == 0) {
      con->foreground = framebuffer_console_pixel(&con->map, FBCON_DEFAULT_RGB);
      con->background = FBCON_TRANSPARENT;
      con->bold = 0;
    } else if (p == 1) {
      // Kept apart from the foreground, so a later colour change stays bold and 22 can undo it
      // without knowing the colour.
      con->bold = framebuffer_console_pixel(&con->map, FBCON_BOLD_RGB);
    } else if (p == 22) {
      con->bold = 0;
    } else if (p >= 30 && p <= 37) {
      con->foreground = framebuffer_console_pixel(&con->map, fbcon_basic_rgb(p - 30));
    } else if (p == 39) {
      con->foreground = framebuffer_console_pixel(&con->map, FBCON_DEFAULT_RGB);
      con->bold = 0;
    } else if (p >= 40 && p <= 47) {
      con->background = framebuffer_console_pixel(&con->map, fbcon_basic_rgb(p - 40));
    } else if (p == 49) {
      con->background = FBCON_TRANSPARENT;
    } else if (p == 38 || p == 48) {
      // This parameter and up to four more, 8 bits each: the last three
      // are red, green and blue.
      uint32_t folded = 0;
      // For 38;2;255;128;0 all five values are folded: 38 is shifted out at the top, the mask
      // removes the 2, and 0xff8000 remains. With fewer values, folding stops at the last one
      // given.
      unsigned int last = i + 4 < count ? i + 4 : count - 1;
      for (unsigned int j = i; j <= last; j++)
        folded = (folded << 8) | (params[j] < 0 ? 0 : (static_cast<uint32_t>(params[j]) & 0xff));
      uint32_t pixel = framebuffer_console_pixel(&con->map, folded & 0xffffff);
      if (p == 38)
        con->foreground = pixel;
      else
        con->background = pixel;
      // Skips the values used up here, which would otherwise be read as renditions of their own.
      i = last;
    }
  }
}

static void fbcon_show_cursor(ansi_escape_context* ctx, unsigned int, const int32_t*) {
  framebuffer_console* con = fbcon_of(ctx);
  con->cursor_visible = 1;
  framebuffer_console_draw_cursor(con, 1);
}

static void fbcon_hide_cursor(ansi_escape_context* ctx, unsigned int, const int32_t*) {
  framebuffer_console* con = fbcon_of(ctx);
  con->cursor_visible = 0;
  framebuffer_console_draw_cursor(con, 0);
}

// The keys match the way the parser shifts characters in, and the zero entry ends its search. A
// sequence not listed here is swallowed without effect.
static constexpr ansi_escape_handler fbcon_handlers[] = {
    {'H', fbcon_cursor_position},
    {'J', fbcon_erase},
    {'m', fbcon_rendition},
    {('?' << 8) | 'h', fbcon_show_cursor},
    {('?' << 8) | 'l', fbcon_hide_cursor},
    {0, nullptr},
};

// Converts the picture, centred, into a framebuffer-sized copy; a picture
// larger than the screen is cropped to its centre.
static void fbcon_convert_picture(framebuffer_console* con, const pixel_buffer* pixbuf) {
  // Signed 64-bit, since the difference is negative for a larger picture. A screen 1024 wide and a
  // picture 800 wide give 112, the screen column to start at; a picture 1200 wide gives -88, so 88
  // picture columns are skipped on the left.
  int64_t dx = (static_cast<int64_t>(con->geometry.width) - pixbuf->width) / 2;
  int64_t dy = (static_cast<int64_t>(con->geometry.height) - pixbuf->height) / 2;
  uint32_t cols = pixbuf->width < con->geometry.width ? pixbuf->width : con->geometry.width;
  uint32_t rows = pixbuf->height < con->geometry.height ? pixbuf->height : con->geometry.height;
  // Screen and picture origins of the copied rectangle.
  uint32_t sx = dx > 0 ? static_cast<uint32_t>(dx) : 0, sy = dy > 0 ? static_cast<uint32_t>(dy) : 0;
  uint32_t px = dx < 0 ? static_cast<uint32_t>(-dx) : 0, py = dy < 0 ? static_cast<uint32_t>(-dy) : 0;
  size_t bpp = con->geometry.bytes_per_pixel;
  for (uint32_t y = 0; y < rows; y++) {
    // Source lines are exactly the picture's width apart, while destination lines follow the
    // framebuffer's pitch, which may include padding.
    const uint32_t* src = pixbuf->data + static_cast<size_t>(py + y) * pixbuf->width + px;
    uint8_t* dst = con->picture + static_cast<size_t>(sy + y) * con->geometry.bytes_per_line +
                   static_cast<size_t>(sx) * bpp;
    for (uint32_t x = 0; x < cols; x++, dst += bpp)
      fbcon_write_pixel(dst, bpp, framebuffer_console_pixel(&con->map, src[x]));
  }
}

// Returns 0 or an error, and on error holds no memory, as cells and picture are null again. The
// structure is cleared without freeing anything, so a console already set up must be released
// before it is set up again.
int framebuffer_console_setup(framebuffer_console* con, void* start,
                              const framebuffer_geometry* geometry,
                              const framebuffer_colour_map* map, const framebuffer_font* font,
                              const console_configuration* config) {
  memset(con, 0, sizeof(*con));
  con->start = static_cast<uint8_t*>(start);
  con->geometry = *geometry;
  con->map = *map;
  con->font = *font;
  con->ctx.handlers = fbcon_handlers;
  con->cursor_visible = 1;

  // The framebuffer itself: whole pixels of at most 32 bits, lines that
  // hold a full row of them.
  size_t bpp = geometry->bytes_per_pixel;
  // The font height limit protects the fixed glyph buffer used when drawing, and dividing the
  // pitch avoids a product that could overflow.
  if (!start || bpp < 1 || bpp > 4 || !font->glyph || !font->height ||
      font->height > FBCON_GLYPH_MAX ||
      geometry->bytes_per_line / bpp < geometry->width)
    return error(ZEINVAL, MC_CORE, FBCON_MODULE, 1);
  // Also keeps the two subtractions below from wrapping.
  if (config->depth > 8 * bpp || config->width > geometry->width ||
      config->height > geometry->height)
    return error(ZEINVAL, MC_CORE, FBCON_MODULE, 2);
  con->len = static_cast<size_t>(geometry->height) * geometry->bytes_per_line;

  // A given margin is measured from the edge of the requested area centred
  // on the screen; a margin of 0 is the screen's edge.
  uint32_t extra_width = geometry->width - config->width;
  uint32_t extra_height = geometry->height - config->height;
  // On a screen 1024 wide with 800 requested, a left margin of 4 becomes 4 + 112 = 116. When the
  // surplus is odd, the right side takes the extra pixel. The sums are 64-bit so that huge margins
  // fail the check below instead of wrapping past it.
  uint64_t left = config->left ? static_cast<uint64_t>(config->left) + extra_width / 2 : 0;
  uint64_t right =
      config->right ? static_cast<uint64_t>(config->right) + (extra_width - extra_width / 2) : 0;
  uint64_t top = config->top ? static_cast<uint64_t>(config->top) + extra_height / 2 : 0;
  uint64_t bottom = config->bottom
                        ? static_cast<uint64_t>(config->bottom) + (extra_height - extra_height / 2)
                        : 0;
  if (left + right >= geometry->width || top + bottom >= geometry->height)
    return error(ZEINVAL, MC_CORE, FBCON_MODULE, 3);
  uint32_t usable_width = static_cast<uint32_t>(geometry->width - left - right);
  uint32_t usable_height = static_cast<uint32_t>(geometry->height - top - bottom);
  if (usable_width <= 8 || font->height > usable_height)
    return error(ZEINVAL, MC_CORE, FBCON_MODULE, 4);

  con->columns = usable_width / FBCON_CELL_PIXELS;
  con->rows = usable_height / font->height;
  uint32_t spare_width = usable_width % FBCON_CELL_PIXELS;
  uint32_t spare_height = usable_height % font->height;
  // Pixels that do not fill a whole cell are shared between both margins: 5 spare ones add 2 on
  // the left and 3 on the right.
  con->left = static_cast<uint32_t>(left) + spare_width / 2;
  con->right = static_cast<uint32_t>(right) + (spare_width - spare_width / 2);
  con->top = static_cast<uint32_t>(top) + spare_height / 2;
  con->bottom = static_cast<uint32_t>(bottom) + (spare_height - spare_height / 2);

  con->cell_bytes = FBCON_CELL_PIXELS * bpp;
  con->row_bytes = font->height * geometry->bytes_per_line;
  con->text_offset = con->top * geometry->bytes_per_line + con->left * bpp;
  con->foreground = framebuffer_console_pixel(map, FBCON_DEFAULT_RGB);
  con->background = FBCON_TRANSPARENT;
  con->bold = 0;

  size_t count = static_cast<size_t>(con->columns) * con->rows;
  con->cells = static_cast<framebuffer_char_cell*>(umalloc(count * sizeof(framebuffer_char_cell)));
  if (!con->cells) return error(ZENOMEM, MC_CORE, FBCON_MODULE, 5);
  for (size_t i = 0; i < count; i++) con->cells[i] = {con->foreground, FBCON_TRANSPARENT, ' '};
  // Clears the whole framebuffer, margins included, because cell drawing does not reach them.
  memset(con->start, 0, con->len);

  const pixel_buffer* pixbuf = config->pixbuf;
  if (pixbuf) {
    // A picture whose pixels do not fill its stated size is refused.
    uint64_t pixels = static_cast<uint64_t>(pixbuf->width) * pixbuf->height;
    if (pixels > pixbuf->len / sizeof(uint32_t) || (pixels && !pixbuf->data)) {
      // The pointer is cleared as well, since output and release both test it.
      ufree(con->cells);
      con->cells = nullptr;
      return error(ZEINVAL, MC_CORE, FBCON_MODULE, 6);
    }
    // As large as the framebuffer, so a cell's offset on the screen finds its background here
    // directly.
    con->picture = static_cast<uint8_t*>(umalloc(con->len));
    if (!con->picture) {
      ufree(con->cells);
      con->cells = nullptr;
      return error(ZENOMEM, MC_CORE, FBCON_MODULE, 7);
    }
    // Whatever a smaller picture does not cover, and any line padding, stays zero.
    memset(con->picture, 0, con->len);
    fbcon_convert_picture(con, pixbuf);
    memcpy(con->start, con->picture, con->len);
  }

  // Published last, so a failed setup leaves the previous console size in place.
  console_width = static_cast<int32_t>(con->columns);
  console_height = static_cast<int32_t>(con->rows);
  return 0;
}

// Erases the cursor, applies the character, scrolls if needed and draws the cursor again. On
// return the position is inside the grid, which the next call relies on when it indexes the cells.
void framebuffer_console_put_character(framebuffer_console* con, int character) {
  if (!con->cells) return;
  if (ansi_escape_feed(&con->ctx, character) < 0) return;

  if (character == '\r') {
    framebuffer_console_draw_cursor(con, 0);
    con->column = 0;
  } else if (character == '\n') {
    framebuffer_console_draw_cursor(con, 0);
    // A line feed also returns to the first column, so no carriage return is needed with it.
    con->row++;
    con->column = 0;
  } else if (character == '\b') {
    framebuffer_console_draw_cursor(con, 0);
    // Only moves the cursor: the character stays, the first column wraps to the end of the row
    // above, and the top left cell is a stop.
    if (con->column > 0) {
      con->column--;
    } else if (con->row > 0) {
      con->row--;
      con->column = con->columns - 1;
    }
  } else {
    framebuffer_char_cell& cell =
        con->cells[static_cast<size_t>(con->row) * con->columns + con->column];
    // Overwriting and redrawing the cell also removes the cursor that stood on it, so this branch
    // does not hide it first.
    cell = {con->foreground | con->bold, con->background, static_cast<uint32_t>(character)};
    framebuffer_console_draw_cell(con, con->column, con->row, &cell);
    // Wraps as soon as the last column is filled; in the last row this scrolls at once, before
    // another character arrives.
    if (++con->column >= con->columns) {
      con->row++;
      con->column = 0;
    }
  }

  // Each branch moves down by at most one row, so scrolling once is enough.
  if (con->row >= con->rows) {
    // Scroll by one row: the first row is lost, the whole grid redrawn.
    size_t row_cells = con->columns;
    memmove(con->cells, con->cells + row_cells,
            (static_cast<size_t>(con->rows) - 1) * row_cells * sizeof(framebuffer_char_cell));
    // The move leaves a duplicate of the last row behind, which must be blanked before the redraw.
    framebuffer_console_clear_rows(con, con->rows - 1);
    con->row = con->rows - 1;
    framebuffer_console_redraw_all(con);
  }
  framebuffer_console_draw_cursor(con, con->cursor_visible);
}

// Clearing the pointers makes a second release harmless and makes later output return early. The
// framebuffer memory belongs to the caller and is not freed.
void framebuffer_console_release(framebuffer_console* con) {
  if (con->cells) ufree(con->cells);
  if (con->picture) ufree(con->picture);
  con->cells = nullptr;
  con->picture = nullptr;
}

}  // namespace zuvo
