// The login form.
#include "ui/login_ui.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/console.h"
#include "ui/editbox.h"
#include "ui/text_window.h"

namespace zuvo {

// Runs a two-field form on the text screen and saves what was typed. Both buffers start from the
// current settings, are edited in place by the edit boxes, and go back to the settings only after
// Enter on the password field. The key loop runs until its result code changes; then the screen is
// closed, the values are stored and both buffers are wiped.
static constexpr uint32_t LOGIN_MODULE = 23;
static constexpr uint32_t LOGIN_PAIR_NORMAL = 1;
static constexpr uint32_t LOGIN_PAIR_EDIT = 4;
static constexpr size_t LOGIN_FIELD_SIZE = 64;
static constexpr uint32_t LOGIN_BOX_WIDTH = 20;
static constexpr int LOGIN_KEY_TAB = 9;

// Wipes a buffer that held a secret; the store is kept even though the
// buffer is not read again.
static void secret_wipe(char* buf, size_t len) {
  memset(buf, 0, len);
  asm volatile("" : : "r"(buf) : "memory");
}

static void label_at(text_window* win, int32_t row, int32_t column, const char* text) {
  // On a small console the computed position can be negative; such a label is left out.
  if (row < 0 || column < 0) return;
  if (text_window_move(win, static_cast<uint32_t>(row), static_cast<uint32_t>(column)) == 0)
    text_window_add_string(win, text, strlen(text));
}

// Boxes, unlike labels, are moved to the edge rather than dropped.
static uint32_t position(int32_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0; }

int login_form_run() {
  char username[LOGIN_FIELD_SIZE];
  char password[LOGIN_FIELD_SIZE];
  setting_fetch_string(nullptr, &username_setting, username, sizeof(username));
  setting_fetch_string(nullptr, &password_setting, password, sizeof(password));

  text_window* win = text_screen_start();
  // On an 80x25 console the middle is row 12, column 40: labels go to rows 8 and 14, boxes to rows
  // 10 and 16 from column 30.
  int32_t mid_row = console_height / 2, mid_column = console_width / 2;
  edit_box boxes[2];
  edit_box_init(&boxes[0], username, sizeof(username), win, position(mid_row - 2),
                position(mid_column - 10), LOGIN_BOX_WIDTH, 0);
  edit_box_init(&boxes[1], password, sizeof(password), win, position(mid_row + 4),
                position(mid_column - 10), LOGIN_BOX_WIDTH, EDIT_BOX_HIDE);

  text_window_colour_set(win, LOGIN_PAIR_NORMAL);
  text_window_erase();
  text_window_attributes_on(win, TEXT_BOLD);
  label_at(win, mid_row - 4, mid_column - 4, "Username:");
  label_at(win, mid_row + 2, mid_column - 4, "Password:");
  text_window_attributes_off(win, TEXT_BOLD);
  text_window_colour_set(win, LOGIN_PAIR_EDIT);
  edit_box_draw(&boxes[0]);
  edit_box_draw(&boxes[1]);

  // Serves as the "keep going" value, distinct from both 0 and the cancel error.
  const int in_progress = error(ZEINPROGRESS, MC_OTHER, LOGIN_MODULE);
  int rc = in_progress;
  unsigned int current = 0;
  while (rc == in_progress) {
    edit_box_draw(&boxes[current]);
    int key = console_get_key(0);
    switch (key) {
      case '\n':
      case '\r':
        // Enter on the user name moves on to the password; only there does it submit.
        if (current == 0)
          current = 1;
        else
          rc = 0;
        break;
      case LOGIN_KEY_TAB:
        current ^= 1;
        break;
      case KEY_UP:
        current = 0;
        break;
      case KEY_DOWN:
        current = 1;
        break;
      case KEY_ESCAPE:
      case KEY_CTRL_C:
        rc = error(ZECANCELED, MC_OTHER, LOGIN_MODULE);
        break;
      default:
        edit_box_key(&boxes[current], key);
        break;
    }
  }

  text_window_colour_set(win, LOGIN_PAIR_NORMAL);
  text_window_erase();
  text_screen_end();

  // The password is stored only if the user name was; the first failure becomes the result.
  if (rc == 0) rc = setting_store(nullptr, &username_setting, username, strlen(username));
  if (rc == 0) rc = setting_store(nullptr, &password_setting, password, strlen(password));
  // Wiping comes after the stores have read the buffers, and is also reached on cancel.
  secret_wipe(password, sizeof(password));
  secret_wipe(username, sizeof(username));
  return rc;
}

}  // namespace zuvo
