// Setting types: raw bytes to text and back, numbers to raw bytes and back.
#include "core/errors.h"
#include "core/lib/base16.h"
#include "core/lib/base64.h"
#include "core/lib/stdio.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/lib/uuid.h"
#include "core/settings/settings.h"

namespace zuvo {

// Converts setting values between raw bytes, text and 64-bit numbers. Each type is a table entry
// with up to four functions, and the dispatchers check that the wanted one exists before calling
// it. The converters written out here return the full length of their text or raw bytes, or a
// negative error, and write only what fits, so a caller can measure without a buffer and then call
// again. Integers and busdevfn read big-endian bytes through numeric_from_raw; hex and base64 hand
// over to their own libraries.
static constexpr uint32_t SETTINGS_MODULE = 12;

ZT_DEFINE(setting_types);

// Lengths share the int result with errors, which are negative.
static int result_length(size_t len) { return static_cast<int>(len); }

// ---- Dispatch ---------------------------------------------------------------------

int setting_type_parse(const setting_type* type, const char* text, void* raw, size_t len) {
  // A null type and an absent converter give the same error, so table entries may leave out what
  // they do not support.
  if (!type || !type->parse) return error(ZENOTSUP, MC_CORE, SETTINGS_MODULE);
  return type->parse(type, text, raw, len);
}

int setting_type_format(const setting_type* type, const void* raw, size_t raw_len, char* buf,
                        size_t len) {
  if (!type || !type->format) return error(ZENOTSUP, MC_CORE, SETTINGS_MODULE);
  return type->format(type, raw, raw_len, buf, len);
}

int setting_type_number_to_raw(const setting_type* type, uint64_t value, void* raw, size_t len) {
  if (!type || !type->number_to_raw) return error(ZENOTSUP, MC_CORE, SETTINGS_MODULE);
  return type->number_to_raw(type, value, raw, len);
}

int setting_type_raw_to_number(const setting_type* type, const void* raw, size_t len,
                               uint64_t* value) {
  // *value is left untouched when the type has no number form.
  if (!type || !type->raw_to_number) return error(ZENOTSUP, MC_CORE, SETTINGS_MODULE);
  return type->raw_to_number(type, raw, len, value);
}

const setting_type* setting_type_find(const char* name) {
  for_each_table_entry(type, setting_types)
    if (strcmp(type->name, name) == 0) return type;
  return nullptr;
}

// ---- "string" ---------------------------------------------------------------------

static int string_parse(const setting_type*, const char* text, void* raw, size_t len) {
  size_t text_len = strlen(text);
  // The terminator is not stored: "abc" becomes 3 raw bytes.
  if (raw) memcpy(raw, text, text_len < len ? text_len : len);
  return result_length(text_len);
}

static int string_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                         size_t len) {
  // Like every other type's text, a cut string stays terminated.
  if (buf && len) {
    memset(buf, 0, len);
    // One byte is kept for the terminator: "hello" with len 4 gives "hel" and still returns 5.
    memcpy(buf, raw, raw_len < len - 1 ? raw_len : len - 1);
  }
  return result_length(raw_len);
}

// Text built character by character into a caller's buffer that may be
// small or absent: stores what fits, terminates when there is room, and
// counts the full length.
struct text_out {
  char* buf;
  size_t len;
  // Characters offered so far, which may exceed len.
  size_t used;

  void put(char c) {
    if (buf && used < len) buf[used] = c;
    used++;
  }
  void put_hex_byte(uint8_t byte) {
    put(base16_digits_upper[byte >> 4]);
    put(base16_digits_upper[byte & 15]);
  }
  int finish() {
    // A full buffer gives up its last character: 6 characters put into len 4 leave 3 and a
    // terminator, and 6 is returned.
    if (buf && len) buf[used < len ? used : len - 1] = '\0';
    return result_length(used);
  }
};

// The terminator gives -1 too, so uristring_parse can look at the next character without passing
// the end of the text.
static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- "uristring": percent-decoding and percent-encoding (URI field 0) ----------------

static bool uri_escaped(uint8_t c) {
  // Control bytes, space and everything from 0x7f up are escaped, so the result is printable
  // ASCII. '%' is escaped as well, or parsing the text again could give other bytes.
  return c <= ' ' || c >= 0x7f || c == '%' || strchr("/#:@?=&", c);
}

