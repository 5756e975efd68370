// DEFLATE and zlib decompression: streams made by a standard compressor
// (stored, fixed and dynamic blocks, references across blocks), feeding in
// slices, the output rule, and hand-built malformed streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/deflate.h"
#include "core/errors.h"
#include "tests/host/hex.h"

using namespace zuvo;
using zuvo_test::from_hex;
using zuvo_test::to_hex;

namespace {

struct stream_case {
  const char* name;
  deflate_format format;
  const char* compressed;
  const char* plain;
};

// Made with a standard compressor; the comment names the first block's type.
const stream_case streams[] = {
    {"stored_zlib", DEFLATE_ZLIB,  // stored
     "7801015a00a5ff53746f72656420626c6f636b732063617272792074686569722062797465732061732074686579206172"
     "652e2053746f72656420626c6f636b732063617272792074686569722062797465732061732074686579206172652e20"
     "e3e6208f",
     "53746f72656420626c6f636b732063617272792074686569722062797465732061732074686579206172652e2053746f"
     "72656420626c6f636b732063617272792074686569722062797465732061732074686579206172652e20"},
    {"fixed_zlib", DEFLATE_ZLIB,  // fixed codes
     "78014b4c4a4e44450a699915a9290ac9f929a9c500af240b43",
     "61626361626361626361626361626361626320666978656420636f646573"},
    {"dynamic_zlib", DEFLATE_ZLIB,  // dynamic codes, text repeated three times
     "78daed8ecb0dc23010445b9902221ae09a036d2cde3159c55e4b5e2788ee51f85ca881ebcc7bd29b1f2ed5122e5bce55"
     "1cd7d2d21a506673622cb48e7677a4a60ce4d6516cb04b8909857e1b4b405ca116433c31ce87f4c1a513411f90782d5f"
     "633a981a2c3bdf879e30ff437e429e7e6f954a",
     "44796e616d696320487566666d616e20626c6f636b7320646566696e65207468656972206f776e20636f64657320666f"
     "72206c69746572616c732c206c656e6774687320616e642064697374616e6365733b2074686520636f64657320617265"
     "2073656e7420617320636f6465206c656e677468732c207468656d73656c76657320636f6465642e2044796e616d6963"
     "20487566666d616e20626c6f636b7320646566696e65207468656972206f776e20636f64657320666f72206c69746572"
     "616c732c206c656e6774687320616e642064697374616e6365733b2074686520636f646573206172652073656e742061"
     "7320636f6465206c656e677468732c207468656d73656c76657320636f6465642e2044796e616d696320487566666d61"
     "6e20626c6f636b7320646566696e65207468656972206f776e20636f64657320666f72206c69746572616c732c206c65"
     "6e6774687320616e642064697374616e6365733b2074686520636f646573206172652073656e7420617320636f646520"
     "6c656e677468732c207468656d73656c76657320636f6465642e20"},
    // 64 random bytes in a stored block, an empty stored block, then a
    // fixed block repeating them by one reference into the first block.
    {"cross_block_raw", DEFLATE_RAW,  // stored, stored, fixed
     "004000bfffa54dca182530bb1d6d132cded6237b2ed91e3f721fcb1971174494d6493c9d5c3460be31201e69fedaa0ee"
     "e8b9997f5c7c2999fdafe593253cd654af4dfad714000000ffff5b4aa17e00",
     "a54dca182530bb1d6d132cded6237b2ed91e3f721fcb1971174494d6493c9d5c3460be31201e69fedaa0eee8b9997f5c"
     "7c2999fdafe593253cd654af4dfad714a54dca182530bb1d6d132cded6237b2ed91e3f721fcb1971174494d6493c9d5c"
     "3460be31201e69fedaa0eee8b9997f5c7c2999fdafe593253cd654af4dfad714"},
};

struct result {
  int rc;
  bool finished;
  size_t produced;     // the output offset
  size_t consumed;     // input bytes used
  std::vector<uint8_t> out;
};

// Inflates `in` in slices of `slice` bytes (0: all at once) into a buffer
// of `room` bytes.
result inflate(deflate_format format, const std::vector<uint8_t>& in, size_t room, size_t slice = 0) {
  deflate_state state;
  deflate_init(&state, format);
  result r{0, false, 0, 0, std::vector<uint8_t>(room, 0xee)};
  deflate_output out = {r.out.data(), 0, room};
  size_t at = 0;
  do {
    size_t end = slice ? std::min(in.size(), at + slice) : in.size();
    deflate_chunk chunk = {in.data(), at, end};
    r.rc = deflate_inflate(&state, &chunk, &out);
    r.consumed += chunk.offset - at;
    at = end;
  } while (r.rc == 0 && at < in.size());
  r.finished = deflate_finished(&state);
  r.produced = out.offset;
  return r;
}

TEST(Deflate, StandardStreamsWholeAndByteByByte) {
  for (const auto& s : streams) {
    std::vector<uint8_t> in = from_hex(s.compressed), plain = from_hex(s.plain);
    for (size_t slice : {size_t{0}, size_t{1}, size_t{7}}) {
      result r = inflate(s.format, in, plain.size(), slice);
      EXPECT_EQ(r.rc, 0) << s.name << " slice " << slice;
      EXPECT_TRUE(r.finished) << s.name << " slice " << slice;
      EXPECT_EQ(r.consumed, in.size()) << s.name << " slice " << slice;
      EXPECT_EQ(r.produced, plain.size()) << s.name;
      EXPECT_EQ(to_hex(r.out), to_hex(plain)) << s.name << " slice " << slice;
    }
  }
}

TEST(Deflate, TruncatedStreamSuspendsAndDataAfterTheEndIsLeft) {
  std::vector<uint8_t> in = from_hex(streams[2].compressed);
  std::vector<uint8_t> head(in.begin(), in.end() - 10);
  result r = inflate(DEFLATE_ZLIB, head, 1024);
  EXPECT_EQ(r.rc, 0);
  EXPECT_FALSE(r.finished);

  in.push_back(0x55);
  in.push_back(0xaa);
  r = inflate(DEFLATE_ZLIB, in, 1024);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.consumed, in.size() - 2);
}

