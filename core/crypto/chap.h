// CHAP response computation (RFC 1994): the caller feeds the identifier,
// the secret and the challenge, in that order, with chap_add.
#pragma once

#include "core/crypto/digest.h"

namespace zuvo {

struct chap_response {
  const digest_algorithm* digest;
  void* digest_context;
  uint8_t* response;
  size_t response_length;  // the digest size
};

// Allocates the context and the response in one block and starts the digest.
int chap_begin(chap_response* chap, const digest_algorithm* digest);
void chap_add(chap_response* chap, const void* data, size_t length);
void chap_compute_response(chap_response* chap);
// Frees the allocation and zeroes the record.
void chap_end(chap_response* chap);

}  // namespace zuvo
