// Menus and the "menu", "item" and "choose" commands, watched on a model
// VT100 terminal with keys arriving at chosen ticks of fake time.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "shell/command.h"
#include "shell/options.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "tests/host/vt100.h"
#include "core/console.h"
#include "ui/jump_scroll.h"
#include "ui/menu.h"
#include "ui/text_window.h"

using namespace zuvo;
using zuvo_test::console_queue_keys;

namespace {

const std::string DOWN = "\x1b[B", UP = "\x1b[A", PAGE_DOWN = "\x1b[6~", PAGE_UP = "\x1b[5~";
const std::string HOME = "\x1b[H", END = "\x1b[F";

class Menu : public ::testing::Test {
 protected:
  zuvo_test::root_state_guard restore_;
  zuvo_test::vt100 term;
  void SetUp() override {
    zuvo_test::fake_time_reset();
    zuvo_test::console_input_clear();
    zuvo_test::console_clear();
    console_reset_for_test();
    ansi_screen_reset_for_test();
    menu_reset_for_test();
  }
  void TearDown() override {
    zuvo_test::fake_time_reset();
    menu_reset_for_test();
    console_reset_for_test();
  }
  int run(const std::vector<std::string>& lines) {
    int rc = 0;
    for (auto& line : lines)
      if ((rc = command_line_run(line.c_str())) != 0) break;
    term.feed_console();
    return rc;
  }
  std::string setting(const char* name) {
    std::string ref = std::string("${") + name + "}";
    char* text = settings_expand_references(ref.c_str());
    std::string value = text ? text : "<none>";
    heap_free(text);
    return value;
  }
};

// A menu of labelled items a..e with a gap line before "c".
std::vector<std::string> small_menu() {
  return {"menu Pick one", "item a Alpha", "item b Bravo", "item --gap -- --- more ---",
          "item c Charlie", "item d Delta", "item e Echo"};
}

TEST_F(Menu, CountdownRunsDownThenTakesTheDefault) {
  // Record each change of the countdown shown on the default item's row.
  std::vector<std::pair<std::string, uint64_t>> shown;
  zuvo_test::fake_idle_hook([&] {
    term.feed_console();
    int r = term.find("Bravo");
    if (r < 0) return;
    std::string row = term.row(r);
    std::string tail = row.size() >= 3 ? row.substr(row.size() - 3) : "";
    if (tail[0] == '(' && (shown.empty() || shown.back().first != tail))
      shown.push_back({tail, zuvo_test::fake_ticks()});
  });
  auto lines = small_menu();
  lines[2] = "item --default b Bravo";
  lines.push_back("choose --timeout 2500 picked");
  EXPECT_EQ(run(lines), 0);
  zuvo_test::fake_idle_hook(nullptr);

  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].first, "(3)");
  EXPECT_EQ(shown[1].first, "(2)");
  EXPECT_EQ(shown[2].first, "(1)");
  // The first step takes the remainder (452 ticks), each later one a second.
  EXPECT_GE(shown[1].second, 452u);
  EXPECT_LT(shown[1].second, 452u + 64);
  EXPECT_GE(shown[2].second - shown[1].second, 1024u);
  EXPECT_LT(shown[2].second - shown[1].second, 1024u + 64);
  EXPECT_GE(zuvo_test::fake_ticks(), 2500u);
  EXPECT_EQ(setting("picked"), "b");
  EXPECT_EQ(menu_find(nullptr), nullptr);  // destroyed after the choice
}

TEST_F(Menu, ScreenLayout) {
  auto lines = small_menu();
  lines.push_back("choose --timeout 3000 picked");
  // Look at the screen while the countdown runs, then press Enter.
  console_queue_keys("\n", 100);
  std::string title_row, item_row;
  bool title_bold = false, current_bold = false;
  int current_bg = -1, other_bg = -1, gap_fg = -1;
  zuvo_test::fake_idle_hook([&] {
    if (zuvo_test::fake_ticks() != 64) return;
    term.feed_console();
    title_row = term.row(1);
    item_row = term.row(3);
    title_bold = term.at(1, 36).bold;
    current_bold = term.at(3, 3).bold;
    current_bg = term.at(3, 3).bg;
    other_bg = term.at(4, 3).bg;
    gap_fg = term.at(5, 3).fg;
  });
  EXPECT_EQ(run(lines), 0);
  zuvo_test::fake_idle_hook(nullptr);

  EXPECT_EQ(title_row, std::string(36, ' ') + "Pick one");
  EXPECT_TRUE(title_bold);
  // Items start at row 3, column 1, text from the third character; the
  // countdown ends two characters before the line's end (column 78).
  EXPECT_EQ(item_row, "   Alpha" + std::string(66, ' ') + "(3)");
  EXPECT_TRUE(current_bold);
  EXPECT_EQ(current_bg, 1);   // pair 2: white on red
  EXPECT_EQ(other_bg, 4);     // pair 1: white on blue
  EXPECT_EQ(gap_fg, 6);       // pair 3: cyan on blue
  EXPECT_EQ(setting("picked"), "a");
  // The screen is cleared and the cursor shown again afterwards.
  EXPECT_EQ(term.find("Alpha"), -1);
  EXPECT_TRUE(term.cursor_visible());
}

