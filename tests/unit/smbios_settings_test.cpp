// The SMBIOS walker over both entry-point kinds, the "smbios" and "builtin"
// settings blocks, and the settings table's designed order.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings/builtin_settings.h"
#include "core/errors.h"
#include "core/image/image.h"
#include "core/init.h"
#include "core/process.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/smbios.h"
#include "core/wall_clock.h"
#include "tests/host/host_platform_settings.h"
#include "core/settings/smbios_settings.h"
#include "tests/host/state_guard.h"

using namespace zuvo;

namespace {

const int32_t smbios_enoent = error(ZENOENT, MC_OTHER, 18);
// A fetch through the tree that no block answers.
const std::string not_found = "<" + std::to_string(error(ZENOENT, MC_CORE, 12)) + ">";

// Memory below 4 GiB, where a 32-bit entry point can point.
uint8_t* low_memory() {
  static uint8_t* arena = static_cast<uint8_t*>(
      mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  return arena;
}

// Structure-table builder: formatted bytes after the header, then strings.
struct table_builder {
  std::vector<uint8_t> bytes;
  void add(uint8_t type, std::vector<uint8_t> formatted, std::vector<std::string> strings) {
    bytes.push_back(type);
    bytes.push_back(static_cast<uint8_t>(formatted.size() + 4));
    bytes.push_back(0x34);
    bytes.push_back(0x12);
    bytes.insert(bytes.end(), formatted.begin(), formatted.end());
    for (auto& s : strings) bytes.insert(bytes.end(), s.c_str(), s.c_str() + s.size() + 1);
    if (strings.empty()) bytes.push_back(0);
    bytes.push_back(0);
  }
};

const uint8_t uuid_bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// A table: type 1 twice (system), type 2 (board), end of table, and a type 1
// after the end that only a count-less walk must not reach.
std::vector<uint8_t> sample_table(bool with_tail) {
  table_builder t;
  std::vector<uint8_t> system(21);
  system[0] = 1;   // offset 4: manufacturer
  system[1] = 2;   // offset 5: product
  system[2] = 0;   // offset 6: version string index 0
  system[3] = 3;   // offset 7: serial
  std::memcpy(&system[4], uuid_bytes, 16);   // offset 8: UUID
  t.add(1, system, {"Maker", "Model", "SN123", "four", "fifth"});
  std::vector<uint8_t> second(21);
  second[0] = 1;
  t.add(1, second, {"Other"});
  t.add(2, {0, 0, 0, 1}, {"BOARD1"});   // offset 7: serial
  t.add(127, {}, {});
  if (with_tail) t.add(1, system, {"Hidden"});
  return t.bytes;
}

struct fixture : ::testing::Test {
  zuvo_test::root_state_guard restore_;
  std::vector<uint8_t> table;
  uint8_t* low = nullptr;
  uint8_t entry32[31] = {};
  uint8_t entry64[24] = {};

  void use_32bit(uint8_t major, uint8_t minor, uint16_t count) {
    std::memcpy(entry32, "_SM_", 4);
    entry32[6] = major;
    entry32[7] = minor;
    low = low_memory();
    ASSERT_NE(low, MAP_FAILED);
    ASSERT_LE(table.size(), 65536u);
    std::memcpy(low, table.data(), table.size());
    uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(low), address);
    std::memcpy(entry32 + 24, &address, 4);
    uint16_t len = static_cast<uint16_t>(table.size());
    std::memcpy(entry32 + 22, &len, 2);
    std::memcpy(entry32 + 28, &count, 2);
    zuvo_test::smbios_set_entry(nullptr, entry32);
  }
  void use_64bit(uint8_t major, uint8_t minor) {
    std::memcpy(entry64, "_SM3_", 5);
    entry64[7] = major;
    entry64[8] = minor;
    uint64_t address = reinterpret_cast<uintptr_t>(table.data());
    std::memcpy(entry64 + 16, &address, 8);
    uint32_t len = static_cast<uint32_t>(table.size());
    std::memcpy(entry64 + 12, &len, 4);
    zuvo_test::smbios_set_entry(entry64, nullptr);
  }
  std::string fetch(const char* name) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s", name);
    settings_block* block;
    setting s;
    int rc = setting_name_parse(text, settings_find_child, &block, &s);
    if (rc != 0) return "<parse " + std::to_string(rc) + ">";
    char* value;
    rc = setting_fetch_formatted_alloc(block, &s, nullptr, nullptr, &value);
    if (rc < 0) return "<" + std::to_string(rc) + ">";
    return value;
  }
  void SetUp() override { init_functions_run(); }
  // The tables go with the fixture, and what the init functions set up:
  // permanent processes, the embedded image; the guard takes their
  // settings blocks out of the tree.
  void TearDown() override {
    zuvo_test::smbios_set_entry(nullptr, nullptr);
    process_reset_for_test();
    image_reset_for_test();
  }
};