static int uristring_parse(const setting_type*, const char* text, void* raw, size_t len) {
  auto* out = static_cast<uint8_t*>(raw);
  size_t count = 0;
  while (*text) {
    uint8_t c = static_cast<uint8_t>(*text++);
    // "%" and up to two hex digits; a "%" without any stays as it is.
    if (c == '%' && hex_digit(text[0]) >= 0) {
      int value = hex_digit(*text++);
      // "%41" gives 'A'; "%4g" gives the byte 4 followed by 'g'.
      if (hex_digit(text[0]) >= 0) value = value * 16 + hex_digit(*text++);
      c = static_cast<uint8_t>(value);
    }
    // Counting goes on past len so that the result is the full length.
    if (out && count < len) out[count] = c;
    count++;
  }
  return result_length(count);
}

static int uristring_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                            size_t len) {
  auto* bytes = static_cast<const uint8_t*>(raw);
  text_out out{buf, len, 0};
  for (size_t i = 0; i < raw_len; i++) {
    if (uri_escaped(bytes[i])) {
      out.put('%');
      // Two digits are written even for small bytes; after a single one the parser would take a
      // following hex digit into the value.
      out.put_hex_byte(bytes[i]);
    } else {
      out.put(static_cast<char>(bytes[i]));
    }
  }
  return out.finish();
}

// ---- "ipv4": dotted quad ---------------------------------------------------------

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static int ipv4_parse(const setting_type*, const char* text, void* raw, size_t len) {
  // Filled locally, so a malformed address leaves raw untouched.
  uint8_t address[4];
  const char* p = text;
  for (int i = 0; i < 4; i++) {
    // strtoul would accept leading blanks and a sign, so the first character has to be a digit.
    if (!is_digit(*p)) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
    char* end;
    uint64_t value = strtoul(p, &end, 10);
    // The length test also refuses long padded numbers such as "0001". "010" passes and means 10,
    // as the base is fixed.
    if (value > 255 || end - p > 3) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
    address[i] = static_cast<uint8_t>(value);
    p = end;
    // Steps over the dot after each of the first three numbers; the fourth has to end the text,
    // which is checked after the loop.
    if (i < 3 && *p++ != '.') return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
  }
  if (*p) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
  if (raw) memcpy(raw, address, len < 4 ? len : 4);
  return 4;
}

static int ipv4_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                       size_t len) {
  // A longer value is accepted and shows its first four bytes.
  if (raw_len < 4) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
  auto* b = static_cast<const uint8_t*>(raw);
  return snprintf(buf, len, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// "ipv6" lives with the IPv6 address text forms (net/ipv6.cpp).

// ---- Integers --------------------------------------------------------------------

template <int Width>
static int integer_number_to_raw(const setting_type*, uint64_t value, void* raw, size_t len) {
  auto* out = static_cast<uint8_t*>(raw);
  // Most significant byte first: 0x1234 with Width 2 gives 12 34. Bits of the value above Width
  // bytes are dropped.
  for (int i = 0; i < Width; i++)
    if (out && static_cast<size_t>(i) < len)
      out[i] = static_cast<uint8_t>(value >> (8 * (Width - 1 - i)));
  return Width;
}

template <bool Signed>
static int integer_raw_to_number(const setting_type*, const void* raw, size_t len,
                                 uint64_t* value) {
  int rc = numeric_from_raw(Signed, raw, len, value);
  // numeric_from_raw returns the length on success, which becomes 0 here.
  return rc < 0 ? rc : 0;
}

static int integer_parse(const setting_type* type, const char* text, void* raw, size_t len) {
  char* end;
  uint64_t value = strtoul(text, &end, 0);
  // Anything left after the number, such as the "x" in "12x", makes the whole text invalid.
  if (*end) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
  // The width comes from the type's own number_to_raw, so one parser serves all the integer types.
  return type->number_to_raw(type, value, raw, len);
}

template <bool Signed>
static int integer_format(const setting_type* type, const void* raw, size_t raw_len, char* buf,
                          size_t len) {
  uint64_t value;
  // The value is read by its actual length, so one stored wider or narrower than the type still
  // formats.
  int rc = type->raw_to_number(type, raw, raw_len, &value);
  if (rc < 0) return rc;
  // The byte ff shows as -1 for int8 and as 0xff for uint8.
  if (Signed) return snprintf(buf, len, "%ld", static_cast<int64_t>(value));
  return snprintf(buf, len, "%#lx", value);
}

// ---- Hex, base64 ---------------------------------------------------------------------

template <char Separator>
static int hex_parse(const setting_type*, const char* text, void* raw, size_t len) {
  // Separator is ':' for hex, '-' for hexhyp and 0 for hexraw.
  return base16_decode(Separator, text, raw, len);
}

template <char Separator>
static int hex_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                      size_t len) {
  return result_length(base16_encode(Separator, raw, raw_len, buf, len));
}

static int base64_parse(const setting_type*, const char* text, void* raw, size_t len) {
  return base64_decode(text, raw, len);
}

static int base64_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                         size_t len) {
  return result_length(base64_encode(raw, raw_len, buf, len));
}

