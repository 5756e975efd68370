// The IFR builder's bytes, and the setup form of the system's net devices
// against fake firmware with a fake HII Database: installation on the
// child handle, the form's contents, and Config Access round trips through
// a non-volatile option block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/malloc.h"
#include "core/settings/settings.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/provided/efi_ifr.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/provided/efi_snp.h"
#include "platform/uefi/provided/efi_snp_hii.h"
#include "tests/host/fake_netdev.h"
#include "tests/host/fake_netfw.h"

using namespace zuvo;
using namespace zuvo_test;

namespace {

// Checks setup forms from both ends: the exact bytes the IFR builder makes, and the form a network
// device publishes through a fake HII Database. The fake keeps a copy of each package list, and
// decode splits one into operations and strings for the tests to compare. The EfiHii fixture
// connects a fake network device, which installs its form, and add_nvo then gives it an option
// block and builds the form again. The extract and route helpers call the device's Config Access
// functions, so settings travel as text in both directions.
std::vector<uint8_t> package_bytes(const void* list) {
  uint32_t len;
  // The total length follows the 16-byte GUID; it is copied out because the list need not be
  // aligned for a 32-bit load.
  std::memcpy(&len, static_cast<const uint8_t*>(list) + 16, 4);
  auto* p = static_cast<const uint8_t*>(list);
  return std::vector<uint8_t>(p, p + len);
}

TEST(EfiIfr, SmallFormBytes) {
  efi_ifr_builder ifr{};
  const efi_guid g = {0x03020100, 0x0504, 0x0706, {8, 9, 10, 11, 12, 13, 14, 15}};
  uint32_t title = efi_ifr_string(&ifr, "T%d", 1);
  // String ids start at 1, which leaves 0 free to report failure.
  EXPECT_EQ(title, 1u);
  EXPECT_EQ(efi_ifr_varstore_name_value_op(&ifr, &g), 1u);
  EXPECT_EQ(efi_ifr_form_op(&ifr, title), 1u);
  efi_ifr_text_op(&ifr, 1, 2, 3);
  efi_ifr_string_op(&ifr, 1, 2, 0x1234, 1, 3, 0, 0, 255, 0);
  efi_ifr_end_op(&ifr);
  // The name of the language is a string like any other and gets the next id.
  uint32_t lang = efi_ifr_string(&ifr, "E");
  EXPECT_EQ(lang, 2u);
  auto* list = efi_ifr_package(&ifr, &g, "en", lang);
  // The finished list is an allocation of its own: it outlives the builder and is released with
  // heap_free.
  efi_ifr_free(&ifr);
  ASSERT_NE(list, nullptr);
  // Lengths are written as sums of their parts. The forms package is 4 + 20 + 6 + 8 + 16 + 2 = 56
  // bytes. The strings package has a 46-byte fixed header, 3 bytes of "en", string blocks of 7 and
  // 5 bytes and an end byte, 62 in all.
  std::vector<uint8_t> expected = {
      0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  // package-list GUID
      0, 0, 0, 0,                                            // total length (below)
      4 + 20 + 6 + 8 + 16 + 2, 0, 0, 2,                      // forms package
      0x25, 20, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
      0x01, 0x86, 1, 0, 1, 0,                                // form, scope
      0x03, 8, 1, 0, 2, 0, 3, 0,                             // text
      0x1c, 16, 1, 0, 2, 0, 0x34, 0x12, 1, 0, 3, 0, 0, 0, 255, 0,
      0x29, 2,                                               // end
      46 + 3 + 7 + 5 + 1, 0, 0, 4,                           // strings package
      49, 0, 0, 0, 49, 0, 0, 0,                              // header size, info offset
  };
  expected.insert(expected.end(), 32, 0);                    // language window
  // The id of the language name, 2, then the language code with its terminator. This closes the
  // header at byte 49, where the first string block begins.
  for (uint8_t b : std::initializer_list<uint8_t>{2, 0, 'e', 'n', 0}) expected.push_back(b);
  // 0x14 opens a block holding one UTF-16 string: "T%d" has become "T1".
  for (uint8_t b : std::initializer_list<uint8_t>{0x14, 'T', 0, '1', 0, 0, 0}) expected.push_back(b);
  for (uint8_t b : std::initializer_list<uint8_t>{0x14, 'E', 0, 0, 0}) expected.push_back(b);
  expected.push_back(0);                                     // end block
  // A package header has a 24-bit length, here 4 for the header alone, and the type in the top
  // byte.
  for (uint8_t b : {4, 0, 0, 0xdf}) expected.push_back(b);   // end package
  uint32_t total = static_cast<uint32_t>(expected.size());
  // Filled in last, when the size is known: 20 + 56 + 62 + 4 = 142.
  std::memcpy(&expected[16], &total, 4);
  EXPECT_EQ(package_bytes(list), expected);
  heap_free(list);
}

TEST(EfiIfr, FailedBuilderProducesNothing) {
  efi_ifr_builder ifr{};
  efi_ifr_string(&ifr, "x");
  // The top bit of the length byte marks a scope, which leaves seven bits and a maximum of 127.
  EXPECT_EQ(efi_ifr_op(&ifr, 0x03, 200), nullptr);  // longer than a length byte holds
  EXPECT_EQ(ifr.failed, 1u);
  // The failure sticks: later calls return 0 or null, so a caller can build a whole form and check
  // just the final package.
  EXPECT_EQ(efi_ifr_string(&ifr, "y"), 0u);
  EXPECT_EQ(efi_ifr_form_op(&ifr, 1), 0u);
  EXPECT_EQ(efi_ifr_package(&ifr, &efi_hii_database_protocol_guid, "en-us", 1), nullptr);
  // A failed builder still has to be freed, since it took the string "x" before it failed.
  efi_ifr_free(&ifr);
}

// A fake HII Database keeping the package lists it was given.
struct fake_hii_db {
  efi_hii_database_protocol proto{};
  std::vector<std::vector<uint8_t>> lists;
  std::vector<efi_handle> drivers;
  int removed = 0;
  efi_status new_result = EFI_SUCCESS;
};
// The callbacks find the fake through this pointer, which SetUp aims at the fixture's db.
fake_hii_db* the_db = nullptr;

efi_status EFIAPI db_new(const efi_hii_database_protocol*, const void* list, efi_handle driver,
                         void** handle) {
  if (the_db->new_result != EFI_SUCCESS) return the_db->new_result;
  // A copy, so the test can read the list whatever the caller does with its own. A refused list,
  // returned above, is not recorded.
  the_db->lists.push_back(package_bytes(list));
  the_db->drivers.push_back(driver);
  *handle = reinterpret_cast<void*>(the_db->lists.size());
  return EFI_SUCCESS;
}
efi_status EFIAPI db_remove(const efi_hii_database_protocol*, void* handle) {
  // Removal is just counted and the copies stay, so after a rebuild the newest form is
  // lists.back().
  the_db->removed++;
  return EFI_SUCCESS;
}

// Limits the block to two settings, which is why its form has two fields.
bool nvo_applies(settings_block*, const setting* s) {
  return std::strcmp(s->name, "hostname") == 0 || std::strcmp(s->name, "filename") == 0;
}
const settings_operations nvo_ops = {nullptr, nvo_applies, generic_settings_store_value,
                                     generic_settings_fetch_value, generic_settings_clear_all};

struct op_record {
  uint8_t opcode;
  std::vector<uint8_t> bytes;
};

// The operations and strings of a package list.
struct decoded {
  std::vector<op_record> ops;
  std::vector<std::u16string> strings;  // id 1 at index 0
  std::string language;
};

decoded decode(const std::vector<uint8_t>& list) {
  decoded d;
  // Packages start after the GUID and the total length, 16 + 4 bytes.
  size_t at = 20;
  while (at + 4 <= list.size()) {
    uint32_t hdr;
    std::memcpy(&hdr, &list[at], 4);
    // One word holds both values: the low 24 bits are the length and the high 8 the type.
    uint32_t len = hdr & 0xffffff;
    uint8_t type = static_cast<uint8_t>(hdr >> 24);
    // A length below the header's 4 bytes could stop the loop from advancing, and one past the end
    // would read outside the list.
    if (len < 4 || at + len > list.size()) break;
    if (type == 2) {
      for (size_t p = at + 4; p + 2 <= at + len;) {
        // The top bit of this byte is the scope flag and is masked off to get the length.
        uint8_t oplen = list[p + 1] & 0x7f;
        if (oplen < 2) break;
        d.ops.push_back({list[p], std::vector<uint8_t>(&list[p], &list[p] + oplen)});
        p += oplen;
      }
    } else if (type == 4) {
      uint32_t hsize;
      // The package states its own header size, because the language code at byte 46 varies in
      // length. String blocks begin right after it.
      std::memcpy(&hsize, &list[at + 4], 4);
      d.language = reinterpret_cast<const char*>(&list[at + 46]);
      // Stops at the first block that is not a UTF-16 string, normally the end block.
      for (size_t p = at + hsize; p < at + len && list[p] == 0x14;) {
        p++;
        std::u16string s;
        // Characters are little-endian byte pairs: 0x41, 0x00 gives 'A'. A zero pair ends the
        // string and is skipped below.
        for (char16_t c; (c = static_cast<char16_t>(list[p] | list[p + 1] << 8)); p += 2) s += c;
        p += 2;
        d.strings.push_back(s);
      }
    }
    at += len;
  }
  return d;
}

uint16_t u16_at(const op_record& op, size_t off) {
  return static_cast<uint16_t>(op.bytes[off] | op.bytes[off + 1] << 8);
}

std::u16string u16(const char* s) { return std::u16string(s, s + std::strlen(s)); }

class EfiHii : public ::testing::Test {
 protected:
  fake_firmware fwr;
  fake_hii_db db;
  fake_snp* fw_snp = nullptr;
  net_device* netdev = nullptr;
  efi_snp_device* snpdev = nullptr;
  // Zero-initialised, so a null parent tells TearDown that the block was never registered.
  generic_settings nvo{};

