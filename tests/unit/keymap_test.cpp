// Keyboard maps: the table, each map's pairs, translation with the key
// flags, and selection through the "keymap" setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "ui/keymap/keymap.h"
#include "tests/host/state_guard.h"

using namespace zuvo;

namespace {

// Checks the keyboard maps by their pair counts, a few exact pair lists and translated keys. A map
// has a basic and an AltGr list, each ended by an entry whose source is 0. Translation uses
// whichever map was selected last, directly or through the setting, so that selection is state
// which stays in force until another one replaces it.
struct MapCounts {
  const char* name;
  size_t basic;
  size_t altgr;
};

// Rows stand in the order of the table walk, since the test pairs them by index. A new map needs
// its row at the same place; "no-latin1" comes before "no", unlike in a plain string sort.
const MapCounts designed[] = {
    {"us", 0, 0},        {"al", 20, 10}, {"by", 2, 0},         {"cf", 13, 11}, {"cz", 33, 35},
    {"de", 28, 18},      {"dk", 20, 19}, {"es", 20, 29},       {"et", 18, 13}, {"fi", 18, 14},
    {"fr", 48, 20},      {"gr", 2, 0},   {"hu", 20, 43},       {"il", 14, 6},  {"it", 20, 21},
    {"lt", 0, 5},        {"mk", 2, 0},   {"mt", 5, 10},        {"nl", 26, 4},  {"no-latin1", 22, 13},
    {"no", 22, 16},      {"pl", 2, 0},   {"pt", 23, 11},       {"ro", 0, 0},   {"ru", 3, 0},
    {"se", 20, 16},      {"sg", 28, 13}, {"sr-latin", 2, 0},   {"ua", 2, 0},   {"uk", 4, 0},
};

using Keymap = zuvo_test::root_state_test;

TEST_F(Keymap, TableHoldsEveryMapInOrderWithItsPairCounts) {
  // Fatal on purpose: with more maps than rows, the walk would read past the end of the array.
  ASSERT_EQ(keymaps_table.size(), array_size(designed));
  size_t i = 0;
  for_each_table_entry(keymap, keymaps) {
    const MapCounts& d = designed[i++];
    EXPECT_STREQ(keymap->name, d.name);
    EXPECT_EQ(keymap_pair_count(keymap->basic), d.basic) << d.name;
    EXPECT_EQ(keymap_pair_count(keymap->altgr), d.altgr) << d.name;
    // No source character appears twice in one list (the second could never apply).
    for (const keymap_key* list : {keymap->basic, keymap->altgr}) {
      // One flag for each possible source byte. The walk ends at source 0, so a NUL can never be
      // mapped.
      std::vector<bool> seen(256);
      for (const keymap_key* k = list; k->from; k++) {
        EXPECT_FALSE(seen[k->from]) << d.name << " from " << int(k->from);
        seen[k->from] = true;
      }
    }
  }
}

std::string pairs_of(const keymap_key* list) {
  std::string text;
  // A pair such as "22>40 " takes six characters and the NUL, which fits.
  char buf[8];
  for (; list->from; list++) {
    snprintf(buf, sizeof(buf), "%02x>%02x ", list->from, list->to);
    text += buf;
  }
  return text;
}

TEST_F(Keymap, DesignedPairs) {
  EXPECT_EQ(pairs_of(keymap_find("uk")->basic), "22>40 40>22 5c>23 7c>7e ");
  // 0xdc and 0xfc are backslash and bar with the top bit set, which lets a map give them other
  // results than 0x5c and 0x7c.
  EXPECT_EQ(pairs_of(keymap_find("ru")->basic), "0d>0a dc>3c fc>3e ");
  EXPECT_EQ(pairs_of(keymap_find("de")->basic),
            "19>1a 1a>19 1c>23 1d>1e 1e>36 26>2f 28>29 29>3d 2a>28 2b>60 2f>2d 3c>3b 3e>3a 3f>5f "
            "40>22 59>5a 5a>59 5c>23 5d>2b 5e>26 5f>3f 60>5e 79>7a 7a>79 7c>27 7d>2a dc>3c fc>3e ");
  EXPECT_EQ(pairs_of(keymap_find("de")->altgr),
            "26>7b 28>5d 29>7d 2a>5b 2d>5c 30>7d 37>7b 38>5b 39>5d 3a>7e 3b>7e 51>40 5d>7e 5f>5c "
            "71>40 7c>7e 7d>7e dc>7c ");
}

TEST_F(Keymap, FindIsExact) {
  EXPECT_NE(keymap_find("no"), nullptr);
  EXPECT_NE(keymap_find("no"), keymap_find("no-latin1"));
  EXPECT_EQ(keymap_find("DE"), nullptr);
  // A prefix shared by "de" and "dk" must match neither.
  EXPECT_EQ(keymap_find("d"), nullptr);
}

struct TranslateCase {
  const char* map;
  int key;
  int expected;
};

TEST_F(Keymap, Translate) {
  // For 'Y' with Caps Lock on "de", the letter goes back to 'y', maps to 'z' and is raised to 'Z'.
  // With Ctrl, 'y' maps to 'z', 0x7a, whose low five bits are 0x1a.
  const TranslateCase cases[] = {
      {"us", 'y', 'y'},
      {"us", 0xdc, 0x5c},                          // unmapped bytes keep their low 7 bits
      {"de", 'y', 'z'},
      {"de", 'Y' | KEYMAP_CAPSLOCK, 'Z'},          // Caps Lock undone, mapped, redone
      {"de", 'y' | KEYMAP_CAPSLOCK, 'z'},
      {"de", 'q' | KEYMAP_ALTGR, '@'},
      {"de", 'q', 'q'},
      {"de", 0xdc, '<'},
      {"de", 0xdc | KEYMAP_ALTGR, '|'},
      {"de", 'y' | KEYMAP_CTRL, 0x1a},             // Ctrl applies to the mapped letter
      {"de", 'y' | KEYMAP_CTRL | KEYMAP_CAPSLOCK_REDO, 0x1a},
      {"us", 'a' | KEYMAP_CAPSLOCK_REDO, 'A'},
      {"us", '1' | KEYMAP_CAPSLOCK, '1'},
      {"uk", '@', '"'},
      {"ru", '\r', '\n'},
  };
  for (const auto& c : cases) {
    keymap_select(keymap_find(c.map));
    EXPECT_EQ(keymap_translate_key(c.key), c.expected) << c.map << " " << c.key;
  }
  keymap_select(nullptr);
  EXPECT_STREQ(keymap_selected()->name, "us");
}

TEST_F(Keymap, SelectedByTheSetting) {
  auto store = [](const char* value) {
    // A null value clears the setting, and strlen must not see it.
    return setting_store(nullptr, &keymap_setting, value, value ? strlen(value) : 0);
  };
  ASSERT_EQ(store("de"), 0);
  EXPECT_EQ(keymap_apply(), 0);
  EXPECT_STREQ(keymap_selected()->name, "de");
  EXPECT_EQ(keymap_translate_key('y'), 'z');
  ASSERT_EQ(store("xx"), 0);
  EXPECT_EQ(keymap_apply(), error(ZENOENT, MC_OTHER, 88));
  // An unknown name fails without touching the map in use.
  EXPECT_STREQ(keymap_selected()->name, "de");
  ASSERT_EQ(store(nullptr), 0);
  EXPECT_EQ(keymap_apply(), 0);
  EXPECT_STREQ(keymap_selected()->name, "us");
}

}  // namespace
