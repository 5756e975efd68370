// Error codes and error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"

using namespace zuvo;

namespace {

// Checks how an error code packs its fields, and how a code becomes a message with a link at its
// end. The two helpers build the expected link apart from the formatter, so the tests can compare
// whole strings. Either sign of a code must give the same text, and a code with no table row falls
// back to its hex value.
std::string hex8(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08x", code);
  return buf;
}

// The empty() test comes first because back() on an empty string is undefined.
std::string link(uint32_t code) {
  std::string base = ZUVO_ERROR_LINK_BASE;
  if (base.empty() || base.back() != '/') base += '/';
  return " (" + base + hex8(code) + ")";
}

TEST(Errors, CodeLayout) {
  // The second byte from the top is the module, 14 = 0x0e. The third joins the class with the
  // optional fourth argument, so the HTTP case below gets 0x60 | 4 = 0x64.
  EXPECT_EQ(error(ZEINVAL, MC_CORE, 14), -0x1c0e2082);
  EXPECT_EQ(error(ZEIO, MC_NET, 12, 4), -0x1d0c6498);  // HTTP 4xx
  EXPECT_EQ(error_status_byte(ZETIMEDOUT), 0x92u);
  EXPECT_EQ(error_status_byte(ZEPIPE), 0x95u);
}

TEST(Errors, Texts) {
  struct {
    int32_t rc;
    std::string text;
  } cases[] = {
      {error(ZENOENT, MC_CORE, 12), "No such file or directory" + link(0x2d0c208e)},
      {-error(ZENOENT, MC_CORE, 12), "No such file or directory" + link(0x2d0c208e)},
      {error(ZENOENT, MC_NET, 0x33, 3), "No such file or directory" + link(0x2d33638e)},
      {0, "Operation completed successfully" + link(0)},
      {error(ZEPIPE, MC_CORE, 14), "Error 0x420e2095" + link(0x420e2095)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message_text(c.rc), c.text);
}

// Whatever the length of the link base, no text loses the end of its code.
TEST(Errors, EveryTableTextKeepsItsFullCode) {
  for_each_table_entry(row, errortab) {
    // A module's own code, served by a generic row where there is one.
    uint32_t code = row->code | ((row->code & 0x00ffff00) ? 0 : 0x00ee3f00);
    std::string text = error_message_text(static_cast<int32_t>(code));
    // rfind limited to position 0 is a prefix test.
    EXPECT_EQ(text.rfind(row->text, 0), 0u) << text;
    EXPECT_EQ(text, std::string(row->text) + link(code));
  }
  std::string unknown = error_message_text(error(ZEPIPE, MC_OTHER, 0xff, 0x1f));
  EXPECT_EQ(unknown, "Error 0x42ffff95" + link(0x42ffff95));
}

TEST(Errors, LinkBaseWithOrWithoutTrailingSlash) {
  char buf[160];
  int32_t rc = error(ZENOENT, MC_CORE, 12);
  for (const char* base : {"https://docs.example.org/errors", "https://docs.example.org/errors/"}) {
    int len = error_message_format(buf, sizeof(buf), rc, base);
    EXPECT_STREQ(buf, "No such file or directory (https://docs.example.org/errors/2d0c208e)");
    EXPECT_EQ(len, static_cast<int>(std::strlen(buf)));
  }
}

}  // namespace
