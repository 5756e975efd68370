// The settings tree: stores, fetches, precedence among blocks, priority
// ordering of siblings, registration and the applicators.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "tests/host/state_guard.h"

using namespace zuvo;

namespace {

// Checks the settings tree by storing values in named blocks and fetching them back, either from
// one block or, with a null block, from the root down. Small helpers turn stores and fetches into
// text and list siblings in their current order, which is also the order of search. Blocks made by
// name come from settings_find_or_create_child, while static ones are initialised first and then
// registered under a parent. The tree and the applicator table are shared state, so the last test
// puts back the table it replaces.
const int32_t not_found = error(ZENOENT, MC_CORE, 12);

// A failed fetch comes back as its code in angle brackets, so a comparison with the expected text
// fails and shows the error.
std::string fetch_text(settings_block* block, const setting* s) {
  char buf[64];
  int len = setting_fetch_string(block, s, buf, sizeof(buf));
  return len < 0 ? "<" + std::to_string(len) + ">" : std::string(buf);
}

// The length leaves out the terminator, so "alpha" is stored as five bytes and fetches report the
// bare text length.
int store_text(settings_block* block, const setting* s, const char* text) {
  return setting_store(block, s, text, std::strlen(text));
}

// A block that takes only settings of one scope, as the DHCPv6 block does.
struct scoped_block {
  // Must stay the first member: scoped_applies casts a pointer to it straight to the enclosing
  // scoped_block.
  generic_settings generic;
  const settings_scope* scope;
};

// Steps from the block out to its generic_settings and then to the scoped_block. Scopes are
// compared by address, so a setting with a null scope does not match a block that has one.
bool scoped_applies(settings_block* block, const setting* s) {
  auto* generic = container_of(block, generic_settings, block);
  return s->scope == reinterpret_cast<scoped_block*>(generic)->scope;
}

// Only the applies check is special to this block; storing, fetching and clearing are left to the
// generic routines.
const settings_operations scoped_operations = {nullptr, scoped_applies,
                                               generic_settings_store_value,
                                               generic_settings_fetch_value,
                                               generic_settings_clear_all};

void scoped_init(scoped_block* b, const settings_scope* scope) {
  reference_init(&b->generic.refcnt, reference_free_static);
  generic_settings_init(&b->generic, &b->generic.refcnt);
  // Set after the generic initialisation, so that the scoped table is the one left in place.
  b->generic.block.op = &scoped_operations;
  b->scope = scope;
}

std::vector<std::string> child_names(settings_block* parent) {
  std::vector<std::string> names;
  list_for_each_entry(child, &parent->children, settings_block, siblings)
    names.push_back(child->name);
  return names;
}

// Priority is stored as a single signed byte, so negative values work. Storing it may also move
// the block among its siblings.
void set_priority(settings_block* block, int8_t priority) {
  ASSERT_EQ(setting_store(block, &priority_setting, &priority, 1), 0);
}

using SettingsTree = zuvo_test::root_state_test;

TEST_F(SettingsTree, RootStoreReplaceDelete) {
  settings_block* root = settings_root();
  EXPECT_EQ(store_text(root, &hostname_setting, "alpha"), 0);
  EXPECT_EQ(fetch_text(root, &hostname_setting), "alpha");
  EXPECT_EQ(store_text(root, &hostname_setting, "beta"), 0);
  EXPECT_EQ(fetch_text(root, &hostname_setting), "beta");
  // The same setting by tag alone (DHCP option 12) finds the stored value.
  setting by_tag = {"", nullptr, nullptr, 12, nullptr};
  EXPECT_EQ(fetch_text(root, &by_tag), "beta");
  EXPECT_EQ(setting_store(root, &hostname_setting, nullptr, 0), 0);
  // With a null buffer of length 0, the raw fetch serves purely as a test of whether the value
  // exists.
  EXPECT_EQ(setting_fetch_raw(root, &hostname_setting, nullptr, 0), not_found);
  // Deleting what is not stored is fine too.
  EXPECT_EQ(setting_store(root, &hostname_setting, nullptr, 0), 0);
}

TEST_F(SettingsTree, ClearForgetsEveryValue) {
  settings_block* block = settings_find_or_create_child(nullptr, "scratch");
  ASSERT_NE(block, nullptr);
  store_text(block, &hostname_setting, "x");
  store_text(block, &domain_setting, "y");
  settings_clear(block);
  EXPECT_EQ(setting_fetch_raw(block, &hostname_setting, nullptr, 0), not_found);
  EXPECT_EQ(setting_fetch_raw(block, &domain_setting, nullptr, 0), not_found);
}

TEST_F(SettingsTree, OwnValueWinsAndEarlierSiblingWins) {
  settings_block* net0 = settings_find_or_create_child(nullptr, "net0");
  settings_block* a = settings_find_or_create_child(net0, "a");
  settings_block* b = settings_find_or_create_child(net0, "b");
  store_text(b, &filename_setting, "from-b");
  // Block a comes first but holds no filename yet, so the search goes on to b. Once a has one it
  // hides b's, and net0's own value then hides both.
  EXPECT_EQ(fetch_text(nullptr, &filename_setting), "from-b");
  store_text(a, &filename_setting, "from-a");
  EXPECT_EQ(fetch_text(net0, &filename_setting), "from-a");
  store_text(net0, &filename_setting, "own");
  EXPECT_EQ(fetch_text(nullptr, &filename_setting), "own");

  settings_block* origin;
  setting fetched;
  char buf[8];
  EXPECT_EQ(setting_fetch(nullptr, &filename_setting, &origin, &fetched, buf, sizeof(buf)), 3);
  // The origin is the block that held the value, not the root where the search began.
  EXPECT_EQ(origin, net0);
  EXPECT_EQ(fetched.type, &setting_type_string);
}

TEST_F(SettingsTree, RequestByNameReachesScopedBlockThroughItsDefinition) {
  static scoped_block v6;
  scoped_init(&v6, &dhcpv6_settings_scope);
  settings_register(&v6.generic.block, nullptr, "dhcpv6");
  EXPECT_EQ(store_text(&v6.generic.block, &dhcpv6_filename_setting, "boot.efi"), 0);
  // A DHCP-scope store is refused by the block.
  EXPECT_EQ(store_text(&v6.generic.block, &filename_setting, "x"),
            error(ZENOTTY, MC_CORE, 12));
  setting by_name = {"filename", nullptr, nullptr, 0, nullptr};
  settings_block* origin;
  setting fetched;
  // Zeroed, and fetched into with one byte held back, so the result is terminated for the string
  // comparison below.
  char buf[16] = {};
  // The request has neither tag nor scope, so on its own it would not suit the scoped block. The
  // name leads to the DHCPv6 definition, which does, and fetched returns that definition with tag
  // 59. The result 8 is the length of "boot.efi".
  EXPECT_EQ(setting_fetch(nullptr, &by_name, &origin, &fetched, buf, sizeof(buf) - 1), 8);
  EXPECT_STREQ(buf, "boot.efi");
  EXPECT_EQ(origin, &v6.generic.block);
  EXPECT_EQ(fetched.tag, 59u);
  EXPECT_EQ(fetched.scope, &dhcpv6_settings_scope);
  settings_unregister(&v6.generic.block);
}

TEST_F(SettingsTree, PriorityAndOrderMoveBlocksForward) {
  settings_block* dev = settings_find_or_create_child(nullptr, "dev");
  settings_block* first = settings_find_or_create_child(dev, "first");
  settings_block* second = settings_find_or_create_child(dev, "second");
  // With equal priority and order, siblings stay in the order they were created.
  EXPECT_EQ(child_names(dev), (std::vector<std::string>{"first", "second"}));
  store_text(first, &filename_setting, "first");
  store_text(second, &filename_setting, "second");
  EXPECT_EQ(fetch_text(dev, &filename_setting), "first");

  // A higher priority moves a block before its siblings, and its value wins.
  set_priority(second, 10);
  EXPECT_EQ(child_names(dev), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(fetch_text(dev, &filename_setting), "second");
  // Puts both siblings back on priority 0, so that the next block differs from them in order
  // alone.
  set_priority(second, 0);

  // Same priority, greater order: moves before.
  static generic_settings ordered;
  reference_init(&ordered.refcnt, reference_free_static);
  generic_settings_init(&ordered, &ordered.refcnt);
  // The order is set before registration because that is when the block is placed among its
  // siblings.
  ordered.block.order = 5;
  settings_register(&ordered.block, dev, "ordered");
  EXPECT_EQ(child_names(dev)[0], "ordered");

  // Lower priority but greater order: still moves before.
  static generic_settings low;
  reference_init(&low.refcnt, reference_free_static);
  generic_settings_init(&low, &low.refcnt);
  // Order 9 beats the 5 of "ordered", which puts this block in front despite its priority of -3.
  low.block.order = 9;
  int8_t minus = -3;
  // Written straight into the block with the generic store, so the priority is already there when
  // registration places it.
  generic_settings_store_value(&low.block, &priority_setting, &minus, 1);
  settings_register(&low.block, dev, "low");
  EXPECT_EQ(child_names(dev)[0], "low");

  // A block's priority counts from its descendants too.
  settings_block* inner = settings_find_or_create_child(first, "inner");
  // The value is stored two levels below dev, yet it is "first" that moves: it has no priority of
  // its own, so the search of its children finds 20.
  set_priority(inner, 20);
  EXPECT_EQ(child_names(dev)[0], "first");
}

TEST_F(SettingsTree, RegisteringAnExistingNameReplacesTheBlock) {
  settings_block* old_block = settings_find_or_create_child(nullptr, "dup");
  settings_find_or_create_child(old_block, "child");
  static generic_settings fresh;
  reference_init(&fresh.refcnt, reference_free_static);
  generic_settings_init(&fresh, &fresh.refcnt);
  settings_register(&fresh.block, nullptr, "dup");
  EXPECT_EQ(settings_find_by_name("dup"), &fresh.block);
  // The old block's children leave the tree with it; they are not handed over to the replacement.
  EXPECT_EQ(settings_find_by_name("dup.child"), nullptr);
  int dups = 0;
  // Each comparison adds 0 or 1, so this counts the children called "dup". A total of 1 shows that
  // the old block was taken out, not merely hidden.
  for (auto& name : child_names(settings_root())) dups += name == "dup";
  EXPECT_EQ(dups, 1);
}

TEST_F(SettingsTree, FullNameIsCutAtFifteenCharacters) {
  settings_block* a = settings_find_or_create_child(nullptr, "alphabet");
  settings_block* b = settings_find_or_create_child(a, "bravoes");
  settings_block* c = settings_find_or_create_child(b, "charlie");
  // "alphabet." takes 9 characters, leaving 6 for "bravoe". The cut makes c and its parent b share
  // one full name, so it does not identify a block.
  EXPECT_STREQ(settings_full_name(c), "alphabet.bravoe");
  EXPECT_STREQ(settings_full_name(b), "alphabet.bravoe");
  settings_block* short_block = settings_find_or_create_child(nullptr, "net0");
  EXPECT_STREQ(settings_full_name(settings_find_or_create_child(short_block, "dhcp")),
               "net0.dhcp");
  EXPECT_STREQ(settings_full_name(nullptr), "");
  // The walk compares whole components, so the 15-character limit does not affect it. With
  // settings_find_child a missing part gives null and creates nothing.
  EXPECT_EQ(settings_walk_dotted_name("alphabet.bravoes.charlie", settings_find_child), c);
  EXPECT_EQ(settings_walk_dotted_name("alphabet.nothing", settings_find_child), nullptr);
}

TEST_F(SettingsTree, StoresIntoReadOnlyOrUnwillingBlocksAreRefused) {
  // The second and third slots, applies and store, are empty. The missing applies check does not
  // count as a refusal: the error is ENOTSUP for the missing store, not the ENOTTY that a scoped
  // block gives.
  static const settings_operations fetch_only = {nullptr, nullptr, nullptr,
                                                 generic_settings_fetch_value, nullptr};
  static generic_settings ro;
  reference_init(&ro.refcnt, reference_free_static);
  generic_settings_init(&ro, &ro.refcnt);
  ro.block.op = &fetch_only;
  EXPECT_EQ(store_text(&ro.block, &hostname_setting, "x"), error(ZENOTSUP, MC_CORE, 12));
  // A block without fetch answers ENOTSUP and is not searched below.
  static const settings_operations nothing = {};
  static settings_block mute = SETTINGS_BLOCK_INIT(mute, "mute", &nothing, nullptr);
  EXPECT_EQ(setting_fetch_raw(&mute, &hostname_setting, nullptr, 0),
            error(ZENOTSUP, MC_CORE, 12));
}

TEST_F(SettingsTree, TypedFetchesSizeAndRange) {
  settings_block* root = settings_root();
  store_text(root, &hostname_setting, "0123456789");
  char small[4];
  // The full length is returned even when the text is cut, so a result of 10 against a buffer of 4
  // tells the caller that only "012" and the terminator fitted.
  EXPECT_EQ(setting_fetch_string(root, &hostname_setting, small, sizeof(small)), 10);
  EXPECT_STREQ(small, "012");

  char* text;
  EXPECT_EQ(setting_fetch_string_alloc(root, &hostname_setting, &text), 10);
  EXPECT_STREQ(text, "0123456789");

  const uint8_t six[6] = {10, 0, 0, 1, 2, 3};
  // The store accepts six bytes without complaint; the size is checked only by the typed fetch,
  // which wants exactly 4 for an address and refuses the same setting as a UUID.
  setting_store(root, &gateway_setting, six, sizeof(six));
  uint32_t address;
  EXPECT_EQ(setting_fetch_ipv4(root, &gateway_setting, &address), error(ZERANGE, MC_CORE, 12));
  setting_store(root, &gateway_setting, six, 4);
  EXPECT_EQ(setting_fetch_ipv4(root, &gateway_setting, &address), 4);
  EXPECT_EQ(std::memcmp(&address, six, 4), 0);

  uint8_t uuid[16];
  EXPECT_EQ(setting_fetch_uuid(root, &gateway_setting, uuid), error(ZERANGE, MC_CORE, 12));
}

TEST_F(SettingsTree, NumericValuesOfAnyLength) {
  settings_block* root = settings_root();
  // Values are big-endian and rc is the stored length, not the size of the number. Nine bytes pass
  // if the extra leading one is 0, but a leading 1 needs more than 64 bits and gives ERANGE. For
  // signed reads, extra 0xff bytes are mere sign extension, so ten bytes ending in 0x80 still give
  // -128.
  struct {
    std::vector<uint8_t> raw;
    bool is_signed;
    int rc;
    uint64_t value;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 5}, false, 9, 5},
      {{1, 0, 0, 0, 0, 0, 0, 0, 5}, false, int(error(ZERANGE, MC_CORE, 12)), 0},
      {{0xff, 0xfe}, true, 2, uint64_t(-2)},
      {{0xff, 0xfe}, false, 2, 0xfffe},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80}, true, 10, uint64_t(-128)},
      {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}, false, 8, 0x123456789abcdef0},
  };
  for (auto& c : cases) {
    setting_store(root, &mtu_setting, c.raw.data(), c.raw.size());
    // Starts at 99 so that the ERANGE case has to write 0 itself and cannot pass by leaving the
    // variable alone.
    uint64_t value = 99;
    EXPECT_EQ(setting_fetch_numeric(root, &mtu_setting, &value, c.is_signed), c.rc);
    EXPECT_EQ(value, c.value);
  }
  // A setting that is not stored reads as 0 here, where the other fetches return an error.
  EXPECT_EQ(setting_fetch_signed_or_zero(root, &keymap_setting), 0);
}

