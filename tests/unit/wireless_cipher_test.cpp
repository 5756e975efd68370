// 802.11 frame ciphers: CCMP, TKIP and WEP against published and
// independently computed vectors, replay and forgery refusals, and the
// EAPOL-Key key-data and MIC routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crypto/aes_wrap.h"
#include "core/crypto/arc4.h"
#include "core/crypto/digest.h"
#include "core/crypto/hmac.h"
#include "core/crypto/prf.h"
#include "core/iobuf.h"
#include "tests/host/hex.h"
#include "wireless/ccmp.h"
#include "wireless/tkip.h"
#include "wireless/wep.h"

using namespace zuvo;
using zuvo_test::from_hex;
using zuvo_test::to_hex;

namespace {

// An installed cipher: the record copy with its private state.
template <typename State>
struct instance {
  net80211_frame_cipher c;
  State st{};
  explicit instance(const net80211_frame_cipher& rec) : c(rec) { c.priv = &st; }
  net80211_frame_cipher* operator->() { return &c; }
};

struct iob_holder {
  io_buffer* p;
  explicit iob_holder(io_buffer* b) : p(b) {}
  iob_holder(const iob_holder&) = delete;
  ~iob_holder() {
    if (p) io_buffer_free(p);
  }
  std::vector<uint8_t> bytes() const {
    auto* d = static_cast<const uint8_t*>(p->data);
    return {d, d + io_buffer_length(p)};
  }
};

io_buffer* make_iob(const std::vector<uint8_t>& bytes) {
  io_buffer* b = io_buffer_alloc(bytes.size());
  memcpy(io_buffer_put(b, bytes.size()), bytes.data(), bytes.size());
  return b;
}

std::vector<uint8_t> run(io_buffer* (*op)(net80211_frame_cipher*, io_buffer*),
                         net80211_frame_cipher* c, const std::vector<uint8_t>& frame, bool* ok) {
  iob_holder in(make_iob(frame));
  iob_holder out(op(c, in.p));
  *ok = out.p != nullptr;
  return out.p ? out.bytes() : std::vector<uint8_t>{};
}

// ---- CCMP ---------------------------------------------------------------

// The IEEE 802.11 CCMP MPDU test vector (frame without FCS).
const char* const ccmp_tk = "c97c1f67ce371185514a8a19f2bdd52f";
const char* const ccmp_hdr = "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033";
const char* const ccmp_clear = "f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050";
const char* const ccmp_protected =
    "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033"
    "0ce70020769703b5"
    "f3d0a2fe9a3dbf2342a643e43246e80c3c04d019"
    "7845ce0b16f97623";
constexpr uint64_t ccmp_pn = 0xb5039776e70cULL;

std::vector<uint8_t> clear_of(const char* hdr, const char* body) {
  auto v = from_hex(std::string(hdr) + body);
  v[1] &= static_cast<uint8_t>(~(IEEE80211_FC_PROTECTED >> 8));
  return v;
}

TEST(Ccmp, PublishedVectorEncryptsAndDecrypts) {
  auto tk = from_hex(ccmp_tk);
  instance<ccmp_state> c(ccmp_cipher);
  ASSERT_EQ(c->init(&c.c, tk.data(), 16, nullptr), 0);
  c.st.tx_pn = ccmp_pn - 1;
  bool ok;
  auto enc = run(c->encrypt, &c.c, clear_of(ccmp_hdr, ccmp_clear), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_hex(enc), ccmp_protected);
  EXPECT_EQ(c.st.tx_pn, ccmp_pn);

  auto dec = run(c->decrypt, &c.c, from_hex(ccmp_protected), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(dec, clear_of(ccmp_hdr, ccmp_clear));
  EXPECT_EQ(c.st.rx_pn, ccmp_pn);
}

TEST(Ccmp, InitChecksKeyLengthAndTakesReceiveCounter) {
  auto tk = from_hex(ccmp_tk);
  instance<ccmp_state> c(ccmp_cipher);
  EXPECT_LT(c->init(&c.c, tk.data(), 32, nullptr), 0);
  EXPECT_LT(c->init(&c.c, tk.data(), 5, nullptr), 0);
  // RSC: 8 bytes, the first 6 little-endian; the last two ignored.
  auto rsc = from_hex("0de7769703b5ffff");
  ASSERT_EQ(c->init(&c.c, tk.data(), 16, rsc.data()), 0);
  EXPECT_EQ(c.st.rx_pn, ccmp_pn + 1);
  EXPECT_EQ(c.st.tx_pn, 0u);
  bool ok;
  run(c->decrypt, &c.c, from_hex(ccmp_protected), &ok);
  EXPECT_FALSE(ok) << "a packet number below the RSC is a replay";
}

TEST(Ccmp, FirstFrameUsesPacketNumberOne) {
  auto tk = from_hex(ccmp_tk);
  instance<ccmp_state> c(ccmp_cipher);
  ASSERT_EQ(c->init(&c.c, tk.data(), 16, nullptr), 0);
  bool ok;
  auto enc = run(c->encrypt, &c.c, clear_of(ccmp_hdr, ccmp_clear), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(enc.begin() + 24, enc.begin() + 32)), "0100002000000000");
}

TEST(Ccmp, ReplaysForgeriesAndShortFramesAreRefused) {
  auto tk = from_hex(ccmp_tk);
  instance<ccmp_state> c(ccmp_cipher);
  ASSERT_EQ(c->init(&c.c, tk.data(), 16, nullptr), 0);
  bool ok;
  run(c->decrypt, &c.c, from_hex(ccmp_protected), &ok);
  ASSERT_TRUE(ok);
  run(c->decrypt, &c.c, from_hex(ccmp_protected), &ok);
  EXPECT_FALSE(ok) << "replayed packet number";

  // Higher packet number, but the MIC no longer matches: refused, rx_pn kept.
  auto forged = from_hex(ccmp_protected);
  forged[24] ^= 0x01;  // PN0 0x0c -> 0x0d
  run(c->decrypt, &c.c, forged, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(c.st.rx_pn, ccmp_pn);
  auto flipped = from_hex(ccmp_protected);
  flipped[24] = 0x0d;
  flipped[40] ^= 0x80;  // a data bit
  run(c->decrypt, &c.c, flipped, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(c.st.rx_pn, ccmp_pn);

  // Header, CCMP header and MIC are the least a frame can hold.
  for (size_t len : {0u, 24u, 39u}) {
    auto shortf = from_hex(ccmp_protected);
    shortf.resize(len);
    run(c->decrypt, &c.c, shortf, &ok);
    EXPECT_FALSE(ok) << len;
  }
  // An empty body is a valid frame of 40 bytes.
  instance<ccmp_state> tx(ccmp_cipher);
  ASSERT_EQ(tx->init(&tx.c, tk.data(), 16, nullptr), 0);
  auto enc = run(tx->encrypt, &tx.c, clear_of(ccmp_hdr, ""), &ok);
  ASSERT_EQ(enc.size(), 40u);
  auto dec = run(c->decrypt, &c.c, enc, &ok);
  EXPECT_FALSE(ok) << "PN 1 is below the last accepted";
  instance<ccmp_state> rx(ccmp_cipher);
  ASSERT_EQ(rx->init(&rx.c, tk.data(), 16, nullptr), 0);
  dec = run(rx->decrypt, &rx.c, enc, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(dec, clear_of(ccmp_hdr, ""));
}

TEST(Ccmp, MoreFragmentsBitIsAuthenticated) {
  // Reference ciphertext computed with an independent AES-CCM for the
  // published frame with the more-fragments bit set.
  auto tk = from_hex(ccmp_tk);
  instance<ccmp_state> c(ccmp_cipher);
  ASSERT_EQ(c->init(&c.c, tk.data(), 16, nullptr), 0);
  c.st.tx_pn = ccmp_pn - 1;
  auto clear = clear_of(ccmp_hdr, ccmp_clear);
  clear[1] |= IEEE80211_FC_MORE_FRAG >> 8;
  bool ok;
  auto enc = run(c->encrypt, &c.c, clear, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(enc.begin() + 32, enc.end())),
            "f3d0a2fe9a3dbf2342a643e43246e80c3c04d019960bb1372848241a");
  // The same frame with the bit cleared in transit fails its MIC.
  enc[1] &= static_cast<uint8_t>(~(IEEE80211_FC_MORE_FRAG >> 8));
  run(c->decrypt, &c.c, enc, &ok);
  EXPECT_FALSE(ok);
}

TEST(Ccmp, KeyDataUnwrapAndMic) {
  // RFC 3394 4.1: 128-bit key data under a 128-bit KEK.
  auto kek = from_hex("000102030405060708090a0b0c0d0e0f");
  auto wrapped = from_hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
  int len = static_cast<int>(wrapped.size());
  ASSERT_EQ(ccmp_key_data_decrypt(kek.data(), nullptr, wrapped.data(), &len), 0);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(to_hex(wrapped.data(), 16), "00112233445566778899aabbccddeeff");

  auto bad = from_hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe6");
  len = static_cast<int>(bad.size());
  EXPECT_LT(ccmp_key_data_decrypt(kek.data(), nullptr, bad.data(), &len), 0);
  EXPECT_EQ(len, 24);
  for (int l : {0, 8, 20}) {
    len = l;
    EXPECT_LT(ccmp_key_data_decrypt(kek.data(), nullptr, bad.data(), &len), 0) << l;
  }

  // RFC 2202 HMAC-SHA1 case 1 truncated to 16 bytes (key shortened to 16).
  auto kck = std::vector<uint8_t>(16, 0x0b);
  uint8_t mic[16];
  ccmp_key_frame_mic(kck.data(), "Hi There", 8, mic);
  uint8_t ref[20];
  hmac_once(&sha1_algorithm, kck.data(), 16, "Hi There", 8, ref);
  EXPECT_EQ(to_hex(mic, 16), to_hex(ref, 16));
}

// ---- TKIP ---------------------------------------------------------------

struct mix_vector {
  const char* tk;
  const char* ta;
  uint32_t iv32;
  uint16_t iv16;
  uint16_t p1k[5];
  const char* rc4key;
};

TEST(Tkip, PublishedKeyMixingVectors) {
  const mix_vector rows[] = {
      {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 0,
       {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8}, "00200033ea8d2f60ca6d1374234a660b"},
      {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 1,
       {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8}, "00200190ffdc314389a9d9d074fd20aa"},
      {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd43, 0xffff,
       {0x7c67, 0x49d7, 0x9724, 0xb5e9, 0xb4f1}, "ff7fff93810fc6e58f5dd3262515 44ce"},
      {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd44, 0x0000,
       {0x5a5d, 0x73a8, 0xa859, 0x2ec1, 0xdc8b}, "00200049 8ca471fcfbfaa16e3610f005"},
  };
  for (const auto& r : rows) {
    auto tk = from_hex(r.tk), ta = from_hex(r.ta);
    uint16_t p1k[5];
    tkip_mix_phase1(tk.data(), ta.data(), r.iv32, p1k);
    for (int i = 0; i < 5; i++) EXPECT_EQ(p1k[i], r.p1k[i]) << r.tk << " word " << i;
    uint8_t key[16];
    tkip_mix_phase2(p1k, tk.data(), r.iv16, key);
    std::string want;
    for (const char* p = r.rc4key; *p; p++)
      if (*p != ' ') want += *p;
    EXPECT_EQ(to_hex(key, 16), want) << r.tk << " iv16 " << r.iv16;
  }
}

TEST(Tkip, PublishedMichaelVectors) {
  // Each row's key is the previous row's MIC.
  const struct {
    const char* msg;
    const char* mic;
  } rows[] = {{"", "82925c1ca1d130b8"},        {"M", "434721ca40639b3f"},
              {"Mi", "e8f9becae97e5d29"},      {"Mic", "90038fc6cf13c1db"},
              {"Mich", "d55e100510128986"},    {"Michael", "0a942b124ecaa546"}};
  uint8_t key[8] = {};
  for (const auto& r : rows) {
    uint8_t mic[8];
    tkip_michael(key, nullptr, reinterpret_cast<const uint8_t*>(r.msg), strlen(r.msg), mic);
    EXPECT_EQ(to_hex(mic, 8), r.mic) << r.msg;
    memcpy(key, mic, 8);
  }
}

// A key whose MIC halves differ, so that swapped directions fail.
std::vector<uint8_t> tkip_key() {
  return from_hex("000102030405060708090a0b0c0d0e0f1011121314151617"
                  "18191a1b1c1d1e1f");
}

// The access point's key: its transmit Michael key is the station's
// receive key.
std::vector<uint8_t> peer_of(std::vector<uint8_t> key) {
  std::swap_ranges(key.begin() + 16, key.begin() + 24, key.begin() + 24);
  return key;
}

// A frame as the peer's cipher sends it (addr2 = transmitter 02aa..ee,
// addr3 = destination 0011..55), and the same frame as received from the
// distribution system: addr1 = destination, addr3 = source (the access
// point itself), so the receive Michael header matches the sent one.
const char* const tkip_tx_hdr = "08010000ffffffffffff02aabbccddee0011223344551000";
const char* const tkip_body = "aaaa0300000008004500001c00000000";

std::vector<uint8_t> as_received(std::vector<uint8_t> f) {
  auto sta = from_hex("001122334455"), bssid = from_hex("02aabbccddee");
  f[1] = static_cast<uint8_t>((f[1] & ~0x03) | 0x02);  // from-DS
  std::copy(sta.begin(), sta.end(), f.begin() + 4);
  std::copy(bssid.begin(), bssid.end(), f.begin() + 16);
  return f;
}

struct tkip_pair {
  instance<tkip_state> ap{tkip_cipher}, sta{tkip_cipher};
  tkip_pair() {
    auto key = tkip_key(), peer = peer_of(key);
    EXPECT_EQ(ap->init(&ap.c, peer.data(), 32, nullptr), 0);
    EXPECT_EQ(sta->init(&sta.c, key.data(), 32, nullptr), 0);
  }
  std::vector<uint8_t> send() {
    bool ok;
    auto f = run(ap->encrypt, &ap.c, from_hex(std::string(tkip_tx_hdr) + tkip_body), &ok);
    EXPECT_TRUE(ok);
    return as_received(f);
  }
};

TEST(Tkip, PeersAgreeAndReplaysAreRefused) {
  tkip_pair p;
  auto f1 = p.send();
  ASSERT_EQ(f1.size(), 24u + 8 + 16 + 12);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(f1.begin() + 24, f1.begin() + 32)), "0020012000000000")
      << "first frame: TSC 1, extended IV";
  EXPECT_TRUE(f1[1] & (IEEE80211_FC_PROTECTED >> 8));
  bool ok;
  auto clear = run(p.sta->decrypt, &p.sta.c, f1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(clear.begin() + 24, clear.end())), tkip_body);
  EXPECT_FALSE(clear[1] & (IEEE80211_FC_PROTECTED >> 8));
  EXPECT_EQ(p.sta.st.rx.iv16, 1);
  run(p.sta->decrypt, &p.sta.c, f1, &ok);
  EXPECT_FALSE(ok) << "same TSC again";

