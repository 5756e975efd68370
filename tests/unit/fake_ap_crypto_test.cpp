// The test access point's own cryptography (OpenSSL and test-only code)
// against published vectors, so that the station's agreement with it means
// agreement with the standard.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/host/fake_ap_wpa.h"
#include "tests/host/hex.h"

using namespace zuvo_test;
using namespace zuvo_test::apcrypto;

namespace {

std::string hex_of(const bytes& b) { return to_hex(b); }

// The lengths matter as much as the digests. SHA-1 yields 20 bytes per block, so 20 is one whole
// block, 32 takes a second block cut to 12 bytes, and 25 a second cut to 5.
TEST(FakeApCrypto, Pbkdf2PassphraseAndRfc6070Vectors) {
  const struct {
    const char* pass;
    std::string salt;
    int iterations;
    size_t len;
    const char* want;
  } rows[] = {
      // IEEE 802.11 passphrase-to-PSK vectors.
      {"password", "IEEE", 4096, 32, "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
      {"ThisIsAPassword", "ThisIsASSID", 4096, 32,
       "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", 4096, 32,
       "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
      // RFC 6070.
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
  };
  for (const auto& r : rows) EXPECT_EQ(hex_of(pbkdf2_sha1(r.pass, r.salt, r.iterations, r.len)), r.want) << r.salt;
}

TEST(FakeApCrypto, PrfAndHmacVectors) {
  // IEEE 802.11 PRF vector: key 20 × 0x0b, "prefix", "Hi There".
  bytes key(20, 0x0b);
  // 64 bytes need four HMAC-SHA1 blocks: three whole ones and 4 bytes of the last, so both the
  // block counter and the final cut are checked.
  EXPECT_EQ(hex_of(prf(key, "prefix", bytes_of("Hi There"), 64)),
            "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
            "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a");
  // RFC 2202 case 2 for both digests.
  std::string what = "what do ya want for nothing?";
  auto data = reinterpret_cast<const uint8_t*>(what.data());
  // The flag picks the digest: true gives MD5 with 16 bytes, false SHA-1 with 20.
  EXPECT_EQ(hex_of(hmac(true, bytes_of("Jefe"), data, what.size())), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hex_of(hmac(false, bytes_of("Jefe"), data, what.size())),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(FakeApCrypto, KeyWrapRc4AndCrcVectors) {
  // RFC 3394 4.1.
  EXPECT_EQ(hex_of(aes_wrap(from_hex("000102030405060708090a0b0c0d0e0f"),
                            from_hex("00112233445566778899aabbccddeeff"))),
            "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
  // RFC 6229, 40-bit key; the discard skips exactly that much stream.
  auto rc4key = from_hex("0102030405");
  // Encrypting zeros yields the bare key stream, which is what the vector lists.
  EXPECT_EQ(hex_of(rc4(rc4key, 0, bytes(16, 0))), "b2396305f03dc027ccc3524a0a1118a8");
  // 272 is 256 discarded bytes plus the 16 compared, so an offset wrong by even one byte shows up.
  bytes stream = rc4(rc4key, 0, bytes(272, 0));
  EXPECT_EQ(rc4(rc4key, 256, bytes(16, 0)), bytes(stream.begin() + 256, stream.end()));
  const char* check = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xcbf43926u);
}

TEST(FakeApCrypto, TkipMixingAndMichaelVectors) {
  // The first two rows differ only in iv16, so their phase 1 words are equal. The last two step
  // iv16 from 0xffff to 0 with iv32 one higher, which changes the phase 1 words as well.
  const struct {
    const char* tk;
    const char* ta;
    uint32_t iv32;
    uint16_t iv16;
    uint16_t p1k[5];
    const char* rc4key;
  } rows[] = {
      {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 0,
       {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8}, "00200033ea8d2f60ca6d1374234a660b"},
      {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 1,
       {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8}, "00200190ffdc314389a9d9d074fd20aa"},
      {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd43, 0xffff,
       {0x7c67, 0x49d7, 0x9724, 0xb5e9, 0xb4f1}, "ff7fff93810fc6e58f5dd326251544ce"},
      {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd44, 0x0000,
       {0x5a5d, 0x73a8, 0xa859, 0x2ec1, 0xdc8b}, "002000498ca471fcfbfaa16e3610f005"},
  };
  for (const auto& r : rows) {
    auto tk = from_hex(r.tk), ta = from_hex(r.ta);
    uint16_t p1k[5];
    tkip_phase1(tk.data(), ta.data(), r.iv32, p1k);
    for (int i = 0; i < 5; i++) EXPECT_EQ(p1k[i], r.p1k[i]) << r.tk << " word " << i;
    uint8_t key[16];
    // Phase 2 runs on the words just computed, so an error in phase 1 fails here too. The first
    // three key bytes come from iv16 alone: 0xffff gives ff, 7f, ff.
    tkip_phase2(p1k, tk.data(), r.iv16, key);
    EXPECT_EQ(to_hex(key, 16), r.rc4key);
  }
  // Michael: each row's key is the previous row's MIC.
  const struct {
    const char* msg;
    const char* mic;
  } mics[] = {{"", "82925c1ca1d130b8"},     {"M", "434721ca40639b3f"},   {"Mi", "e8f9becae97e5d29"},
              {"Mic", "90038fc6cf13c1db"},  {"Mich", "d55e100510128986"}, {"Michael", "0a942b124ecaa546"}};
  uint8_t mkey[8] = {};
  for (const auto& m : mics) {
    uint8_t mic[8];
    // Message lengths 0 to 4 and 7 leave every remainder modulo 4, which exercises each form of
    // the padding.
    michael(mkey, reinterpret_cast<const uint8_t*>(m.msg), strlen(m.msg), mic);
    EXPECT_EQ(to_hex(mic, 8), m.mic) << m.msg;
    // The computed MIC is carried on, not the expected one, so one wrong row makes the later ones
    // fail as well. Rows can't be reordered or dropped.
    memcpy(mkey, mic, 8);
  }
}

TEST(FakeApCrypto, CcmpMpduVectorAndTamperedFrames) {
  // The IEEE 802.11 CCMP test MPDU.
  auto tk = from_hex("c97c1f67ce371185514a8a19f2bdd52f");
  auto clear = from_hex("0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033"
                        "f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050");
  // Clears the protected flag, 0x48 to 0x08. The expected output has it set again, so protecting
  // must set it and unprotecting must clear it for the round trip to match.
  clear[1] &= static_cast<uint8_t>(~0x40);
  // By row: the 24-byte header, the 8-byte CCMP header, 20 bytes of ciphertext and the 8-byte MIC.
  // The packet number 0xb5039776e70c is split low bytes first: 0c e7, then 76 97 03 b5 after the
  // reserved and key id bytes.
  const char* want =
      "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033"
      "0ce70020769703b5"
      "f3d0a2fe9a3dbf2342a643e43246e80c3c04d019"
      "7845ce0b16f97623";
  bytes prot = ccmp_protect(tk, 0xb5039776e70cULL, 0, clear);
  EXPECT_EQ(hex_of(prot), want);
  bytes back;
  uint64_t pn = 0;
  ASSERT_TRUE(ccmp_unprotect(tk, prot, &back, &pn));
  EXPECT_EQ(back, clear);
  EXPECT_EQ(pn, 0xb5039776e70cULL);
  // One place in each part: the receiver address, the packet number's low byte, the ciphertext and
  // the MIC.
  for (size_t at : {size_t(4), size_t(24), size_t(40), prot.size() - 1}) {
    bytes bad = prot;
    bad[at] ^= 1;
    EXPECT_FALSE(ccmp_unprotect(tk, bad, &back, &pn)) << at;
  }
}

TEST(FakeApCrypto, TkipAndWepFramesRoundTripAndRefuseTampering) {
  // 32 bytes: the temporal key in the first 16, then two Michael keys of 8 bytes at offsets 16 and
  // 24, which the second argument selects.
  bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  bytes frame = from_hex("0802000002000000000102aa0000000a02cc0000000c1000aaaa030000000800450000");
  bytes prot = tkip_protect(key, 16, 0x123456789aULL, 0, frame);
  bytes back;
  uint64_t tsc = 0;
  ASSERT_TRUE(tkip_unprotect(key, 16, prot, &back, &tsc));
  EXPECT_EQ(back, frame);
  EXPECT_EQ(tsc, 0x123456789aULL);
  // The temporal key is the same, so decryption still works and only the Michael check can refuse
  // the frame.
  EXPECT_FALSE(tkip_unprotect(key, 24, prot, &back, &tsc)) << "other direction's Michael key";
  // Byte 30 lies in the extended IV after the 24-byte header, so the flip changes the sequence
  // counter and with it the per-packet key.
  prot[30] ^= 1;
  EXPECT_FALSE(tkip_unprotect(key, 16, prot, &back, &tsc));

  // WEP against a frame made with another independent ARC4 and CRC-32.
  fake_ap_wep wep("zuvo1");
  // The first address equals bssid below. Unprotecting works in place: 56 bytes become 48 as the
  // 4-byte IV field and the 4-byte check value go, and 0x42 in the second byte becomes 0x02.
  wframe f = from_hex(
      "084200000203040506071112131415162223242526271000a1b2c30032e8b15358be28b2d68bb221fba2af1c42"
      "c2c1250b09b517352995df");
  fake_air air;
  const uint8_t bssid[6] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  fake_ap ap(&air, "old-wep", bssid, 1, -40, fake_ap::WEP);
  ASSERT_TRUE(wep.unprotect(ap, bssid, f));
  EXPECT_EQ(hex_of(f), "080200000203040506071112131415162223242526271000aaaa030000000800"
                       "776570206b6e6f776e20616e73776572");
}

}  // namespace
