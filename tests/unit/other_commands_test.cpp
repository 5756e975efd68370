// "console", "colour", "cpair", "cpuid", "poweroff", "reboot" and "sync".
#include <cpuid.h>
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/image/image.h"
#include "core/image/pixbuf.h"
#include "core/job.h"
#include "core/process.h"
#include "shell/command.h"
#include "tests/host/host_console.h"
#include "tests/host/host_reboot.h"
#include "tests/host/host_timer.h"
#include "tests/host/state_guard.h"
#include "core/console.h"
#include "ui/text_window.h"

using namespace zuvo;

namespace zuvo {
// Runs shell command lines against fake host devices and checks both the printed text and the
// returned code. The fixture swaps the global console table for the captured console alone and
// resets the fake clock, screen and image state around each test. run() clears the capture before
// it executes a line, so the text compared belongs to that one command. Definitions outlive the
// command that made them, which lets a test define a colour or pair first and emit it afterwards
// to see what was stored. The sync and picture tests add a process that moves fake time and an
// image type that makes pictures.
extern console_driver host_console;
}

namespace {

// Only the captured console: the firmware's consoles of the host build have
// no firmware behind them.
console_driver* const host_only[] = {&host_console};

struct OtherCommands : ::testing::Test {
  // As a member it is built before SetUp runs and destroyed after TearDown, so it spans the whole
  // test.
  zuvo_test::root_state_guard restore_;
  void SetUp() override {
    zuvo_test::fake_time_reset();
    zuvo_test::console_input_clear();
    zuvo_test::console_clear();
    zuvo_test::console_configure_result(0);
    zuvo_test::reboot_reset();
    ansi_screen_reset_for_test();
    console_reset_for_test();
    image_reset_for_test();
    // The table must be saved before the next line overwrites it, because TearDown puts this copy
    // back.
    saved_consoles = console_drivers_table;
    console_drivers_table = {host_only, host_only + 1};
  }
  decltype(console_drivers_table) saved_consoles;
  void TearDown() override {
    console_drivers_table = saved_consoles;
    zuvo_test::fake_time_reset();
    zuvo_test::console_configure_result(0);
    image_reset_for_test();
    ansi_screen_reset_for_test();
  }
  // The text is the return value and the command's code comes back through rc, so check rc in a
  // later statement than the call.
  std::string run(const std::string& line, int* rc) {
    zuvo_test::console_clear();
    *rc = command_line_run(line.c_str());
    return zuvo_test::console_output();
  }
  // What emitting a colour or a pair prints now.
  static std::string colour_escape(uint32_t colour, char which) {
    // This discards the output of the last command, so compare that output before asking for an
    // escape.
    zuvo_test::console_clear();
    // The character picks the leading digit of the code: '3' gives foreground codes such as 32,
    // '4' background codes such as 49.
    ansi_colour_emit(colour, which);
    return zuvo_test::console_output();
  }
  static std::string pair_escape(uint32_t pair) {
    zuvo_test::console_clear();
    ansi_colour_pair_emit(pair);
    return zuvo_test::console_output();
  }
};

// args carries its own leading space, so a command without options passes "" and gets no trailing
// blank after its name.
std::string usage(const char* cmd, const char* args) {
  return std::string("Usage:\n\n  ") + cmd + args + "\n\nSee " ZUVO_DOCS_BASE "/cmd/" + cmd +
         " for further information\n";
}

std::string text(int rc) { return error_message_text(rc); }

TEST_F(OtherCommands, HelpShowsEachCommandsOptions) {
  struct {
    const char* cmd;
    const char* args;
  } cases[] = {
      {"console",
       " [-x|--x <x>] [-y|--y <y>] [-l|--left <left>] [-r|--right <right>] [-t|--top <top>]"
       " [-b|--bottom <bottom>] [-d|--depth <depth>] [-p|--picture <picture>] [-k|--keep]"},
      {"colour", " [-b|--basic <basic>] [-r|--rgb <rgb>] <colour>"},
      {"cpair", " [-f|--foreground <foreground>] [-b|--background <background>] <cpair>"},
      {"cpuid", " [-e|--ext] [-a|--amd] [-c|--ecx] <bit>"},
      {"poweroff", ""},
      {"reboot", " [-w|--warm]"},
      {"sync", " [-t|--timeout <timeout>]"},
      {"config", " [<scope>]"},
      {"login", ""},
  };
  for (auto& c : cases) {
    int rc;
    std::string out = run(std::string(c.cmd) + " --help", &rc);
    EXPECT_EQ(out, usage(c.cmd, c.args)) << c.cmd;
    // Asking for help counts as a cancelled command, so rc is non-zero although the usage text was
    // printed as wanted.
    EXPECT_EQ(rc, error(ZECANCELED, MC_CORE, 22, 1)) << c.cmd;
  }
  // Argument counts are checked before anything is done.
  int rc;
  // "colour" and "cpuid" lack their required argument; the other lines have one argument too many.
  for (const char* line : {"colour", "cpair 1 2", "cpuid", "poweroff now", "reboot now",
                           "sync 5", "console 1", "config a b", "login me"}) {
    EXPECT_NE(run(line, &rc).find("Usage:"), std::string::npos) << line;
    EXPECT_EQ(rc, error(ZERANGE, MC_CORE, 22)) << line;
  }
  // "poweroff now" and "reboot now" ran above, so zero requests show that they stopped at the
  // argument check.
  EXPECT_EQ(zuvo_test::reboot_requests().reboots, 0);
  EXPECT_EQ(zuvo_test::reboot_requests().poweroffs, 0);
}

// A successful definition prints only the default foreground and background codes, 39 and 49. The
// new colour shows up when colour_escape emits it.
TEST_F(OtherCommands, ColourDefaultsToBasicOnlyAndShowsPairZeroAgain) {
  int rc;
  // --basic alone: basic green, no RGB part.
  EXPECT_EQ(run("colour --basic 2 2", &rc), "\x1b[39m\x1b[49m");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(colour_escape(2, '3'), "\x1b[32m");
  // --rgb alone: the terminal's default basic code, then the 24-bit colour.
  EXPECT_EQ(run("colour --rgb 0x123456 3", &rc), "\x1b[39m\x1b[49m");
  EXPECT_EQ(rc, 0);
  // 0x123456 splits into the bytes 0x12, 0x34 and 0x56, which are 18, 52 and 86 in decimal.
  EXPECT_EQ(colour_escape(3, '4'), "\x1b[49m\x1b[48;2;18;52;86m");
  // Both: basic code and RGB.
  run("colour -b 1 -r 0xff0000 1", &rc);
  EXPECT_EQ(colour_escape(1, '3'), "\x1b[31m\x1b[38;2;255;0;0m");
  // Neither: a fresh record each time, not the previous command's values.
  run("colour 5", &rc);
  EXPECT_EQ(rc, 0);
  // With no basic value the digit is 9, the terminal's default, so the prefix 3 gives 39.
  EXPECT_EQ(colour_escape(5, '3'), "\x1b[39m");

  // 8 is a valid number but is refused when the colour is defined, so the message differs from the
  // one for "red", which fails earlier, while it is parsed.
  EXPECT_EQ(run("colour 8", &rc),
            "Could not define colour: " + text(error(ZEINVAL, MC_CORE, 30)) + "\n");
  EXPECT_EQ(rc, error(ZEINVAL, MC_CORE, 30));
  EXPECT_EQ(run("colour red", &rc), "\"red\": invalid integer value\n");
  EXPECT_EQ(rc, error(ZEINVAL, MC_CORE, 22, 1));
  EXPECT_EQ(run("colour --basic x 1", &rc), "\"x\": invalid integer value\n");
}

// No colour is defined in this test, so the escapes show colours 2 and 7 as SetUp leaves them: 32
// and 37.
TEST_F(OtherCommands, CpairDefinesPairsWithTerminalDefaults) {
  int rc;
  EXPECT_EQ(run("cpair --foreground 2 --background 4 3", &rc), "\x1b[39m\x1b[49m");
  EXPECT_EQ(rc, 0);
  // Colour 4 is the magic blue: blue while no framebuffer says otherwise.
  EXPECT_EQ(pair_escape(3), "\x1b[32m\x1b[44m");
  run("cpair -f 7 1", &rc);
  // Only the foreground was given, so the background falls back to the default code 49.
  EXPECT_EQ(pair_escape(1), "\x1b[37m\x1b[49m");
  run("cpair 2", &rc);
  EXPECT_EQ(pair_escape(2), "\x1b[39m\x1b[49m");

  EXPECT_EQ(run("cpair 8", &rc),
            "Could not define colour pair: " + text(error(ZEINVAL, MC_CORE, 29)) + "\n");
  EXPECT_EQ(rc, error(ZEINVAL, MC_CORE, 29));
}

TEST_F(OtherCommands, CpuidTestsTheHostProcessorsFeatureBits) {
  unsigned int eax, ebx, std_ecx, std_edx, ext_ecx, ext_edx;
  // The expected results come from the processor that runs the test. __get_cpuid returns 0 when
  // the leaf is not supported, which ends the test here.
  ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &std_ecx, &std_edx));
  ASSERT_TRUE(__get_cpuid(0x80000001, &eax, &ebx, &ext_ecx, &ext_edx));
  // Bit 29 has to be set here, because the first command below expects success for it.
  ASSERT_TRUE(ext_edx & (1u << 29)) << "a 64-bit host has long mode";

  int rc;
  EXPECT_EQ(run("cpuid --ext 29", &rc), "");
  EXPECT_EQ(rc, 0);

  const int absent = error(ZENOENT, MC_OTHER, 128);
  struct {
    const char* options;
    // The register the options should select: leaf 1 by default, leaf 0x80000001 with --ext or
    // --amd, and ecx instead of edx with --ecx.
    uint32_t word;
  } words[] = {{"", std_edx}, {"--ecx ", std_ecx}, {"--ext ", ext_edx},
               {"--amd ", ext_edx}, {"-e -c ", ext_ecx}, {"-ac ", ext_ecx}};
  for (auto& w : words) {
    // Bit numbers above 31 wrap within the same word: 61 % 32 is 29, so 61 must give the same
    // answer as 29.
    for (uint32_t bit : {0u, 4u, 20u, 29u, 31u, 61u}) {
      std::string line = std::string("cpuid ") + w.options + std::to_string(bit);
      run(line, &rc);
      EXPECT_EQ(rc, (w.word >> (bit % 32)) & 1 ? 0 : absent) << line;
    }
  }
  EXPECT_EQ(run("cpuid lm", &rc), "\"lm\": invalid integer value\n");
}