  // A later frame is accepted; the earlier one is now old.
  auto f2 = p.send();
  auto f3 = p.send();
  run(p.sta->decrypt, &p.sta.c, f3, &ok);
  EXPECT_TRUE(ok);
  run(p.sta->decrypt, &p.sta.c, f2, &ok);
  EXPECT_FALSE(ok) << "TSC going backwards";

  // The RSC at init sets the floor: bytes 0-1 iv16, 2-5 iv32.
  auto key = tkip_key();
  auto rsc = from_hex("0300000000000000");
  ASSERT_EQ(p.sta->init(&p.sta.c, key.data(), 32, rsc.data()), 0);
  run(p.sta->decrypt, &p.sta.c, f3, &ok);
  EXPECT_FALSE(ok);
  auto f4 = p.send();
  run(p.sta->decrypt, &p.sta.c, f4, &ok);
  EXPECT_TRUE(ok);
}

TEST(Tkip, BadMicBadIcvAndShortFramesLeaveStateAlone) {
  tkip_pair p;
  bool ok;
  run(p.sta->decrypt, &p.sta.c, p.send(), &ok);
  ASSERT_TRUE(ok);
  tkip_direction before = p.sta.st.rx;

  // Wrong Michael key at the sender: the ICV is right, the MIC is not.
  auto wrong = peer_of(tkip_key());
  wrong[24] ^= 1;
  instance<tkip_state> forger(tkip_cipher);
  ASSERT_EQ(forger->init(&forger.c, wrong.data(), 32, nullptr), 0);
  forger.st.tx.iv16 = 10;
  auto forged = as_received(
      run(forger->encrypt, &forger.c, from_hex(std::string(tkip_tx_hdr) + tkip_body), &ok));
  run(p.sta->decrypt, &p.sta.c, forged, &ok);
  EXPECT_FALSE(ok);

  // A flipped ciphertext bit breaks the ICV.
  auto flipped = p.send();
  flipped[40] ^= 0x04;
  run(p.sta->decrypt, &p.sta.c, flipped, &ok);
  EXPECT_FALSE(ok);

  // A different DA (the Michael header) is refused too.
  auto redirected = p.send();
  redirected[4] ^= 0x02;
  run(p.sta->decrypt, &p.sta.c, redirected, &ok);
  EXPECT_FALSE(ok);

  EXPECT_EQ(memcmp(&before, &p.sta.st.rx, sizeof(before)), 0) << "refusals keep rx";
  for (size_t len : {0u, 24u, 43u}) {
    auto f = p.send();
    f.resize(len);
    run(p.sta->decrypt, &p.sta.c, f, &ok);
    EXPECT_FALSE(ok) << len;
  }
}