// ---- UUID, GUID, bus:dev.fn ------------------------------------------------------------

static int uuid_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                       size_t len) {
  // uuid_to_text gets no length, so the size is checked before the call.
  if (raw_len != 16) return error(ZERANGE, MC_CORE, SETTINGS_MODULE);
  return snprintf(buf, len, "%s", uuid_to_text(static_cast<const uint8_t*>(raw)));
}

static int guid_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                       size_t len) {
  if (raw_len != 16) return error(ZERANGE, MC_CORE, SETTINGS_MODULE);
  uint8_t bytes[16];
  memcpy(bytes, raw, sizeof(bytes));
  // The swap changes the bytes in place, so it works on a copy and leaves the caller's value
  // alone.
  uuid_swap_fields(bytes);
  return snprintf(buf, len, "%s", uuid_to_text(bytes));
}

static int busdevfn_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                           size_t len) {
  uint64_t value;
  int rc = numeric_from_raw(false, raw, raw_len, &value);
  if (rc < 0) return rc;
  // The fields are bits 31-16, 15-8, 7-3 and 2-0: the bytes 00 01 01 13 give "0001:01:02.3".
  return snprintf(buf, len, "%04x:%02x:%02x.%x", static_cast<uint32_t>(value >> 16 & 0xffff),
                  static_cast<uint32_t>(value >> 8 & 0xff), static_cast<uint32_t>(value >> 3 & 0x1f),
                  static_cast<uint32_t>(value & 7));
}

// ---- "dnssl": DNS-encoded names, space separated --------------------------------------

