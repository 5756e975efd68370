// ANSI escape sequence parser.
#include "ui/ansi_escape.h"

namespace zuvo {

static constexpr int ESCAPE = 0x1b;
// Parameters stop growing here: a long digit run is bad input, not a number.
static constexpr int32_t ANSI_PARAM_LIMIT = 0x7fffffff / 10 - 9;

int ansi_escape_feed(ansi_escape_context* ctx, int character) {
  if (ctx->count == 0) {
    if (character != ESCAPE) return character;
    ctx->count = 1;
    for (auto& p : ctx->params) p = -1;
    ctx->function = 0;
    return -1;
  }

  if (character == '[') return -1;  // accepted with or without the bracket

  if (character >= '0' && character <= '9') {
    int32_t& p = ctx->params[ctx->count - 1];
    if (p < 0) p = 0;
    if (p <= ANSI_PARAM_LIMIT) p = p * 10 + (character - '0');
    return -1;
  }

  if (character == ';') {
    if (static_cast<unsigned int>(ctx->count) >= ANSI_ESCAPE_MAX_PARAMS)
      ctx->count = 0;  // too many parameters: the sequence is dropped
    else
      ctx->count++;
    return -1;
  }

  ctx->function = (ctx->function << 8) | (static_cast<uint32_t>(character) & 0xff);
  if ((character >= 0x20 && character <= 0x2f) || character == '?') return -1;

  unsigned int count = static_cast<unsigned int>(ctx->count);
  ctx->count = 0;
  if (ctx->handlers) {
    for (const ansi_escape_handler* h = ctx->handlers; h->function; h++) {
      if (h->function == ctx->function) {
        h->handle(ctx, count, ctx->params);
        break;
      }
    }
  }
  return -1;
}

}  // namespace zuvo
