// The settings editor, the login form and edit boxes, driven by keys and
// watched on a model VT100 terminal.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "shell/command.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "tests/host/vt100.h"
#include "core/console.h"
#include "ui/editbox.h"
#include "ui/text_window.h"

using namespace zuvo;
using zuvo_test::vt100;

namespace {

// Cursor keys arrive as sequences of several bytes that begin with ESC. A control key is its
// letter with only the low five bits kept: X is 0x58, so Ctrl-X is 0x18.
const std::string DOWN = "\x1b[B", UP = "\x1b[A", PAGE_DOWN = "\x1b[6~", TAB = "\t";
const std::string ESC = "\x1b", CTRL_C = "\x03", CTRL_D = "\x04", CTRL_U = "\x15",
                  CTRL_X = "\x18";

// Keys go in steps, one step per STEP ticks; the screen is kept as it was
// when each step had been handled.
constexpr uint64_t STEP = 4096;

// Runs a whole command against fake time and queued keys. While the command idles, a hook feeds
// its console output to the model terminal and keeps a copy of the screen under the number of the
// current step.
struct Screens : ::testing::Test {
  zuvo_test::root_state_guard restore_;
  vt100 term;
  // Keyed by ticks divided by STEP. Each idle call overwrites the copy of its step, so the last
  // screen of the step remains.
  std::map<uint64_t, vt100> shots;
  // An optional test tried at every idle call, for something that is gone again before its step
  // ends. One match is enough to set watched for good.
  std::function<bool(const vt100&)> watch;
  bool watched = false;

  // Time, queued keys, console output and screen state live outside the fixture and would
  // otherwise carry over from the test before.
  void SetUp() override {
    zuvo_test::fake_time_reset();
    zuvo_test::console_input_clear();
    zuvo_test::console_clear();
    console_reset_for_test();
    ansi_screen_reset_for_test();
  }
  void TearDown() override {
    zuvo_test::fake_time_reset();
    zuvo_test::console_input_clear();
  }
  // Queues the steps and runs the command line.
  int run(const std::string& line, const std::vector<std::string>& steps) {
    // Step 1 is due at tick 4096, not at 0, which leaves interval 0 free for the screen before the
    // first key.
    for (size_t i = 0; i < steps.size(); i++)
      zuvo_test::console_queue_keys(steps[i], (i + 1) * STEP);
    zuvo_test::fake_idle_hook([this] {
      // New output has to reach the terminal before it is copied, or the copy would lag behind.
      term.feed_console();
      shots[zuvo_test::fake_ticks() / STEP] = term;
      if (watch && watch(term)) watched = true;
    });
    int rc = command_line_run(line.c_str());
    // The hook holds this fixture's pointer and must be gone before the fixture is.
    zuvo_test::fake_idle_hook(nullptr);
    // Output written after the last idle call, such as the clearing of the screen, reaches term
    // here but none of the copies.
    term.feed_console();
    return rc;
  }
  // The screen after step n (0: before the first key).
  const vt100& after(uint64_t n) {
    // A missing step fails the test without ending it. The lookup below then adds a default
    // terminal, so the returned reference stays valid.
    EXPECT_TRUE(shots.count(n)) << "no screen after step " << n;
    return shots[n];
  }
  static std::string fetch(settings_block* block, const setting* s) {
    char buf[128];
    int len = setting_fetch_string(block, s, buf, sizeof(buf));
    return len < 0 ? "<none>" : buf;
  }
};

// A block that takes only a few settings, with a generic child block.
const setting* const block_settings[] = {&ip_setting, &hostname_setting, &username_setting,
                                         &reverse_username_setting, &password_setting};
// Settings are matched with setting_compare and not by address.
bool few_applies(settings_block*, const setting* s) {
  for (const setting* mine : block_settings)
    if (setting_compare(s, mine) == 0) return true;
  return false;
}
// Storing, fetching and clearing are the generic ones. Only the test of which settings apply is
// special to this block.
const settings_operations few_operations = {nullptr, few_applies, generic_settings_store_value,
                                            generic_settings_fetch_value,
                                            generic_settings_clear_all};

// Builds a block "blk" with a child "sub" for the editor to browse. The fixed set of five settings
// keeps the list on one page, so the row numbers can be computed.
struct Editor : Screens {
  generic_settings blk{}, sub{};
  std::vector<const setting*> rows;  // setting rows of "blk", in table order

