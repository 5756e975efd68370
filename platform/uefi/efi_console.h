// Firmware text console and framebuffer console.
#pragma once

#include "platform/uefi/efi.h"
#include "platform/uefi/efi_proto_console.h"
#include "core/console.h"

namespace zuvo {

extern console_driver efi_console;
extern console_driver efi_fbcon_console;
extern void* efi_console_control;  // Console Control protocol, when found
extern efi_simple_text_input_ex_protocol* efi_conin_ex;
extern uint32_t efi_console_attribute;

void efi_console_init();
void efi_console_put(int character);
int efi_console_get();
int efi_console_key_waiting();

// Runs a finished ANSI escape (function code, parameter count, parameters;
// -1 = absent). This is what the ANSI parser's handler table calls.
void efi_console_escape(uint32_t function, unsigned int count, const int32_t* params);

// Framebuffer half.
struct efi_fbcon_colour_map {
  uint8_t red_scale, green_scale, blue_scale;
  uint8_t red_lsb, green_lsb, blue_lsb;
};
struct efi_fbcon_geometry {
  uint32_t width, height;
  size_t bytes_per_pixel, bytes_per_line;
};

// Colour map and depth of a mode's pixel format (ENOTSUP for blit-only
// formats and masks that are not one contiguous run of up to 8 bits).
int efi_fbcon_pixel_format(const efi_graphics_output_mode_information* info,
                           efi_fbcon_colour_map* map, unsigned int* depth);
// The smallest mode that holds width x height at depth.
int efi_fbcon_select_mode(efi_graphics_output_protocol* gop, uint32_t width, uint32_t height,
                          unsigned int depth, uint32_t* mode);

// What the framebuffer text console needs to draw.
struct efi_fbcon_setup_args {
  void* framebuffer;
  const efi_fbcon_geometry* geometry;
  const efi_fbcon_colour_map* map;
  uint32_t glyph_height;
  const uint8_t* glyphs;  // 256 x height bytes, bit 7 = leftmost pixel
  console_configuration* config;
};
// Hooks to the framebuffer text console (ui/fbcon); a null setup hook
// makes configuration fail with ENOTSUP and keeps the text console in use.
extern int (*efi_fbcon_setup)(const efi_fbcon_setup_args* args);
extern void (*efi_fbcon_release)();

int efi_fbcon_configure(console_configuration* config);

// Test support: forget pending input and reset the attribute.
void efi_console_reset_for_test();

}  // namespace zuvo
