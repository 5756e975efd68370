// Framebuffer text console drawn into host memory with a small test font,
// and the firmware framebuffer console that drives it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/image/pixbuf.h"
#include "platform/uefi/efi_console.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "tests/host/fake_firmware.h"
#include "tests/host/host_umalloc.h"
#include "core/console.h"
#include "ui/fbcon.h"
#include "ui/text_window.h"

using namespace zuvo;

namespace {

// 4-row font: "#" is solid, "|" lights only the leftmost pixel, "o" is a
// frame with a hollow middle, everything else is blank.
constexpr uint32_t FONT_HEIGHT = 4;
void test_glyph(unsigned int c, uint8_t* rows) {
  uint8_t g[FONT_HEIGHT] = {};
  if (c == '#') std::memset(g, 0xff, sizeof(g));
  if (c == '|') std::memset(g, 0x80, sizeof(g));
  if (c == 'o') {
    g[0] = g[3] = 0xff;
    g[1] = g[2] = 0x81;
  }
  std::memcpy(rows, g, FONT_HEIGHT);
}
constexpr framebuffer_colour_map RGB32 = {0, 0, 0, 16, 8, 0};  // 0x00RRGGBB

struct Fbcon : ::testing::Test {
  framebuffer_console con{};
  framebuffer_geometry geo{};
  framebuffer_font font{FONT_HEIGHT, test_glyph};
  std::vector<uint8_t> fb;
  console_configuration config{};
  pixel_buffer* pic = nullptr;