  void SetUp() override {
    efi_driver_reset_for_test();
    net_device_reset_for_test();
    efi_snp_reset_for_test();
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    db.proto.new_package_list = db_new;
    db.proto.remove_package_list = db_remove;
    the_db = &db;
    efi_hii_database = &db.proto;
    fw_snp = &add_fake_snp(fwr, 1);
  }
  // Kept apart from SetUp so that a test can take the database away before the device, and with it
  // the form, is made.
  void connect() {
    ASSERT_EQ(efi_driver_connect_handle(fw_snp->handle), 0);
    netdev = static_cast<net_device*>(efi_device_find(fw_snp->handle)->priv);
    snpdev = efi_snp_find(netdev);
    ASSERT_NE(snpdev, nullptr);
  }
  // Gives the device a non-volatile option block and rebuilds its form.
  void add_nvo() {
    generic_settings_init(&nvo, nullptr);
    // Takes the place of the operations left by the init, so that nvo_applies decides what can be
    // stored.
    nvo.block.op = &nvo_ops;
    ASSERT_EQ(settings_register(&nvo.block, &netdev->settings.block, "nvo"), 0);
    // The fields are chosen when the form is built, so a block added later shows up only after an
    // uninstall and a new install. The database then holds two lists.
    EXPECT_EQ(efi_snp_hii_uninstall(snpdev), 0);
    ASSERT_EQ(efi_snp_hii_install(snpdev), 0);
  }
  void TearDown() override {
    // The parent block is part of the network device, so the option block must leave it before the
    // disconnect takes the device away.
    if (nvo.block.parent) {
      settings_unregister(&nvo.block);
      generic_settings_clear_all(&nvo.block);
    }
    // Done while efi_hii_database is still set, so that removing the form can reach the fake.
    efi_driver_disconnect_all();
    efi_hii_database = nullptr;
    fake_netfw_reset();
  }
  efi_status extract(const char16_t* request, std::u16string* out,
                     const char16_t** progress = nullptr) {
    char16_t* results = nullptr;
    const char16_t* prog = nullptr;
    auto fn = reinterpret_cast<efi_hii_extract_config_fn>(snpdev->hii.extract_config);
    efi_status status = fn(&snpdev->hii, request, &prog, &results);
    if (progress) *progress = prog;
    // Cleared before the results are looked at, so a request that returns none leaves an empty
    // string and not the previous answer.
    out->clear();
    if (results) {
      *out = results;
      // The results string comes from the firmware pool and belongs to the caller, so it is copied
      // and then freed.
      fwr.fw.bs.free_pool(results);
    }
    return status;
  }
  efi_status route(const char16_t* config, const char16_t** progress = nullptr) {
    const char16_t* prog = nullptr;
    auto fn = reinterpret_cast<efi_hii_route_config_fn>(snpdev->hii.route_config);
    efi_status status = fn(&snpdev->hii, config, &prog);
    if (progress) *progress = prog;
    return status;
  }
};

TEST_F(EfiHii, FormOnAChildOfTheNetworkHandleAndGoneWithTheDevice) {
  connect();
  ASSERT_EQ(db.lists.size(), 1u);
  // Kept in a local because the checks after the disconnect need the handle when snpdev is no
  // longer usable.
  efi_handle child = snpdev->hii_child;
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(db.drivers[0], child);
  EXPECT_TRUE(fwr.has(child, efi_hii_config_access_protocol_guid));
  fake_protocol* path = fwr.find(child, efi_device_path_protocol_guid);
  ASSERT_NE(path, nullptr);
  auto* p = static_cast<efi_device_path_protocol*>(path->iface);
  size_t parent_len = efi_path_len(snpdev->path);
  // The child's path is the network device's path with one node appended.
  EXPECT_EQ(std::memcmp(p, snpdev->path, parent_len), 0);
  auto* vendor = reinterpret_cast<uint8_t*>(p) + parent_len;
  // Type 1, subtype 4 is a hardware vendor node; its length of 20 is a 4-byte header and a 16-byte
  // GUID.
  EXPECT_EQ(vendor[0], 1);
  EXPECT_EQ(vendor[1], 4);
  EXPECT_EQ(vendor[2], 20);
  EXPECT_EQ(efi_path_len(p), parent_len + 20);

  // Without an option block: the four text lines and no fields.
  decoded d = decode(db.lists[0]);
  std::vector<uint8_t> opcodes;
  for (auto& op : d.ops) opcodes.push_back(op.opcode);
  // In order: the form set, two GUID operations, the variable store, the form, its four text
  // lines, and two ends that close the form and the form set.
  EXPECT_EQ(opcodes, (std::vector<uint8_t>{0x0e, 0x5f, 0x5f, 0x25, 0x01, 0x03, 0x03, 0x03, 0x03,
                                           0x29, 0x29}));
  // The scope bit plus the length: 23 fixed bytes and two class GUIDs of 16 bytes each.
  EXPECT_EQ(d.ops[0].bytes[1], 0x80 | (23 + 32));
  EXPECT_EQ(d.ops[0].bytes[22], 2);  // two class GUIDs
  // Ids count from 1 and the vector from 0, hence the -1 in these lookups.
  EXPECT_EQ(d.strings[u16_at(d.ops[0], 18) - 1],
            u16("Zuvo (") + u16(netdev->ll_protocol->ntoa(netdev->ll_addr)) + u")");
  EXPECT_EQ(d.strings[u16_at(d.ops[0], 20) - 1], u"Configure Zuvo");
  // Byte 18 is the first after the 2-byte operation header and the 16-byte GUID.
  EXPECT_EQ(d.ops[1].bytes[18], 3);
  EXPECT_EQ(u16_at(d.ops[1], 19), 4);
  EXPECT_EQ(d.ops[2].bytes[18], 4);
  EXPECT_EQ(u16_at(d.ops[2], 19), 3);
  EXPECT_EQ(u16_at(d.ops[3], 2), 1);  // variable-store id
  const char* lines[][3] = {{"Name", "Firmware product name", "Zuvo"},
                            {"Version", "Firmware version", "1.0.0+"}};
  // Text operations start at index 5 and hold three string ids, at bytes 2, 4 and 6. The first two
  // lines are the same for any device, so they can be compared with constants.
  for (int i = 0; i < 2; i++)
    for (int f = 0; f < 3; f++)
      EXPECT_EQ(d.strings[u16_at(d.ops[5 + i], 2 + 2 * f) - 1], u16(lines[i][f]));
  EXPECT_EQ(d.language, "en-us");
  EXPECT_EQ(d.strings.back(), u"English");

  efi_driver_disconnect_all();
  EXPECT_EQ(db.removed, 1);
  EXPECT_FALSE(fwr.has(child, efi_hii_config_access_protocol_guid));
  EXPECT_FALSE(fwr.has(child, efi_device_path_protocol_guid));
}

TEST_F(EfiHii, WithoutTheDatabaseOrWhenItRefusesTheDeviceWorksWithoutAForm) {
  efi_hii_database = nullptr;
  // Connecting must succeed without a form, and the network protocol must still be installed.
  connect();
  EXPECT_EQ(snpdev->hii_child, nullptr);
  EXPECT_TRUE(db.lists.empty());
  EXPECT_TRUE(fwr.has(snpdev->handle, efi_simple_network_protocol_guid));

  efi_hii_database = &db.proto;
  db.new_result = EFI_OUT_OF_RESOURCES;
  EXPECT_NE(efi_snp_hii_install(snpdev), 0);
  // After a refusal the install has to undo its own steps: neither the child handle nor the
  // package list may remain.
  EXPECT_EQ(snpdev->hii_child, nullptr);
  EXPECT_EQ(snpdev->package_list, nullptr);
}

TEST_F(EfiHii, OneFieldPerStorableSetting) {
  connect();
  add_nvo();
  // The last list, since the first was made by connect before there was an option block.
  decoded d = decode(db.lists.back());
  std::vector<const op_record*> fields;
  for (auto& op : d.ops)
    if (op.opcode == 0x1c) fields.push_back(&op);
  ASSERT_EQ(fields.size(), 2u);  // "filename" once, though the table defines it twice
  const char* names[] = {"filename", "hostname"};
  const char* prompts[] = {"Boot filename", "Host name"};
  // The question ids are the DHCP option numbers: 67 for the boot file name and 12 for the host
  // name.
  uint16_t tags[] = {67, 12};
  for (int i = 0; i < 2; i++) {
    const op_record& op = *fields[i];
    EXPECT_EQ(op.bytes[1], 16);
    EXPECT_EQ(d.strings[u16_at(op, 2) - 1], u16(prompts[i]));
    // The help text is the documentation base followed by the setting's name.
    EXPECT_EQ(d.strings[u16_at(op, 4) - 1], u16(ZUVO_DOCS_BASE "/cfg/") + u16(names[i]));
    EXPECT_EQ(u16_at(op, 6), tags[i]);
    EXPECT_EQ(u16_at(op, 8), 1);
    // The variable name is the setting's own name, the same one the extract and route strings use.
    EXPECT_EQ(d.strings[u16_at(op, 10) - 1], u16(names[i]));
    EXPECT_EQ(op.bytes[12], 0);
    EXPECT_EQ(op.bytes[13], 0);
    // The minimum length at byte 13 is 0, so a field may be emptied; the maximum at byte 14 is
    // 255.
    EXPECT_EQ(op.bytes[14], 255);
    EXPECT_EQ(op.bytes[15], 0);
  }
  EXPECT_EQ(d.ops.back().opcode, 0x29);
}

TEST_F(EfiHii, ExtractAndRouteRoundTrips) {
  connect();
  std::u16string out;
  // No option block: routing elements alone are answered, a setting is not.
  EXPECT_EQ(extract(u"GUID=1&NAME=2&PATH=3", &out), EFI_SUCCESS);
  EXPECT_EQ(out, u"GUID=1&NAME=2&PATH=3");
  EXPECT_NE(extract(u"hostname", &out), EFI_SUCCESS);
  add_nvo();

  EXPECT_EQ(extract(nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(extract(u"", &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(extract(u"hostname", &out), EFI_SUCCESS);
  // A setting that can be stored but has no value is answered with an empty one, not with an
  // error.
  EXPECT_EQ(out, u"hostname=");

  const char16_t* progress = nullptr;
  // A value is written as four hexadecimal digits per character: 007a is 'z' and 0075 is 'u'.
  const char16_t config[] = u"GUID=ab&hostname=007a0075";
  EXPECT_EQ(route(config, &progress), EFI_SUCCESS);
  // On success progress points at the terminator, meaning that the whole string was used.
  EXPECT_EQ(*progress, 0);
  EXPECT_EQ(extract(u"GuId=x&name=y&PATH=z", &out), EFI_SUCCESS);
  // A request with routing elements alone now brings every setting of the block. Their keys are
  // matched in any case and returned as they were written.
  EXPECT_EQ(out, u"GuId=x&name=y&PATH=z&filename=&hostname=007a0075");
  char text[16];
  // Reads the block directly, to show that the route stored plain text and not the digits.
  EXPECT_GT(setting_fetch_string(&nvo.block, setting_definition_find("hostname"), text,
                                 sizeof(text)), 0);
  EXPECT_STREQ(text, "zu");

  // Five digits: one character; a group that is not hexadecimal fails
  // and progress stays on its element.
  EXPECT_EQ(route(u"hostname=00410"), EFI_SUCCESS);
  EXPECT_EQ(extract(u"hostname", &out), EFI_SUCCESS);
  EXPECT_EQ(out, u"hostname=0041");
  const char16_t bad[] = u"filename=0062&hostname=00zz";
  EXPECT_EQ(route(bad, &progress), EFI_INVALID_PARAMETER);
  // "filename=0062&" is 8 + 1 + 4 + 1 = 14 characters, so progress points at the start of
  // "hostname".
  EXPECT_EQ(progress, bad + 14);
  // Each value is four characters long and would pass a lenient number parser, which accepts a 0x
  // prefix, leading space or sign. Only plain digits may count.
  for (const char16_t* odd : {u"hostname=0x41", u"hostname= 041", u"hostname=-041"})
    EXPECT_EQ(route(odd), EFI_INVALID_PARAMETER);
  EXPECT_NE(route(u"no-such-setting=0041"), EFI_SUCCESS);
  EXPECT_NE(extract(u"GUID=1&no-such-setting", &out), EFI_SUCCESS);
  // One unknown name spoils the whole request, so even the GUID element that came before it is not
  // returned.
  EXPECT_TRUE(out.empty());

  // An empty value deletes the setting.
  EXPECT_EQ(route(u"hostname="), EFI_SUCCESS);
  EXPECT_EQ(extract(u"hostname&filename", &out), EFI_SUCCESS);
  // Answers follow the order of the request. The filename is still 0062 from the route that failed
  // at its second element, so elements before a failure stay stored.
  EXPECT_EQ(out, u"hostname=&filename=0062");
}

}  // namespace
