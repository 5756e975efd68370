// Message digests behind one record type.
#pragma once

#include "core/types.h"

namespace zuvo {

// A digest algorithm. The caller supplies a context buffer of context_size
// bytes (8-byte aligned); update may be called any number of times; final
// writes digest_size bytes and leaves the context unusable until init.
struct digest_algorithm {
  const char* name;
  size_t context_size;
  size_t block_size;
  size_t digest_size;
  void (*init)(void* context);
  void (*update)(void* context, const void* data, size_t length);
  void (*final)(void* context, void* output);
};
static_assert(sizeof(digest_algorithm) == 56 || sizeof(void*) != 8);

constexpr size_t MD5_CONTEXT_SIZE = 88;
constexpr size_t MD5_DIGEST_SIZE = 16;
constexpr size_t SHA1_CONTEXT_SIZE = 92;
constexpr size_t SHA1_DIGEST_SIZE = 20;
constexpr size_t SHA256_CONTEXT_SIZE = 112;
constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA224_DIGEST_SIZE = 28;
constexpr size_t SHA512_CONTEXT_SIZE = 216;
constexpr size_t SHA512_DIGEST_SIZE = 64;
constexpr size_t SHA384_DIGEST_SIZE = 48;

// Bounds over every algorithm, for buffers that serve any of them.
constexpr size_t DIGEST_MAX_CONTEXT_SIZE = SHA512_CONTEXT_SIZE;
constexpr size_t DIGEST_MAX_BLOCK_SIZE = 128;
constexpr size_t DIGEST_MAX_SIZE = SHA512_DIGEST_SIZE;

// A context buffer large enough for any algorithm.
struct alignas(8) digest_context_buffer {
  uint8_t bytes[DIGEST_MAX_CONTEXT_SIZE];
};

extern const digest_algorithm md5_algorithm;
extern const digest_algorithm sha1_algorithm;
extern const digest_algorithm sha224_algorithm;
extern const digest_algorithm sha256_algorithm;
extern const digest_algorithm sha384_algorithm;
extern const digest_algorithm sha512_algorithm;

// One-shot digest of a single buffer.
void digest_once(const digest_algorithm* digest, const void* data, size_t length, void* output);

}  // namespace zuvo