TEST(Deflate, WrongAdlerTrailerIsNotChecked) {
  std::vector<uint8_t> in = from_hex(streams[1].compressed);
  in.back() ^= 0xff;
  result r = inflate(DEFLATE_ZLIB, in, 64);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.finished);
}

TEST(Deflate, OutputBeyondTheBufferIsCountedNotWritten) {
  for (const auto& s : {streams[0], streams[2], streams[3]}) {
    std::vector<uint8_t> in = from_hex(s.compressed), plain = from_hex(s.plain);
    for (size_t room : {size_t{0}, size_t{10}, plain.size() - 1}) {
      std::vector<uint8_t> buf(room + 16, 0xee);
      deflate_state state;
      deflate_init(&state, s.format);
      deflate_chunk chunk = {in.data(), 0, in.size()};
      deflate_output out = {buf.data(), 0, room};
      ASSERT_EQ(deflate_inflate(&state, &chunk, &out), 0) << s.name;
      EXPECT_TRUE(deflate_finished(&state));
      EXPECT_EQ(out.offset, plain.size()) << s.name;
      EXPECT_EQ(to_hex(buf.data(), room), to_hex(plain.data(), room)) << s.name << " room " << room;
      for (size_t i = room; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xee) << s.name << " room " << room;
    }
  }
}

// Builds DEFLATE streams bit by bit, least significant bit first.
struct bit_writer {
  std::vector<uint8_t> bytes;
  unsigned int used = 0;
  void bits(uint32_t value, unsigned int count) {
    for (unsigned int i = 0; i < count; i++) {
      if (used % 8 == 0) bytes.push_back(0);
      bytes.back() |= ((value >> i) & 1) << (used % 8);
      used++;
    }
  }
  // A Huffman code, most significant bit first.
  void code(uint32_t value, unsigned int len) {
    for (unsigned int i = len; i-- > 0;) bits((value >> i) & 1, 1);
  }
  void align() { used = (used + 7) / 8 * 8; }
};

// Canonical codes for a list of code lengths.
std::vector<uint32_t> canonical(const std::vector<uint8_t>& lengths) {
  unsigned int count[16] = {}, next[16] = {};
  for (uint8_t l : lengths) count[l]++;
  count[0] = 0;
  for (unsigned int len = 1, code = 0; len < 16; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t i = 0; i < lengths.size(); i++) {
    if (lengths[i]) codes[i] = next[lengths[i]]++;
  }
  return codes;
}

