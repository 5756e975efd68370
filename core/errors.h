// Error codes. Every operation returns 0 or a negative error code whose
// positive form packs:
//   bits 24-30 base error (1-based index of the POSIX name, 0x7f = firmware status)
//   bits 16-23 module number      bits 13-15 module class
//   bits  8-12 discriminator      bits  0-7  firmware status byte (0x80 | status)
#pragma once

#include "core/tables.h"

namespace zuvo {

// Base errors, named "Z" + the POSIX name (the plain names are C library
// macros in host builds).
enum error_base : uint32_t {
  ZE2BIG = 1, ZEACCES, ZEADDRINUSE, ZEADDRNOTAVAIL, ZEAFNOSUPPORT, ZEAGAIN, ZEALREADY,
  ZEBADF, ZEBADMSG, ZEBUSY, ZECANCELED, ZECHILD, ZECONNABORTED, ZECONNREFUSED, ZECONNRESET,
  ZEDEADLK, ZEDESTADDRREQ, ZEDOM, ZEDQUOT, ZEEXIST, ZEFAULT, ZEFBIG, ZEHOSTUNREACH, ZEIDRM,
  ZEILSEQ, ZEINPROGRESS, ZEINTR, ZEINVAL, ZEIO, ZEISCONN, ZEISDIR, ZELOOP, ZEMFILE, ZEMLINK,
  ZEMSGSIZE, ZEMULTIHOP, ZENAMETOOLONG, ZENETDOWN, ZENETRESET, ZENETUNREACH, ZENFILE,
  ZENOBUFS, ZENODATA, ZENODEV, ZENOENT, ZENOEXEC, ZENOLCK, ZENOLINK, ZENOMEM, ZENOMSG,
  ZENOPROTOOPT, ZENOSPC, ZENOSR, ZENOSTR, ZENOSYS, ZENOTCONN, ZENOTDIR, ZENOTEMPTY,
  ZENOTSOCK, ZENOTSUP, ZENOTTY, ZENXIO, ZEOPNOTSUPP, ZEOVERFLOW, ZEPERM, ZEPIPE, ZEPROTO,
  ZEPROTONOSUPPORT, ZEPROTOTYPE, ZERANGE, ZEROFS, ZESPIPE, ZESRCH, ZESTALE, ZETIME,
  ZETIMEDOUT, ZETXTBSY, ZEWOULDBLOCK, ZEXDEV,
  ZEFIRMWARE = 0x7f,  // a raw firmware status
};
static_assert(ZEACCES == 0x02 && ZEINVAL == 0x1c && ZENOENT == 0x2d && ZEPIPE == 0x42 &&
              ZETIMEDOUT == 0x4c && ZEXDEV == 0x4f);

enum module_class : uint32_t {
  MC_CORE = 1,
  MC_DRIVER = 2,
  MC_NET = 3,
  MC_IMAGE = 4,
  MC_OTHER = 7,
};

// Firmware status byte carried by codes of each base error.
constexpr uint32_t error_status_byte(uint32_t base) {
  switch (base) {
    case ZEACCES: case ZEPERM: return 0x8f;
    case ZEADDRINUSE: case ZEALREADY: case ZEINPROGRESS: return 0x94;
    case ZEADDRNOTAVAIL: case ZEAGAIN: case ZEWOULDBLOCK: return 0x86;
    case ZEAFNOSUPPORT: case ZENOSYS: case ZENOTSUP: case ZENOTTY: case ZEOPNOTSUPP:
    case ZEPROTONOSUPPORT: return 0x83;
    case ZEBUSY: case ZEHOSTUNREACH: case ZENETDOWN: case ZENETUNREACH: return 0x90;
    case ZECANCELED: case ZECONNABORTED: case ZECONNRESET: case ZEPIPE: return 0x95;
    case ZEEXIST: return 0x88;
    case ZEFAULT: case ZEILSEQ: case ZEINVAL: return 0x82;
    case ZEIO: case ZEPROTO: case ZESTALE: return 0x98;
    case ZELOOP: case ZEXDEV: return 0x8a;
    case ZEMSGSIZE: return 0x84;
    case ZENFILE: case ZENOBUFS: case ZENOLINK: case ZENOMEM: return 0x89;
    case ZENODEV: return 0x87;
    case ZENOENT: case ZENXIO: return 0x8e;
    case ZENOEXEC: return 0x81;
    case ZENOSPC: return 0x8b;
    case ZENOTCONN: return 0x93;
    case ZEOVERFLOW: case ZERANGE: return 0x85;
    case ZETIMEDOUT: return 0x92;
    default: return 0;
  }
}

// Positive form of an error code.
constexpr uint32_t error_code_value(uint32_t base, uint32_t cls, uint32_t module,
                                    uint32_t disc = 0) {
  return (base & 0x7f) << 24 | (module & 0xff) << 16 | (cls & 7) << 13 | (disc & 0x1f) << 8 |
         error_status_byte(base);
}

// The negative code returned by operations: error(ZEINVAL, MC_CORE, 14).
constexpr int32_t error(uint32_t base, uint32_t cls, uint32_t module, uint32_t disc = 0) {
  return -static_cast<int32_t>(error_code_value(base, cls, module, disc));
}

// The same with an explicit firmware status byte.
constexpr int32_t error_with_status(uint32_t base, uint32_t cls, uint32_t module, uint32_t disc,
                                    uint32_t status_byte) {
  return -static_cast<int32_t>((base & 0x7f) << 24 | (module & 0xff) << 16 | (cls & 7) << 13 |
                               (disc & 0x1f) << 8 | (status_byte & 0xff));
}

constexpr uint32_t error_base_of(int32_t rc) {
  return (static_cast<uint32_t>(rc < 0 ? -rc : rc) >> 24) & 0x7f;
}

struct error_message {
  uint32_t code;
  const char* text;
};
static_assert(sizeof(error_message) == 16 || sizeof(void*) != 8);

ZT_DECLARE(const error_message, errortab);

// Longest text of a row of the error-message table: every row's text fits
// the error-text buffer together with the link and the full code.
constexpr size_t ERROR_TEXT_MAX = 48;

// Contributes one row to the error-message table.
#define ERROR_MESSAGE(var, key, code_value, text_value)                            \
  static_assert(sizeof(text_value) - 1 <= ::zuvo::ERROR_TEXT_MAX, "error text too long"); \
  constinit const ::zuvo::error_message var = {code_value, text_value};            \
  ZT_ENTRY(errortab, key, var)

// Formats the text of an error code and its documentation link under
// `link_base` (with or without a trailing slash) into `buf`; returns the
// length the whole text needs, as snprintf does.
int error_message_format(char* buf, size_t size, int32_t rc, const char* link_base);

// The text of an error code with the build's documentation link, in a
// static buffer that the next call overwrites.
const char* error_message_text(int32_t rc);

}  // namespace zuvo