TEST(Tkip, Iv16WrapMovesToNextIv32WithFreshPhase1) {
  tkip_pair p;
  p.ap.st.tx.iv16 = 0xfffe;
  bool ok;
  auto f = p.send();  // TSC 0x00000000ffff
  run(p.sta->decrypt, &p.sta.c, f, &ok);
  ASSERT_TRUE(ok);
  f = p.send();
  EXPECT_EQ(to_hex(std::vector<uint8_t>(f.begin() + 24, f.begin() + 32)), "0020002001000000");
  EXPECT_EQ(p.ap.st.tx.iv32, 1u);
  EXPECT_EQ(p.ap.st.tx.iv16, 0);
  uint16_t want[5];
  auto ta = from_hex("02aabbccddee");
  tkip_mix_phase1(p.ap.st.tk, ta.data(), 1, want);
  EXPECT_EQ(memcmp(want, p.ap.st.tx.ttak, sizeof(want)), 0);
  // The receiver follows into the new IV32 and caches its phase-1 key.
  run(p.sta->decrypt, &p.sta.c, f, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.sta.st.rx.iv32, 1u);
  EXPECT_EQ(memcmp(want, p.sta.st.rx.ttak, sizeof(want)), 0);
}

TEST(Tkip, KeyDataAndMic) {
  // ARC4 keyed with IV || KEK, 256 bytes dropped: checked against the
  // ARC4 routine keyed the same way by hand.
  auto iv = from_hex("00112233445566778899aabbccddeeff");
  auto kek = from_hex("0f0e0d0c0b0a09080706050403020100");
  std::vector<uint8_t> data(40, 0x5c), ref(40);
  std::vector<uint8_t> key(iv);
  key.insert(key.end(), kek.begin(), kek.end());
  arc4_context ctx;
  arc4_set_key(&ctx, key.data(), key.size());
  std::vector<uint8_t> drop(256);
  arc4_crypt(&ctx, drop.data(), drop.data(), 256);
  arc4_crypt(&ctx, data.data(), ref.data(), 40);
  int len = 40;
  EXPECT_EQ(tkip_key_data_decrypt(kek.data(), iv.data(), data.data(), &len), 0);
  EXPECT_EQ(len, 40);
  EXPECT_EQ(data, ref);

  // RFC 2104 HMAC-MD5 case 1 uses a 16-byte key.
  std::vector<uint8_t> kck(16, 0x0b);
  uint8_t mic[16];
  tkip_key_frame_mic(kck.data(), "Hi There", 8, mic);
  EXPECT_EQ(to_hex(mic, 16), "9294727a3638bb1c13f48ef8158bfc9d");
}