TEST_F(fixture, EntryPointsOfBothKinds) {
  table = sample_table(false);
  use_32bit(2, 4, 4);
  EXPECT_EQ(smbios_version(), 0x0204);
  EXPECT_EQ(fetch("manufacturer"), "Maker");
  use_64bit(3, 2);
  EXPECT_EQ(smbios_version(), 0x0302);
  EXPECT_EQ(fetch("manufacturer"), "Maker");
  // Both present: the 64-bit one wins (its table has a different maker).
  use_32bit(2, 4, 4);
  table_builder other;
  other.add(1, {1}, {"Other64"});
  table = other.bytes;
  use_64bit(3, 2);
  zuvo_test::smbios_set_entry(entry64, entry32);
  EXPECT_EQ(fetch("manufacturer"), "Other64");
  zuvo_test::smbios_set_entry(nullptr, nullptr);
  EXPECT_EQ(smbios_version(), error(ZENODEV, MC_OTHER, 0x71));
  EXPECT_EQ(fetch("manufacturer"), not_found);
}

TEST_F(fixture, StringsAndFieldsThroughSettings) {
  table = sample_table(false);
  use_64bit(3, 0);
  EXPECT_EQ(fetch("manufacturer"), "Maker");
  EXPECT_EQ(fetch("product"), "Model");
  EXPECT_EQ(fetch("serial"), "SN123");
  EXPECT_EQ(fetch("board-serial"), "BOARD1");
  EXPECT_EQ(fetch("smbios/1.4.0"), "Maker");
  EXPECT_EQ(fetch("smbios/1.0.5"), "fifth");       // offset 0: the length is the index
  EXPECT_EQ(fetch("smbios/1.6.0"), not_found);    // string index 0
  EXPECT_EQ(fetch("smbios/1.0.6"), not_found);    // no sixth string
  EXPECT_EQ(fetch("smbios/1.4.2"), "01:02");       // raw field, "hex" when untyped
  EXPECT_EQ(fetch("smbios/1.4.2:uint16"), "0x102");
  EXPECT_EQ(fetch("smbios/16777216.4.0"), not_found);
  // The second structure of a type: instance 1 in bits 24-31.
  EXPECT_EQ(fetch("smbios/1.1.4.0"), "Other");
  EXPECT_EQ(fetch("smbios/2.1.4.0"), not_found);
  // Version 3.0 keeps the leading UUID fields little-endian.
  EXPECT_EQ(fetch("uuid"), "33221100-5544-7766-8899-aabbccddeeff");
  // A missing structure type.
  EXPECT_EQ(fetch("asset"), not_found);
}

TEST_F(fixture, UuidAsStoredBeforeVersion26) {
  table = sample_table(false);
  use_32bit(2, 4, 4);
  EXPECT_EQ(fetch("uuid"), "00112233-4455-6677-8899-aabbccddeeff");
  use_32bit(2, 6, 4);
  EXPECT_EQ(fetch("uuid"), "33221100-5544-7766-8899-aabbccddeeff");
  uint8_t raw[16];
  EXPECT_EQ(setting_fetch_uuid(nullptr, &uuid_setting, raw), 16);
  EXPECT_EQ(raw[0], 0x33);
}

TEST_F(fixture, OutOfRangeTagsAreRefused) {
  table = sample_table(false);
  use_64bit(3, 0);
  const int32_t erange_string = error(ZERANGE, MC_OTHER, 18, 1);
  const int32_t erange_field = error(ZERANGE, MC_OTHER, 18, 2);
  // Type 2 has 8 formatted bytes: offsets 0-7.
  struct {
    uint64_t tag;
    int32_t rc;
  } cases[] = {
      {smbios_tag(2, 7, 1), 1},
      {smbios_tag(2, 7, 0), 6},    // the serial string
      {smbios_tag(2, 8, 1), erange_field},
      {smbios_tag(2, 6, 4), erange_field},
      {smbios_tag(2, 255, 255), erange_field},
      {smbios_tag(2, 8, 0), erange_string},   // string index beyond the structure
      {smbios_tag(2, 200, 0), erange_string},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tag);
    setting s = {"", nullptr, nullptr, c.tag, &smbios_scope};
    uint8_t buf[300];
    EXPECT_EQ(smbios_settings_fetch(nullptr, &s, buf, sizeof(buf)), c.rc);
  }
  // Through the tree the field is simply not there.
  EXPECT_EQ(fetch("smbios/2.8.1"), not_found);
}

