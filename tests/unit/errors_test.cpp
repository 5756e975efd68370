// Error codes and error texts.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"

using namespace zuvo;

namespace {

std::string link(uint32_t code) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "/%08x)", code);
  return std::string(" (" ZUVO_ERROR_LINK_BASE) + buf;
}

TEST(Errors, CodeLayout) {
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
  for (const auto& c : cases) EXPECT_EQ(error_message_text(c.rc), c.text.substr(0, 63));
}

TEST(Errors, TextIsCutAt64Bytes) {
  std::string text = error_message_text(error(ZENOTCONN, MC_CORE, 1));
  EXPECT_LE(text.size(), 63u);
  EXPECT_EQ(text.rfind("The socket is not connected (", 0), 0u);
}

}  // namespace
