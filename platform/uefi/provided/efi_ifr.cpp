// Forms in the Internal Forms Representation: each operation is its opcode,
// a byte with the length in bits 0-6 and the scope flag in bit 7, then its
// fields, all byte-packed.
#include "platform/uefi/provided/efi_ifr.h"

#include "core/lib/string.h"
#include "core/malloc.h"
#include "platform/uefi/efi_strings.h"

namespace zuvo {

namespace {

// Builds a form in two growing buffers, one for operations and one for string blocks, then joins
// them into a single package list. Strings are added first because operations refer to them by the
// ids efi_ifr_string returns. Operations are appended in call order, and a form set or form stays
// open until its own efi_ifr_end_op. The first failure sets a flag in the builder that stops all
// later growth and makes efi_ifr_package return none. The finished list is a separate block, so
// the builder still has to be released with efi_ifr_free.
constexpr uint8_t SCOPE = 0x80;

// Two string ids, shared by the operations that show a prompt with help.
struct statement {
  uint16_t prompt;
  uint16_t help;
} ZUVO_PACKED;

// Packing matters in all these structures: they are copied or cast straight onto the byte stream,
// where padding would shift the fields. Here 2 + 16 + 2 + 2 + 1 gives the 23 bytes asserted below.
struct form_set_op {
  uint8_t opcode, length;
  efi_guid guid;
  uint16_t title;
  uint16_t help;
  uint8_t flags;  // number of class GUIDs that follow
} ZUVO_PACKED;
static_assert(sizeof(form_set_op) == 23);

struct guid_class_op {
  uint8_t opcode, length;
  efi_guid guid;
  uint8_t extend_op;
  uint16_t value;
} ZUVO_PACKED;
static_assert(sizeof(guid_class_op) == 21);

struct varstore_name_value_op {
  uint8_t opcode, length;
  uint16_t varstore_id;
  efi_guid guid;
} ZUVO_PACKED;
static_assert(sizeof(varstore_name_value_op) == 20);

struct form_op {
  uint8_t opcode, length;
  uint16_t form_id;
  uint16_t title;
} ZUVO_PACKED;

struct text_op {
  uint8_t opcode, length;
  statement stmt;
  uint16_t text;
} ZUVO_PACKED;

// The prompt, help and varname are string ids; varstore_id is the number returned when the
// name/value store was added.
struct string_op {
  uint8_t opcode, length;
  statement stmt;
  uint16_t question_id;
  uint16_t varstore_id;
  uint16_t varname;
  uint8_t question_flags;
  uint8_t min_size;
  uint8_t max_size;
  uint8_t flags;
} ZUVO_PACKED;
static_assert(sizeof(string_op) == 16);

// Grows one of the builder's buffers by `len` bytes: the new bytes, or none.
uint8_t* grow(efi_ifr_builder* ifr, uint8_t** buf, size_t* buf_len, size_t len) {
  if (ifr->failed) return nullptr;
  auto* grown = static_cast<uint8_t*>(heap_realloc(*buf, *buf_len + len));
  if (!grown) {
    ifr->failed = 1;
    return nullptr;
  }
  *buf = grown;
  uint8_t* added = grown + *buf_len;
  *buf_len += len;
  memset(added, 0, len);
  return added;
}

// Packs the length into the low 24 bits and the type into the top byte: length 4 with type 0xdf
// gives 0xdf000004. The copy is bytewise because a package can start at an unaligned address.
void put_header(uint8_t* p, uint32_t length, uint8_t type) {
  uint32_t v = (length & 0xffffff) | uint32_t{type} << 24;
  memcpy(p, &v, 4);
}

}  // namespace

uint32_t efi_ifr_string(efi_ifr_builder* ifr, const char* fmt, ...) {
  if (ifr->failed) return 0;
  va_list args;
  va_start(args, fmt);
  // The first pass only measures. "Hi" gives 2, so chars is 3 with the zero, and the block takes 1
  // + 6 = 7 bytes.
  int len = efi_vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (len < 0) {
    ifr->failed = 1;
    return 0;
  }
  size_t chars = static_cast<size_t>(len) + 1;
  uint8_t* block = grow(ifr, &ifr->strings, &ifr->strings_len, 1 + chars * sizeof(char16_t));
  if (!block) return 0;
  block[0] = EFI_HII_SIBT_STRING_UCS2;
  // The text is unaligned inside the block: format aside, then copy.
  auto* text = static_cast<char16_t*>(heap_zalloc(chars * sizeof(char16_t)));
  if (!text) {
    // The block has already been added without its text; the failure flag keeps that unfinished
    // block from ever reaching a package.
    ifr->failed = 1;
    return 0;
  }
  // The argument list was used up by the measuring pass and has to be started afresh.
  va_start(args, fmt);
  efi_vsnprintf(text, chars, fmt, args);
  va_end(args);
  memcpy(block + 1, text, chars * sizeof(char16_t));
  heap_free(text);
  // Ids are not stored in the blocks: a reader numbers them by position from 1. The counter
  // therefore moves once per finished block, which leaves 0 free to mean failure.
  return ++ifr->string_id;
}

void* efi_ifr_op(efi_ifr_builder* ifr, uint8_t opcode, size_t len) {
  // The length must cover its own two header bytes and fit in seven bits, so 2 to 127. Anything
  // else fails the whole build, not just this operation.
  if (len < 2 || len > 0x7f) {
    ifr->failed = 1;
    return nullptr;
  }
  uint8_t* op = grow(ifr, &ifr->ops, &ifr->ops_len, len);
  if (!op) return nullptr;
  op[0] = opcode;
  op[1] = static_cast<uint8_t>(len);
  return op;
}

void efi_ifr_form_set_op(efi_ifr_builder* ifr, const efi_guid* guid, uint32_t title_id,
                         uint32_t help_id, ...) {
  const efi_guid* classes[3];
  size_t count = 0;
  va_list args;
  va_start(args, help_id);
  // Reads on to the closing null even after three are kept. That null must be passed as a pointer,
  // because it is fetched as one.
  while (const efi_guid* c = va_arg(args, const efi_guid*))
    if (count < array_size(classes)) classes[count++] = c;
  va_end(args);
  auto* op = static_cast<uint8_t*>(
      efi_ifr_op(ifr, EFI_IFR_FORM_SET_OP, sizeof(form_set_op) + count * sizeof(efi_guid)));
  if (!op) return;
  form_set_op head{};
  head.opcode = EFI_IFR_FORM_SET_OP;
  // Replaces the plain length written by efi_ifr_op with one that opens a scope. With two classes
  // the length is 23 + 32 = 55, or 0x37, stored as 0xb7.
  head.length = static_cast<uint8_t>((sizeof(form_set_op) + count * sizeof(efi_guid)) | SCOPE);
  head.guid = *guid;
  head.title = static_cast<uint16_t>(title_id);
  head.help = static_cast<uint16_t>(help_id);
  head.flags = static_cast<uint8_t>(count);
  memcpy(op, &head, sizeof(head));
  for (size_t i = 0; i < count; i++)
    memcpy(op + sizeof(head) + i * sizeof(efi_guid), classes[i], sizeof(efi_guid));
}

// Class and subclass share one layout and differ only in extend_op. The value is cut to 16 bits.
static void guid_class(efi_ifr_builder* ifr, uint8_t extend_op, uint32_t value) {
  auto* op = static_cast<guid_class_op*>(efi_ifr_op(ifr, EFI_IFR_GUID_OP, sizeof(guid_class_op)));
  if (!op) return;
  op->guid = efi_ifr_tiano_guid;
  op->extend_op = extend_op;
  op->value = static_cast<uint16_t>(value);
}

void efi_ifr_guid_class_op(efi_ifr_builder* ifr, uint32_t class_value) {
  guid_class(ifr, EFI_IFR_EXTEND_OP_CLASS, class_value);
}

void efi_ifr_guid_subclass_op(efi_ifr_builder* ifr, uint32_t subclass) {
  guid_class(ifr, EFI_IFR_EXTEND_OP_SUBCLASS, subclass);
}

uint32_t efi_ifr_varstore_name_value_op(efi_ifr_builder* ifr, const efi_guid* guid) {
  auto* op = static_cast<varstore_name_value_op*>(
      efi_ifr_op(ifr, EFI_IFR_VARSTORE_NAME_VALUE_OP, sizeof(varstore_name_value_op)));
  if (!op) return 0;
  // Numbered from 1, and only once the operation exists, so a failed call uses up no id and
  // returns 0.
  op->varstore_id = static_cast<uint16_t>(++ifr->varstore_id);
  op->guid = *guid;
  return ifr->varstore_id;
}

uint32_t efi_ifr_form_op(efi_ifr_builder* ifr, uint32_t title_id) {
  auto* op = static_cast<form_op*>(efi_ifr_op(ifr, EFI_IFR_FORM_OP, sizeof(form_op)));
  if (!op) return 0;
  // Sets the scope bit over the length already in place; the operations that follow belong to this
  // form until an end operation closes it.
  op->length |= SCOPE;
  op->form_id = static_cast<uint16_t>(++ifr->form_id);
  op->title = static_cast<uint16_t>(title_id);
  return ifr->form_id;
}

void efi_ifr_text_op(efi_ifr_builder* ifr, uint32_t prompt_id, uint32_t help_id,
                     uint32_t text_id) {
  auto* op = static_cast<text_op*>(efi_ifr_op(ifr, EFI_IFR_TEXT_OP, sizeof(text_op)));
  if (!op) return;
  op->stmt.prompt = static_cast<uint16_t>(prompt_id);
  op->stmt.help = static_cast<uint16_t>(help_id);
  op->text = static_cast<uint16_t>(text_id);
}

// The question id is the caller's choice, unlike store and form ids, which the builder counts. Ids
// are cut to 16 bits, and the flags and both sizes to 8, so a size above 255 would wrap.
void efi_ifr_string_op(efi_ifr_builder* ifr, uint32_t prompt_id, uint32_t help_id,
                       uint32_t question_id, uint32_t varstore_id, uint32_t varname_id,
                       uint32_t flags, uint32_t min_size, uint32_t max_size,
                       uint32_t string_flags) {
  auto* op = static_cast<string_op*>(efi_ifr_op(ifr, EFI_IFR_STRING_OP, sizeof(string_op)));
  if (!op) return;
  op->stmt.prompt = static_cast<uint16_t>(prompt_id);
  op->stmt.help = static_cast<uint16_t>(help_id);
  op->question_id = static_cast<uint16_t>(question_id);
  op->varstore_id = static_cast<uint16_t>(varstore_id);
  op->varname = static_cast<uint16_t>(varname_id);
  op->question_flags = static_cast<uint8_t>(flags);
  op->min_size = static_cast<uint8_t>(min_size);
  op->max_size = static_cast<uint8_t>(max_size);
  op->flags = static_cast<uint8_t>(string_flags);
}

// Closes the innermost open scope, so a form set with one form needs two of these at the end: the
// first for the form, the second for the set.
void efi_ifr_end_op(efi_ifr_builder* ifr) { efi_ifr_op(ifr, EFI_IFR_END_OP, 2); }

// Lays out the list header, the forms package, the strings package and an end package back to
// back. All sizes are worked out first so that one allocation holds everything.
efi_hii_package_list_header* efi_ifr_package(efi_ifr_builder* ifr, const efi_guid* guid,
                                             const char* language, uint32_t language_name_id) {
  if (ifr->failed) return nullptr;
  size_t lang_len = strlen(language) + 1;
  size_t forms_len = 4 + ifr->ops_len;
  size_t strings_hdr = sizeof(efi_hii_string_package_header) + lang_len;
  size_t strings_len = strings_hdr + ifr->strings_len + 1;
  // With language "en", 100 bytes of operations and 50 of strings, the forms take 104, the strings
  // 46 + 3 + 50 + 1 = 100, and the total is 20 + 104 + 100 + 4 = 228.
  size_t total = sizeof(efi_hii_package_list_header) + forms_len + strings_len + 4;
  // Package lengths have only 24 bits; a larger one would be cut by the mask and no longer match
  // its contents, so none is returned instead.
  if (forms_len > 0xffffff || strings_len > 0xffffff || total > 0xffffffff) return nullptr;
  auto* list = static_cast<efi_hii_package_list_header*>(heap_zalloc(total));
  if (!list) return nullptr;
  list->guid = *guid;
  list->length = static_cast<uint32_t>(total);
  auto* p = reinterpret_cast<uint8_t*>(list + 1);

  put_header(p, static_cast<uint32_t>(forms_len), EFI_HII_PACKAGE_FORMS);
  if (ifr->ops_len) memcpy(p + 4, ifr->ops, ifr->ops_len);
  p += forms_len;

  efi_hii_string_package_header strings{};
  strings.header = (static_cast<uint32_t>(strings_len) & 0xffffff) |
                   uint32_t{EFI_HII_PACKAGE_STRINGS} << 24;
  // The header size and the offset of the string blocks are equal because the blocks start right
  // after the language text and its zero.
  strings.header_size = static_cast<uint32_t>(strings_hdr);
  strings.string_info_offset = static_cast<uint32_t>(strings_hdr);
  strings.language_name = static_cast<uint16_t>(language_name_id);
  memcpy(p, &strings, sizeof(strings));
  memcpy(p + sizeof(strings), language, lang_len);
  if (ifr->strings_len) memcpy(p + strings_hdr, ifr->strings, ifr->strings_len);
  // The end block stops the reader's walk through the strings; it is the extra 1 counted in
  // strings_len.
  p[strings_hdr + ifr->strings_len] = EFI_HII_SIBT_END;
  p += strings_len;

  put_header(p, 4, EFI_HII_PACKAGE_END);
  return list;
}

// Only the buffers and their lengths are reset. The id counters and the failure flag keep their
// values, so a new form needs a zeroed builder: otherwise string ids would run on from the old
// count and not match the new blocks.
void efi_ifr_free(efi_ifr_builder* ifr) {
  heap_free(ifr->ops);
  heap_free(ifr->strings);
  ifr->ops = ifr->strings = nullptr;
  ifr->ops_len = ifr->strings_len = 0;
}

}  // namespace zuvo