  // Screen of w x h pixels with 8 bytes of padding on every line, filled
  // with a pattern the console must overwrite (or leave, in the padding).
  int setup(uint32_t w, uint32_t h, size_t bpp = 4, framebuffer_colour_map map = RGB32) {
    geo = {w, h, bpp, w * bpp + 8};
    fb.assign(h * geo.bytes_per_line + 64, 0x5a);
    if (!config.width) config.width = w, config.height = h;
    return framebuffer_console_setup(&con, fb.data(), &geo, &map, &font, &config);
  }
  uint32_t pixel(uint32_t x, uint32_t y) const {
    uint32_t v = 0;
    std::memcpy(&v, &fb[y * geo.bytes_per_line + x * geo.bytes_per_pixel], geo.bytes_per_pixel);
    return v;
  }
  // Top-left pixel of a cell.
  uint32_t cx(uint32_t column) const { return con.left + column * 9; }
  uint32_t cy(uint32_t row) const { return con.top + row * FONT_HEIGHT; }
  void put(const std::string& s) {
    for (char c : s) framebuffer_console_put_character(&con, static_cast<unsigned char>(c));
  }
  const framebuffer_char_cell& cell(uint32_t column, uint32_t row) const {
    return con.cells[row * con.columns + column];
  }
  void TearDown() override {
    framebuffer_console_release(&con);
    pixel_buffer_put(pic);
    console_reset_for_test();
  }
};

TEST_F(Fbcon, GridMarginsAndConsoleSize) {
  font.height = 16;
  ASSERT_EQ(setup(1024, 768), 0);
  EXPECT_EQ(con.columns, 113u);
  EXPECT_EQ(con.rows, 48u);
  EXPECT_EQ(con.left, 3u);
  EXPECT_EQ(con.right, 4u);
  EXPECT_EQ(con.top, 0u);
  EXPECT_EQ(console_width, 113);
  EXPECT_EQ(console_height, 48);
  framebuffer_console_release(&con);

  // Given margins are measured from the requested area centred on screen.
  config = {800, 600, 32, 10, 0, 20, 0, nullptr};
  ASSERT_EQ(setup(1024, 768), 0);
  // left 10 + 112; usable 1024 - 122 = 902 = 100 x 9 + 2 spare.
  EXPECT_EQ(con.columns, 100u);
  EXPECT_EQ(con.left, 123u);
  EXPECT_EQ(con.right, 1u);
  // top 20 + 84; usable 664 = 41 x 16 + 8 spare.
  EXPECT_EQ(con.rows, 41u);
  EXPECT_EQ(con.top, 108u);
  EXPECT_EQ(con.bottom, 4u);
  // Set-up blanks the whole screen and nothing past it.
  EXPECT_EQ(pixel(0, 0), 0u);
  EXPECT_EQ(pixel(1023, 767), 0u);
  EXPECT_EQ(fb[768 * geo.bytes_per_line], 0x5a);
}

TEST_F(Fbcon, RefusesConfigurationsThatDoNotFit) {
  struct refusal {
    const char* what;
    uint32_t w, h;
    size_t bpp;
    console_configuration config;
    uint32_t font_height;
  };
  const refusal cases[] = {
      {"requested wider than screen", 100, 40, 4, {101, 40, 0, 0, 0, 0, 0, nullptr}, 4},
      {"requested taller than screen", 100, 40, 4, {100, 41, 0, 0, 0, 0, 0, nullptr}, 4},
      {"margins cover the width", 100, 40, 4, {100, 40, 0, 50, 50, 0, 0, nullptr}, 4},
      {"room for less than one cell", 100, 40, 4, {100, 40, 0, 46, 46, 0, 0, nullptr}, 4},
      {"margins huge", 100, 40, 4, {100, 40, 0, 0xffffffff, 0xffffffff, 0, 0, nullptr}, 4},
      {"glyph taller than the area", 100, 40, 4, {100, 40, 0, 0, 0, 20, 18, nullptr}, 4},
      {"depth beyond the pixel", 100, 40, 2, {100, 40, 24, 0, 0, 0, 0, nullptr}, 4},
      {"pixels wider than 32 bits", 100, 40, 5, {100, 40, 0, 0, 0, 0, 0, nullptr}, 4},
      {"glyph taller than drawable", 100, 400, 4, {100, 400, 0, 0, 0, 0, 0, nullptr}, 300},
      {"empty font", 100, 40, 4, {100, 40, 0, 0, 0, 0, 0, nullptr}, 0},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    config = c.config;
    font.height = c.font_height;
    int rc = setup(c.w, c.h, c.bpp);
    EXPECT_EQ(error_base_of(rc), ZEINVAL);
    EXPECT_EQ(static_cast<uint32_t>(-rc) & 0x00ffe000,
              error_code_value(ZEINVAL, MC_CORE, 28) & 0x00ffe000);
    EXPECT_EQ(con.cells, nullptr);
  }
  // A line shorter than a row of pixels is refused too.
  geo = {100, 40, 4, 399};
  fb.assign(40 * 400, 0);
  config = {100, 40, 0, 0, 0, 0, 0, nullptr};
  font.height = 4;
  EXPECT_EQ(error_base_of(framebuffer_console_setup(&con, fb.data(), &geo, &RGB32, &font, &config)),
            ZEINVAL);
  EXPECT_EQ(console_width, 80);
}

TEST_F(Fbcon, OutOfMemoryKeepsNothing) {
  size_t before = zuvo_test::umalloc_live_blocks();
  zuvo_test::umalloc_fail_after(0);
  EXPECT_EQ(error_base_of(setup(40, 20)), ZENOMEM);
  EXPECT_EQ(zuvo_test::umalloc_live_blocks(), before);

  zuvo_test::umalloc_fail_after(-1);
  pic = pixel_buffer_alloc(4, 4);
  ASSERT_NE(pic, nullptr);
  before = zuvo_test::umalloc_live_blocks();
  config = {40, 20, 0, 0, 0, 0, 0, pic};
  zuvo_test::umalloc_fail_after(1);  // cells succeed, picture copy fails
  EXPECT_EQ(error_base_of(setup(40, 20)), ZENOMEM);
  EXPECT_EQ(zuvo_test::umalloc_live_blocks(), before);
  zuvo_test::umalloc_fail_after(-1);
}

TEST_F(Fbcon, DrawsGlyphsWithSgrColoursAndCursor) {
  ASSERT_EQ(setup(40, 20), 0);  // 4 columns (4 px spare: 2 left), 5 rows
  ASSERT_EQ(con.columns, 4u);
  ASSERT_EQ(con.rows, 5u);
  ASSERT_EQ(con.left, 2u);

  put("\x1b[31;44mo");
  // Frame pixels red, hollow middle and the ninth column blue.
  EXPECT_EQ(pixel(cx(0), cy(0)), 0xaa0000u);
  EXPECT_EQ(pixel(cx(0) + 7, cy(0) + 1), 0xaa0000u);
  EXPECT_EQ(pixel(cx(0) + 1, cy(0) + 1), 0x0000aau);
  EXPECT_EQ(pixel(cx(0) + 8, cy(0)), 0x0000aau);
  EXPECT_EQ(pixel(cx(0) - 1, cy(0)), 0u);  // margin untouched
  // The cursor moved on: the next (blank) cell shows the foreground.
  EXPECT_EQ(pixel(cx(1), cy(0)), 0xaa0000u);
  EXPECT_EQ(pixel(cx(1) + 8, cy(0) + 3), 0xaa0000u);

  // Bold adds 0x555555; 39 drops bold and returns to grey; 49 transparent.
  put("\x1b[1;32m#\x1b[39;49m#\x1b[0m");
  EXPECT_EQ(pixel(cx(1), cy(0)), 0x55ff55u);
  EXPECT_EQ(pixel(cx(2), cy(0)), 0xaaaaaau);
  EXPECT_EQ(pixel(cx(2) + 8, cy(0)), 0u);  // transparent over no picture: black
  EXPECT_EQ(cell(1, 0).foreground, 0x55ff55u);

  // 24-bit colours: the last three parameters are red, green and blue.
  put("\x1b[38;2;1;2;3m\x1b[48;2;4;5;6m|");
  EXPECT_EQ(pixel(cx(3), cy(0)), 0x010203u);
  EXPECT_EQ(pixel(cx(3) + 1, cy(0)), 0x040506u);

  // Hiding the cursor draws its cell plainly (row 1, column 0, blank).
  EXPECT_EQ(pixel(cx(0), cy(1)), 0x010203u);
  put("\x1b[?25l");
  EXPECT_EQ(pixel(cx(0), cy(1)), 0u);
  put("\x1b[?25h");
  EXPECT_EQ(pixel(cx(0), cy(1)), 0x010203u);
}

TEST_F(Fbcon, SixteenBitPixelsThroughTheColourMap) {
  config = {40, 20, 16, 0, 0, 0, 0, nullptr};
  ASSERT_EQ(setup(40, 20, 2, {3, 2, 3, 11, 5, 0}), 0);  // 5:6:5
  put("\x1b[37m#");
  uint32_t grey = (0xaa >> 3) << 11 | (0xaa >> 2) << 5 | (0xaa >> 3);
  EXPECT_EQ(pixel(cx(0), cy(0)), grey);
  EXPECT_EQ(pixel(cx(0) + 8, cy(0) + 3), 0u);
}

TEST_F(Fbcon, CursorMovesBackspaceAndPositioning) {
  ASSERT_EQ(setup(40, 20), 0);
  put("\x1b[4;1H\b");
  EXPECT_EQ(con.row, 2u);
  EXPECT_EQ(con.column, 3u);
  put("\x1b[H\b");
  EXPECT_EQ(con.row, 0u);
  EXPECT_EQ(con.column, 0u);

  struct move {
    const char* seq;
    uint32_t row, column;
  };
  const move moves[] = {
      {"\x1b[5;3H", 4, 2},  {"\x1b[0;0H", 0, 0},   {"\x1b[2H", 1, 0},
      {"\x1b[;2H", 0, 1},   {"\x1b[6;5H", 0, 0},   {"\x1b[99999999999;3H", 0, 2},
  };
  for (const move& m : moves) {
    SCOPED_TRACE(m.seq + 1);
    put(m.seq);
    EXPECT_EQ(con.row, m.row);
    EXPECT_EQ(con.column, m.column);
  }
  // Writing wraps at the last column; "\r" returns to column 0.
  put("\x1b[1;4H##");
  EXPECT_EQ(con.row, 1u);
  EXPECT_EQ(con.column, 1u);
  put("\r");
  EXPECT_EQ(con.column, 0u);
  EXPECT_EQ(pixel(cx(3), cy(0)), 0xaaaaaau);
  // The cursor shows the cell inverted: glyph black on the foreground.
  EXPECT_EQ(pixel(cx(0), cy(1)), 0u);
  EXPECT_EQ(pixel(cx(0) + 8, cy(1)), 0xaaaaaau);
}

TEST_F(Fbcon, ScrollsByOneRowAndClears) {
  ASSERT_EQ(setup(40, 20), 0);
  put("\x1b[?25l#\n\n\n\n|");  // "#" on row 0, "|" on row 4
  EXPECT_EQ(con.row, 4u);
  put("\n");
  EXPECT_EQ(con.row, 4u);
  EXPECT_EQ(con.column, 0u);
  EXPECT_EQ(cell(0, 0).character, static_cast<uint32_t>(' '));  // "#" scrolled away
  EXPECT_EQ(cell(0, 3).character, static_cast<uint32_t>('|'));
  EXPECT_EQ(pixel(cx(0) + 1, cy(0)), 0u);
  EXPECT_EQ(pixel(cx(0), cy(3)), 0xaaaaaau);
  EXPECT_EQ(pixel(cx(0), cy(4)), 0u);

  // Erase clears everything (whatever the parameter) and homes the cursor.
  put("\x1b[41m#\x1b[1J");
  EXPECT_EQ(con.row, 0u);
  EXPECT_EQ(cell(0, 3).character, static_cast<uint32_t>(' '));
  EXPECT_EQ(pixel(cx(0), cy(3)), 0xaa0000u);  // cleared with the current background
  EXPECT_EQ(pixel(cx(0), cy(4)), 0xaa0000u);
}

// A w x h picture whose pixel is (x << 8 | y) + 0x010000.
pixel_buffer* make_picture(uint32_t w, uint32_t h) {
  pixel_buffer* p = pixel_buffer_alloc(w, h);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) p->data[y * w + x] = 0x010000 | x << 8 | y;
  return p;
}