TEST_F(Menu, KeysMoveSkipGapsAndChoose) {
  struct {
    const char* name;
    std::vector<std::string> extra;  // more menu lines
    std::string keys;
    const char* chosen;
  } cases[] = {
      {"down skips the gap", {}, DOWN + DOWN + "\n", "c"},
      {"up at the top stays", {}, UP + "\n", "a"},
      {"end then up skips the gap back", {}, END + UP + UP + UP + "\n", "b"},
      {"home", {}, DOWN + DOWN + HOME + "\n", "a"},
      {"enter as carriage return", {}, DOWN + "\r", "b"},
      {"shortcut chooses at once", {"item --key x x X-ray"}, "x", "x"},
      {"the later of two equal shortcuts", {"item --key k k1 K1", "item --key k k2 K2"}, "k", "k2"},
      {"a shortcut on a gap moves on", {"item --gap --key g -- ---", "item z Zulu"}, "g\n", "z"},
      {"unknown keys do nothing", {}, "q" + DOWN + "\n", "b"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    menu_reset_for_test();
    zuvo_test::console_input_clear();
    auto lines = small_menu();
    for (auto& l : c.extra) lines.push_back(l);
    lines.push_back("choose picked");
    console_queue_keys(c.keys);
    EXPECT_EQ(run(lines), 0);
    EXPECT_EQ(setting("picked"), c.chosen);
    EXPECT_EQ(zuvo_test::console_input_pending(), 0u);
  }
}

TEST_F(Menu, StartsOnTheFirstSelectableAndBouncesOffALeadingGap) {
  console_queue_keys(UP + "\n");
  EXPECT_EQ(run({"menu", "item --gap -- top", "item one One", "item two Two", "choose picked"}), 0);
  EXPECT_EQ(setting("picked"), "one");
}

TEST_F(Menu, ArrowKeyEndsTheCountdownForGood) {
  console_queue_keys(DOWN, 100);
  console_queue_keys("\n", 20000);  // long after the countdown would have ended
  std::string after_key_row;
  zuvo_test::fake_idle_hook([&] {
    if (zuvo_test::fake_ticks() != 4096) return;
    term.feed_console();
    after_key_row = term.row(4);
  });
  auto lines = small_menu();
  lines.push_back("choose --timeout 3000 picked");
  EXPECT_EQ(run(lines), 0);
  zuvo_test::fake_idle_hook(nullptr);
  EXPECT_GE(zuvo_test::fake_ticks(), 20000u);
  EXPECT_EQ(setting("picked"), "b");
  EXPECT_EQ(after_key_row, "   Bravo");  // highlighted, without a countdown
}

TEST_F(Menu, DefaultLabelWinsOverDefaultFlags) {
  console_queue_keys("\n");
  auto lines = small_menu();
  lines[1] = "item --default a Alpha";
  lines.push_back("choose --default d picked");
  EXPECT_EQ(run(lines), 0);
  EXPECT_EQ(setting("picked"), "d");
}

TEST_F(Menu, PagesOfTwentyRowsOnATwentyFiveRowConsole) {
  std::vector<std::string> lines = {"menu Long"};
  for (int i = 0; i < 30; i++) lines.push_back("item i" + std::to_string(i) + " Item " + std::to_string(i));
  std::vector<std::string> before = lines, during = lines;
  lines.push_back("choose --keep picked");

  // First page: no marker above, one below; items 0-19 on rows 3-22.
  console_queue_keys("\n", 64);
  std::string top, bottom, first_row, last_row;
  zuvo_test::fake_idle_hook([&] {
    term.feed_console();
    top = term.row(2);
    bottom = term.row(23);
    first_row = term.row(3);
    last_row = term.row(22);
  });
  EXPECT_EQ(run(lines), 0);
  EXPECT_EQ(top, "");
  EXPECT_EQ(bottom, "   ...");
  EXPECT_EQ(first_row, "   Item 0");
  EXPECT_EQ(last_row, "   Item 19");

  // Page Down from item 0 goes to item 20, at the top of the second page.
  zuvo_test::console_clear();
  console_queue_keys(PAGE_DOWN, 64);
  console_queue_keys("\n", 256);
  EXPECT_EQ(run({"choose --keep picked"}), 0);
  EXPECT_EQ(setting("picked"), "i20");
  EXPECT_EQ(top, "   ...");
  EXPECT_EQ(bottom, "");
  EXPECT_EQ(first_row, "   Item 20");
  EXPECT_EQ(last_row, "");

  // Page Up from item 20 goes to the item just above the page.
  console_queue_keys(PAGE_DOWN + PAGE_UP, 64);
  console_queue_keys("\n", 256);
  EXPECT_EQ(run({"choose picked"}), 0);
  zuvo_test::fake_idle_hook(nullptr);
  EXPECT_EQ(setting("picked"), "i19");
}

TEST_F(Menu, EscapeAndCtrlCCancel) {
  for (const char* key : {"\x1b", "\x03"}) {
    SCOPED_TRACE(int(key[0]));
    menu_reset_for_test();
    console_queue_keys(key);
    auto lines = small_menu();
    lines.push_back("choose cancelled");
    EXPECT_EQ(run(lines), error(ZECANCELED, MC_OTHER, 44));
    EXPECT_EQ(menu_find(nullptr), nullptr);
    EXPECT_EQ(setting("cancelled"), "");
  }
  console_queue_keys("\x1b");
  auto lines = small_menu();
  lines.push_back("choose --keep cancelled");
  EXPECT_NE(run(lines), 0);
  EXPECT_NE(menu_find(nullptr), nullptr);  // kept
}

TEST_F(Menu, MissingMenusAndMenusWithoutChoices) {
  zuvo_test::console_clear();
  EXPECT_EQ(run({"choose picked"}), error(ZENOENT, MC_CORE, OPTIONS_MODULE));
  EXPECT_EQ(zuvo_test::console_output(), "No default menu\n");
  zuvo_test::console_clear();
  EXPECT_EQ(run({"menu --name a A", "item --menu b x X"}), error(ZENOENT, MC_CORE, OPTIONS_MODULE));
  EXPECT_EQ(zuvo_test::console_output(), "\"b\": no such menu\n");
  EXPECT_NE(menu_find("a"), nullptr);  // nothing destroyed

  // Only gap lines (an item without arguments is one).
  EXPECT_EQ(run({"menu", "item", "item --gap Just a gap", "choose picked"}),
            error(ZENOENT, MC_OTHER, 44));
  EXPECT_EQ(menu_find(nullptr), nullptr);
}

TEST_F(Menu, NamedMenusReplaceAndDelete) {
  EXPECT_EQ(run({"menu --name m First", "menu Default", "menu --name m Second"}), 0);
  text_menu* m = menu_find("m");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->title, "Second");
  ASSERT_NE(menu_find(nullptr), nullptr);
  EXPECT_STREQ(menu_find(nullptr)->title, "Default");
  EXPECT_EQ(menu_find("Default"), nullptr);  // a name never matches a nameless menu
  EXPECT_EQ(run({"menu --name m --delete"}), 0);
  EXPECT_EQ(menu_find("m"), nullptr);

  // Items: label, text joined from the remaining words, key and flags.
  EXPECT_EQ(run({"item --key 0x02 --default one two words here", "item --gap --key g a b"}), 0);
  text_menu* d = menu_find(nullptr);
  auto* first = container_of(d->items.next, text_menu_item, list);
  auto* second = container_of(first->list.next, text_menu_item, list);
  EXPECT_STREQ(first->label, "one");
  EXPECT_STREQ(first->text, "two words here");
  EXPECT_EQ(first->shortcut, 2);
  EXPECT_EQ(first->is_default, 1);
  EXPECT_EQ(second->label, nullptr);
  EXPECT_STREQ(second->text, "a b");
  EXPECT_EQ(second->shortcut, 'g');
}

TEST(JumpScroll, KeysMovesAndPages) {
  jump_scroller s{20, 30, 0, 0};
  EXPECT_EQ(jump_scroll_key(&s, KEY_PAGE_DOWN), 20);
  EXPECT_EQ(jump_scroll_key(&s, KEY_END), 30);
  EXPECT_EQ(jump_scroll_key(&s, KEY_HOME), -30);
  EXPECT_EQ(jump_scroll_key(&s, 'x'), 0);
  EXPECT_EQ(jump_scroll_move(&s, 30), -1);   // clamped at the end: go back
  EXPECT_EQ(s.current, 29u);
  EXPECT_EQ(jump_scroll_recalculate(&s), 1);
  EXPECT_EQ(s.first, 20u);
  EXPECT_EQ(jump_scroll_recalculate(&s), 0);
  EXPECT_EQ(jump_scroll_key(&s, KEY_PAGE_UP), 20 - 1 - 29);
  EXPECT_EQ(jump_scroll_move(&s, -40), +1);  // clamped at the top: go on down
  EXPECT_EQ(s.current, 0u);
  EXPECT_EQ(jump_scroll_recalculate(&s), 1);
  EXPECT_EQ(s.first, 0u);
}

}  // namespace