// ---- WEP ----------------------------------------------------------------

// Frames computed with an independent ARC4 and CRC-32: header (protected
// bit set), IV, key id 0, data and ICV.
const char* const wep_hdr = "084200000203040506071112131415162223242526271000";
const char* const wep_body = "aaaa030000000800"
                             "776570206b6e6f776e20616e73776572";  // "wep known answer"

TEST(Wep, KnownAnswersDecrypt) {
  const struct {
    const char* key;
    const char* frame;
  } rows[] = {
      {"zuvo1",
       "084200000203040506071112131415162223242526271000a1b2c30032e8b15358be28b2d68bb221fba2af1c42"
       "c2c1250b09b517352995df"},
      {"0123456789abc",
       "0842000002030405060711121314151622232425262710000001020070f8eaf36fb80de9a0549abf8252db534a"
       "eb073683803eec9e9b798d"},
  };
  for (const auto& r : rows) {
    instance<wep_state> w(wep_cipher);
    ASSERT_EQ(w->init(&w.c, r.key, static_cast<int>(strlen(r.key)), nullptr), 0);
    bool ok;
    auto clear = run(w->decrypt, &w.c, from_hex(r.frame), &ok);
    ASSERT_TRUE(ok) << r.key;
    auto want = from_hex(std::string(wep_hdr) + wep_body);
    want[1] &= static_cast<uint8_t>(~(IEEE80211_FC_PROTECTED >> 8));
    EXPECT_EQ(clear, want) << r.key;

    auto bad = from_hex(r.frame);
    bad.back() ^= 1;
    run(w->decrypt, &w.c, bad, &ok);
    EXPECT_FALSE(ok) << "ICV";
    instance<wep_state> other(wep_cipher);
    ASSERT_EQ(other->init(&other.c, "zuvo2", 5, nullptr), 0);
    run(other->decrypt, &other.c, from_hex(r.frame), &ok);
    EXPECT_FALSE(ok) << "wrong key";
  }
}