// Kept at namespace scope because the applicators are plain functions without arguments and have
// no other place to record their calls.
std::vector<int> applied_order;
void apply_first() { applied_order.push_back(1); }
void apply_second() { applied_order.push_back(2); }

TEST_F(SettingsTree, ApplicatorsRunInOrderAfterChangesReachingTheRoot) {
  static const settings_applicator first = {"first", apply_first};
  static const settings_applicator second = {"second", apply_second};
  static const settings_applicator* const rows[] = {&first, &second};
  // The table is global, so it is saved here and restored on the last line; otherwise later stores
  // would keep running these two rows.
  auto saved = settings_applicators_table;
  settings_applicators_table = {rows, rows + 2};

  store_text(settings_root(), &hostname_setting, "x");
  EXPECT_EQ(applied_order, (std::vector<int>{1, 2}));

  // A block not attached to the root changes nothing else.
  static generic_settings loose;
  reference_init(&loose.refcnt, reference_free_static);
  generic_settings_init(&loose, &loose.refcnt);
  // Emptied so that the next check sees only what the store into the unattached block causes.
  applied_order.clear();
  store_text(&loose.block, &hostname_setting, "x");
  EXPECT_TRUE(applied_order.empty());

  // Registering and unregistering run them too.
  settings_register(&loose.block, nullptr, "loose");
  EXPECT_EQ(applied_order.size(), 2u);
  settings_unregister(&loose.block);
  // The list is not cleared in between: registering added two entries and unregistering two more.
  EXPECT_EQ(applied_order.size(), 4u);
  settings_applicators_table = saved;
}

}  // namespace
