// DEFLATE decompression (RFC 1951), optionally inside the zlib format
// (RFC 1950). Input may arrive in arbitrary slices: when a slice runs out
// the decompressor suspends where it is and continues with the next one.
// Output goes into one caller-sized buffer; output beyond its end is
// counted but not written, so a caller can also learn the size it needs.
#pragma once

#include "core/types.h"

namespace zuvo {

enum deflate_format : uint8_t {
  DEFLATE_RAW = 0,
  DEFLATE_ZLIB = 1,
};

// Longest Huffman code, and the code counts of each alphabet.
constexpr unsigned int DEFLATE_MAX_BITS = 15;
constexpr unsigned int DEFLATE_LITLEN_CODES = 288;
constexpr unsigned int DEFLATE_DISTANCE_CODES = 32;
constexpr unsigned int DEFLATE_CODELEN_CODES = 19;

// A canonical Huffman code: how many codes of each length, and the symbols
// ordered by code (length first, then symbol value).
template <unsigned int N>
struct deflate_huffman {
  uint16_t count[DEFLATE_MAX_BITS + 1];
  uint16_t symbol[N];
};

// One input slice: bytes data[offset..end) are still to be read.
struct deflate_chunk {
  const uint8_t* data;
  size_t offset;
  size_t end;
};

// The output: `offset` bytes produced so far, of which the first `length`
// fit into `data` (user memory).
struct deflate_output {
  uint8_t* data;
  size_t offset;
  size_t length;
};

// Decompressor state, one per stream.
struct deflate_state {
  uint8_t resume;        // where to continue; DEFLATE_DONE once complete
  uint8_t format;
  uint8_t final_block;   // the current block is the last one
  uint8_t block_type;
  int32_t error;         // status of a failed stream; it must not be used further
  uint64_t bits;         // bit accumulator, least significant bit first
  uint32_t bit_count;
  // Counters of the block being decoded.
  uint32_t stored_left;  // bytes of a stored block still to copy
  uint32_t length;       // length of the pending back-reference
  uint32_t literal_codes;
  uint32_t distance_codes;
  uint32_t codelen_codes;
  uint32_t lengths_read;
  // Code lengths: literal/length codes followed by the distance codes.
  uint8_t lengths[DEFLATE_LITLEN_CODES + DEFLATE_DISTANCE_CODES];
  uint8_t codelen_lengths[DEFLATE_CODELEN_CODES];
  deflate_huffman<DEFLATE_CODELEN_CODES> codelen;
  deflate_huffman<DEFLATE_LITLEN_CODES> litlen;
  deflate_huffman<DEFLATE_DISTANCE_CODES> distance;
};

// The resume point of a complete stream.
constexpr uint8_t DEFLATE_DONE = 0xff;

// Zero-fills the state and records the format.
void deflate_init(deflate_state* state, deflate_format format);

// Decompresses as much as the input allows. Returns 0 both when the slice is
// used up (the state remembers where it was) and when the stream has ended
// (deflate_finished then holds); a negative status on malformed data. The
// slice's offset advances over what was consumed, the output's offset over
// what was produced.
int deflate_inflate(deflate_state* state, deflate_chunk* in, deflate_output* out);

inline bool deflate_finished(const deflate_state* state) { return state->resume == DEFLATE_DONE; }

}  // namespace zuvo
