// UEFI console protocols: extended text input, console control, graphics
// output and the HII font service.
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

// Lays out the firmware's console tables so that code can read keys with modifier state, switch a
// screen between text and graphics, find the framebuffer and fetch font glyphs. A table is looked
// up by its GUID from the end of the file, and its methods are called through it with the table
// itself as self. Field order and widths are the firmware's binary interface, so slots typed void*
// still hold their place for the ones behind them. Keys come back as a key plus its state, and
// graphics details are reached from the output protocol through mode to info.
struct efi_key_state {
  uint32_t shift_state;
  uint8_t toggle_state;
};

// The state qualifies the key from the same read, so the two belong together and must not be mixed
// across reads.
struct efi_key_data {
  efi_input_key key;
  efi_key_state state;
};

// The modifier bits mean something only while this bit is set. A shift_state of 0x80000008 reports
// left Control held, while a plain 0 reports nothing about the modifiers.
constexpr uint32_t EFI_SHIFT_STATE_VALID = 0x80000000;
constexpr uint32_t EFI_RIGHT_CONTROL_PRESSED = 0x00000004;
constexpr uint32_t EFI_LEFT_CONTROL_PRESSED = 0x00000008;
constexpr uint32_t EFI_RIGHT_ALT_PRESSED = 0x00000010;
// Same scheme for the toggle byte: 0x84 is valid with Caps Lock on, 0x80 is valid with it off.
constexpr uint8_t EFI_TOGGLE_STATE_VALID = 0x80;
constexpr uint8_t EFI_CAPS_LOCK_ACTIVE = 0x04;

struct efi_simple_text_input_ex_protocol {
  efi_status(EFIAPI* reset)(efi_simple_text_input_ex_protocol* self, uint8_t extended);
  // Does not wait for a key. With none pending it returns a not-ready status, so callers poll or
  // wait on wait_for_key_ex first.
  efi_status(EFIAPI* read_key_stroke_ex)(efi_simple_text_input_ex_protocol* self,
                                         efi_key_data* key);
  efi_event wait_for_key_ex;
  void* set_state;
  void* register_key_notify;
  void* unregister_key_notify;
};

// Console Control (pre-UEFI console switch between text and graphics).
enum efi_console_control_screen_mode : uint32_t {
  EFI_CONSOLE_CONTROL_SCREEN_TEXT = 0,
  EFI_CONSOLE_CONTROL_SCREEN_GRAPHICS = 1,
};

struct efi_console_control_protocol {
  efi_status(EFIAPI* get_mode)(efi_console_control_protocol* self,
                               efi_console_control_screen_mode* mode, uint8_t* gop_uga_exists,
                               uint8_t* std_in_locked);
  efi_status(EFIAPI* set_mode)(efi_console_control_protocol* self,
                               efi_console_control_screen_mode mode);
  void* lock_std_in;
};

enum efi_graphics_pixel_format : uint32_t {
  EFI_PIXEL_RGB_RESERVED_8BIT = 0,
  EFI_PIXEL_BGR_RESERVED_8BIT = 1,
  // There is no linear framebuffer to write in this format, so frame_buffer_base must not be used
  // with it.
  EFI_PIXEL_BIT_MASK = 2,
  EFI_PIXEL_BLT_ONLY = 3,
};

// Read only for EFI_PIXEL_BIT_MASK, where each mask marks the bits of its colour in a pixel.
struct efi_pixel_bitmask {
  uint32_t red_mask;
  uint32_t green_mask;
  uint32_t blue_mask;
  uint32_t reserved_mask;
};

struct efi_graphics_output_mode_information {
  uint32_t version;
  uint32_t horizontal_resolution;
  uint32_t vertical_resolution;
  efi_graphics_pixel_format pixel_format;
  efi_pixel_bitmask pixel_information;
  // Row stride in pixels, which may exceed the visible width. With 1366 visible, a stride of 1376
  // and 4-byte pixels, row 2 starts at 2 * 1376 * 4 = 11008 bytes, not 10928.
  uint32_t pixels_per_scan_line;
};

struct efi_graphics_output_protocol_mode {
  // A count, so valid mode numbers run from 0 to max_mode - 1.
  uint32_t max_mode;
  uint32_t mode;
  efi_graphics_output_mode_information* info;
  uint64_t size_of_info;
  efi_physical_address frame_buffer_base;
  uint64_t frame_buffer_size;
};

struct efi_graphics_output_protocol {
  // The firmware allocates the info record, and the caller frees it from pool.
  efi_status(EFIAPI* query_mode)(efi_graphics_output_protocol* self, uint32_t mode,
                                 uint64_t* size_of_info,
                                 efi_graphics_output_mode_information** info);
  efi_status(EFIAPI* set_mode)(efi_graphics_output_protocol* self, uint32_t mode);
  void* blt;
  efi_graphics_output_protocol_mode* mode;
};

// Blue comes first in memory, so a pixel read as a little-endian 32-bit value is 0x00RRGGBB when
// reserved is zero.
struct efi_graphics_output_blt_pixel {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t reserved;
};

struct efi_image_output {
  uint16_t width;
  uint16_t height;
  union {
    efi_graphics_output_blt_pixel* bitmap;
    efi_graphics_output_protocol* screen;
  } image;
};

struct efi_hii_font_protocol {
  void* string_to_image;
  void* string_id_to_image;
  // A null *blt on entry asks the firmware to allocate the image, which the caller then frees
  // along with its bitmap.
  efi_status(EFIAPI* get_glyph)(const efi_hii_font_protocol* self, char16_t character,
                                const void* string_info, efi_image_output** blt,
                                uint64_t* baseline);
  void* get_font_info;
};

inline constexpr efi_guid efi_simple_text_input_ex_protocol_guid = {
    0xdd9e7534, 0x7762, 0x4698, {0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa}};
inline constexpr efi_guid efi_console_control_protocol_guid = {
    0xf42f7782, 0x012e, 0x4c12, {0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21}};
inline constexpr efi_guid efi_graphics_output_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid efi_hii_font_protocol_guid = {
    0xe9ca4775, 0x8657, 0x47fc, {0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24}};

}  // namespace zuvo
