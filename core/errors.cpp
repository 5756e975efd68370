// Error texts: looked up by exact code, then by base error and status byte.
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"

namespace zuvo {

// Turns status codes into readable messages with a link. Rows registered in errortab pair a code
// with a text; error_message_format searches them and falls back to a bare number, and
// error_message_text wraps it with a static buffer and the configured link base.
ZT_DEFINE(errortab);

// Generic rows: they serve every module through the base-and-status lookup.
ERROR_MESSAGE(err_success, ZT_ERR_GENERIC ".01", 0x00000000, "Operation completed successfully");
ERROR_MESSAGE(err_eacces, ZT_ERR_GENERIC ".02", 0x0200008f, "Permission denied");
ERROR_MESSAGE(err_ecanceled, ZT_ERR_GENERIC ".03", 0x0b000095, "Operation canceled");
ERROR_MESSAGE(err_econnreset, ZT_ERR_GENERIC ".04", 0x0f000095, "Connection reset");
ERROR_MESSAGE(err_einval, ZT_ERR_GENERIC ".05", 0x1c000082, "Invalid argument");
ERROR_MESSAGE(err_eio, ZT_ERR_GENERIC ".06", 0x1d000098, "Input/output error");
ERROR_MESSAGE(err_enetunreach, ZT_ERR_GENERIC ".07", 0x28000090, "Network unreachable");
ERROR_MESSAGE(err_enodev, ZT_ERR_GENERIC ".08", 0x2c000087, "No such device");
ERROR_MESSAGE(err_enoent, ZT_ERR_GENERIC ".09", 0x2d00008e, "No such file or directory");
ERROR_MESSAGE(err_enoexec, ZT_ERR_GENERIC ".10", 0x2e000081, "Exec format error");
ERROR_MESSAGE(err_enomem, ZT_ERR_GENERIC ".11", 0x31000089, "Not enough space");
ERROR_MESSAGE(err_enospc, ZT_ERR_GENERIC ".12", 0x3400008b, "No space left on device");
ERROR_MESSAGE(err_enotconn, ZT_ERR_GENERIC ".13", 0x38000093, "The socket is not connected");
ERROR_MESSAGE(err_enotsup, ZT_ERR_GENERIC ".14", 0x3c000083, "Operation not supported");
// Shares status byte 0x8f with the "Permission denied" row, so the lookup needs the base error in
// the top byte as well.
ERROR_MESSAGE(err_eperm, ZT_ERR_GENERIC ".15", 0x4100008f, "Operation not permitted");
ERROR_MESSAGE(err_erange, ZT_ERR_GENERIC ".16", 0x46000085, "Result too large");
ERROR_MESSAGE(err_etimedout, ZT_ERR_GENERIC ".17", 0x4c000092, "Connection timed out");

// Linear scan in table order: the first row with the code wins, and null means there is none.
static const char* error_lookup(uint32_t code) {
  for_each_table_entry(msg, errortab)
    if (msg->code == code) return msg->text;
  return nullptr;
}

int error_message_format(char* buf, size_t size, int32_t rc, const char* link_base) {
  // Negates in unsigned arithmetic, so even the lowest int32_t value is well defined.
  uint32_t code = rc < 0 ? 0u - static_cast<uint32_t>(rc) : static_cast<uint32_t>(rc);
  const char* text = error_lookup(code);
  // Drops the middle 16 bits, so 0x1c123482 becomes 0x1c000082 and finds "Invalid argument". The
  // message still prints the full code.
  if (!text) text = error_lookup(code & 0x7f0000ff);
  size_t base_len = strlen(link_base);
  // Avoids a doubled slash when the base already ends in one; the length test keeps an empty base
  // from being indexed at -1.
  const char* slash = base_len && link_base[base_len - 1] == '/' ? "" : "/";
  if (text) return snprintf(buf, size, "%s (%s%s%08x)", text, link_base, slash, code);
  return snprintf(buf, size, "Error %#08x (%s%s%08x)", code, link_base, slash, code);
}

// The buffer is shared by all calls, so a returned text lasts only until the next one.
const char* error_message_text(int32_t rc) {
  // Room for the longest row's text (longer than "Error 0x%08x"), the
  // link and the full code, whatever the configured link base.
  static constinit char buf[ERROR_TEXT_MAX + sizeof(" (" ZUVO_ERROR_LINK_BASE "/12345678)")];
  error_message_format(buf, sizeof(buf), rc, ZUVO_ERROR_LINK_BASE);
  return buf;
}

}  // namespace zuvo
