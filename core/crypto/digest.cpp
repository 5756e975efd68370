// Helpers common to every digest.
#include "core/crypto/digest.h"

namespace zuvo {

void digest_once(const digest_algorithm* digest, const void* data, size_t length, void* output) {
  digest_context_buffer ctx;
  digest->init(ctx.bytes);
  digest->update(ctx.bytes, data, length);
  digest->final(ctx.bytes, output);
}

}  // namespace zuvo