TEST_F(fixture, WalkStopsAtCountOrEndOfTable) {
  table = sample_table(true);
  // Without a count, type 127 ends the walk.
  use_64bit(3, 0);
  smbios_structure s;
  EXPECT_EQ(smbios_find_structure(1, 2, &s), smbios_enoent);
  // With a count, the walk goes on to the structure after type 127.
  use_32bit(2, 8, 5);
  ASSERT_EQ(smbios_find_structure(1, 2, &s), 0);
  char buf[8] = {};
  EXPECT_EQ(smbios_read_string(&s, 1, buf, sizeof(buf)), 6);
  EXPECT_STREQ(buf, "Hidden");
  use_32bit(2, 8, 4);
  EXPECT_EQ(smbios_find_structure(1, 2, &s), smbios_enoent);
}

TEST_F(fixture, MalformedTablesEndTheWalk) {
  struct {
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{1, 30, 0, 0, 0, 0, 0, 0}},            // formatted area beyond the table
      {{1, 5, 0, 0, 9, 'a', 'b'}},             // strings never end
      {{1, 2, 0, 0, 0, 0, 0, 0}},             // formatted length below the header
      {{1, 4, 0}},                             // shorter than a header
  };
  for (auto& c : cases) {
    table = c.bytes;
    use_64bit(3, 0);
    smbios_structure s;
    EXPECT_EQ(smbios_find_structure(1, 0, &s), smbios_enoent);
  }
  zuvo_test::smbios_set_entry(nullptr, nullptr);
  smbios_structure s;
  EXPECT_EQ(smbios_find_structure(1, 0, &s), error(ZENODEV, MC_OTHER, 0x71));
  EXPECT_EQ(smbios_version(), error(ZENODEV, MC_OTHER, 0x71));
}

TEST_F(fixture, BuiltinValues) {
  EXPECT_EQ(fetch("builtin/version"), "1.0.0+");
  EXPECT_EQ(fetch("platform"), "efi");
  EXPECT_EQ(fetch("buildarch"), "x86_64");
  EXPECT_EQ(fetch("errno"), "0x0");
  zuvo_test::wall_clock_set(946684800);
  EXPECT_EQ(fetch("unixtime"), "0x386d4380");
  wall_clock_offset = 100;
  EXPECT_EQ(setting_fetch_unsigned_or_zero(nullptr, &unixtime_setting), 946684900u);
  wall_clock_offset = 0;
  char buf[4];
  EXPECT_EQ(setting_fetch_raw(nullptr, &version_setting, buf, sizeof(buf)), 6);
  EXPECT_EQ(std::memcmp(buf, "1.0.", 4), 0);
  // Read-only: stores fail.
  settings_block* builtin = settings_find_by_name("builtin");
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(setting_store(builtin, &version_setting, "x", 1), error(ZENOTSUP, MC_CORE, 12));
  EXPECT_EQ(setting_store(builtin, &hostname_setting, "x", 1), error(ZENOTTY, MC_CORE, 12));
}

using Names = std::vector<std::string>;

TEST(SettingsTables, SettingsTableIsTheDesignedList) {
  Names present;
  for (auto* s : settings_table) present.push_back(s->name);
  EXPECT_EQ(present,
            (Names{"busid",         "busloc",        "bustype",          "chip",
                   "hwaddr",        "ifname",        "mac",              "mtu",
                   "active-scan",   "key",           "ssid",             "gateway",
                   "ip",            "netmask",       "dns",              "gateway6",
                   "ip6",           "len6",          "dns6",             "dns6",
                   "dnssl",         "dnssl",         "dnssl",            "domain",
                   "filename",      "filename",      "next-server",      "root-path",
                   "san-filename",  "initiator-iqn", "keep-san",         "san-drive",
                   "san-retries",   "skip-san-boot", "hostname",         "uuid",
                   "asset",         "board-serial",  "manufacturer",     "product",
                   "serial",        "user-class",    "vendor-class",     "password",
                   "username",      "reverse-password", "reverse-username", "buildarch",
                   "dhcp-server",   "errno",         "keymap",           "platform",
                   "priority",      "scriptlet",     "unixtime",         "version"}));
}

TEST(SettingsTables, SettingTypesAndBuiltinRowsInDesignedOrder) {
  Names types;
  for (auto* t : setting_types_table) types.push_back(t->name);
  EXPECT_EQ(types, (Names{"dnssl", "busdevfn", "guid", "uuid", "base64", "hexraw", "hexhyp",
                          "hex", "uint32", "uint16", "uint8", "int32", "int16", "int8", "ipv6",
                          "ipv4", "uristring", "string"}));
  Names builtins;
  for (auto* b : builtin_settings_table) builtins.push_back(b->setting->name);
  EXPECT_EQ(builtins, (Names{"unixtime", "version", "platform", "buildarch", "errno"}));
}

}  // namespace