// The header of a final dynamic block whose code-length code gives every
// length 0..15 a 4-bit code, so each code length is written as its value.
void dynamic_header(bit_writer& w, const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist) {
  w.bits(1, 1);
  w.bits(2, 2);
  w.bits(static_cast<uint32_t>(lit.size() - 257), 5);
  w.bits(static_cast<uint32_t>(dist.size() - 1), 5);
  w.bits(15, 4);  // all 19 code-length code lengths
  static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (uint8_t symbol : order) w.bits(symbol < 16 ? 4 : 0, 3);
  for (uint8_t l : lit) w.code(l, 4);
  for (uint8_t l : dist) w.code(l, 4);
}

TEST(Deflate, SingleDistanceCodeIsCompletedWithAPartner) {
  // Literal 'a' (1 bit), end of block and length 3 (2 bits each); one
  // distance code: distance 1, 1 bit.
  std::vector<uint8_t> lit(258, 0), dist(1, 1);
  lit['a'] = 1;
  lit[256] = 2;
  lit[257] = 2;
  std::vector<uint32_t> codes = canonical(lit);
  bit_writer w;
  dynamic_header(w, lit, dist);
  w.code(codes['a'], 1);
  w.code(codes[257], 2);
  w.code(0, 1);  // distance code 0: distance 1
  w.code(codes[257], 2);
  w.code(0, 1);
  w.code(codes[256], 2);
  result r = inflate(DEFLATE_RAW, w.bytes, 16);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + r.produced), "aaaaaaa");

  // The partner code itself is no distance.
  bit_writer bad;
  dynamic_header(bad, lit, dist);
  bad.code(codes['a'], 1);
  bad.code(codes[257], 2);
  bad.code(1, 1);
  EXPECT_EQ(inflate(DEFLATE_RAW, bad.bytes, 16).rc, error(ZEINVAL, MC_OTHER, 65));
}