TEST_F(Fbcon, SmallPictureCentredOnBlackUnderText) {
  pic = make_picture(20, 10);
  config = {40, 20, 0, 0, 0, 0, 0, pic};
  ASSERT_EQ(setup(40, 20), 0);
  EXPECT_EQ(pixel(9, 4), 0u);
  EXPECT_EQ(pixel(10, 5), 0x010000u);
  EXPECT_EQ(pixel(29, 14), 0x011309u);
  EXPECT_EQ(pixel(30, 14), 0u);
  EXPECT_EQ(pixel(29, 15), 0u);

  // Text with a transparent background: the picture stays in the glyph's
  // blank pixels and its ninth column; the cursor is hidden to see it all.
  put("\x1b[?25l\x1b[2;2Ho");
  uint32_t x0 = cx(1), y0 = cy(1);  // 11, 4
  EXPECT_EQ(pixel(x0, y0), 0xaaaaaau);
  EXPECT_EQ(pixel(x0 + 1, y0 + 1), 0x010000u | (x0 + 1 - 10) << 8 | (y0 + 1 - 5));
  EXPECT_EQ(pixel(x0 + 8, y0 + 2), 0x010000u | (x0 + 8 - 10) << 8 | (y0 + 2 - 5));
  // Overwriting with a blank restores the picture under the whole cell.
  put("\b ");
  EXPECT_EQ(pixel(x0, y0 + 1), 0x010000u | (x0 - 10) << 8 | (y0 + 1 - 5));
  // An opaque background hides it.
  put("\x1b[44m\b ");
  EXPECT_EQ(pixel(x0, y0 + 1), 0x0000aau);
}