TEST_F(OtherCommands, PoweroffReportsTheFirmwareComingBack) {
  int rc;
  const int aborted = error(ZECANCELED, MC_OTHER, 0x70);
  // The fake power-off returns to its caller, which the command has to report as a failure even
  // though the request was made.
  EXPECT_EQ(run("poweroff", &rc), "Could not power off: " + text(aborted) + "\n");
  EXPECT_EQ(rc, aborted);
  EXPECT_EQ(zuvo_test::reboot_requests().poweroffs, 1);
}

TEST_F(OtherCommands, RebootIsColdUnlessWarm) {
  int rc;
  EXPECT_EQ(run("reboot", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(zuvo_test::reboot_requests().reboots, 1);
  EXPECT_EQ(zuvo_test::reboot_requests().last_warm, 0);
  run("reboot --warm", &rc);
  EXPECT_EQ(rc, 0);
  // The counters are not reset between the two commands, so the second reboot brings the total to
  // 2.
  EXPECT_EQ(zuvo_test::reboot_requests().reboots, 2);
  EXPECT_EQ(zuvo_test::reboot_requests().last_warm, 1);
  EXPECT_EQ(zuvo_test::reboot_requests().poweroffs, 0);
}

// Time moves as the scheduler runs (the firmware's timer would move it); an
// operation may be set to finish at a given tick.
struct clock_process {
  reference_count refcnt;
  process proc;
  // Null when there is nothing to finish; otherwise the operation whose pending count clock_step
  // releases.
  pending_operation* finishing;
  uint64_t finish_at;
};
// Each step moves fake time by 32 ticks, so a waiting command makes progress without a real clock.
void clock_step(clock_process* c) {
  zuvo_test::fake_time_advance_ticks(32);
  if (c->finishing && zuvo_test::fake_ticks() >= c->finish_at) {
    pending_put(c->finishing);
    // Clearing the pointer makes the release happen once; without it the next step would put the
    // same operation again.
    c->finishing = nullptr;
  }
}
const process_descriptor clock_desc = PROC_DESC_PERMANENT(clock_process, proc, clock_step);

TEST_F(OtherCommands, SyncWaitsForPendingOperations) {
  clock_process clock = {};
  // The object lives on the stack, so its reference count gets the static free function.
  reference_init(&clock.refcnt, reference_free_static);
  process_init_stopped(&clock.proc, &clock_desc, &clock.refcnt);
  process_add(&clock.proc);

  int rc;
  EXPECT_EQ(run("sync", &rc), "");
  EXPECT_EQ(rc, 0);

  // An operation that finishes at tick 5000.
  pending_operation op = {};
  // This get is balanced by the put in clock_step once the clock reaches finish_at.
  pending_get(&op);
  clock.finishing = &op;
  clock.finish_at = 5000;
  EXPECT_EQ(run("sync", &rc), "");
  EXPECT_EQ(rc, 0);
  // Time moves in steps of 32, so it can pass the mark, for example from 4992 to 5024; hence a
  // lower bound and not an exact tick.
  EXPECT_GE(zuvo_test::fake_ticks(), 5000u);
  EXPECT_FALSE(pending_active(&op));

  // One that never finishes, with a timeout.
  pending_get(&op);
  // clock.finishing is null again by now, so nothing releases op and only the timeout can end the
  // wait. Time is measured from here because the clock is already past 5000.
  uint64_t start = zuvo_test::fake_ticks();
  const int timed_out = error(ZETIMEDOUT, MC_CORE, 7);
  EXPECT_EQ(run("sync --timeout 2048", &rc),
            "Operations did not complete: " + text(timed_out) + "\n");
  EXPECT_EQ(rc, timed_out);
  EXPECT_GE(zuvo_test::fake_ticks() - start, 2048u);

  // Without a timeout only Ctrl-C gives up.
  start = zuvo_test::fake_ticks();
  zuvo_test::console_queue_key(KEY_CTRL_C, start + 30000);
  const int cancelled = error(ZECANCELED, MC_CORE, 7);
  EXPECT_EQ(run("sync", &rc), "Operations did not complete: " + text(cancelled) + "\n");
  EXPECT_EQ(rc, cancelled);
  EXPECT_GE(zuvo_test::fake_ticks() - start, 30000u);
  // Giving up does not release the operation: op is still held from the timeout case, and this put
  // brings the total back to 0.
  pending_put(&op);
  EXPECT_EQ(pending_total, 0);
  // The process must leave the scheduler before clock goes out of scope, or the scheduler would
  // step a dead stack object.
  process_remove(&clock.proc);
}

TEST_F(OtherCommands, ConsoleAppliesTheOptionsAsAConfiguration) {
  int rc;
  // Later checks use the difference from this count, so configurations made earlier do not matter.
  int before = zuvo_test::console_configurations();
  EXPECT_EQ(run("console -x 1024 --y 768 -l 8 -r 9 -t 10 -b 11 -d 32", &rc),
            "\x1b[39m\x1b[49m\x1b[2J\x1b[H");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(zuvo_test::console_configurations(), before + 1);
  const console_configuration& c = zuvo_test::console_last_configuration();
  EXPECT_EQ(c.width, 1024u);
  EXPECT_EQ(c.height, 768u);
  EXPECT_EQ(c.left, 8u);
  EXPECT_EQ(c.right, 9u);
  EXPECT_EQ(c.top, 10u);
  EXPECT_EQ(c.bottom, 11u);
  EXPECT_EQ(c.depth, 32u);
  EXPECT_EQ(c.pixbuf, nullptr);

  // No options: an all-zero configuration.
  run("console", &rc);
  EXPECT_EQ(rc, 0);
  const console_configuration& z = zuvo_test::console_last_configuration();
  // The OR of the seven fields is 0 only if each of them is 0.
  EXPECT_EQ(z.width | z.height | z.depth | z.left | z.right | z.top | z.bottom, 0u);

  // A console that refuses: every console is reset and the failure returned.
  const int refused = error(ZENOTSUP, MC_OTHER, 0x33);
  // The refusal stays in force for the following commands until TearDown sets the result back to
  // 0.
  zuvo_test::console_configure_result(refused);
  int resets = zuvo_test::console_resets();
  EXPECT_EQ(run("console -x 1", &rc), "Could not configure console: " + text(refused) + "\n");
  EXPECT_EQ(rc, refused);
  EXPECT_EQ(zuvo_test::console_resets(), resets + 1);
  // After the reset the console is back at 80 by 25 characters.
  EXPECT_EQ(console_width, 80);
  EXPECT_EQ(console_height, 25);
  // The value fails to parse before any configuration is tried, so the refusal set above does not
  // show in the message.
  EXPECT_EQ(run("console -x wide", &rc), "\"wide\": invalid integer value\n");
}

// A picture type whose images are 800 x 600 pixel buffers.
int pictures_made = 0;
// The image's contents are ignored, and a failed allocation is reported as ZENOMEM.
int fake_picture(image*, pixel_buffer** pixbuf) {
  *pixbuf = pixel_buffer_alloc(800, 600);
  pictures_made++;
  return *pixbuf ? 0 : error(ZENOMEM, MC_IMAGE, 7);
}
image_type picture_type = {"fake-picture", nullptr, nullptr, fake_picture};

TEST_F(OtherCommands, ConsolePictureSizesTheConsoleAndFreesTheImage) {
  image* img = image_register_memory("bg.png", "x", 1);
  ASSERT_NE(img, nullptr);
  // The type is set by hand because the single byte "x" is no real picture.
  img->type = &picture_type;
  int rc;
  EXPECT_EQ(run("console --picture bg.png --left 4", &rc), "\x1b[39m\x1b[49m\x1b[2J\x1b[H");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(pictures_made, 1);
  const console_configuration& c = zuvo_test::console_last_configuration();
  // Neither -x nor --y was given, so both dimensions come from the picture, while --left is passed
  // on unchanged.
  EXPECT_EQ(c.width, 800u);
  EXPECT_EQ(c.height, 600u);
  EXPECT_EQ(c.left, 4u);
  EXPECT_NE(c.pixbuf, nullptr);
  EXPECT_EQ(image_find_by_name("bg.png"), nullptr);  // unregistered without --keep

  // A requested size wins over the picture's; --keep keeps the image.
  img = image_register_memory("bg.png", "x", 1);
  img->type = &picture_type;
  run("console -p bg.png -x 1024 -k", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(zuvo_test::console_last_configuration().width, 1024u);
  // Width and height are chosen separately: -x replaces 800 with 1024, and the height stays the
  // picture's 600.
  EXPECT_EQ(zuvo_test::console_last_configuration().height, 600u);
  EXPECT_EQ(image_find_by_name("bg.png"), img);
}

TEST_F(OtherCommands, ConsolePictureThatIsNoPictureIsNotApplied) {
  ASSERT_NE(image_register_memory("notes.txt", "hello", 5), nullptr);
  int before = zuvo_test::console_configurations();
  int rc;
  const int unsupported = error(ZENOTSUP, MC_CORE, 33);
  EXPECT_EQ(run("console --picture notes.txt", &rc),
            "Could not use picture: " + text(unsupported) + "\n");
  EXPECT_EQ(rc, unsupported);
  // The picture is rejected before the console is touched, so the count has not moved.
  EXPECT_EQ(zuvo_test::console_configurations(), before);
  // Without --keep the image is unregistered even when the command fails.
  EXPECT_EQ(image_find_by_name("notes.txt"), nullptr);

  image* kept = image_register_memory("notes.txt", "hello", 5);
  run("console --picture notes.txt --keep", &rc);
  EXPECT_EQ(rc, unsupported);
  EXPECT_EQ(image_find_by_name("notes.txt"), kept);
}

// 0x10000 times 0x10000 is 2^32 pixels, which wraps to 0 in 32 bits and would look like an empty
// buffer.
TEST(PixelBuffer, SizesThatOverflowAreRefused) {
  EXPECT_EQ(pixel_buffer_alloc(0x10000, 0x10000), nullptr);
  // A zero dimension is not an error: the caller gets a real buffer of length 0 and must still
  // release it.
  pixel_buffer* empty = pixel_buffer_alloc(0, 600);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->len, 0u);
  pixel_buffer_put(empty);
  pixel_buffer* pb = pixel_buffer_alloc(3, 2);
  ASSERT_NE(pb, nullptr);
  // 3 x 2 pixels at 4 bytes each make 24 bytes, so index 5 below is the last pixel.
  EXPECT_EQ(pb->len, 24u);
  pb->data[5] = 0x00123456;
  pixel_buffer_put(pb);
}

}  // namespace
