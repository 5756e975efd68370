// A small builder for forms in the firmware's Internal Forms Representation
// and the HII package list that carries them with their strings.
#pragma once

#include "core/lib/stdio.h"
#include "core/types.h"
#include "platform/uefi/efi.h"

namespace zuvo {

constexpr uint8_t EFI_IFR_FORM_OP = 0x01;
constexpr uint8_t EFI_IFR_TEXT_OP = 0x03;
constexpr uint8_t EFI_IFR_FORM_SET_OP = 0x0e;
constexpr uint8_t EFI_IFR_STRING_OP = 0x1c;
constexpr uint8_t EFI_IFR_VARSTORE_NAME_VALUE_OP = 0x25;
constexpr uint8_t EFI_IFR_END_OP = 0x29;
constexpr uint8_t EFI_IFR_GUID_OP = 0x5f;

constexpr uint8_t EFI_HII_PACKAGE_FORMS = 0x02;
constexpr uint8_t EFI_HII_PACKAGE_STRINGS = 0x04;
constexpr uint8_t EFI_HII_PACKAGE_END = 0xdf;
constexpr uint8_t EFI_HII_SIBT_END = 0x00;
constexpr uint8_t EFI_HII_SIBT_STRING_UCS2 = 0x14;

// Class GUID of the extension operations that give a form set's class.
inline constexpr efi_guid efi_ifr_tiano_guid = {
    0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};
constexpr uint8_t EFI_IFR_EXTEND_OP_CLASS = 3;
constexpr uint8_t EFI_IFR_EXTEND_OP_SUBCLASS = 4;

struct efi_hii_package_list_header {
  efi_guid guid;
  uint32_t length;
} ZUVO_PACKED;

struct efi_hii_string_package_header {
  uint32_t header;  // length in bits 0-23, type in bits 24-31
  uint32_t header_size;
  uint32_t string_info_offset;
  char16_t language_window[16];
  uint16_t language_name;
  // followed by the language text and its zero
} ZUVO_PACKED;
static_assert(sizeof(efi_hii_string_package_header) == 46);

// While a form is built. Once any allocation failed every call does
// nothing and returns 0 or none, so a form is built without checking
// each call; the failure shows at efi_ifr_package.
struct efi_ifr_builder {
  uint8_t* ops;
  size_t ops_len;
  uint8_t* strings;
  size_t strings_len;
  uint32_t string_id;
  uint32_t varstore_id;
  uint32_t form_id;
  uint32_t failed;
};

// The formatted text as a UCS-2 string block: its string id.
uint32_t efi_ifr_string(efi_ifr_builder* ifr, const char* fmt, ...) ZUVO_PRINTF(2, 3);
// A zeroed operation of `len` bytes with its opcode and length filled.
void* efi_ifr_op(efi_ifr_builder* ifr, uint8_t opcode, size_t len);
// Class GUIDs follow `help_id`, ended by none (at most three are kept).
void efi_ifr_form_set_op(efi_ifr_builder* ifr, const efi_guid* guid, uint32_t title_id,
                         uint32_t help_id, ...);
void efi_ifr_guid_class_op(efi_ifr_builder* ifr, uint32_t class_value);
void efi_ifr_guid_subclass_op(efi_ifr_builder* ifr, uint32_t subclass);
uint32_t efi_ifr_varstore_name_value_op(efi_ifr_builder* ifr, const efi_guid* guid);
uint32_t efi_ifr_form_op(efi_ifr_builder* ifr, uint32_t title_id);
void efi_ifr_text_op(efi_ifr_builder* ifr, uint32_t prompt_id, uint32_t help_id, uint32_t text_id);
void efi_ifr_string_op(efi_ifr_builder* ifr, uint32_t prompt_id, uint32_t help_id,
                       uint32_t question_id, uint32_t varstore_id, uint32_t varname_id,
                       uint32_t flags, uint32_t min_size, uint32_t max_size,
                       uint32_t string_flags);
void efi_ifr_end_op(efi_ifr_builder* ifr);
// The package list (one heap block the caller frees), or none.
efi_hii_package_list_header* efi_ifr_package(efi_ifr_builder* ifr, const efi_guid* guid,
                                             const char* language, uint32_t language_name_id);
void efi_ifr_free(efi_ifr_builder* ifr);

}  // namespace zuvo