TEST(Deflate, MalformedAndUnsupportedStreams) {
  const int32_t invalid = error(ZEINVAL, MC_OTHER, 65);
  const int32_t unsupported = error(ZENOTSUP, MC_OTHER, 65);
  struct row {
    const char* what;
    deflate_format format;
    std::vector<uint8_t> in;
    int32_t rc;
  };
  std::vector<row> rows;

  rows.push_back({"zlib method 7", DEFLATE_ZLIB, {0x77, 0x01, 0x03, 0x00}, unsupported});
  rows.push_back({"preset dictionary", DEFLATE_ZLIB, {0x78, 0x20, 0, 0, 0, 0, 0x03, 0x00}, unsupported});

  bit_writer type3;
  type3.bits(1, 1);
  type3.bits(3, 2);
  rows.push_back({"block type 3", DEFLATE_RAW, type3.bytes, unsupported});

  rows.push_back({"stored NLEN mismatch", DEFLATE_RAW, {0x01, 0x03, 0x00, 0xfc, 0xfe, 'a', 'b', 'c'}, invalid});

  // Fixed block: length 3 (code 257 = 7-bit 0000001), distance code 0.
  bit_writer before_start;
  before_start.bits(1, 1);
  before_start.bits(1, 2);
  before_start.code(1, 7);
  before_start.code(0, 5);
  rows.push_back({"reference before the start", DEFLATE_RAW, before_start.bytes, invalid});

  // Fixed block: literal 'x' (8-bit 0x30 + 'x'), then length 3 at distance 2.
  bit_writer one_too_far;
  one_too_far.bits(1, 1);
  one_too_far.bits(1, 2);
  one_too_far.code(0x30 + 'x', 8);
  one_too_far.code(1, 7);
  one_too_far.code(1, 5);
  rows.push_back({"reference one byte too far", DEFLATE_RAW, one_too_far.bytes, invalid});

  // Fixed block: distance code 30 does not exist.
  bit_writer distance30;
  distance30.bits(1, 1);
  distance30.bits(1, 2);
  distance30.code(0x30 + 'x', 8);
  distance30.code(1, 7);
  distance30.code(30, 5);
  rows.push_back({"distance code 30", DEFLATE_RAW, distance30.bytes, invalid});

  // Fixed block: length code 286 (8-bit 0xc0 + 6) does not exist.
  bit_writer length286;
  length286.bits(1, 1);
  length286.bits(1, 2);
  length286.code(0xc0 + 6, 8);
  rows.push_back({"length code 286", DEFLATE_RAW, length286.bytes, invalid});

  std::vector<uint8_t> lit(257, 8), dist(1, 1);  // 257 codes of 8 bits: over-subscribed
  bit_writer over;
  dynamic_header(over, lit, dist);
  rows.push_back({"over-subscribed literal code", DEFLATE_RAW, over.bytes, invalid});

  std::vector<uint8_t> few(257, 0);
  few['a'] = 2;
  few[256] = 2;  // half the code space unused
  bit_writer incomplete;
  dynamic_header(incomplete, few, dist);
  rows.push_back({"incomplete literal code", DEFLATE_RAW, incomplete.bytes, invalid});

  std::vector<uint8_t> no_end(257, 0);
  no_end['a'] = 1;
  no_end['b'] = 1;
  bit_writer missing_end;
  dynamic_header(missing_end, no_end, dist);
  rows.push_back({"no end-of-block code", DEFLATE_RAW, missing_end.bytes, invalid});

  // Code lengths through a real code-length code: a repeat (16) first.
  bit_writer repeat_first;
  repeat_first.bits(1, 1);
  repeat_first.bits(2, 2);
  repeat_first.bits(0, 5);
  repeat_first.bits(0, 5);
  repeat_first.bits(0, 4);  // four code-length codes: 16, 17, 18, 0
  for (int i = 0; i < 4; i++) repeat_first.bits(2, 3);
  repeat_first.code(1, 2);  // symbol 16 (codes go 0, 16, 17, 18)
  repeat_first.bits(0, 2);
  rows.push_back({"repeat with no previous length", DEFLATE_RAW, repeat_first.bytes, invalid});

  bit_writer repeat_over;
  repeat_over.bits(1, 1);
  repeat_over.bits(2, 2);
  repeat_over.bits(0, 5);
  repeat_over.bits(0, 5);
  repeat_over.bits(0, 4);
  for (int i = 0; i < 4; i++) repeat_over.bits(2, 3);
  for (int i = 0; i < 2; i++) {
    repeat_over.code(3, 2);  // symbol 18: 11 + 127 zeros
    repeat_over.bits(127, 7);
  }
  rows.push_back({"zero run past the last length", DEFLATE_RAW, repeat_over.bytes, invalid});

  bit_writer bad_clen;
  bad_clen.bits(1, 1);
  bad_clen.bits(2, 2);
  bad_clen.bits(0, 5);
  bad_clen.bits(0, 5);
  bad_clen.bits(0, 4);
  for (int i = 0; i < 4; i++) bad_clen.bits(1, 3);  // four codes of 1 bit
  rows.push_back({"over-subscribed code-length code", DEFLATE_RAW, bad_clen.bytes, invalid});

  for (const auto& r : rows) {
    for (size_t slice : {size_t{0}, size_t{1}}) {
      result got = inflate(r.format, r.in, 64, slice);
      EXPECT_EQ(got.rc, r.rc) << r.what << " slice " << slice;
    }
  }
}

TEST(Deflate, AFailedStreamKeepsFailing) {
  deflate_state state;
  deflate_init(&state, DEFLATE_RAW);
  uint8_t bad[] = {0x01, 0x03, 0x00, 0xfc, 0xfe, 'a', 'b', 'c'};
  uint8_t buf[8];
  deflate_chunk chunk = {bad, 0, sizeof(bad)};
  deflate_output out = {buf, 0, sizeof(buf)};
  int rc = deflate_inflate(&state, &chunk, &out);
  EXPECT_EQ(rc, error(ZEINVAL, MC_OTHER, 65));
  uint8_t good[] = {0x01, 0x01, 0x00, 0xfe, 0xff, 'a'};
  chunk = {good, 0, sizeof(good)};
  EXPECT_EQ(deflate_inflate(&state, &chunk, &out), rc);
  EXPECT_FALSE(deflate_finished(&state));
}

}  // namespace
