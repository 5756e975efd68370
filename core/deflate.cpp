// DEFLATE and zlib decompression as a resumable state machine.
//
// Bits are pulled from the input one byte at a time and only when a step
// needs them, so between steps the accumulator holds at most the unread
// bits of one byte. A step that needs more bits than the input has leaves
// everything it has seen in the accumulator and returns; the next call
// repeats the step from the same place. Steps that decode a Huffman code
// and its extra bits consume nothing until both are available.
#include "core/deflate.h"

#include "core/errors.h"
#include "core/lib/string.h"

namespace zuvo {

static constexpr uint32_t DEFLATE_MODULE = 65;

enum : uint8_t {
  RESUME_ZLIB_HEADER,
  RESUME_BLOCK_HEADER,
  RESUME_STORED_HEADER,
  RESUME_STORED_COPY,
  RESUME_DYNAMIC_HEADER,
  RESUME_CODELEN_LENGTHS,
  RESUME_CODE_LENGTHS,
  RESUME_SYMBOL,
  RESUME_DISTANCE,
  RESUME_TRAILER,
  RESUME_FAILED,
};

// Base lengths and extra bits of length codes 257..285, and base distances
// and extra bits of distance codes 0..29.
static constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                             15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
static constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static constexpr uint16_t distance_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic block lists the code-length code lengths.
static constexpr uint8_t codelen_order[DEFLATE_CODELEN_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};

// Results of a Huffman peek besides a symbol.
static constexpr int HUFFMAN_NEED_INPUT = -1;
static constexpr int HUFFMAN_BAD_CODE = -2;

void deflate_init(deflate_state* state, deflate_format format) {
  memset(state, 0, sizeof(*state));
  state->format = format;
  state->resume = format == DEFLATE_ZLIB ? RESUME_ZLIB_HEADER : RESUME_BLOCK_HEADER;
}

// Makes at least `count` bits available; false when the input runs out
// first (what was read stays in the accumulator).
static bool pull_bits(deflate_state* state, deflate_chunk* in, uint32_t count) {
  while (state->bit_count < count) {
    if (in->offset >= in->end) return false;
    state->bits |= static_cast<uint64_t>(in->data[in->offset++]) << state->bit_count;
    state->bit_count += 8;
  }
  return true;
}

static uint32_t take_bits(deflate_state* state, uint32_t count) {
  uint32_t value = static_cast<uint32_t>(state->bits & ((uint64_t{1} << count) - 1));
  state->bits >>= count;
  state->bit_count -= count;
  return value;
}

static void align_to_byte(deflate_state* state) { take_bits(state, state->bit_count % 8); }

// Builds a canonical code from `n` code lengths. Over-subscribed lengths
// always fail; incomplete ones fail unless allowed.
template <unsigned int N>
static bool huffman_build(deflate_huffman<N>* code, const uint8_t* lengths, unsigned int n,
                          bool allow_incomplete) {
  memset(code->count, 0, sizeof(code->count));
  for (unsigned int i = 0; i < n; i++) code->count[lengths[i]]++;
  code->count[0] = 0;
  int32_t left = 1;
  for (unsigned int len = 1; len <= DEFLATE_MAX_BITS; len++) {
    left = (left << 1) - code->count[len];
    if (left < 0) return false;
  }
  uint16_t next[DEFLATE_MAX_BITS + 1];
  next[1] = 0;
  for (unsigned int len = 1; len < DEFLATE_MAX_BITS; len++) next[len + 1] = next[len] + code->count[len];
  for (unsigned int i = 0; i < n; i++) {
    if (lengths[i]) code->symbol[next[lengths[i]]++] = static_cast<uint16_t>(i);
  }
  return left == 0 || allow_incomplete;
}

// Decodes the next symbol without consuming it: the symbol with its code
// length in *len, or HUFFMAN_NEED_INPUT / HUFFMAN_BAD_CODE.
template <unsigned int N>
static int huffman_peek(deflate_state* state, deflate_chunk* in, const deflate_huffman<N>* code,
                        uint32_t* len) {
  int32_t value = 0, first = 0, index = 0;
  for (uint32_t bits = 1; bits <= DEFLATE_MAX_BITS; bits++) {
    if (!pull_bits(state, in, bits)) return HUFFMAN_NEED_INPUT;
    value |= static_cast<int32_t>((state->bits >> (bits - 1)) & 1);
    int32_t count = code->count[bits];
    if (value < first + count) {
      *len = bits;
      return code->symbol[index + value - first];
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return HUFFMAN_BAD_CODE;
}

// Output: bytes past the buffer's end are counted, not written.
static inline void put_byte(deflate_output* out, uint8_t byte) {
  if (out->offset < out->length) out->data[out->offset] = byte;
  out->offset++;
}

static void build_fixed_codes(deflate_state* state) {
  uint8_t* lengths = state->lengths;
  unsigned int i = 0;
  for (; i < 144; i++) lengths[i] = 8;
  for (; i < 256; i++) lengths[i] = 9;
  for (; i < 280; i++) lengths[i] = 7;
  for (; i < DEFLATE_LITLEN_CODES; i++) lengths[i] = 8;
  uint8_t* distances = lengths + DEFLATE_LITLEN_CODES;
  for (i = 0; i < DEFLATE_DISTANCE_CODES; i++) distances[i] = 5;
  huffman_build(&state->litlen, lengths, DEFLATE_LITLEN_CODES, false);
  huffman_build(&state->distance, distances, DEFLATE_DISTANCE_CODES, false);
}

// Builds the codes of a dynamic block from the code lengths just read.
static int build_dynamic_codes(deflate_state* state) {
  const int32_t invalid = error(ZEINVAL, MC_OTHER, DEFLATE_MODULE);
  if (state->lengths[256] == 0) return invalid;  // no end-of-block code
  if (!huffman_build(&state->litlen, state->lengths, state->literal_codes, false)) return invalid;

  uint8_t distances[DEFLATE_DISTANCE_CODES] = {};
  memcpy(distances, state->lengths + state->literal_codes, state->distance_codes);
  unsigned int defined = 0, last = 0;
  for (unsigned int i = 0; i < DEFLATE_DISTANCE_CODES; i++) {
    if (distances[i]) {
      defined++;
      last = i;
    }
  }
  // A single distance code gets a partner of length 1 after it, so the code
  // is complete and the real one keeps the code 0.
  if (defined == 1) distances[last == DEFLATE_DISTANCE_CODES - 1 ? last - 1 : DEFLATE_DISTANCE_CODES - 1] = 1;
  // A block of literals only may define no distance code at all.
  if (!huffman_build(&state->distance, distances, DEFLATE_DISTANCE_CODES, defined == 0)) return invalid;
  return 0;
}

static int inflate_steps(deflate_state* state, deflate_chunk* in, deflate_output* out) {
  const int32_t invalid = error(ZEINVAL, MC_OTHER, DEFLATE_MODULE);
  const int32_t unsupported = error(ZENOTSUP, MC_OTHER, DEFLATE_MODULE);
  for (;;) {
    switch (state->resume) {
      case RESUME_ZLIB_HEADER: {
        if (!pull_bits(state, in, 16)) return 0;
        uint32_t method = take_bits(state, 8);
        uint32_t flags = take_bits(state, 8);
        if ((method & 0x0f) != 8 || (flags & 0x20)) return unsupported;
        state->resume = RESUME_BLOCK_HEADER;
        break;
      }

      case RESUME_BLOCK_HEADER:
        if (!pull_bits(state, in, 3)) return 0;
        state->final_block = static_cast<uint8_t>(take_bits(state, 1));
        state->block_type = static_cast<uint8_t>(take_bits(state, 2));
        if (state->block_type == 0) {
          state->resume = RESUME_STORED_HEADER;
        } else if (state->block_type == 1) {
          build_fixed_codes(state);
          state->resume = RESUME_SYMBOL;
        } else if (state->block_type == 2) {
          state->resume = RESUME_DYNAMIC_HEADER;
        } else {
          return unsupported;
        }
        break;

      case RESUME_STORED_HEADER: {
        align_to_byte(state);
        if (!pull_bits(state, in, 32)) return 0;
        uint32_t len = take_bits(state, 16);
        uint32_t nlen = take_bits(state, 16);
        if (len != (~nlen & 0xffff)) return invalid;
        state->stored_left = len;
        state->resume = RESUME_STORED_COPY;
        break;
      }

      case RESUME_STORED_COPY: {
        while (state->stored_left && state->bit_count >= 8) {
          put_byte(out, static_cast<uint8_t>(take_bits(state, 8)));
          state->stored_left--;
        }
        size_t available = in->end - in->offset;
        size_t count = state->stored_left < available ? state->stored_left : available;
        size_t room = out->offset < out->length ? out->length - out->offset : 0;
        size_t written = count < room ? count : room;
        if (written) memcpy(out->data + out->offset, in->data + in->offset, written);
        out->offset += count;
        in->offset += count;
        state->stored_left -= static_cast<uint32_t>(count);
        if (state->stored_left) return 0;
        state->resume = RESUME_BLOCK_HEADER;
        goto block_end;
      }

      case RESUME_DYNAMIC_HEADER:
        if (!pull_bits(state, in, 14)) return 0;
        state->literal_codes = take_bits(state, 5) + 257;
        state->distance_codes = take_bits(state, 5) + 1;
        state->codelen_codes = take_bits(state, 4) + 4;
        state->lengths_read = 0;
        memset(state->codelen_lengths, 0, sizeof(state->codelen_lengths));
        state->resume = RESUME_CODELEN_LENGTHS;
        break;

      case RESUME_CODELEN_LENGTHS:
        while (state->lengths_read < state->codelen_codes) {
          if (!pull_bits(state, in, 3)) return 0;
          state->codelen_lengths[codelen_order[state->lengths_read++]] =
              static_cast<uint8_t>(take_bits(state, 3));
        }
        if (!huffman_build(&state->codelen, state->codelen_lengths, DEFLATE_CODELEN_CODES, false))
          return invalid;
        state->lengths_read = 0;
        state->resume = RESUME_CODE_LENGTHS;
        break;

      case RESUME_CODE_LENGTHS: {
        uint32_t total = state->literal_codes + state->distance_codes;
        while (state->lengths_read < total) {
          uint32_t len;
          int symbol = huffman_peek(state, in, &state->codelen, &len);
          if (symbol == HUFFMAN_NEED_INPUT) return 0;
          if (symbol < 0) return invalid;
          if (symbol < 16) {
            take_bits(state, len);
            state->lengths[state->lengths_read++] = static_cast<uint8_t>(symbol);
            continue;
          }
          uint32_t extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
          if (!pull_bits(state, in, len + extra)) return 0;
          take_bits(state, len);
          uint32_t repeat = take_bits(state, extra) + (symbol == 18 ? 11 : 3);
          uint8_t value = 0;
          if (symbol == 16) {
            if (state->lengths_read == 0) return invalid;
            value = state->lengths[state->lengths_read - 1];
          }
          if (repeat > total - state->lengths_read) return invalid;
          memset(state->lengths + state->lengths_read, value, repeat);
          state->lengths_read += repeat;
        }
        int rc = build_dynamic_codes(state);
        if (rc) return rc;
        state->resume = RESUME_SYMBOL;
        break;
      }

      case RESUME_SYMBOL:
        for (;;) {
          uint32_t len;
          int symbol = huffman_peek(state, in, &state->litlen, &len);
          if (symbol == HUFFMAN_NEED_INPUT) return 0;
          if (symbol < 0) return invalid;
          if (symbol < 256) {
            take_bits(state, len);
            put_byte(out, static_cast<uint8_t>(symbol));
            continue;
          }
          if (symbol == 256) {
            take_bits(state, len);
            state->resume = RESUME_BLOCK_HEADER;
            goto block_end;
          }
          uint32_t index = static_cast<uint32_t>(symbol) - 257;
          if (index >= array_size(length_base)) return invalid;
          if (!pull_bits(state, in, len + length_extra[index])) return 0;
          take_bits(state, len);
          state->length = length_base[index] + take_bits(state, length_extra[index]);
          state->resume = RESUME_DISTANCE;
          break;
        }
        break;

      case RESUME_DISTANCE: {
        uint32_t len;
        int symbol = huffman_peek(state, in, &state->distance, &len);
        if (symbol == HUFFMAN_NEED_INPUT) return 0;
        if (symbol < 0 || static_cast<uint32_t>(symbol) >= array_size(distance_base)) return invalid;
        if (!pull_bits(state, in, len + distance_extra[symbol])) return 0;
        take_bits(state, len);
        size_t distance = distance_base[symbol] + take_bits(state, distance_extra[symbol]);
        if (distance > out->offset) return invalid;
        // Byte by byte, so an overlapping reference repeats what it has just
        // written. A destination inside the buffer has its source there too.
        for (uint32_t i = 0; i < state->length; i++) {
          if (out->offset < out->length) out->data[out->offset] = out->data[out->offset - distance];
          out->offset++;
        }
        state->resume = RESUME_SYMBOL;
        break;
      }

      case RESUME_TRAILER:
        // The Adler-32 of the data is consumed but not checked.
        align_to_byte(state);
        if (!pull_bits(state, in, 32)) return 0;
        take_bits(state, 32);
        state->resume = DEFLATE_DONE;
        return 0;

      case DEFLATE_DONE:
        return 0;

      default:
        return state->error;
    }
    continue;

  block_end:
    if (state->final_block) state->resume = state->format == DEFLATE_ZLIB ? RESUME_TRAILER : DEFLATE_DONE;
  }
}

int deflate_inflate(deflate_state* state, deflate_chunk* in, deflate_output* out) {
  if (state->resume == RESUME_FAILED) return state->error;
  int rc = inflate_steps(state, in, out);
  if (rc) {
    state->error = rc;
    state->resume = RESUME_FAILED;
  }
  return rc;
}

}  // namespace zuvo