TEST(Wep, EncryptRoundTripAndLimits) {
  instance<wep_state> w(wep_cipher);
  // Keys longer than 16 bytes are cut to 16.
  ASSERT_EQ(w->init(&w.c, "0123456789abcdefXYZ", 19, nullptr), 0);
  EXPECT_EQ(w.st.keylen, 16u);
  auto clear = from_hex(std::string(wep_hdr) + wep_body);
  clear[1] &= static_cast<uint8_t>(~(IEEE80211_FC_PROTECTED >> 8));
  bool ok;
  auto enc = run(w->encrypt, &w.c, clear, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(enc.size(), clear.size() + 8);
  EXPECT_TRUE(enc[1] & (IEEE80211_FC_PROTECTED >> 8));
  EXPECT_EQ(enc[27], 0) << "key id 0";
  auto dec = run(w->decrypt, &w.c, enc, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(dec, clear);

  for (size_t len : {0u, 24u, 31u}) {
    auto f = enc;
    f.resize(len);
    run(w->decrypt, &w.c, f, &ok);
    EXPECT_FALSE(ok) << len;
  }
  // Header, IV and ICV only: an empty body.
  enc = run(w->encrypt, &w.c, std::vector<uint8_t>(clear.begin(), clear.begin() + 24), &ok);
  ASSERT_EQ(enc.size(), 32u);
  dec = run(w->decrypt, &w.c, enc, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(dec.size(), 24u);
}

// ---- Passphrase to PSK --------------------------------------------------

TEST(Psk, PassphraseVectorsOfTheStandard) {
  const struct {
    const char* passphrase;
    const char* ssid;
    const char* psk;
  } rows[] = {
      {"password", "IEEE", "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"},
      {"ThisIsAPassword", "ThisIsASSID",
       "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
       "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
  };
  for (const auto& r : rows) {
    uint8_t pmk[32];
    pbkdf2_hmac_sha1(r.passphrase, strlen(r.passphrase), r.ssid, strlen(r.ssid), 4096, pmk, 32);
    EXPECT_EQ(to_hex(pmk, 32), r.psk) << r.ssid;
  }
}

}  // namespace