TEST_F(Fbcon, LargePictureShowsItsCentreClipped) {
  pic = make_picture(60, 31);
  config = {40, 20, 0, 0, 0, 0, 0, pic};
  ASSERT_EQ(setup(40, 20), 0);
  // Offsets -10 and -5 (rounded toward zero): screen 0,0 is picture 10,5.
  EXPECT_EQ(pixel(0, 0), 0x010a05u);
  EXPECT_EQ(pixel(39, 19), 0x013118u);
  EXPECT_EQ(fb[20 * geo.bytes_per_line], 0x5a);

  // A picture whose data is shorter than its size is refused.
  framebuffer_console_release(&con);
  pic->len = 8;
  EXPECT_EQ(error_base_of(setup(40, 20)), ZEINVAL);
}

}  // namespace

// The firmware framebuffer console over a fake Graphics Output and HII Font:
// configured through the console core, drawing what is printed, with the
// magic colour following the background picture.
namespace {

constexpr uint32_t EFB_W = 64, EFB_H = 32;
std::vector<uint8_t> efi_fb;
efi_graphics_output_mode_information efi_fb_info{};
efi_graphics_output_protocol_mode efi_fb_mode{};
efi_status EFIAPI fb_query_mode(efi_graphics_output_protocol*, uint32_t n, uint64_t* size,
                                efi_graphics_output_mode_information** info) {
  if (n != 0) return EFI_INVALID_PARAMETER;
  void* p = nullptr;
  efi_systab->boot_services->allocate_pool(EFI_BOOT_SERVICES_DATA, sizeof(efi_fb_info), &p);
  std::memcpy(p, &efi_fb_info, sizeof(efi_fb_info));
  *info = static_cast<efi_graphics_output_mode_information*>(p);
  *size = sizeof(efi_fb_info);
  return EFI_SUCCESS;
}
int mode_sets = 0;
efi_status EFIAPI fb_set_mode(efi_graphics_output_protocol*, uint32_t n) {
  mode_sets++;
  efi_fb_mode.mode = n;
  return EFI_SUCCESS;
}
// 8 x 4 glyphs: "#" solid, the rest blank.
efi_status EFIAPI fb_get_glyph(const efi_hii_font_protocol*, char16_t c, const void*,
                               efi_image_output** blt, uint64_t*) {
  efi_boot_services* bs = efi_systab->boot_services;
  void* out = nullptr;
  void* bits = nullptr;
  bs->allocate_pool(EFI_BOOT_SERVICES_DATA, sizeof(efi_image_output), &out);
  bs->allocate_pool(EFI_BOOT_SERVICES_DATA, 32 * sizeof(efi_graphics_output_blt_pixel), &bits);
  std::memset(bits, c == '#' ? 0xff : 0, 32 * sizeof(efi_graphics_output_blt_pixel));
  *blt = static_cast<efi_image_output*>(out);
  (*blt)->width = 8;
  (*blt)->height = 4;
  (*blt)->image.bitmap = static_cast<efi_graphics_output_blt_pixel*>(bits);
  return EFI_SUCCESS;
}

struct EfiFbcon : ::testing::Test {
  zuvo_test::fake_firmware fwr;
  efi_graphics_output_protocol gop{fb_query_mode, fb_set_mode, nullptr, &efi_fb_mode};
  efi_hii_font_protocol font{nullptr, nullptr, fb_get_glyph, nullptr};
  void SetUp() override {
    efi_fb.assign(EFB_W * EFB_H * 4, 0x5a);
    efi_fb_info = {};
    efi_fb_info.horizontal_resolution = EFB_W;
    efi_fb_info.vertical_resolution = EFB_H;
    efi_fb_info.pixel_format = EFI_PIXEL_BGR_RESERVED_8BIT;
    efi_fb_info.pixels_per_scan_line = EFB_W;
    efi_fb_mode = {1, 0, &efi_fb_info, sizeof(efi_fb_info),
                   reinterpret_cast<uintptr_t>(efi_fb.data()), efi_fb.size()};
    efi_handle h = fwr.add_handle();
    fwr.install(h, efi_graphics_output_protocol_guid, &gop);
    fwr.install(h, efi_hii_font_protocol_guid, &font);
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    ansi_screen_reset_for_test();
  }
  void TearDown() override {
    console_apply_configuration(nullptr);
    console_reset_for_test();
  }
  uint32_t pixel(uint32_t x, uint32_t y) {
    uint32_t v;
    std::memcpy(&v, &efi_fb[(y * EFB_W + x) * 4], 4);
    return v & 0xffffff;
  }
  void print(const char* s) {
    while (*s) console_put_character(*s++);
  }
};

TEST_F(EfiFbcon, DrawsThroughTheConsoleCoreAndFollowsThePicture) {
  pixel_buffer* pic = pixel_buffer_alloc(EFB_W, EFB_H);
  for (size_t i = 0; i < EFB_W * EFB_H; i++) pic->data[i] = 0x123456;
  console_configuration config{EFB_W, EFB_H, 0, 0, 0, 0, 0, pic};
  ASSERT_EQ(console_apply_configuration(&config), 0);
  EXPECT_EQ(efi_fbcon_console.disabled, 0u);
  EXPECT_EQ(console_width, 7);  // 64 / 9, one pixel spare on the right
  EXPECT_EQ(console_height, 8);
  EXPECT_EQ(pixel(0, 0), 0x123456u);

  // The magic colour is the terminal default over a picture: a magic
  // background keeps the picture showing.
  print("\x1b[?25l");
  ansi_colour_emit(4, '4');  // blue, the magic colour
  print("# ");
  EXPECT_EQ(pixel(1, 0), 0xaaaaaau);
  EXPECT_EQ(pixel(9, 0), 0x123456u);
  EXPECT_EQ(pixel(10, 0), 0x123456u);

  // Back to the text console: the magic colour is blue again, and a plain
  // framebuffer console keeps it so.
  int sets = mode_sets;
  ASSERT_EQ(console_apply_configuration(nullptr), 0);
  EXPECT_EQ(efi_fbcon_console.disabled, CONSOLE_DISABLED);
  EXPECT_EQ(mode_sets, sets + 1);  // the earlier mode restored
  config.pixbuf = nullptr;
  ASSERT_EQ(console_apply_configuration(&config), 0);
  print("\x1b[?25l");
  ansi_colour_emit(4, '4');  // blue, the magic colour
  print(" ");
  EXPECT_EQ(pixel(1, 0), 0x0000aau);
  EXPECT_EQ(pixel(63, 0), 0u);  // right margin
  pixel_buffer_put(pic);
}

TEST_F(EfiFbcon, GlyphBitmapLivesInUserMemory) {
  console_configuration config{EFB_W, EFB_H, 0, 0, 0, 0, 0, nullptr};
  int pools = fwr.fw.pool_allocs - fwr.fw.pool_frees;
  size_t blocks = zuvo_test::umalloc_live_blocks();
  // The bitmap is the configuration's first user-memory block.
  zuvo_test::umalloc_fail_after(0);
  EXPECT_EQ(console_apply_configuration(&config), error(ZENOMEM, MC_OTHER, EFI_MODULE_FBCON, 5));
  zuvo_test::umalloc_fail_after(-1);
  EXPECT_EQ(efi_fbcon_console.disabled, CONSOLE_DISABLED);
  EXPECT_EQ(zuvo_test::umalloc_live_blocks(), blocks);
  ASSERT_EQ(console_apply_configuration(&config), 0);
  EXPECT_GT(zuvo_test::umalloc_live_blocks(), blocks);
  ASSERT_EQ(console_apply_configuration(nullptr), 0);
  EXPECT_EQ(zuvo_test::umalloc_live_blocks(), blocks);
  EXPECT_EQ(fwr.fw.pool_allocs - fwr.fw.pool_frees, pools);  // nothing left in firmware pool
}

TEST_F(EfiFbcon, RefusedConfigurationKeepsTheTextConsole) {
  // Margins that leave no cell: refused, the mode put back.
  console_configuration config{EFB_W, EFB_H, 0, 30, 30, 0, 0, nullptr};
  int sets = mode_sets;
  int rc = console_apply_configuration(&config);
  EXPECT_EQ(error_base_of(rc), ZEINVAL);
  EXPECT_EQ(efi_fbcon_console.disabled, CONSOLE_DISABLED);
  EXPECT_EQ(mode_sets, sets + 2);
  EXPECT_EQ(console_width, 80);
}

}  // namespace
