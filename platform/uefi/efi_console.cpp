// Firmware text console on Simple Text Output and Simple Text Input (Ex),
// and the framebuffer console on a Graphics Output mode.
#include "platform/uefi/efi_console.h"
#include "core/errors.h"
#include "core/init.h"
#include "core/lib/string.h"
#include "core/umalloc.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_init.h"
#include "ui/ansi_escape.h"
#include "ui/fbcon.h"
#include "ui/keymap/keymap.h"
#include "ui/text_window.h"

namespace zuvo {

// Gives the console core two drivers over firmware services: a text console for output and keys,
// and a framebuffer console for output alone. Text output passes through an escape parser, whose
// handlers turn cursor, colour and clear sequences into firmware calls, while other characters are
// printed. Special keys are spread over several reads through efi_console_pending. Configuring the
// framebuffer console builds a glyph bitmap, switches the graphics mode and turns the text
// console's output off; the next configuration call first undoes this.
constinit void* efi_console_control = nullptr;
EFI_REQUEST_PROTOCOL(efi_console_control_request, ZT_EFIPROTO_CONSOLE_CONTROL,
                     efi_console_control_protocol_guid, &efi_console_control);

// Null until efi_console_init finds the extended input protocol; while null, keys are read through
// con_in, without shift or toggle state.
constinit efi_simple_text_input_ex_protocol* efi_conin_ex = nullptr;
// Current firmware attribute: foreground in bits 0 to 2, bright in bit 3, background in bits 4 to
// 6. The value 7 is light grey on black.
constinit uint32_t efi_console_attribute = 7;

static constexpr char efi_no_input[] = "";
static constinit const char* efi_console_pending = efi_no_input;

// Output.

namespace {

// Indexed by the SGR code minus 30. ANSI and the firmware number red and blue the other way round,
// so 31 (red) gives 4 and 34 (blue) gives 1; 38 and 39 give the default 7.
constexpr uint8_t efi_foreground_map[] = {0, 4, 2, 6, 1, 5, 3, 7, 7, 7};
// Indexed by the code minus 40 and already shifted into the background bits: 44 (blue) gives 0x10.
constexpr uint8_t efi_background_map[] = {0x00, 0x40, 0x20, 0x60, 0x10,
                                          0x50, 0x30, 0x70, 0x00, 0x00};

efi_simple_text_output_protocol* conout() { return efi_systab->con_out; }

void efi_handle_cup(unsigned int count, const int32_t* params) {
  // ANSI positions count from 1 and the firmware's from 0, so "5;10" becomes row 4, column 9. A
  // missing or zero parameter turns negative and is clamped to 0.
  int32_t row = (count >= 1 ? params[0] : -1) - 1;
  int32_t col = (count >= 2 ? params[1] : -1) - 1;
  if (row < 0) row = 0;
  if (col < 0) col = 0;
  conout()->set_cursor_position(conout(), static_cast<uint64_t>(col), static_cast<uint64_t>(row));
}

// The parameter is ignored, so the partial-erase variants clear the whole screen too.
void efi_handle_ed(unsigned int, const int32_t*) { conout()->clear_screen(conout()); }

// Codes apply from left to right, each building on the one before. Starting from 7, "1;31;44" goes
// to 0x0f, then 0x0c, then 0x1c.
void efi_handle_sgr(unsigned int count, const int32_t* params) {
  uint32_t attr = efi_console_attribute;
  bool applied = false;
  for (unsigned int i = 0; i < count; i++) {
    int32_t p = params[i];
    if (p == 0) {
      attr = 7;
    } else if (p == 1) {
      attr |= 0x08;
    } else if (p == 22) {
      attr &= ~0x08u;
    } else if (p >= 30 && p <= 39) {
      attr = (attr & ~0x07u) | efi_foreground_map[p - 30];
    } else if (p >= 40 && p <= 49) {
      attr = (attr & ~0x70u) | efi_background_map[p - 40];
    } else {
      continue;
    }
    applied = true;
  }
  if (applied) efi_console_attribute = attr;
  conout()->set_attribute(conout(), efi_console_attribute);
}

void efi_handle_show_cursor(unsigned int, const int32_t*) {
  conout()->enable_cursor(conout(), 1);
}

void efi_handle_hide_cursor(unsigned int, const int32_t*) {
  conout()->enable_cursor(conout(), 0);
}

struct efi_ansi_handler {
  uint32_t function;
  void (*handle)(unsigned int count, const int32_t* params);
};

// A function number is the sequence's final character, with a '?' prefix in the next higher byte.
// efi_ansi_parser_handlers has to list the same numbers, or the parser has no entry leading here.
constexpr efi_ansi_handler efi_ansi_handlers[] = {
    {'H', efi_handle_cup},
    {'J', efi_handle_ed},
    {'m', efi_handle_sgr},
    {('?' << 8) | 'h', efi_handle_show_cursor},
    {('?' << 8) | 'l', efi_handle_hide_cursor},
};

}  // namespace

void efi_console_escape(uint32_t function, unsigned int count, const int32_t* params) {
  if (!efi_systab) return;
  for (const auto& h : efi_ansi_handlers) {
    if (h.function == function) {
      h.handle(count, params);
      return;
    }
  }
}

namespace {

void efi_ansi_dispatch(ansi_escape_context* ctx, unsigned int count, const int32_t* params) {
  efi_console_escape(ctx->function, count, params);
}

constexpr ansi_escape_handler efi_ansi_parser_handlers[] = {
    {'H', efi_ansi_dispatch},
    {'J', efi_ansi_dispatch},
    {'m', efi_ansi_dispatch},
    {('?' << 8) | 'h', efi_ansi_dispatch},
    {('?' << 8) | 'l', efi_ansi_dispatch},
    {0, nullptr},
};

constinit ansi_escape_context efi_ansi_context = {efi_ansi_parser_handlers, 0, {}, 0};

}  // namespace

void efi_console_put(int character) {
  if (!efi_systab) return;
  // Escape sequences become firmware cursor and colour calls; the console
  // core sends "\r" before each "\n".
  character = ansi_escape_feed(&efi_ansi_context, character);
  // A negative result means that the parser took the character as part of a sequence.
  if (character < 0) return;
  char16_t text[2] = {static_cast<char16_t>(character & 0xff), 0};
  conout()->output_string(conout(), text);
}

// Input.

namespace {

// Text sent after an escape character for each firmware scan code; null
// entries drop the key.
constexpr const char* efi_scan_codes[24] = {
    nullptr, "[A",   "[B",   "[C",   "[D",   "[H",   "[F",   "[2~",
    "[3~",   "[5~",  "[6~",  nullptr, nullptr, nullptr, nullptr, "[15~",
    "[17~",  "[18~", "[19~", "[20~", "[21~", "[23~", "[24~", "",
};

// Translation of a character with key flags through the selected keyboard
// map.
int efi_translate_key(int key) { return keymap_translate_key(key); }

}  // namespace

// Returns one character, or 0 when there is none. The firmware delivers a special key as one
// event, so its text is kept for later calls: up arrow, scan code 1, returns 27 now, then '[' and
// 'A'.
int efi_console_get() {
  if (*efi_console_pending) return static_cast<unsigned char>(*efi_console_pending++);
  if (!efi_systab) return 0;

  efi_input_key key{};
  uint32_t shift = 0;
  uint8_t toggle = 0;
  if (efi_conin_ex) {
    efi_key_data data{};
    if (efi_is_error(efi_conin_ex->read_key_stroke_ex(efi_conin_ex, &data))) return 0;
    key = data.key;
    shift = data.state.shift_state;
    toggle = data.state.toggle_state;
  } else {
    efi_simple_text_input_protocol* in = efi_systab->con_in;
    if (!in || efi_is_error(in->read_key_stroke(in, &key))) return 0;
  }

  if (key.unicode_char) {
    int flags = 0;
    // Shift and toggle bits count only when the firmware marks that state as valid. Both stay 0 on
    // the plain input path, so no flags are set there.
    if ((shift & EFI_SHIFT_STATE_VALID) &&
        (shift & (EFI_RIGHT_CONTROL_PRESSED | EFI_LEFT_CONTROL_PRESSED)))
      flags |= KEYMAP_CTRL;
    if ((shift & EFI_SHIFT_STATE_VALID) && (shift & EFI_RIGHT_ALT_PRESSED)) flags |= KEYMAP_ALTGR;
    if ((toggle & EFI_TOGGLE_STATE_VALID) && (toggle & EFI_CAPS_LOCK_ACTIVE))
      flags |= KEYMAP_CAPSLOCK;
    return efi_translate_key(key.unicode_char | flags);
  }
  // Scan codes 11 to 14, F1 to F4, have null entries and are dropped, as are codes past the table.
  if (key.scan_code < array_size(efi_scan_codes) && efi_scan_codes[key.scan_code]) {
    efi_console_pending = efi_scan_codes[key.scan_code];
    return 27;
  }
  return 0;
}

// Leaves the key unread. A 1 promises a keystroke, not a character: efi_console_get can still
// return 0 for a dropped key.
int efi_console_key_waiting() {
  if (*efi_console_pending) return 1;
  if (!efi_systab) return 0;
  efi_event event = nullptr;
  if (efi_conin_ex)
    event = efi_conin_ex->wait_for_key_ex;
  else if (efi_systab->con_in)
    event = efi_systab->con_in->wait_for_key;
  if (!event) return 0;
  return efi_is_error(efi_systab->boot_services->check_event(event)) ? 0 : 1;
}

void efi_console_init() {
  if (!efi_systab) return;
  efi_boot_services* bs = efi_systab->boot_services;
  if (efi_console_control) {
    auto* control = static_cast<efi_console_control_protocol*>(efi_console_control);
    efi_console_control_screen_mode mode = EFI_CONSOLE_CONTROL_SCREEN_TEXT;
    uint8_t gop_exists = 0, locked = 0;
    if (!efi_is_error(control->get_mode(control, &mode, &gop_exists, &locked)) &&
        mode != EFI_CONSOLE_CONTROL_SCREEN_TEXT)
      control->set_mode(control, EFI_CONSOLE_CONTROL_SCREEN_TEXT);
  }
  void* iface = nullptr;
  efi_handle in = efi_systab->console_in_handle;
  if (in && !efi_is_error(bs->open_protocol(in, &efi_simple_text_input_ex_protocol_guid, &iface,
                                            efi_image_handle, in,
                                            EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    efi_conin_ex = static_cast<efi_simple_text_input_ex_protocol*>(iface);
}

INIT_FUNCTION(efi_console_init_fn, ZT_INIT_CONSOLE, efi_console_init);

// The firmware text console. In host test builds it starts disabled so
// that it stays out of the captured console; tests call it directly.
#if defined(ZUVO_HOST)
#define EFI_CONSOLE_INITIAL_FLAGS CONSOLE_DISABLED
#else
#define EFI_CONSOLE_INITIAL_FLAGS 0
#endif
constinit console_driver efi_console = {EFI_CONSOLE_INITIAL_FLAGS, efi_console_put,
                                        efi_console_get, efi_console_key_waiting, nullptr,
                                        CONSOLE_USAGE_STDOUT | CONSOLE_USAGE_DEBUG |
                                            CONSOLE_USAGE_TUI};
CONSOLE_DRIVER(efi_console, ZT_CONSOLE_EFI);

// Framebuffer console.

namespace {

// State of the single framebuffer console. The glyphs are owned user memory, while gop and font
// belong to the firmware and are looked up again on each setup; saved_mode is the mode to return
// to.
struct efi_fbcon_state {
  efi_graphics_output_protocol* gop;
  efi_hii_font_protocol* font;
  uint32_t saved_mode;
  uint8_t* glyphs;
  uint32_t glyph_height;
  efi_fbcon_geometry geometry;
  efi_fbcon_colour_map map;
  framebuffer_console console;
};
constinit efi_fbcon_state efi_fbcon{};

int efi_fbcon_error(efi_status status) {
  return error_from_efi_status(status, EFI_MODULE_FBCON);
}

void efi_free_glyph(efi_image_output* blt) {
  if (!blt) return;
  efi_boot_services* bs = efi_systab->boot_services;
  if (blt->image.bitmap) bs->free_pool(blt->image.bitmap);
  bs->free_pool(blt);
}

// One mask: shift = index of its lowest set bit, scale = 8 - bit count.
bool efi_mask_scale(uint32_t mask, uint8_t* scale, uint8_t* lsb) {
  // An absent channel counts as zero bits wide. It needs its own case, as the bit-scan builtins
  // below are undefined for 0.
  if (!mask) {
    *scale = 8;
    *lsb = 0;
    return true;
  }
  unsigned int low = static_cast<unsigned int>(__builtin_ctz(mask));
  unsigned int high = 31 - static_cast<unsigned int>(__builtin_clz(mask));
  unsigned int bits = high - low + 1;
  if (bits > 8) return false;
  *scale = static_cast<uint8_t>(8 - bits);
  *lsb = static_cast<uint8_t>(low);
  // Rebuilding a solid run of bits rejects masks with holes: 0xf800 has 5 bits from bit 11 and
  // matches 0x1f << 11, while 0xe800 spans the same bits and does not.
  return mask == ((0xffu >> *scale) << low);
}

}  // namespace

int efi_fbcon_pixel_format(const efi_graphics_output_mode_information* info,
                           efi_fbcon_colour_map* map, unsigned int* depth) {
  efi_pixel_bitmask masks;
  switch (info->pixel_format) {
    case EFI_PIXEL_RGB_RESERVED_8BIT:
      masks = {0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000};
      break;
    case EFI_PIXEL_BGR_RESERVED_8BIT:
      masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
      break;
    case EFI_PIXEL_BIT_MASK:
      masks = info->pixel_information;
      break;
    default:
      return error(ZENOTSUP, MC_OTHER, EFI_MODULE_FBCON, 1);
  }
  // Reserved bits are measured because they count towards the depth. A 5-6-5 layout without a
  // reserved mask has scales 3, 2, 3 and 8, so its depth is 32 - 16 = 16.
  uint8_t reserved_scale, reserved_lsb;
  if (!efi_mask_scale(masks.red_mask, &map->red_scale, &map->red_lsb) ||
      !efi_mask_scale(masks.green_mask, &map->green_scale, &map->green_lsb) ||
      !efi_mask_scale(masks.blue_mask, &map->blue_scale, &map->blue_lsb) ||
      !efi_mask_scale(masks.reserved_mask, &reserved_scale, &reserved_lsb))
    return error(ZENOTSUP, MC_OTHER, EFI_MODULE_FBCON, 2);
  *depth = 32u - map->red_scale - map->green_scale - map->blue_scale - reserved_scale;
  return 0;
}

// Picks the smallest mode that meets the requested width, height and depth; *mode is written only
// when one fits.
int efi_fbcon_select_mode(efi_graphics_output_protocol* gop, uint32_t width, uint32_t height,
                          unsigned int depth, uint32_t* mode) {
  bool found = false;
  uint64_t best = 0;
  for (uint32_t i = 0; gop->mode && i < gop->mode->max_mode; i++) {
    efi_graphics_output_mode_information* info = nullptr;
    uint64_t size = 0;
    if (efi_is_error(gop->query_mode(gop, i, &size, &info)) || !info) continue;
    efi_fbcon_colour_map map;
    unsigned int mode_depth = 0;
    bool fits = size >= sizeof(*info) && efi_fbcon_pixel_format(info, &map, &mode_depth) == 0 &&
                info->horizontal_resolution >= width && info->vertical_resolution >= height &&
                mode_depth >= depth;
    if (fits) {
      // Lower is better: area decides, and depth breaks ties between equal areas. At 1024x768, 32
      // bits scores 786400 and beats 16 bits with 786416. On equal scores the earlier mode stays.
      uint64_t score = static_cast<uint64_t>(info->horizontal_resolution) *
                           info->vertical_resolution - mode_depth;
      if (!found || score < best) {
        found = true;
        best = score;
        *mode = i;
      }
    }
    efi_systab->boot_services->free_pool(info);
  }
  return found ? 0 : error(ZENOENT, MC_OTHER, EFI_MODULE_FBCON, 3);
}

static void efi_fbcon_free_glyphs() {
  if (efi_fbcon.glyphs) ufree(efi_fbcon.glyphs);
  efi_fbcon.glyphs = nullptr;
}

// Builds the 8-pixel-wide glyph bitmap from the firmware's font.
static int efi_fbcon_glyphs() {
  efi_hii_font_protocol* font = efi_fbcon.font;
  uint32_t height = 0;
  // The first pass only measures: the tallest glyph sets the height of every cell, and the bitmap
  // cannot be sized before that is known.
  for (char16_t c = 32; c < 127; c++) {
    efi_image_output* blt = nullptr;
    if (efi_is_error(font->get_glyph(font, c, nullptr, &blt, nullptr)) || !blt) continue;
    if (blt->height > height) height = blt->height;
    efi_free_glyph(blt);
  }
  if (!height) return error(ZENOENT, MC_OTHER, EFI_MODULE_FBCON, 4);

  size_t len = 256 * static_cast<size_t>(height);
  void* bitmap = umalloc(len);
  if (!bitmap) return error(ZENOMEM, MC_OTHER, EFI_MODULE_FBCON, 5);
  efi_fbcon.glyphs = static_cast<uint8_t*>(bitmap);
  efi_fbcon.glyph_height = height;
  // Whatever the second pass skips stays blank: missing glyphs, those wider than 8 pixels, and the
  // rows below a short glyph.
  memset(bitmap, 0, len);

  for (char16_t c = 32; c < 127; c++) {
    efi_image_output* blt = nullptr;
    if (efi_is_error(font->get_glyph(font, c, nullptr, &blt, nullptr)) || !blt) continue;
    if (blt->width <= 8 && blt->height <= height && blt->image.bitmap) {
      // Each row packs into one byte, and any pixel that is not black sets a bit. With 8 pixels
      // the leftmost lands in bit 7; a narrower glyph ends up in the low bits.
      for (uint32_t row = 0; row < blt->height; row++) {
        uint8_t bits = 0;
        for (uint32_t x = 0; x < blt->width; x++) {
          const efi_graphics_output_blt_pixel& px = blt->image.bitmap[row * blt->width + x];
          bits = static_cast<uint8_t>(bits << 1);
          if (px.blue || px.green || px.red) bits |= 1;
        }
        efi_fbcon.glyphs[c * height + row] = bits;
      }
    }
    efi_free_glyph(blt);
  }
  return 0;
}

// Glyph rows of one character from the bitmap; characters outside it are
// blank.
static void efi_fbcon_glyph(unsigned int character, uint8_t* rows) {
  uint32_t height = efi_fbcon.glyph_height;
  if (character < 256 && efi_fbcon.glyphs)
    memcpy(rows, efi_fbcon.glyphs + static_cast<size_t>(character) * height, height);
  else
    memset(rows, 0, height);
}

// The font goes in as a callback that reads efi_fbcon.glyphs, so the bitmap has to stay allocated
// for as long as the console draws.
static int efi_fbcon_console_setup(const efi_fbcon_setup_args* args) {
  framebuffer_geometry geometry{args->geometry->width, args->geometry->height,
                                args->geometry->bytes_per_pixel, args->geometry->bytes_per_line};
  framebuffer_colour_map map{args->map->red_scale, args->map->green_scale, args->map->blue_scale,
                             args->map->red_lsb,   args->map->green_lsb,   args->map->blue_lsb};
  framebuffer_font font{args->glyph_height, efi_fbcon_glyph};
  return framebuffer_console_setup(&efi_fbcon.console, args->framebuffer, &geometry, &map, &font,
                                   args->config);
}

static void efi_fbcon_console_release() { framebuffer_console_release(&efi_fbcon.console); }

static void efi_fbcon_put(int character) {
  framebuffer_console_put_character(&efi_fbcon.console, character);
}

// Replaceable hooks: a null setup makes configuration fail with ENOTSUP, and a null release is
// skipped.
constinit int (*efi_fbcon_setup)(const efi_fbcon_setup_args* args) = efi_fbcon_console_setup;
constinit void (*efi_fbcon_release)() = efi_fbcon_console_release;

// Tears down an active console first; a null configuration or a zero width or height then ends
// with it off and returns 0. Once the glyphs are built, each failure path frees them, and a
// failure after the mode switch also restores saved_mode.
int efi_fbcon_configure(console_configuration* config) {
  if (efi_fbcon_console.disabled == 0) {
    // The console is released before the mode changes under it, and the glyphs go last because
    // drawing reads them.
    if (efi_fbcon_release) efi_fbcon_release();
    efi_fbcon.gop->set_mode(efi_fbcon.gop, efi_fbcon.saved_mode);
    efi_fbcon_free_glyphs();
    efi_console.disabled &= ~CONSOLE_DISABLED_OUTPUT;
    ansi_magic_colour_blue();
  }
  efi_fbcon_console.disabled = CONSOLE_DISABLED;
  if (!config || !config->width || !config->height) return 0;
  if (!efi_systab) return error(ZENODEV, MC_OTHER, EFI_MODULE_FBCON, 6);

  efi_boot_services* bs = efi_systab->boot_services;
  void* iface = nullptr;
  efi_status status = bs->locate_protocol(&efi_graphics_output_protocol_guid, nullptr, &iface);
  if (efi_is_error(status)) return efi_fbcon_error(status);
  if (!iface) return error(ZENODEV, MC_OTHER, EFI_MODULE_FBCON, 6);
  efi_fbcon.gop = static_cast<efi_graphics_output_protocol*>(iface);
  iface = nullptr;
  status = bs->locate_protocol(&efi_hii_font_protocol_guid, nullptr, &iface);
  if (efi_is_error(status)) return efi_fbcon_error(status);
  if (!iface) return error(ZENODEV, MC_OTHER, EFI_MODULE_FBCON, 6);
  efi_fbcon.font = static_cast<efi_hii_font_protocol*>(iface);

  int rc = efi_fbcon_glyphs();
  if (rc) return rc;

  efi_graphics_output_protocol* gop = efi_fbcon.gop;
  if (!gop->mode) {
    efi_fbcon_free_glyphs();
    return error(ZENODEV, MC_OTHER, EFI_MODULE_FBCON, 6);
  }
  // An active console was torn down above, so this records the mode from before the framebuffer
  // console and not the console's own.
  efi_fbcon.saved_mode = gop->mode->mode;
  uint32_t mode = 0;
  rc = efi_fbcon_select_mode(gop, config->width, config->height, config->depth, &mode);
  if (rc) {
    efi_fbcon_free_glyphs();
    return rc;
  }
  status = gop->set_mode(gop, mode);
  if (efi_is_error(status)) {
    efi_fbcon_free_glyphs();
    return efi_fbcon_error(status);
  }
  unsigned int depth = 0;
  const efi_graphics_output_mode_information* info = gop->mode->info;
  rc = info ? efi_fbcon_pixel_format(info, &efi_fbcon.map, &depth)
            : error(ZENODEV, MC_OTHER, EFI_MODULE_FBCON, 6);
  if (rc == 0) {
    efi_fbcon.geometry.width = info->horizontal_resolution;
    efi_fbcon.geometry.height = info->vertical_resolution;
    // Rounds up to whole bytes: a depth of 15 gives 2, and 32 gives 4.
    efi_fbcon.geometry.bytes_per_pixel = (depth + 7) / 8;
    // Scan lines can be longer than the visible width: 1366 visible pixels stored as 1376 at 4
    // bytes each make 5504 bytes per line.
    efi_fbcon.geometry.bytes_per_line =
        efi_fbcon.geometry.bytes_per_pixel * info->pixels_per_scan_line;
    efi_fbcon_setup_args args{
        reinterpret_cast<void*>(static_cast<uintptr_t>(gop->mode->frame_buffer_base)),
        &efi_fbcon.geometry, &efi_fbcon.map, efi_fbcon.glyph_height, efi_fbcon.glyphs, config};
    rc = efi_fbcon_setup ? efi_fbcon_setup(&args) : error(ZENOTSUP, MC_OTHER, EFI_MODULE_FBCON, 7);
  }
  if (rc) {
    gop->set_mode(gop, efi_fbcon.saved_mode);
    efi_fbcon_free_glyphs();
    return rc;
  }

  // Only the text console's output is turned off. The framebuffer driver has no input functions,
  // so keys still come through efi_console.
  efi_console.disabled |= CONSOLE_DISABLED_OUTPUT;
  efi_fbcon_console.disabled = 0;
  // Blue backgrounds would hide the picture: they become the default.
  if (config && config->pixbuf) ansi_magic_colour_default();
  return 0;
}

// Starts disabled; a disabled field of 0 is what efi_fbcon_configure takes as a console that needs
// tearing down.
constinit console_driver efi_fbcon_console = {CONSOLE_DISABLED, efi_fbcon_put, nullptr, nullptr,
                                              efi_fbcon_configure,
                                              CONSOLE_USAGE_STDOUT | CONSOLE_USAGE_DEBUG |
                                                  CONSOLE_USAGE_TUI};
CONSOLE_DRIVER(efi_fbcon_console, ZT_CONSOLE_FRAMEBUFFER);

// Covers the text console's key, colour and parser state; the framebuffer state and
// efi_console_control stay as they are.
void efi_console_reset_for_test() {
  efi_console_pending = efi_no_input;
  efi_console_attribute = 7;
  efi_conin_ex = nullptr;
  efi_ansi_context.count = 0;
}

}  // namespace zuvo