  void SetUp() override {
    Screens::SetUp();
    // Both blocks are members of the fixture, so dropping the last reference must not free them.
    reference_init(&blk.refcnt, reference_free_static);
    generic_settings_init(&blk, &blk.refcnt);
    // Set after the generic initialisation, so that it has the last word, and before registration
    // makes the block reachable.
    blk.block.op = &few_operations;
    ASSERT_EQ(settings_register(&blk.block, nullptr, "blk"), 0);
    reference_init(&sub.refcnt, reference_free_static);
    generic_settings_init(&sub, &sub.refcnt);
    ASSERT_EQ(settings_register(&sub.block, &blk.block, "sub"), 0);
    for_each_table_entry(definition, settings)
      if (few_applies(&blk.block, definition)) rows.push_back(definition);
    // The row computations depend on every one of the five being found in the table.
    ASSERT_EQ(rows.size(), 5u);
  }
  // The stored values are cleared while the blocks are still registered. Taking out "blk" detaches
  // "sub" with it, and the base class resets come last.
  void TearDown() override {
    generic_settings_clear_all(&sub.block);
    generic_settings_clear_all(&blk.block);
    settings_unregister(&blk.block);
    Screens::TearDown();
  }
  void store(settings_block* block, const setting* s, const char* value) {
    ASSERT_EQ(setting_store_parsed(block, s, value), 0);
  }
  // Screen row and key steps that reach a setting row of "blk" (after the
  // "../" and "sub/" rows).
  int row_of(const setting* s) {
    for (size_t i = 0; i < rows.size(); i++)
      if (rows[i] == s) return static_cast<int>(i) + 2;
    ADD_FAILURE() << s->name;
    return 0;
  }
  // Counts from the top of the list, so it only fits an editor that has just been opened. All the
  // presses form a single step.
  std::string down_to(const setting* s) {
    std::string keys;
    for (int i = 0; i < row_of(s); i++) keys += DOWN;
    return keys;
  }
};

TEST_F(Editor, BrowsesIntoChildBlocksAndBack) {
  // Down selects "sub/" and the first Enter opens it. The other two Enters need no movement,
  // because each newly shown list starts on "../".
  int rc = run("config blk", {DOWN, "\n", "\n", "\n", CTRL_X});
  EXPECT_EQ(rc, 0);

  const vt100& first = after(0);
  // The title has 33 characters, and (80 - 33) / 2 puts it at column 23.
  EXPECT_EQ(first.row(1), std::string(23, ' ') + "Zuvo configuration settings - blk");
  EXPECT_TRUE(first.at(1, 23).bold);
  EXPECT_EQ(first.row(3), "  ../");
  EXPECT_EQ(first.row(4), "  sub/");
  EXPECT_TRUE(first.at(3, 2).bold);
  EXPECT_EQ(first.at(3, 2).bg, 1);   // the current row, highlighted
  EXPECT_EQ(first.at(4, 2).bg, 4);   // others on the screen colours
  EXPECT_FALSE(first.cursor_visible());
  // find gives the screen row of the text, or -1 when it is absent. Ctrl-D is not offered because
  // "../" is no setting.
  EXPECT_EQ(first.find("Ctrl-X - exit configuration utility"), 23);
  EXPECT_EQ(first.find("Ctrl-D"), -1);
  EXPECT_EQ(first.row(20), "");       // no setting, no description

  EXPECT_EQ(after(1).at(3, 2).bg, 4);  // Down moved the highlight
  EXPECT_EQ(after(1).at(4, 2).bg, 1);

  const vt100& child = after(2);  // Enter on "sub/"
  EXPECT_NE(child.row(1).find("Zuvo configuration settings - blk.sub"), std::string::npos);
  EXPECT_EQ(child.row(3), "  ../");
  EXPECT_EQ(child.at(3, 2).bg, 1);  // row 0 is current again

  EXPECT_NE(after(3).row(1).find("settings - blk"), std::string::npos);  // "../" of sub
  EXPECT_EQ(after(3).row(3), "  ../");

  const vt100& root = after(4);  // "../" of blk: the root, which has no "../"
  EXPECT_EQ(root.row(1).find(" - "), std::string::npos);
  EXPECT_NE(root.row(1).find("Zuvo configuration settings"), std::string::npos);
  EXPECT_NE(root.find("  blk/"), -1);
  EXPECT_EQ(root.find("../"), -1);

  // Leaving ends the text screen: cleared, pair 0, cursor shown.
  EXPECT_TRUE(term.cursor_visible());
  EXPECT_EQ(console_usage, static_cast<uint32_t>(CONSOLE_USAGE_STDOUT));
}

TEST_F(Editor, DrawsOriginNamesValuesAndHelp) {
  store(&blk.block, &username_setting, "alice");
  store(&sub.block, &hostname_setting, "box");
  // The Z at the end shows whether the tail of the value is visible, which a row of equal letters
  // could not.
  std::string long_value(100, 'v');
  long_value[99] = 'Z';
  store(&blk.block, &reverse_username_setting, long_value.c_str());

  auto downs = [](int n) {
    std::string keys;
    while (n-- > 0) keys += DOWN;
    return keys;
  };
  // The moves are relative to the row before. They need hostname, username and reverse-username in
  // this table order, since downs gives no keys for a negative count.
  int to_user = row_of(&username_setting) - row_of(&hostname_setting);
  int to_rev = row_of(&reverse_username_setting) - row_of(&username_setting);
  // The fourth step, "\x05", is Ctrl-E. It opens the edit with the cursor at the end of the value.
  int rc = run("config blk", {down_to(&hostname_setting), downs(to_user), downs(to_rev), "\x05",
                              CTRL_C, CTRL_X});
  EXPECT_EQ(rc, 0);
  const vt100& first = after(0);
  int host = 3 + row_of(&hostname_setting), user = 3 + row_of(&username_setting);
  int rev = 3 + row_of(&reverse_username_setting), ip = 3 + row_of(&ip_setting);
  // The name is filled with dots to 15 columns from column 2, so values begin at column 18 and
  // have 60 columns, up to 77.
  EXPECT_EQ(first.row(host), "  hostname....... box");
  EXPECT_EQ(first.row(user), "  username....... alice");
  EXPECT_EQ(first.row(ip), "  ip............. <not specified>");
  // A long name is cut to 15, a long value to the width of the row.
  EXPECT_EQ(first.row(rev), "  reverse-usernam " + std::string(60, 'v'));
  // Defined here: bold; found in the child block: plain.
  EXPECT_TRUE(first.at(user, 2).bold);
  EXPECT_TRUE(first.at(user, 18).bold);
  EXPECT_FALSE(first.at(host, 2).bold);
  EXPECT_FALSE(first.at(ip, 2).bold);

  const vt100& on_host = after(1);
  EXPECT_EQ(on_host.at(host, 2).bg, 1);
  // The description names the block that holds the value, here the child, although "blk" is the
  // block being edited.
  EXPECT_EQ(on_host.row(20), std::string(22, ' ') + "blk.sub/hostname:string - Host name");
  EXPECT_TRUE(on_host.at(20, 22).bold);
  EXPECT_NE(on_host.row(21).find("https://zuvo.example/cfg/hostname"), std::string::npos);
  // Looks at the last character before the path, which lies inside the address, to check its
  // colour.
  EXPECT_EQ(on_host.at(21, on_host.row(21).find("/cfg") - 1).fg, 6);
  EXPECT_EQ(on_host.find("Ctrl-D"), -1);  // nothing to delete here

  const vt100& on_user = after(2);
  EXPECT_NE(on_user.row(20).find("blk/username:string - User name"), std::string::npos);
  EXPECT_NE(on_user.row(23).find(
                "Ctrl-D - delete setting     Ctrl-X - exit configuration utility"),
            std::string::npos);
  EXPECT_EQ(on_user.at(host, 2).bg, 4);  // the old row drawn plainly again

  // Editing the long value: the box scrolls so that the cursor at the end
  // is in its last column.
  const vt100& editing = after(4);
  // Of 100 characters the last 59 are shown, from index 41, and the empty cell for the cursor
  // fills the 60 columns. That puts the cursor at 18 + 59 = 77.
  EXPECT_EQ(editing.row(rev), "  reverse-usernam " + long_value.substr(41) + "_");
  EXPECT_EQ(editing.at(rev, 18).bg, 6);  // box and row while editing
  EXPECT_TRUE(editing.cursor_visible());
  EXPECT_EQ(editing.cursor_row(), rev);
  EXPECT_EQ(editing.cursor_col(), 77);
  EXPECT_NE(editing.row(23).find("Enter - accept changes     Ctrl-C - discard changes"),
            std::string::npos);
  EXPECT_FALSE(after(5).cursor_visible());  // Ctrl-C ended the edit
  EXPECT_EQ(after(5).row(rev), "  reverse-usernam " + std::string(60, 'v'));
  EXPECT_EQ(fetch(&blk.block, &reverse_username_setting), long_value);
}

TEST_F(Editor, EditsStoreDiscardAndDelete) {
  store(&blk.block, &username_setting, "alice");
  store(&blk.block, &reverse_username_setting, "rev");
  std::string to_user = down_to(&username_setting);
  // Typing on a row opens the edit and appends, while Enter opens it without a change. The steps
  // count from 1: the first accept is 3, the discard 5, the emptied box 7, its accept 8 and Ctrl-D
  // 10.
  int rc = run("config blk", {to_user, "x", "\n",           // append and accept
                              "zz", CTRL_C,                 // discard
                              "\n", CTRL_U, "\n",           // Enter starts; empty deletes
                              DOWN, CTRL_D,                 // delete reverse-username
                              CTRL_X});
  EXPECT_EQ(rc, 0);
  int user = 3 + row_of(&username_setting);
  // An open box shows underscores up to its 60 columns, a row that is not being edited shows none.
  // The text must not be longer than 60, or the subtraction wraps.
  auto box = [](const std::string& text) { return text + std::string(60 - text.size(), '_'); };
  EXPECT_EQ(after(2).row(user), "  username....... " + box("alicex"));
  EXPECT_EQ(after(3).row(user), "  username....... alicex");
  EXPECT_FALSE(after(3).cursor_visible());
  EXPECT_EQ(after(4).row(user), "  username....... " + box("alicexzz"));
  EXPECT_EQ(after(5).row(user), "  username....... alicex");
  EXPECT_EQ(after(7).row(user), "  username....... " + box(""));
  EXPECT_EQ(after(8).row(user), "  username....... <not specified>");
  EXPECT_FALSE(after(8).at(user, 2).bold);
  EXPECT_EQ(fetch(&blk.block, &username_setting), "<none>");
  // user + 1 holds because reverse-username follows username directly among the rows.
  EXPECT_EQ(after(10).row(user + 1), "  reverse-usernam <not specified>");
  EXPECT_EQ(fetch(&blk.block, &reverse_username_setting), "<none>");
}

TEST_F(Editor, StoreFailureShowsAnAlertAndGoesOn) {
  char raw[8];
  // Parsing the same bad text here yields the code the editor will meet, so the test need not
  // spell out the message.
  int parse_rc = setting_type_parse(&setting_type_ipv4, "not-an-address", raw, sizeof(raw));
  ASSERT_LT(parse_rc, 0);
  // The error's text without its documentation link, which names the code.
  std::string expected = error_message_text(parse_rc);
  expected = " " + expected.substr(0, expected.find(" ("));
  // The alert appears and goes within step 2, so no kept screen shows it and it has to be caught
  // at an idle call. The column is one past the match because the expected text starts with a
  // space.
  watch = [&](const vt100& t) {
    size_t at = t.row(23).find(expected);
    return at != std::string::npos && t.at(23, static_cast<int>(at) + 1).bg == 1;  // pair 5
  };
  int ip = 3 + row_of(&ip_setting);
  // Text and Enter come in one step. The refused address ends its edit, and the next step opens a
  // new one on the same row.
  int rc = run("config blk", {down_to(&ip_setting), "not-an-address\n", "10.0.0.1\n", CTRL_X});
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(watched) << "no alert";
  EXPECT_EQ(after(2).find(expected), -1);  // cleared after two seconds
  EXPECT_EQ(after(2).row(ip), "  ip............. <not specified>");
  EXPECT_FALSE(after(2).cursor_visible());
  EXPECT_EQ(after(3).row(ip), "  ip............. 10.0.0.1");
  char text[16];
  ASSERT_GT(setting_fetch_formatted(&blk.block, &ip_setting, nullptr, nullptr, text,
                                    sizeof(text)), 0);
  EXPECT_STREQ(text, "10.0.0.1");
}

TEST_F(Editor, PasswordsAreMaskedWhileShownAndEdited) {
  const std::string secret = "hunter2";
  store(&blk.block, &password_setting, secret.c_str());
  int rc = run("config blk", {down_to(&password_setting), "x", "\n", CTRL_X});
  EXPECT_EQ(rc, 0);
  int row = 3 + row_of(&password_setting);
  EXPECT_EQ(after(0).row(row), "  password....... *******");
  // One star for each of the 8 characters, then 52 empty cells to fill the 60 columns.
  EXPECT_EQ(after(2).row(row), "  password....... ********" + std::string(52, '_'));
  EXPECT_EQ(after(3).row(row), "  password....... ********");
  EXPECT_EQ(fetch(&blk.block, &password_setting), secret + "x");
  // The raw output holds every byte sent, so a password drawn for a moment and then overwritten
  // would be found as well.
  EXPECT_EQ(zuvo_test::console_raw_output().find(secret), std::string::npos);
}

TEST_F(Editor, LongListsScrollByPages) {
  // The root lists every setting of the table: more than one page.
  int rc = run("config", {PAGE_DOWN, CTRL_X});
  EXPECT_EQ(rc, 0);
  // Rows 2 and 19 are kept for the "..." marks, with the list between them. An empty row 2 means
  // that nothing lies above.
  EXPECT_EQ(after(0).row(2), "");
  EXPECT_EQ(after(0).row(19), "  ...");   // more below
  EXPECT_EQ(after(1).row(2), "  ...");    // more above
  EXPECT_EQ(after(1).at(3, 2).bg, 1);     // the first row of the new page is current
}

TEST_F(Editor, UnknownScopeIsRefused) {
  zuvo_test::console_clear();
  // The name is refused before any screen is drawn, so the message is the whole output.
  EXPECT_EQ(command_line_run("config nosuch"), error(ZEINVAL, MC_CORE, 22));
  EXPECT_EQ(zuvo_test::console_output(), "\"nosuch\": no such scope\n");
}

// The login form.
struct Login : Screens {
  // The form stores at the root, outside any block the fixture owns. Storing a null value of
  // length 0 deletes both settings.
  void TearDown() override {
    setting_store(nullptr, &username_setting, nullptr, 0);
    setting_store(nullptr, &password_setting, nullptr, 0);
    Screens::TearDown();
  }
};

TEST_F(Login, StoresNameAndPasswordWithoutShowingThePassword) {
  const std::string secret = "Zq9#pass";
  int rc = run("login", {"bob", "\n", secret, "\n"});
  EXPECT_EQ(rc, 0);
  const vt100& empty = after(0);
  EXPECT_EQ(empty.row(8), std::string(36, ' ') + "Username:");
  EXPECT_TRUE(empty.at(8, 36).bold);
  EXPECT_EQ(empty.row(14), std::string(36, ' ') + "Password:");
  EXPECT_EQ(empty.row(10), std::string(30, ' ') + std::string(20, '_'));
  EXPECT_EQ(empty.row(16), std::string(30, ' ') + std::string(20, '_'));
  EXPECT_EQ(empty.at(10, 30).bg, 6);
  EXPECT_EQ(after(1).row(10), std::string(30, ' ') + "bob" + std::string(17, '_'));
  EXPECT_EQ(after(1).cursor_row(), 10);
  // The box starts at column 30, and three typed characters move the cursor to 33.
  EXPECT_EQ(after(1).cursor_col(), 33);
  EXPECT_EQ(after(2).cursor_row(), 16);  // Enter moved to the password
  EXPECT_EQ(after(3).row(16), std::string(30, ' ') + "********" + std::string(12, '_'));

  EXPECT_EQ(fetch(nullptr, &username_setting), "bob");
  EXPECT_EQ(fetch(nullptr, &password_setting), secret);
  EXPECT_EQ(zuvo_test::console_raw_output().find(secret), std::string::npos);
  // Looks for the first characters alone too, since the search for the whole password would miss a
  // partial echo.
  EXPECT_EQ(zuvo_test::console_raw_output().find("Zq9"), std::string::npos);
  EXPECT_TRUE(term.cursor_visible());
}

TEST_F(Login, TabUpAndDownSwitchBoxesAndValuesArePrefilled) {
  ASSERT_EQ(setting_store(nullptr, &username_setting, "old", 3), 0);
  ASSERT_EQ(setting_store(nullptr, &password_setting, "pw", 2), 0);
  // The name grows from "old" by a and c, the password from "pw" by b and d. The last Tab goes
  // round to the name again, so the first Enter only moves to the password and the second one
  // submits.
  int rc = run("login", {"a", TAB, "b", UP, "c", DOWN, "d", TAB, "\n", "\n"});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(after(0).row(10), std::string(30, ' ') + "old" + std::string(17, '_'));
  EXPECT_EQ(after(0).row(16), std::string(30, ' ') + "**" + std::string(18, '_'));
  EXPECT_EQ(fetch(nullptr, &username_setting), "oldac");
  EXPECT_EQ(fetch(nullptr, &password_setting), "pwbd");
}

TEST_F(Login, EscapeOrCtrlCLeavesTheSettingsAlone) {
  ASSERT_EQ(setting_store(nullptr, &username_setting, "old", 3), 0);
  // Both keys must cancel even when the name has been accepted with Enter and a password typed,
  // which shows that nothing is stored before the form is submitted.
  for (const std::string& cancel : {ESC, CTRL_C}) {
    zuvo_test::console_clear();
    shots.clear();
    // The second round queues its keys from tick 4096 again, so time has to start over and the old
    // screens have to go.
    zuvo_test::fake_time_reset();
    int rc = run("login", {"new", "\n", "secret", cancel});
    const int cancelled = error(ZECANCELED, MC_OTHER, 23);
    EXPECT_EQ(rc, cancelled);
    EXPECT_EQ(fetch(nullptr, &username_setting), "old");
    EXPECT_EQ(fetch(nullptr, &password_setting), "<none>");
    std::string message =
        std::string("Could not set credentials: ") + error_message_text(cancelled) + "\n";
    const std::string& out = zuvo_test::console_output();
    // Drawing comes before the message, so only the end of the output is compared. This check
    // keeps the subtraction below from wrapping.
    ASSERT_GE(out.size(), message.size());
    EXPECT_EQ(out.substr(out.size() - message.size()), message);
  }
}

TEST(EditBox, ScrollsToKeepTheCursorVisibleAndHidesSecrets) {
  zuvo_test::console_clear();
  console_reset_for_test();
  ansi_screen_reset_for_test();
  text_window* win = text_screen_start();
  char buf[32] = "abcdefghij";
  edit_box box;
  // A null window selects the standard one. The box sits at row 2, column 3 and is 5 wide. The
  // cursor starts behind the ten characters already in the buffer.
  edit_box_init(&box, buf, sizeof(buf), nullptr, 2, 3, 5, 0);
  EXPECT_EQ(box.win, &text_standard_window);
  EXPECT_EQ(box.string.cursor, 10u);
  vt100 term;
  // Draws the box, lets the terminal take in the output and returns the row from the box's first
  // column on.
  auto shown = [&] {
    edit_box_draw(&box);
    term.feed_console();
    return term.row(2).substr(3);
  };
  // Five columns with the cursor at 10 start the view at index 6: four letters and the cursor's
  // cell.
  EXPECT_EQ(shown(), "ghij_");  // cursor at the end, in the last column
  EXPECT_EQ(term.cursor_col(), 7);
  edit_box_key(&box, KEY_LEFT);
  EXPECT_EQ(shown(), "ghij_");  // cursor 9: three characters before it are visible
  EXPECT_EQ(term.cursor_col(), 6);
  edit_box_key(&box, KEY_LEFT);
  // With the view still at 6 only two letters would precede the cursor, so it moves to 5. The
  // cursor stays in column 3 + 3 = 6.
  EXPECT_EQ(shown(), "fghij");  // cursor 8: the box moves back to keep three before it
  EXPECT_EQ(term.cursor_col(), 6);
  edit_box_key(&box, KEY_CTRL_A);
  EXPECT_EQ(shown(), "abcde");
  EXPECT_EQ(term.cursor_col(), 3);
  box.flags = EDIT_BOX_HIDE;
  EXPECT_EQ(shown(), "*****");
  // The cursor is at the start after Ctrl-A, so deleting to the end empties the text. Empty cells
  // are not masked.
  edit_box_key(&box, KEY_CTRL_K);
  EXPECT_EQ(shown(), "_____");
  // A box outside the window draws nothing.
  edit_box_init(&box, buf, sizeof(buf), win, 99, 3, 5, 0);
  // Clears what the draws above wrote, so that any output left must come from the box at row 99.
  zuvo_test::console_clear();
  edit_box_draw(&box);
  EXPECT_EQ(zuvo_test::console_output(), "");
  text_screen_end();
}

}  // namespace
