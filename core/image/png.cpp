// PNG decoding: chunks are walked in order; IHDR sizes the pixel buffer and
// the decompressed data, IDAT feeds the zlib stream, and IEND unfilters the
// rows and converts each interlace pass into pixels. Every supported bit
// depth and colour type is reduced to 8 bits per component, with alpha
// multiplied in.
#include "core/image/png.h"
#include "core/byteorder.h"

#include "core/deflate.h"
#include "core/errors.h"
#include "core/image/image.h"
#include "core/image/pixbuf.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/umalloc.h"

namespace zuvo {

static constexpr uint32_t PNG_MODULE = 7;

constinit const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// Colour-type bits.
enum : uint8_t {
  PNG_COLOUR_PALETTE = 0x01,
  PNG_COLOUR_RGB = 0x02,
  PNG_COLOUR_ALPHA = 0x04,
};

static constexpr uint32_t chunk_type(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 | static_cast<uint8_t>(name[3]);
}
static constexpr uint32_t PNG_IHDR = chunk_type("IHDR");
static constexpr uint32_t PNG_PLTE = chunk_type("PLTE");
static constexpr uint32_t PNG_IDAT = chunk_type("IDAT");
static constexpr uint32_t PNG_IEND = chunk_type("IEND");

// Where each Adam7 pass starts and how far apart its pixels are.
struct png_interlace {
  uint8_t x0, y0, dx, dy;
};
static constexpr png_interlace adam7_passes[7] = {
    {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2},
};
static constexpr png_interlace whole_image = {0, 0, 1, 1};

struct png_context {
  pixel_buffer* pixbuf;     // from IHDR; none before
  uint8_t depth;
  uint8_t colour_type;
  uint8_t channels;
  uint8_t passes;
  bool ended;               // IEND has converted the data
  uint32_t palette[256];
  uint8_t* raw;             // decompressed data (user memory)
  size_t raw_len;           // what IHDR says it must come to
  deflate_output out;       // its offset counts what has been decompressed
  deflate_state deflate;
};

static const png_interlace& png_pass(const png_context* ctx, unsigned int pass) {
  return ctx->passes == 1 ? whole_image : adam7_passes[pass];
}

// Pixels of a pass across a dimension of `size` pixels.
static uint32_t pass_extent(uint32_t size, uint8_t start, uint8_t step) {
  if (size <= start) return 0;
  return static_cast<uint32_t>((static_cast<uint64_t>(size) - start + step - 1) / step);
}

// Bytes of one row of a pass, without its filter byte.
static size_t png_row_bytes(const png_context* ctx, uint32_t width) {
  return static_cast<size_t>((static_cast<uint64_t>(width) * ctx->channels * ctx->depth + 7) / 8);
}

static int png_ihdr(png_context* ctx, const uint8_t* data, size_t len) {
  if (len != 13 || ctx->pixbuf) return error(ZEINVAL, MC_IMAGE, PNG_MODULE);
  uint32_t width = load_be32(data);
  uint32_t height = load_be32(data + 4);
  uint8_t depth = data[8], colour_type = data[9];
  uint8_t compression = data[10], filter = data[11], interlace = data[12];
  if (compression != 0 || filter != 0 || interlace > 1) return error(ZENOTSUP, MC_IMAGE, PNG_MODULE);

  ctx->pixbuf = pixel_buffer_alloc(width, height);
  if (!ctx->pixbuf) return error(ZENOMEM, MC_IMAGE, PNG_MODULE);
  if (depth == 0 || (depth & (depth - 1))) return error(ZEINVAL, MC_IMAGE, PNG_MODULE);
  ctx->depth = depth;
  ctx->colour_type = colour_type;
  if (colour_type & PNG_COLOUR_PALETTE) {
    ctx->channels = 1;
  } else {
    ctx->channels = (colour_type & PNG_COLOUR_RGB) ? 3 : 1;
    if (colour_type & PNG_COLOUR_ALPHA) ctx->channels++;
  }
  ctx->passes = interlace ? 7 : 1;

  // The pixel count fits 32 bits and a pixel is at most 64 bytes, so the
  // sum cannot overflow 64 bits.
  uint64_t total = 0;
  for (unsigned int pass = 0; pass < ctx->passes; pass++) {
    const png_interlace& p = png_pass(ctx, pass);
    uint32_t pass_width = pass_extent(width, p.x0, p.dx);
    uint32_t pass_height = pass_extent(height, p.y0, p.dy);
    if (!pass_width || !pass_height) continue;
    total += static_cast<uint64_t>(pass_height) * (1 + png_row_bytes(ctx, pass_width));
  }
  if (total > SIZE_MAX) return error(ZENOMEM, MC_IMAGE, PNG_MODULE);
  ctx->raw_len = static_cast<size_t>(total);
  ctx->raw = static_cast<uint8_t*>(umalloc(ctx->raw_len));
  if (!ctx->raw) return error(ZENOMEM, MC_IMAGE, PNG_MODULE);
  ctx->out = {ctx->raw, 0, ctx->raw_len};
  return 0;
}

static int png_plte(png_context* ctx, const uint8_t* data, size_t len) {
  size_t count = len / 3;
  if (count > array_size(ctx->palette)) count = array_size(ctx->palette);
  for (size_t i = 0; i < count; i++, data += 3) {
    ctx->palette[i] = static_cast<uint32_t>(data[0]) << 16 | static_cast<uint32_t>(data[1]) << 8 | data[2];
  }
  return 0;
}

static int png_idat(png_context* ctx, const uint8_t* data, size_t len) {
  // Data before IHDR would land at offsets the decompressed buffer does
  // not have yet.
  if (!ctx->pixbuf) return error(ZEINVAL, MC_IMAGE, PNG_MODULE);
  deflate_chunk in = {data, 0, len};
  return deflate_inflate(&ctx->deflate, &in, &ctx->out);
}

static uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int32_t p = static_cast<int32_t>(a) + b - c;
  int32_t pa = p > a ? p - a : a - p;
  int32_t pb = p > b ? p - b : b - p;
  int32_t pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Reconstructs the rows of one pass in place; each row is a filter byte
// and `row_bytes` bytes.
static int png_unfilter(png_context* ctx, uint8_t* rows, uint32_t height, size_t row_bytes) {
  size_t pixel_bytes = (static_cast<size_t>(ctx->channels) * ctx->depth + 7) / 8;
  const uint8_t* above = nullptr;
  for (uint32_t y = 0; y < height; y++) {
    uint8_t* row = rows + static_cast<size_t>(y) * (row_bytes + 1);
    uint8_t filter = row[0];
    uint8_t* cur = row + 1;
    if (filter >= 5) return error(ZENOTSUP, MC_IMAGE, PNG_MODULE);
    for (size_t i = 0; i < row_bytes; i++) {
      uint8_t a = i >= pixel_bytes ? cur[i - pixel_bytes] : 0;
      uint8_t b = above ? above[i] : 0;
      uint8_t c = above && i >= pixel_bytes ? above[i - pixel_bytes] : 0;
      switch (filter) {
        case 1: cur[i] = static_cast<uint8_t>(cur[i] + a); break;
        case 2: cur[i] = static_cast<uint8_t>(cur[i] + b); break;
        case 3: cur[i] = static_cast<uint8_t>(cur[i] + ((a + b) >> 1)); break;
        case 4: cur[i] = static_cast<uint8_t>(cur[i] + paeth(a, b, c)); break;
        default: break;
      }
    }
    above = cur;
  }
  return 0;
}

// One sample of a row: samples narrower than a byte are packed from the
// most significant bits; wider ones contribute their most significant byte.
static uint32_t png_sample(const png_context* ctx, const uint8_t* row, uint32_t x, unsigned int channel) {
  uint64_t bit = (static_cast<uint64_t>(x) * ctx->channels + channel) * ctx->depth;
  uint8_t byte = row[bit / 8];
  if (ctx->depth >= 8) return byte;
  unsigned int shift = 8 - ctx->depth - static_cast<unsigned int>(bit % 8);
  return (byte >> shift) & ((1u << ctx->depth) - 1);
}

static uint32_t png_pixel(const png_context* ctx, const uint8_t* row, uint32_t x) {
  if (ctx->colour_type & PNG_COLOUR_PALETTE) return ctx->palette[png_sample(ctx, row, x, 0)];
  uint64_t max = ctx->depth >= 8 ? 0xff : (1u << ctx->depth) - 1;
  uint64_t alpha = (ctx->colour_type & PNG_COLOUR_ALPHA) ? png_sample(ctx, row, x, ctx->channels - 1u) : max;
  bool rgb = ctx->colour_type & PNG_COLOUR_RGB;
  uint32_t pixel = 0;
  for (unsigned int component = 0; component < 3; component++) {
    uint64_t sample = png_sample(ctx, row, x, rgb ? component : 0);
    uint64_t value = ((alpha * sample * 0xff00) / max / max + 128) / 256;
    pixel = pixel << 8 | static_cast<uint32_t>(value);
  }
  return pixel;
}

static int png_iend(png_context* ctx, const uint8_t*, size_t) {
  if (!ctx->pixbuf || ctx->ended || !deflate_finished(&ctx->deflate) || ctx->out.offset != ctx->raw_len)
    return error(ZEINVAL, MC_IMAGE, PNG_MODULE);
  ctx->ended = true;
  pixel_buffer* pixbuf = ctx->pixbuf;
  uint8_t* rows = ctx->raw;
  for (unsigned int pass = 0; pass < ctx->passes; pass++) {
    const png_interlace& p = png_pass(ctx, pass);
    uint32_t pass_width = pass_extent(pixbuf->width, p.x0, p.dx);
    uint32_t pass_height = pass_extent(pixbuf->height, p.y0, p.dy);
    if (!pass_width || !pass_height) continue;
    size_t row_bytes = png_row_bytes(ctx, pass_width);
    int rc = png_unfilter(ctx, rows, pass_height, row_bytes);
    if (rc) return rc;
    for (uint32_t y = 0; y < pass_height; y++) {
      const uint8_t* row = rows + static_cast<size_t>(y) * (row_bytes + 1) + 1;
      uint32_t* out = pixbuf->data + (static_cast<size_t>(p.y0) + static_cast<size_t>(y) * p.dy) * pixbuf->width;
      for (uint32_t x = 0; x < pass_width; x++) out[p.x0 + static_cast<size_t>(x) * p.dx] = png_pixel(ctx, row, x);
    }
    rows += static_cast<size_t>(pass_height) * (row_bytes + 1);
  }
  return 0;
}

struct png_chunk_handler {
  uint32_t type;
  int (*handle)(png_context* ctx, const uint8_t* data, size_t len);
};
static constexpr png_chunk_handler png_chunk_handlers[] = {
    {PNG_IHDR, png_ihdr},
    {PNG_PLTE, png_plte},
    {PNG_IDAT, png_idat},
    {PNG_IEND, png_iend},
};

int png_probe(image* img) {
  if (img->len < sizeof(png_signature) || memcmp(img->data, png_signature, sizeof(png_signature)) != 0)
    return error(ZENOEXEC, MC_IMAGE, PNG_MODULE);
  return 0;
}

static int png_decode(png_context* ctx, const uint8_t* data, size_t len) {
  size_t offset = sizeof(png_signature);
  uint32_t last_type = 0;
  while (offset < len) {
    size_t left = len - offset;
    if (left < 12) return error(ZEINVAL, MC_IMAGE, PNG_MODULE);
    uint32_t chunk_len = load_be32(data + offset);
    uint32_t type = load_be32(data + offset + 4);
    if (static_cast<uint64_t>(chunk_len) + 12 > left) return error(ZEINVAL, MC_IMAGE, PNG_MODULE);
    const png_chunk_handler* handler = nullptr;
    for (const auto& h : png_chunk_handlers) {
      if (h.type == type) handler = &h;
    }
    if (handler) {
      int rc = handler->handle(ctx, data + offset + 8, chunk_len);
      if (rc) return rc;
    } else if (!(type & 0x20000000)) {
      // Bit 5 of the first type byte clear: a critical chunk we cannot skip.
      return error(ZENOTSUP, MC_IMAGE, PNG_MODULE);
    }
    offset += static_cast<size_t>(chunk_len) + 12;  // data and the unchecked CRC
    last_type = type;
  }
  if (last_type != PNG_IEND) return error(ZEINVAL, MC_IMAGE, PNG_MODULE);
  return 0;
}

int png_pixbuf(image* img, pixel_buffer** pixbuf) {
  *pixbuf = nullptr;
  png_context* ctx = static_cast<png_context*>(heap_zalloc(sizeof(*ctx)));
  if (!ctx) return error(ZENOMEM, MC_IMAGE, PNG_MODULE);
  deflate_init(&ctx->deflate, DEFLATE_ZLIB);
  int rc = png_decode(ctx, static_cast<const uint8_t*>(img->data), img->len);
  if (rc == 0) *pixbuf = pixel_buffer_get(ctx->pixbuf);
  pixel_buffer_put(ctx->pixbuf);
  ufree(ctx->raw);
  heap_free(ctx);
  return rc;
}

constinit image_type png_image_type = {"PNG", png_probe, nullptr, png_pixbuf};
IMAGE_TYPE(png_image_type, ZT_IMAGE_PNG);

}  // namespace zuvo
