// Firmware text console, framebuffer mode choice, device paths, wide
// formatted output and null protocol tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/malloc.h"
#include "platform/uefi/efi_console.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_null.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_strings.h"
#include "tests/host/fake_firmware.h"

using namespace zuvo;

namespace {

// Log shared by the two output stubs, in call order. SetUp empties it after the console is
// initialised, so a test's expected list holds just the calls that the test itself causes.
std::vector<std::string> calls;
efi_status EFIAPI set_attribute(efi_simple_text_output_protocol*, uint64_t a) {
  calls.push_back("attr " + std::to_string(a));
  return EFI_SUCCESS;
}
efi_status EFIAPI set_cursor(efi_simple_text_output_protocol*, uint64_t col, uint64_t row) {
  calls.push_back("cursor " + std::to_string(col) + "," + std::to_string(row));
  return EFI_SUCCESS;
}

// Pending keystrokes, taken from the front. Once it is empty the stub reports EFI_NOT_READY, which
// efi_console_get() turns into 0.
std::vector<efi_key_data> keys;
efi_status EFIAPI read_key_ex(efi_simple_text_input_ex_protocol*, efi_key_data* key) {
  if (keys.empty()) return EFI_NOT_READY;
  *key = keys.front();
  keys.erase(keys.begin());
  return EFI_SUCCESS;
}

// The stubs, the input handle and its protocol are in place before the two init calls, because the
// key test expects efi_conin_ex to point at in_ex afterwards. A test fills keys or replaces
// output_string once SetUp is done.
class EfiConsole : public ::testing::Test {
 protected:
  zuvo_test::fake_firmware fwr;
  efi_simple_text_input_ex_protocol in_ex{};
  void SetUp() override {
    fwr.fw.con_out.set_attribute = set_attribute;
    fwr.fw.con_out.set_cursor_position = set_cursor;
    in_ex.read_key_stroke_ex = read_key_ex;
    in_ex.wait_for_key_ex = nullptr;  // the fake's CheckEvent: no key waiting
    efi_handle con_in = fwr.add_handle();
    fwr.install(con_in, efi_simple_text_input_ex_protocol_guid, &in_ex);
    fwr.fw.systab.console_in_handle = con_in;
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    // Console state such as efi_console_attribute is global and outlives a fixture, so it is reset
    // before each test.
    efi_console_reset_for_test();
    efi_console_init();
    calls.clear();
    keys.clear();
  }
};

TEST_F(EfiConsole, SelectGraphicRendition) {
  // ANSI numbers colours with red as 1 and blue as 4, while the firmware has red as 4 and blue as
  // 1. So 31 gives foreground 4, 44 gives background 1, and the attribute is 1 << 4 | 4 = 0x14,
  // logged as 20.
  int32_t red_on_blue[] = {31, 44};
  efi_console_escape('m', 2, red_on_blue);
  EXPECT_EQ(efi_console_attribute, 0x14u);
  // Bold adds the intensity bit 8 and keeps both colours: 0x14 | 8 = 0x1c, or 28.
  int32_t bright[] = {1};
  efi_console_escape('m', 1, bright);
  EXPECT_EQ(efi_console_attribute, 0x1cu);
  int32_t none[] = {-1};
  efi_console_escape('m', 1, none);  // nothing applied, attribute still set
  EXPECT_EQ(efi_console_attribute, 0x1cu);
  int32_t reset[] = {0};
  efi_console_escape('m', 1, reset);
  EXPECT_EQ(efi_console_attribute, 7u);
  // A parameter of -1 was left out, so the row defaults to the first. ANSI sends row then column,
  // counted from 1; the firmware takes column then row, counted from 0, hence "4,0".
  int32_t pos[] = {-1, 5};
  efi_console_escape('H', 2, pos);
  EXPECT_EQ(calls, (std::vector<std::string>{"attr 20", "attr 28", "attr 28", "attr 7",
                                             "cursor 4,0"}));
}

TEST_F(EfiConsole, OutputEscapesBecomeFirmwareCalls) {
  std::u16string shown;
  // A lambda that captures can't become a plain function pointer, so the stub reaches the local
  // string through this static pointer. It must be set before the first character is put.
  static std::u16string* sink;
  sink = &shown;
  fwr.fw.con_out.output_string = [](efi_simple_text_output_protocol*, const char16_t* text)
      EFIAPI -> efi_status {
    *sink += text;
    return EFI_SUCCESS;
  };
  // Row 3, column 7 becomes cursor 6,2, and bold red becomes 4 | 8 = 12. The erase sequence ending
  // in K is swallowed without a logged call.
  for (char c : std::string("a\x1b[3;7Hb\x1b[1;31mc\x1b[2Kd")) efi_console_put(c);
  EXPECT_EQ(shown, u"abcd");  // no escape character reaches the firmware
  EXPECT_EQ(calls, (std::vector<std::string>{"cursor 6,2", "attr 12"}));
}

TEST_F(EfiConsole, KeysBecomeAnsiSequences) {
  ASSERT_EQ(efi_conin_ex, &in_ex);
  // Each entry is {scan code, character} followed by {shift state, toggle state}. The order
  // matters, as the reads below consume the entries one by one.
  keys = {{{1, 0}, {}},        // up
          {{11, 0}, {}},       // F1: dropped
          {{0, u'c'}, {0x80000008, 0}},  // left Ctrl + c
          {{0, u'q'}, {0x00000008, 0}},  // Ctrl without a valid shift state
          {{23, 0}, {}}};      // escape
  // One arrow key yields three bytes. The first read takes the keystroke, and the other two bytes
  // count as waiting input until they are read.
  EXPECT_EQ(efi_console_get(), 27);
  EXPECT_TRUE(efi_console_key_waiting());
  EXPECT_EQ(efi_console_get(), '[');
  EXPECT_TRUE(efi_console_key_waiting());
  EXPECT_EQ(efi_console_get(), 'A');
  // Four keystrokes are still queued, but the sequence is used up and the fake's event reports no
  // key, so nothing counts as waiting.
  EXPECT_FALSE(efi_console_key_waiting());
  // The read consumes F1 and returns 0 instead of moving on to the next key.
  EXPECT_EQ(efi_console_get(), 0);
  // Ctrl keeps the low five bits of the letter: 0x63 & 0x1f = 3.
  EXPECT_EQ(efi_console_get(), 3);
  // Without the top bit, 0x80000000, the shift state isn't valid, so its Ctrl bit is ignored and
  // the plain letter comes through.
  EXPECT_EQ(efi_console_get(), 'q');
  EXPECT_EQ(efi_console_get(), 27);
  EXPECT_FALSE(efi_console_key_waiting());
  EXPECT_EQ(efi_console_get(), 0);  // no key: read fails
}

// Graphics modes for the framebuffer half.
std::vector<efi_graphics_output_mode_information> modes;
efi_status EFIAPI query_mode(efi_graphics_output_protocol*, uint32_t n, uint64_t* size,
                             efi_graphics_output_mode_information** info) {
  if (n >= modes.size()) return EFI_INVALID_PARAMETER;
  void* p = nullptr;
  // The caller owns the returned information and must free it. Taking it from the fake's pool lets
  // the mode test catch a leak by comparing allocation and free counts.
  zuvo_test::current_fake_firmware()->fw.bs.allocate_pool(EFI_BOOT_SERVICES_DATA,
                                                          sizeof(modes[n]), &p);
  std::memcpy(p, &modes[n], sizeof(modes[n]));
  *info = static_cast<efi_graphics_output_mode_information*>(p);
  *size = sizeof(modes[n]);
  return EFI_SUCCESS;
}

TEST_F(EfiConsole, FramebufferModeChoiceAndPixelFormats) {
  auto mode = [](uint32_t w, uint32_t h, efi_graphics_pixel_format f) {
    efi_graphics_output_mode_information m{};
    m.horizontal_resolution = w;
    m.vertical_resolution = h;
    m.pixel_format = f;
    m.pixels_per_scan_line = w;
    return m;
  };
  // For a 640x480 request the first mode is big enough but larger than needed, and the last fits
  // exactly but has no linear framebuffer. That leaves index 1, the smallest usable mode.
  modes = {mode(1024, 768, EFI_PIXEL_BGR_RESERVED_8BIT), mode(800, 600, EFI_PIXEL_BGR_RESERVED_8BIT),
           mode(640, 480, EFI_PIXEL_BLT_ONLY)};
  efi_graphics_output_protocol_mode gmode{3, 0, nullptr, 0, 0, 0};
  efi_graphics_output_protocol gop{query_mode, nullptr, nullptr, &gmode};
  uint32_t chosen = 99;
  EXPECT_EQ(efi_fbcon_select_mode(&gop, 640, 480, 32, &chosen), 0);
  EXPECT_EQ(chosen, 1u);
  EXPECT_NE(efi_fbcon_select_mode(&gop, 2048, 480, 0, &chosen), 0);
  EXPECT_EQ(fwr.fw.pool_allocs, fwr.fw.pool_frees + 1);  // only the loading path copy is held

  efi_fbcon_colour_map map{};
  unsigned int depth = 0;
  efi_graphics_output_mode_information m = mode(1, 1, EFI_PIXEL_BIT_MASK);
  // Red covers bits 11 to 15, so its lsb is 11 and its scale is 8 - 5 = 3. Green has six bits,
  // giving scale 2. The highest bit used is 15, so the depth is 16.
  m.pixel_information = {0xf800, 0x07e0, 0x001f, 0};  // 5:6:5
  ASSERT_EQ(efi_fbcon_pixel_format(&m, &map, &depth), 0);
  EXPECT_EQ(depth, 16u);
  EXPECT_EQ(map.red_scale, 3);
  EXPECT_EQ(map.red_lsb, 11);
  EXPECT_EQ(map.green_scale, 2);
  m.pixel_information = {0xf0f0, 0, 0, 0};  // not contiguous
  EXPECT_NE(efi_fbcon_pixel_format(&m, &map, &depth), 0);
  m.pixel_information = {0x1ff, 0, 0, 0};  // wider than 8 bits
  EXPECT_NE(efi_fbcon_pixel_format(&m, &map, &depth), 0);
}

TEST_F(EfiConsole, FramebufferOffByDefaultAndWithZeroWidth) {
  // A zero width means no framebuffer is wanted: configuring succeeds and the console stays
  // disabled, even though height and depth are set.
  console_configuration config{0, 480, 32, 0, 0, 0, 0, nullptr};
  EXPECT_EQ(efi_fbcon_configure(&config), 0);
  EXPECT_EQ(efi_fbcon_console.disabled, CONSOLE_DISABLED);
  // No Graphics Output: the firmware's status comes back converted.
  config.width = 640;
  EXPECT_EQ(efi_fbcon_configure(&config), error_from_efi_status(EFI_NOT_FOUND, 0x24));
  EXPECT_EQ(efi_fbcon_console.disabled, CONSOLE_DISABLED);
}

TEST(EfiPath, LengthsConcatAndNodes) {
  // A node is type, subtype, a little-endian length that includes the four header bytes, then
  // data. This one is 6 bytes long, and the end node that follows isn't counted by efi_path_len().
  uint8_t a[] = {1, 1, 6, 0, 0, 2, 0x7f, 0xff, 4, 0};
  uint8_t b[] = {3, 11, 5, 0, 9, 0x7f, 0x01, 4, 0};  // ends with an instance end node
  auto* pa = reinterpret_cast<efi_device_path_protocol*>(a);
  auto* pb = reinterpret_cast<efi_device_path_protocol*>(b);
  EXPECT_EQ(efi_path_len(pa), 6u);
  EXPECT_EQ(efi_path_len(pb), 5u);
  auto* joined = efi_paths_concat(pa, pb, nullptr);
  ASSERT_NE(joined, nullptr);
  // The first path's end node is dropped and the second's instance end (0x01) is replaced, so the
  // result has a single end-of-path node (0xff).
  uint8_t want[] = {1, 1, 6, 0, 0, 2, 3, 11, 5, 0, 9, 0x7f, 0xff, 4, 0};
  EXPECT_EQ(std::memcmp(joined, want, sizeof(want)), 0);
  // A node claiming to be shorter than its header ends the path.
  uint8_t bad[] = {1, 1, 2, 0, 0xaa, 0xbb};
  EXPECT_EQ(efi_path_len(reinterpret_cast<efi_device_path_protocol*>(bad)), 0u);

  const uint8_t mac[] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  auto* path = efi_netdev_path_build(pa, mac, 6, 0x0001, 0);
  ASSERT_NE(path, nullptr);
  auto* node = reinterpret_cast<uint8_t*>(path) + 6;
  EXPECT_EQ(node[0], 3);
  EXPECT_EQ(node[1], 11);
  // 4 header bytes, a 32-byte address field and 1 byte of interface type make 37. A 6-byte address
  // leaves bytes 10 to 35 zero and puts the type at 36.
  EXPECT_EQ(node[2], 37);
  EXPECT_EQ(std::memcmp(node + 4, mac, 6), 0);
  for (int i = 10; i < 36; i++) EXPECT_EQ(node[i], 0);
  EXPECT_EQ(node[36], 1);
  EXPECT_EQ(node[37], 0x7f);  // VLAN 0: no VLAN node
  auto* tagged = efi_netdev_path_build(pa, mac, 6, 1, 42);
  // Skips the copied 6-byte node and the 37-byte MAC node to reach the VLAN node, whose tag is
  // little-endian at offset 4.
  node = reinterpret_cast<uint8_t*>(tagged) + 6 + 37;
  EXPECT_EQ(node[1], 20);
  EXPECT_EQ(node[4] | node[5] << 8, 42);
  // A 33-byte address can't fit the 32-byte field, so no path is built.
  EXPECT_EQ(efi_netdev_path_build(pa, mac, 33, 1, 0), nullptr);

  auto* uri = efi_uri_text_path("http://x/");
  auto* u = reinterpret_cast<uint8_t*>(uri);
  EXPECT_EQ(u[1], 24);
  // Nine characters, four header bytes and the terminating NUL.
  EXPECT_EQ(u[2], 9 + 5);
  EXPECT_STREQ(reinterpret_cast<char*>(u + 4), "http://x/");
}

TEST(EfiStrings, WideFormattingFollowsTheSizingConvention) {
  char16_t buf[8];
  std::fill(std::begin(buf), std::end(buf), u'#');
  // The result is the full length the text needs, whatever the buffer size. Size 0 writes nothing,
  // not even a terminator, so the '#' filler survives.
  EXPECT_EQ(efi_snprintf(buf, 0, "%s", "123456789"), 9);
  EXPECT_EQ(buf[0], u'#');
  // The size counts wide characters including the terminator, so 5 leaves room for four.
  EXPECT_EQ(efi_snprintf(buf, 5, "%s", "123456789"), 9);
  EXPECT_EQ(std::u16string(buf), u"1234");
  EXPECT_EQ(efi_snprintf(buf, 8, "%x-%d", 0xab, 7), 4);
  EXPECT_EQ(std::u16string(buf), u"ab-7");
}

TEST(EfiNull, NullifiedProtocolsFailCleanly) {
  // Starts nonzero so that the reset to 0 is visible; the block and PXE tables below are primed
  // the same way.
  efi_simple_network_mode_head mode{3};
  efi_simple_network_protocol snp{};
  snp.mode = &mode;
  efi_nullify_snp(&snp);
  EXPECT_EQ(snp.revision, 0x10000u);
  EXPECT_EQ(mode.state, 0u);
  // Table entries have different signatures; one cast to a no-argument type lets them be called
  // alike, as just the returned status is checked.
  auto call = [](void* m) { return reinterpret_cast<efi_status(EFIAPI*)()>(m)(); };
  for (void* m : {snp.start, snp.initialize, snp.transmit, snp.receive})
    EXPECT_EQ(call(m), EFI_UNSUPPORTED);

  efi_nii_protocol nii{};
  efi_nullify_nii(&nii);
  // The id field carries the address of the !PXE structure as an integer.
  auto* pxe = reinterpret_cast<efi_undi_pxe*>(static_cast<uintptr_t>(nii.id));
  EXPECT_EQ(std::memcmp(&pxe->signature, "!PXE", 4), 0);
  EXPECT_EQ(pxe->len, 32);
  EXPECT_EQ(pxe->major_ver, 3);
  EXPECT_EQ(pxe->minor_ver, 1);
  EXPECT_EQ(pxe->implementation, 0x40000000u);
  efi_undi_cdb cdb{};
  // The entry point takes the address of a command block and returns nothing, so failure is
  // reported through the block's status code and flags.
  reinterpret_cast<void(EFIAPI*)(uint64_t)>(static_cast<uintptr_t>(pxe->entry_point))(
      reinterpret_cast<uintptr_t>(&cdb));
  EXPECT_EQ(cdb.stat_code, 12);
  EXPECT_EQ(cdb.stat_flags, 0x8000);

  efi_component_name2_protocol name2{};
  efi_nullify_name2(&name2);
  const char16_t* name = nullptr;
  EXPECT_EQ(name2.get_driver_name(&name2, "en", &name), EFI_UNSUPPORTED);
  EXPECT_STREQ(name2.supported_languages, "");

  efi_block_io_media media{1, 1, 1, 0, 0, 0, 512, 0, 100, 0, 0, 0};
  efi_block_io_protocol block{0x20031, &media, nullptr, nullptr, nullptr, nullptr};
  efi_nullify_block(&block);
  EXPECT_EQ(block.revision, 0x10000u);
  EXPECT_EQ(block.media->block_size, 0u);
  EXPECT_EQ(call(block.read_blocks), EFI_UNSUPPORTED);

  efi_pxe_base_code_mode_head pmode{1};
  efi_pxe_base_code_protocol pxebc{};
  pxebc.mode = &pmode;
  efi_nullify_pxe(&pxebc);
  EXPECT_EQ(pmode.started, 0);
  EXPECT_EQ(call(pxebc.set_packets), EFI_UNSUPPORTED);
}

}  // namespace
