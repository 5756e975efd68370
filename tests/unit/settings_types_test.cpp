// Setting types, setting names, formatted fetches and reference expansion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/lib/base16.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "tests/host/state_guard.h"

using namespace zuvo;

namespace {

// Decodes hex digits with no separator into at most 64 bytes. A decoding error fails the running
// test but does not stop it, and the caller then gets an empty vector.
std::vector<uint8_t> hex_bytes(const char* hex) {
  std::vector<uint8_t> bytes(64);
  int len = base16_decode(0, hex, bytes.data(), bytes.size());
  EXPECT_GE(len, 0) << hex;
  // The error case is tested before the cast: a negative length turned into size_t would ask for
  // an enormous vector.
  bytes.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return bytes;
}

std::string raw_hex(const std::vector<uint8_t>& raw) {
  char buf[160];
  base16_encode(0, raw.data(), raw.size(), buf, sizeof(buf));
  return buf;
}

// Formats in two passes, as callers of setting_type_format do: a null buffer asks for the length,
// then a buffer of that size is filled and must report the same length. An error code comes back
// as text such as "<-5>", so that a comparison with the wanted text fails and shows the code.
std::string format(const setting_type* type, const std::vector<uint8_t>& raw) {
  int len = setting_type_format(type, raw.data(), raw.size(), nullptr, 0);
  if (len < 0) return "<" + std::to_string(len) + ">";
  // The reported length leaves out the terminator, so one byte more is needed: "0x2c" reports 4
  // and takes 5. The resize below cuts that byte off again.
  std::string text(static_cast<size_t>(len) + 1, '\0');
  EXPECT_EQ(setting_type_format(type, raw.data(), raw.size(), text.data(), text.size()), len);
  text.resize(static_cast<size_t>(len));
  return text;
}

// Parse and format of every type. raw is the parsed bytes in hex; formatted
// is what those bytes format back to ("" when the text comes back as given).
TEST(SettingTypes, ParseAndFormatTable) {
  // Numbers keep only the low bytes that fit: 300 is 0x12c and leaves 2c in a uint8. A leading 0
  // means octal, so "010" is 8. In URI text a % without digits stands for itself, and one digit is
  // enough for an escape. IPv6 formatting shortens the longest run of zero groups, which is why
  // 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3.
  struct {
    const char* type;
    const char* text;
    const char* raw;
    const char* formatted;
  } cases[] = {
      {"string", "hello", "68656c6c6f", ""},
      {"uristring", "a%2Fb%20c", "612f622063", ""},
      {"uristring", "50%", "353025", "50%25"},
      {"uristring", "%41%4", "4104", "A%04"},
      {"ipv4", "192.168.0.1", "c0a80001", ""},
      {"ipv6", "fe80::1", "fe800000000000000000000000000001", ""},
      {"ipv6", "::", "00000000000000000000000000000000", ""},
      {"ipv6", "1::", "00010000000000000000000000000000", ""},
      {"ipv6", "::ffff:0:1", "00000000000000000000ffff00000001", ""},
      {"ipv6", "1:0:0:2:0:0:0:3", "00010000000000020000000000000003", "1:0:0:2::3"},
      {"ipv6", "2001:db8:0:1:0:0:0:1", "20010db8000000010000000000000001", "2001:db8:0:1::1"},
      {"hex", "01:ab:FF", "01abff", "01:ab:ff"},
      {"hexhyp", "01-ab-ff", "01abff", ""},
      {"hexraw", "01abff", "01abff", ""},
      {"base64", "QUJD", "414243", ""},
      {"uint8", "300", "2c", "0x2c"},
      {"uint16", "0x50", "0050", "0x50"},
      {"uint32", "010", "00000008", "0x8"},
      {"int8", "-1", "ff", "-1"},
      {"int16", "-300", "fed4", "-300"},
      {"int32", "2147483647", "7fffffff", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    const setting_type* type = setting_type_find(c.type);
    // An assertion, because the calls below would go on to use the null type.
    ASSERT_NE(type, nullptr);
    // The sizing call stores nothing. The vector then has exactly the size it reported, and the
    // second parse must agree with it.
    int len = setting_type_parse(type, c.text, nullptr, 0);
    ASSERT_GE(len, 0);
    std::vector<uint8_t> raw(static_cast<size_t>(len));
    EXPECT_EQ(setting_type_parse(type, c.text, raw.data(), raw.size()), len);
    EXPECT_EQ(raw_hex(raw), c.raw);
    EXPECT_EQ(format(type, raw), c.formatted[0] ? c.formatted : c.text);
  }
}

TEST(SettingTypes, FormatOnlyTypesAndAnyLengthNumbers) {
  // A guid has the bytes of its first three fields reversed, a uuid keeps them in order. In
  // busdevfn the last byte 1d holds device and function: the upper five bits give 3, the lower
  // three give 5. In the second dnssl list c000 points back to offset 0, so "boot" is completed
  // with "example.com".
  struct {
    const char* type;
    const char* raw;
    const char* formatted;
  } cases[] = {
      {"uuid", "00112233445566778899aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff"},
      {"guid", "00112233445566778899aabbccddeeff", "33221100-5544-7766-8899-aabbccddeeff"},
      {"busdevfn", "0001021d", "0001:02:03.5"},
      {"dnssl", "076578616d706c6503636f6d00036c616200", "example.com lab"},
      {"dnssl", "076578616d706c6503636f6d000004626f6f74c000", "example.com boot.example.com"},
      {"int8", "0102", "258"},     // read whole: the width only matters when storing
      {"uint32", "07", "0x7"},
      {"uint16", "0050", "0x50"},
      {"hex", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.raw);
    EXPECT_EQ(format(setting_type_find(c.type), hex_bytes(c.raw)), c.formatted);
  }
}

TEST(SettingTypes, BadInputIsRefused) {
  const int32_t einval = error(ZEINVAL, MC_CORE, 12);
  // The refused texts cover trailing characters, too few or too many parts, an IPv4 part above
  // 255, an IPv6 group of more than four digits, and a second "::", which would leave the number
  // of zero groups undecided.
  struct {
    const char* type;
    const char* text;
  } bad_text[] = {
      {"uint8", "12x"}, {"int32", "1 2"}, {"ipv4", "1.2.3"},    {"ipv4", "1.2.3.256"},
      {"ipv4", "1.2.3.4x"}, {"ipv4", "a.b.c.d"}, {"ipv6", "1:2"}, {"ipv6", "1::2::3"},
      {"ipv6", "12345::"}, {"ipv6", "1:2:3:4:5:6:7:8:9"}, {"ipv6", "1:"}, {"ipv6", "g::"},
  };
  for (auto& c : bad_text) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    // Sixteen bytes hold the largest of these types, an IPv6 address, so a refusal comes from the
    // text and not from a short buffer.
    uint8_t raw[16];
    EXPECT_EQ(setting_type_parse(setting_type_find(c.type), c.text, raw, sizeof(raw)), einval);
  }
  // Only the sign is checked for these two, so their exact error code is not fixed here.
  EXPECT_LT(setting_type_parse(&setting_type_hex, "0:1", nullptr, 0), 0);
  EXPECT_LT(setting_type_parse(&setting_type_base64, "QQ=", nullptr, 0), 0);

  // A wrong length gives ZERANGE for uuid and guid, which take 16 bytes (the guid here has 17),
  // and for a number of nine bytes, which does not fit 64 bits. The addresses answer a wrong
  // length with ZEINVAL. In the dnssl rows, c000 at offset 0 and c002 at offset 2 each name their
  // own offset, so following them would never end.
  struct {
    const char* type;
    const char* raw;
    int32_t rc;
  } bad_raw[] = {
      {"uuid", "0011", error(ZERANGE, MC_CORE, 12)},
      {"guid", "00112233445566778899aabbccddeeff00", error(ZERANGE, MC_CORE, 12)},
      {"ipv4", "0102", einval},
      {"ipv6", "0102", einval},
      {"dnssl", "03616263", einval},      // runs off the end
      {"dnssl", "c000", einval},          // pointer that does not point backwards
      {"dnssl", "0161c002", einval},      // pointer forwards
      {"uint8", "010000000000000000", error(ZERANGE, MC_CORE, 12)},
  };
  for (auto& c : bad_raw) {
    SCOPED_TRACE(std::string(c.type) + " " + c.raw);
    auto raw = hex_bytes(c.raw);
    EXPECT_EQ(setting_type_format(setting_type_find(c.type), raw.data(), raw.size(), nullptr, 0),
              c.rc);
  }
  // Types without an operation.
  const int32_t enotsup = error(ZENOTSUP, MC_CORE, 12);
  // A uuid can be formatted but not parsed, a string has no number form, and hex cannot be made
  // from a number.
  EXPECT_EQ(setting_type_parse(&setting_type_uuid, "x", nullptr, 0), enotsup);
  uint64_t value;
  EXPECT_EQ(setting_type_raw_to_number(&setting_type_string, "", 0, &value), enotsup);
  EXPECT_EQ(setting_type_number_to_raw(&setting_type_hex, 1, nullptr, 0), enotsup);
}

// The result is the full length without the terminator, however small the buffer is. The buffer
// gets as much as fits and is still terminated, so a caller sees truncation when the result is not
// less than the buffer size.
TEST(SettingTypes, SizingConventionWithSmallBuffers) {
  const uint8_t raw[] = {1, 2, 3};
  char buf[4] = {'X', 'X', 'X', 'X'};
  // "01:02:03" needs 8 characters, while four bytes hold three of them and the terminator.
  EXPECT_EQ(setting_type_format(&setting_type_hex, raw, 3, buf, sizeof(buf)), 8);
  EXPECT_STREQ(buf, "01:");
  // "a b" becomes "a%20b", 5 characters. The cut may fall inside an escape.
  EXPECT_EQ(setting_type_format(&setting_type_uristring, reinterpret_cast<const uint8_t*>("a b"),
                                3, buf, sizeof(buf)),
            5);
  EXPECT_STREQ(buf, "a%2");
  // The three bytes are read as one number, 0x010203, giving "0x10203" with 7 characters.
  EXPECT_EQ(setting_type_format(&setting_type_uint32, raw, 3, buf, sizeof(buf)), 7);
  EXPECT_STREQ(buf, "0x1");
  // A string as long as the buffer, or longer, is cut and still terminated.
  for (const char* text : {"abcd", "abcdefgh"}) {
    // The calls above left a terminator in buf[3]. Filling the buffer again makes sure that the
    // one found below was written by this call.
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(setting_type_format(&setting_type_string, reinterpret_cast<const uint8_t*>(text),
                                  strlen(text), buf, sizeof(buf)),
              static_cast<int>(strlen(text)));
    EXPECT_STREQ(buf, "abc");
  }
}

using SettingNames = zuvo_test::root_state_test;

TEST_F(SettingNames, ParseBlocksTagsAndTypes) {
  // The block has to exist first, because settings_find_child only looks up and does not create.
  settings_block* net0 = settings_find_or_create_child(nullptr, "net0");
  settings_block* block;
  setting s;

  // The name is kept in a writable array because the parser takes a plain char pointer. The type
  // after the colon replaces the setting's usual one, while name and tag still come from the known
  // setting "ip".
  char name1[] = "net0/ip:hexraw";
  ASSERT_EQ(setting_name_parse(name1, settings_find_child, &block, &s), 0);
  EXPECT_EQ(block, net0);
  EXPECT_STREQ(s.name, "ip");
  EXPECT_EQ(s.tag, ip_setting.tag);
  EXPECT_EQ(s.type, &setting_type_hexraw);
  const uint8_t ip[] = {10, 0, 2, 15};
  ASSERT_EQ(setting_store(block, &s, ip, 4), 0);
  char text[16];
  EXPECT_EQ(setting_fetch_formatted(block, &s, nullptr, nullptr, text, sizeof(text)), 8);
  EXPECT_STREQ(text, "0a00020f");
  // The same four bytes read through ip_setting use its own type and give a dotted address. With a
  // null block the search also reaches the value stored in net0.
  EXPECT_EQ(setting_fetch_formatted(nullptr, &ip_setting, nullptr, nullptr, text, sizeof(text)),
            9);
  EXPECT_STREQ(text, "10.0.2.15");

  // A name made of digits is taken as a tag and looked up among the known settings. Without a
  // block part the root is meant.
  char name2[] = "67";
  ASSERT_EQ(setting_name_parse(name2, settings_find_child, &block, &s), 0);
  EXPECT_EQ(block, settings_root());
  EXPECT_STREQ(s.name, "filename");
  EXPECT_EQ(s.type, &setting_type_string);

  char name3[] = "175.81";
  ASSERT_EQ(setting_name_parse(name3, settings_find_child, &block, &s), 0);
  EXPECT_STREQ(s.name, "scriptlet");

  // One letter is enough to make this a name and not a tag. As no known setting has it, the tag
  // stays 0 and the type null.
  char name4[] = "12x";
  ASSERT_EQ(setting_name_parse(name4, settings_find_child, &block, &s), 0);
  EXPECT_STREQ(s.name, "12x");
  EXPECT_EQ(s.tag, 0u);
  EXPECT_EQ(s.type, nullptr);

  char name5[] = "net0/ip:nosuchtype";
  EXPECT_EQ(setting_name_parse(name5, settings_find_child, &block, &s),
            error(ZENOTSUP, MC_CORE, 12));
  // A failed parse must leave the caller's text whole. name6 depends on this, as it is parsed a
  // second time after its first failure.
  EXPECT_STREQ(name5, "net0/ip:nosuchtype");

  char name6[] = "nosuch.block/ip";
  EXPECT_EQ(setting_name_parse(name6, settings_find_child, &block, &s),
            error(ZENODEV, MC_CORE, 12));
  EXPECT_STREQ(name6, "nosuch.block/ip");
  // Storing creates the path.
  ASSERT_EQ(setting_name_parse(name6, settings_find_or_create_child, &block, &s), 0);
  EXPECT_EQ(block, settings_find_by_name("nosuch.block"));

  char buf[32];
  // The full path counts 12 + 1 + 2 + 1 + 4 = 20 characters. A null block below leaves out the
  // path and its slash.
  EXPECT_EQ(setting_name_format(block, &ip_setting, buf, sizeof(buf)), 20);
  EXPECT_STREQ(buf, "nosuch.block/ip:ipv4");
  EXPECT_EQ(setting_name_format(nullptr, &hostname_setting, buf, sizeof(buf)), 15);
  EXPECT_STREQ(buf, "hostname:string");
}

TEST_F(SettingNames, StoreParsedAndNumbers) {
  settings_block* root = settings_root();
  // A copy with the same tag but a narrower type. The shared mtu_setting stays as it is, and both
  // reach the same stored value.
  setting as_uint8 = mtu_setting;
  as_uint8.type = &setting_type_uint8;
  ASSERT_EQ(setting_store_parsed(root, &as_uint8, "300"), 0);
  uint8_t raw[4];
  // The result is the stored length, one byte, and not the size of mtu_setting's type.
  EXPECT_EQ(setting_fetch_raw(root, &mtu_setting, raw, sizeof(raw)), 1);
  EXPECT_EQ(raw[0], 0x2c);
  EXPECT_EQ(setting_store_parsed(root, &as_uint8, "3x"), error(ZEINVAL, MC_CORE, 12));

  ASSERT_EQ(setting_store_number(root, &mtu_setting, 1500), 0);
  uint64_t value;
  EXPECT_EQ(setting_fetch_number(root, &mtu_setting, &value), 0);
  EXPECT_EQ(value, 1500u);
  // -2 travels as an unsigned 64-bit number and must come back with its sign, hence the signed
  // comparison.
  ASSERT_EQ(setting_store_number(root, &mtu_setting, uint64_t(-2)), 0);
  EXPECT_EQ(setting_fetch_number(root, &mtu_setting, &value), 0);
  EXPECT_EQ(static_cast<int64_t>(value), -2);

  // Empty text deletes.
  ASSERT_EQ(setting_store_parsed(root, &mtu_setting, ""), 0);
  EXPECT_EQ(setting_fetch_raw(root, &mtu_setting, nullptr, 0), error(ZENOENT, MC_CORE, 12));

  char* text;
  ASSERT_EQ(setting_store_parsed(root, &next_server_setting, "10.1.2.3"), 0);
  EXPECT_EQ(setting_fetch_formatted_alloc(root, &next_server_setting, nullptr, nullptr, &text), 8);
  EXPECT_STREQ(text, "10.1.2.3");
}

// Gives the expanded text, or the error code in angle brackets, so that one comparison covers
// success and failure.
std::string expand(const char* text) {
  char* out;
  int rc = settings_expand(text, &out);
  if (rc != 0) return "<" + std::to_string(rc) + ">";
  return out;
}

// Stores a value under a full name, creating missing blocks on the way. The name is copied first
// because the parser wants writable text. A failed assertion leaves only this helper, and the test
// calling it goes on.
void set(const char* name, const char* value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s", name);
  settings_block* block;
  setting s;
  ASSERT_EQ(setting_name_parse(buf, settings_find_or_create_child, &block, &s), 0);
  ASSERT_EQ(setting_store_parsed(block, &s, value), 0);
}

using SettingsExpansion = zuvo_test::root_state_test;

TEST_F(SettingsExpansion, InnermostFirstMissingAndUnmatched) {
  set("hostname", "box");
  set("net0/ip", "10.0.0.9");
  set("which", "hostname");
  set("indirect", "at ${net0/ip}");
  EXPECT_EQ(expand("name ${hostname}!"), "name box!");
  EXPECT_EQ(expand("${net0/ip:hex}"), "0a:00:00:09");
  // The inner reference is replaced first: ${${which}} becomes ${hostname}, then "box".
  EXPECT_EQ(expand("${${which}}"), "box");
  // A value is itself searched for references after it has been put in.
  EXPECT_EQ(expand("${indirect}"), "at 10.0.0.9");
  // A missing setting, like a missing block below, expands to nothing and is no error.
  EXPECT_EQ(expand("[${missing}]"), "[]");
  EXPECT_EQ(expand("[${nosuch.block/x}]"), "[]");
  // Without a closing brace there is no reference, and the text stays as it is. The same holds for
  // a closing brace that nothing opened.
  EXPECT_EQ(expand("cost ${ and ${hostname"), "cost ${ and ${hostname");
  EXPECT_EQ(expand("}${hostname}}"), "}box}");
  EXPECT_EQ(expand("${hostname}${hostname}${hostname}"), "boxboxbox");
  EXPECT_EQ(expand(""), "");
  char* copy = settings_expand_references("${hostname}");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "box");
}

TEST_F(SettingsExpansion, SelfReferenceEndsWithAnError) {
  const std::string eloop = "<" + std::to_string(error(ZELOOP, MC_CORE, 12)) + ">";
  set("loop", "x${loop}");
  // Each replacement leaves a new ${loop} behind and one more x, so the work would never end by
  // itself.
  EXPECT_EQ(expand("${loop}"), eloop);
  set("ping", "${pong}");
  set("pong", "${ping}");
  // These two swap one reference for the other without growing, so the length of the text alone
  // cannot reveal the loop.
  EXPECT_EQ(expand("a ${ping} b"), eloop);
  EXPECT_EQ(settings_expand_references("${loop}"), nullptr);
  // Many ordinary references are not mistaken for a loop.
  set("v", "1");
  std::string many;
  // Any limit on replacements has to allow at least these hundred in one text.
  for (int i = 0; i < 100; i++) many += "${v}";
  EXPECT_EQ(expand(many.c_str()), std::string(100, '1'));
}

}  // namespace
