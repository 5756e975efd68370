// CHAP responses.
#include "core/crypto/chap.h"
#include "core/crypto/crypto_util.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

// Runs a digest over data added piece by piece, keeping its context and the response in one heap
// block. Call begin, add as often as needed, compute once, read the response, then end, which
// invalidates it.
int chap_begin(chap_response* chap, const digest_algorithm* digest) {
  memset(chap, 0, sizeof(*chap));
  // Context first: heap blocks are 8-byte aligned and every context size
  // keeps that alignment for what follows.
  auto* block = static_cast<uint8_t*>(heap_malloc(digest->context_size + digest->digest_size));
  if (!block) return error(ZENOMEM, MC_OTHER, 1);
  chap->digest = digest;
  chap->digest_context = block;
  chap->response = block + digest->context_size;
  chap->response_length = digest->digest_size;
  digest->init(chap->digest_context);
  return 0;
}

void chap_add(chap_response* chap, const void* data, size_t length) {
  chap->digest->update(chap->digest_context, data, length);
}

void chap_compute_response(chap_response* chap) {
  chap->digest->final(chap->digest_context, chap->response);
}

void chap_end(chap_response* chap) {
  // A failed begin leaves the record zeroed, so ending it, or ending twice, does nothing here.
  if (chap->digest_context) {
    // Needs the digest's sizes, so it precedes the memset that clears the pointer to them.
    crypto_wipe(chap->digest_context, chap->digest->context_size + chap->digest->digest_size);
    heap_free(chap->digest_context);
  }
  memset(chap, 0, sizeof(*chap));
}

}  // namespace zuvo