// Writes the dotted name at `offset` of the value; sets *next past the name
// as it is written in place (after its terminator or its first pointer).
// Pointers must point strictly backwards; every label lies inside the value.
static int dns_name_write(const uint8_t* raw, size_t raw_len, size_t offset, size_t* next,
                          text_out* out) {
  bool jumped = false;
  bool first = true;
  // Counts labels and pointers together. Backward pointers alone do not rule out a loop: in 01 61
  // c0 00 the pointer leads back to the label before it. The count ends this with an error at the
  // fifth step, one more than the value has bytes.
  size_t labels = 0;
  size_t at = offset;
  for (;;) {
    if (at >= raw_len) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
    uint8_t label_len = raw[at];
    if (label_len == 0) {
      // After a jump *next is already set, because the name as written in place ended at its first
      // pointer.
      if (!jumped) *next = at + 1;
      return 0;
    }
    if (++labels > raw_len) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
    if ((label_len & 0xc0) == 0xc0) {
      if (at + 1 >= raw_len) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
      // The low 6 bits and the next byte form an offset from the start of the value: c1 02 means
      // 258.
      size_t target = static_cast<size_t>(label_len & 0x3f) << 8 | raw[at + 1];
      if (target >= at) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
      if (!jumped) *next = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    // Only the top bits 00 and 11 are accepted, so a plain label has at most 63 bytes.
    if (label_len & 0xc0) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
    // Checks the whole label before its first byte is read.
    if (at + 1 + label_len > raw_len) return error(ZEINVAL, MC_CORE, SETTINGS_MODULE);
    if (!first) out->put('.');
    for (size_t i = 0; i < label_len; i++) out->put(static_cast<char>(raw[at + 1 + i]));
    first = false;
    at += 1 + label_len;
  }
}

static int dnssl_format(const setting_type*, const void* raw, size_t raw_len, char* buf,
                        size_t len) {
  auto* bytes = static_cast<const uint8_t*>(raw);
  text_out out{buf, len, 0};
  size_t offset = 0;
  bool first = true;
  // Each name that succeeds moves offset on by at least two bytes, so the loop ends. 03 "foo" 00
  // 03 "bar" 00 gives "foo bar".
  while (offset < raw_len) {
    if (bytes[offset] == 0) {   // zero bytes between names
      offset++;
      continue;
    }
    if (!first) out.put(' ');
    int rc = dns_name_write(bytes, raw_len, offset, &offset, &out);
    if (rc < 0) return rc;
    first = false;
  }
  return out.finish();
}

// ---- The types, in table order ----------------------------------------------------------

SETTING_TYPE(setting_type_dnssl, ZT_TYPE_DNSSL, "dnssl", nullptr, dnssl_format, nullptr, nullptr);
// Has no parse function, like dnssl, guid and uuid, so setting_store_parsed refuses non-empty text
// for it with ZENOTSUP.
SETTING_TYPE(setting_type_busdevfn, ZT_TYPE_BUSDEVFN, "busdevfn", nullptr, busdevfn_format,
             nullptr, nullptr);
SETTING_TYPE(setting_type_guid, ZT_TYPE_GUID, "guid", nullptr, guid_format, nullptr, nullptr);
SETTING_TYPE(setting_type_uuid, ZT_TYPE_UUID, "uuid", nullptr, uuid_format, nullptr, nullptr);
SETTING_TYPE(setting_type_base64, ZT_TYPE_BASE64, "base64", base64_parse, base64_format, nullptr,
             nullptr);
SETTING_TYPE(setting_type_hexraw, ZT_TYPE_HEXRAW, "hexraw", hex_parse<0>, hex_format<0>, nullptr,
             nullptr);
SETTING_TYPE(setting_type_hexhyp, ZT_TYPE_HEXHYP, "hexhyp", hex_parse<'-'>, hex_format<'-'>,
             nullptr, nullptr);
SETTING_TYPE(setting_type_hex, ZT_TYPE_HEX, "hex", hex_parse<':'>, hex_format<':'>, nullptr,
             nullptr);
// Of the types in this table part only the integers have number conversions; setting_store_number
// refuses the others.
SETTING_TYPE(setting_type_uint32, ZT_TYPE_UINT32, "uint32", integer_parse, integer_format<false>,
             integer_number_to_raw<4>, integer_raw_to_number<false>);
SETTING_TYPE(setting_type_uint16, ZT_TYPE_UINT16, "uint16", integer_parse, integer_format<false>,
             integer_number_to_raw<2>, integer_raw_to_number<false>);
SETTING_TYPE(setting_type_uint8, ZT_TYPE_UINT8, "uint8", integer_parse, integer_format<false>,
             integer_number_to_raw<1>, integer_raw_to_number<false>);
// Signed types write their bytes just as unsigned ones do; the sign matters only when reading and
// formatting.
SETTING_TYPE(setting_type_int32, ZT_TYPE_INT32, "int32", integer_parse, integer_format<true>,
             integer_number_to_raw<4>, integer_raw_to_number<true>);
SETTING_TYPE(setting_type_int16, ZT_TYPE_INT16, "int16", integer_parse, integer_format<true>,
             integer_number_to_raw<2>, integer_raw_to_number<true>);
SETTING_TYPE(setting_type_int8, ZT_TYPE_INT8, "int8", integer_parse, integer_format<true>,
             integer_number_to_raw<1>, integer_raw_to_number<true>);
SETTING_TYPE(setting_type_ipv4, ZT_TYPE_IPV4, "ipv4", ipv4_parse, ipv4_format, nullptr, nullptr);
SETTING_TYPE(setting_type_uristring, ZT_TYPE_URISTRING, "uristring", uristring_parse,
             uristring_format, nullptr, nullptr);
// setting_fetch and setting_store_parsed fall back to this type when a setting has none.
SETTING_TYPE(setting_type_string, ZT_TYPE_STRING, "string", string_parse, string_format, nullptr,
             nullptr);

}  // namespace zuvo
