// The image registry, execution with replacements, and cpio headers.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/image/cpio.h"
#include "core/image/image.h"
#include "core/malloc.h"
#include "core/uri.h"

using namespace zuvo;

namespace {

// Exercises the image registry, execution and cpio headers by direct calls, without the shell. Two
// small types are told apart by the first data byte: '#' images run and append their name and
// working URI to a shared string, while 'P' images are recognised but have no exec function. A
// test can also queue one image for the running one to hand over to. Teardown resets the registry
// and working URI before the saved type table returns.
std::string cwuri_text() {
  if (!cwuri) return "<none>";
  char* t = uri_format_alloc(cwuri);
  std::string s = t;
  heap_free(t);
  return s;
}

image* replacement_to_set;
std::string seen;
int script_exec(image* img) {
  seen += std::string(img->name) + "@" + cwuri_text() + ";";
  if (replacement_to_set) {
    image* r = replacement_to_set;
    // Cleared before the handover because the replacement runs through this same function and
    // would otherwise try to replace itself.
    replacement_to_set = nullptr;
    EXPECT_EQ(image_set_replacement(r), 0);
    image_unregister(r);  // our reference keeps it alive while it runs
  }
  return 0;
}
int script_probe(image* img) { return img->len && *static_cast<char*>(img->data) == '#' ? 0 : -1; }
int png_probe(image* img) { return img->len && *static_cast<char*>(img->data) == 'P' ? 0 : -1; }
image_type script_type = {"script", script_probe, script_exec, nullptr};
image_type png_type = {"PNG", png_probe, nullptr, nullptr};
image_type* types[] = {&script_type, &png_type};

class Images : public ::testing::Test {
 protected:
  table_span<image_type> saved = image_types_table;
  void SetUp() override {
    image_types_table = {types, types + 2};
    seen.clear();
  }
  void TearDown() override {
    image_reset_for_test();
    working_uri_change(nullptr);
    image_types_table = saved;
  }
};

// The caller owns the returned reference and must drop it with image_put. The local URI reference
// is released as soon as the image has been created.
image* with_uri(const char* text, const char* data) {
  uri* u = uri_parse(text);
  image* img = image_alloc(u);
  uri_put(u);
  EXPECT_EQ(image_copy_in_data(img, data, strlen(data)), 0);
  return img;
}

TEST_F(Images, AutomaticNamesAndTypes) {
  for (int i = 0; i < 3; i++) {
    image* img = image_alloc(nullptr);
    ASSERT_EQ(image_register(img), 0);
    EXPECT_EQ(std::string(img->name), "img" + std::to_string(i));
    image_put(img);
  }
  image* dir = with_uri("http://h/dir/", "#!");
  // The path ends in a slash, so the name taken from it is empty rather than null. Only an image
  // with no name at all gets an automatic one.
  EXPECT_STREQ(dir->name, "");
  image_register(dir);
  EXPECT_STREQ(dir->name, "");  // an empty name is kept
  image_put(dir);
  image* png = image_register_memory("pic", "PNG", 3);
  ASSERT_TRUE(png);
  EXPECT_STREQ(png->type->name, "PNG");
  EXPECT_EQ(image_execute(png), error(ZENOEXEC, MC_IMAGE, 0));
  EXPECT_EQ(image_mark_selected(png), error(ZENOEXEC, MC_IMAGE, 0));
  EXPECT_EQ(image_find_by_name("img1")->name, std::string("img1"));
}

TEST_F(Images, OneSelectedImage) {
  image* a = image_register_memory("a", "#a", 2);
  ASSERT_EQ(image_mark_selected(a), 0);
  image* b = image_alloc(nullptr);
  image_set_name(b, "b");
  // Set by hand before registration, to show that registering clears the flag and cannot produce a
  // second selected image.
  b->flags |= IMAGE_SELECTED;
  image_register(b);
  EXPECT_FALSE(b->flags & IMAGE_SELECTED);
  EXPECT_EQ(image_selected(), a);
  image_put(b);
}

TEST_F(Images, UriNamesOnlyOnce) {
  image* img = with_uri("http://h/first.efi", "#");
  uri* other = uri_parse("http://h/second.efi");
  // The image was named from its first URI, so a later URI leaves that name alone.
  image_set_uri(img, other);
  uri_put(other);
  EXPECT_STREQ(img->name, "first.efi");
  image_put(img);
}

TEST_F(Images, AutoFreeReplacementRunsWithItsOwnUri) {
  uri* before = uri_parse("http://start/");
  working_uri_change(before);
  uri_put(before);
  image* first = with_uri("http://h/a/first", "#1");
  image* second = with_uri("http://h/b/second", "#2");
  image_register(first);
  image_register(second);
  first->flags |= IMAGE_AUTO_UNREGISTER;
  replacement_to_set = second;
  image_put(second);  // only the registry holds it now
  // From here the registry holds the last reference to first as well, so execution itself must
  // keep the image alive while auto-unregister removes it.
  image_put(first);
  EXPECT_EQ(image_execute(first), 0);
  // Each image sees its own URI as the working URI; the one from before the run is back once both
  // have finished.
  EXPECT_EQ(seen, "first@http://h/a/first;second@http://h/b/second;");
  EXPECT_TRUE(list_empty(&images));
  EXPECT_EQ(cwuri_text(), "http://start/");
  EXPECT_EQ(current_image, nullptr);
}

TEST_F(Images, ReplacementOnlyDuringExecution) {
  image* s = image_register_memory("s", "#", 1);
  EXPECT_EQ(image_set_replacement(s), error(ZENOTTY, MC_IMAGE, 0));
}

TEST(Cpio, HeaderFields) {
  image* img = image_alloc(nullptr);
  image_set_length(img, 1000);
  cpio_header hdr;
  EXPECT_EQ(cpio_build_header(&hdr, img), 0u);  // no command line
  image_set_command_line(img, "initrd.img");
  // The 110-byte header, the 10 characters of "initrd.img" and a terminating NUL make 121, which
  // is padded to a multiple of four: 124.
  EXPECT_EQ(cpio_build_header(&hdr, img), 124u);
  // Fields are eight hex digits each. 81a4 is a regular file with mode 0644, 3e8 is the length
  // 1000, and 0b is the name size 11 including its NUL.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&hdr), sizeof(hdr)),
            "070701" "00000000" "000081a4" "00000000" "00000000" "00000001" "00000000"
            "000003e8" "00000000" "00000000" "00000000" "00000000" "0000000b" "00000000");
  image_set_command_line(img, "initrd.img mode=755");
  // The name ends at the first space, so the mode argument is not counted; octal 755 then turns
  // the mode field into 81ed.
  EXPECT_EQ(cpio_name_length(img), 10u);
  cpio_build_header(&hdr, img);
  EXPECT_EQ(std::string(hdr.c_mode, 8), "000081ed");
  image_put(img);
}

}  // namespace
