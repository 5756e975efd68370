// Downloads through a fake "http" opener, watched by the job monitor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/job.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "tests/host/host_console.h"
#include "tests/host/host_timer.h"
#include "tests/host/host_umalloc.h"
#include "tests/host/ticker.h"

using namespace zuvo;

namespace {

// One chunk of the fake server's answer, sent at one scheduler step.
struct chunk {
  bool absolute;
  int64_t offset;
  std::string data;
  std::string redirect = {};  // when set: a redirection there instead of data
};

// The fake server: plugged to the downloader, it sends one chunk per step,
// each step a little over a second apart, then closes with `final_status`.
struct server {
  reference_count refcnt;
  interface xfer;
  process proc;
  std::vector<chunk> chunks;
  size_t sent;
  int final_status;
  int closed_status;
  bool closed;
  int opens;
  std::string opened_uri;
};

server srv;

void server_close(server* s, int status) {
  s->closed = true;
  s->closed_status = status;
  interface_restart(&s->xfer, status);
  process_remove(&s->proc);
}

void server_step(server* s) {
  zuvo_test::fake_time_advance_ticks(1100);
  if (s->sent < s->chunks.size()) {
    const chunk& c = s->chunks[s->sent++];
    if (!c.redirect.empty()) {
      uri* u = uri_parse(c.redirect.c_str());
      data_transfer_redirect(&s->xfer, LOCATION_URI, u);
      uri_put(u);
      return;
    }
    data_transfer_metadata meta = {};
    meta.flags = c.absolute ? DATA_TRANSFER_ABSOLUTE : 0;
    meta.offset = c.offset;
    data_transfer_deliver_raw_meta(&s->xfer, c.data.data(), c.data.size(), &meta);
    return;
  }
  if (s->final_status == 1) return;  // never ends by itself
  process_remove(&s->proc);
  interface_shutdown(&s->xfer, s->final_status);
}

const interface_operation server_ops[] = {INTF_OP(close, server_close)};
const interface_descriptor server_desc = INTF_DESC(server, xfer, server_ops);
const process_descriptor server_proc_desc = PROC_DESC_PERMANENT(server, proc, server_step);

int fake_http_open(interface* intf, uri* u) {
  char* text = uri_format_alloc(u);
  srv.opened_uri = text;
  heap_free(text);
  srv.opens++;
  interface_plug_both(&srv.xfer, intf);
  process_add(&srv.proc);
  return 0;
}

uri_opener fake_http = {"http", fake_http_open};
uri_opener* fake_openers[] = {&fake_http};

int probe_magic(image* img, const char* magic) {
  size_t len = strlen(magic);
  return img->len >= len && memcmp(img->data, magic, len) == 0 ? 0 : -1;
}
int efi_probe(image* img) { return probe_magic(img, "MZ"); }
int script_probe(image* img) { return probe_magic(img, "#!zuvo"); }
int png_probe(image* img) { return probe_magic(img, "\x89PNG"); }
int fake_exec(image*) { return 0; }
image_type efi_type = {"EFI", efi_probe, fake_exec, nullptr};
image_type script_type = {"script", script_probe, fake_exec, nullptr};
image_type png_type = {"PNG", png_probe, nullptr, nullptr};
image_type* fake_types[] = {&efi_type, &script_type, &png_type};

class Download : public ::testing::Test {
 protected:
  table_span<uri_opener> saved_openers = uri_openers_table;
  table_span<image_type> saved_types = image_types_table;

  void SetUp() override {
    uri_openers_table = {fake_openers, fake_openers + 1};
    image_types_table = {fake_types, fake_types + 3};
    zuvo_test::fake_time_reset();
    zuvo_test::console_clear();
    zuvo_test::console_clear_keys();
    srv.chunks.clear();
    srv.sent = 0;
    srv.final_status = 0;
    srv.closed = false;
    srv.closed_status = 0;
    srv.opens = 0;
    srv.opened_uri.clear();
    reference_init(&srv.refcnt, reference_free_static);
    interface_init(&srv.xfer, &server_desc, &srv.refcnt);
    process_init_stopped(&srv.proc, &server_proc_desc, &srv.refcnt);
  }
  void TearDown() override {
    process_reset_for_test();
    image_reset_for_test();
    uri_openers_table = saved_openers;
    image_types_table = saved_types;
  }
};

std::string erase4() { return "\b\b\b\b    \b\b\b\b"; }

TEST_F(Download, MixedOffsetsRegisterTypedImage) {
  std::string png(256, 'x');
  memcpy(&png[0], "\x89PNG", 4);
  // Second half first (absolute), then the start (absolute), then the
  // remainder of the first half (relative to the position).
  srv.chunks = {{true, 128, png.substr(128)}, {true, 0, png.substr(0, 64)},
                {false, 0, png.substr(64, 64)}};
  image* img = nullptr;
  int rc = image_download_string("http://user:secret@host/dir/logo.png?k=v#top", 0, &img);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(srv.opened_uri, "http://user:secret@host/dir/logo.png?k=v#top");
  EXPECT_EQ(zuvo_test::console_output(), "http://host/dir/logo.png...100%" + erase4() + "  0%" +
                                             erase4() + " 50%" + erase4() + " ok\n");
  ASSERT_EQ(image_find_by_name("logo.png"), img);
  EXPECT_EQ(img->len, 256u);
  EXPECT_EQ(std::string(static_cast<char*>(img->data), img->len), png);
  ASSERT_TRUE(img->type);
  EXPECT_STREQ(img->type->name, "PNG");
  EXPECT_TRUE(img->flags & IMAGE_REGISTERED);

  // Acquiring the registered name needs no transfer.
  image* again = nullptr;
  EXPECT_EQ(image_acquire("logo.png", 0, &again), 0);
  EXPECT_EQ(again, img);
  EXPECT_EQ(srv.opens, 1);
}

// A transfer that never announced its size leaves the image exactly as long
// as what arrived, its memory trimmed to that.
TEST_F(Download, UnannouncedSizeLeavesAnExactImage) {
  srv.chunks = {{false, 0, "#!zuvo\n"}, {false, 0, std::string(3000, 'e')}, {false, 0, "end"}};
  image* img = nullptr;
  ASSERT_EQ(image_download_string("http://host/boot.zuvo", 0, &img), 0);
  EXPECT_EQ(img->len, 3010u);
  EXPECT_EQ(zuvo_test::umalloc_size(img->data), 3010u);
  EXPECT_EQ(std::string(static_cast<char*>(img->data) + 3007, 3), "end");
}

// A redirection reopens the transfer at the new URI, which becomes the
// image's URI; the name taken from the first URI stays. A redirection to a
// scheme nothing opens ends the download with that failure.
TEST_F(Download, RedirectionReopensAtTheNewUriKeepingTheName) {
  srv.chunks = {{false, 0, "", "http://other/dir/second.efi"}, {false, 0, "MZ after"}};
  image* img = nullptr;
  ASSERT_EQ(image_download_string("http://host/first.efi", 0, &img), 0);
  EXPECT_EQ(srv.opens, 2);
  EXPECT_EQ(srv.opened_uri, "http://other/dir/second.efi");
  ASSERT_EQ(image_find_by_name("first.efi"), img);
  char* text = uri_format_alloc(img->uri);
  EXPECT_STREQ(text, "http://other/dir/second.efi");
  heap_free(text);
  EXPECT_EQ(std::string(static_cast<char*>(img->data), img->len), "MZ after");

  SetUp();
  srv.chunks = {{false, 0, "", "nosuch://elsewhere/x.efi"}, {false, 0, "MZ never"}};
  EXPECT_EQ(image_download_string("http://host/third.efi", 0, &img), error(ZENOTSUP, MC_CORE, 9));
  EXPECT_EQ(srv.opens, 1);
  EXPECT_EQ(image_find_by_name("third.efi"), nullptr);
}

TEST_F(Download, SmallTransferShowsDots) {
  srv.chunks = {{false, 0, "#!zuvo\necho hi\n"}};
  image* img = nullptr;
  ASSERT_EQ(image_download_string("http://host/boot.zuvo", 0, &img), 0);
  EXPECT_EQ(zuvo_test::console_output(), "http://host/boot.zuvo.... ok\n");
  EXPECT_STREQ(img->type->name, "script");
}

TEST_F(Download, CtrlCCancelsAndRegistersNothing) {
  srv.final_status = 1;  // the server would never finish
  zuvo_test::console_push_keys("\x03");
  image* img = nullptr;
  int rc = image_download_string("http://host/x.efi", 0, &img);
  int cancelled = error(ZECANCELED, MC_CORE, 7);
  EXPECT_EQ(rc, cancelled);
  EXPECT_TRUE(srv.closed);
  EXPECT_EQ(srv.closed_status, cancelled);
  EXPECT_EQ(zuvo_test::console_output(),
            std::string("http://host/x.efi... ") + error_message_text(cancelled) + "\n");
  EXPECT_EQ(image_find_by_name("x.efi"), nullptr);
  EXPECT_TRUE(list_empty(&images));
}

TEST_F(Download, FailureAndTimeoutRegisterNothing) {
  srv.chunks = {{false, 0, "MZ partial"}};
  srv.final_status = error(ZENOENT, MC_NET, 7);
  image* img = nullptr;
  EXPECT_EQ(image_download_string("http://host/a.efi", 0, &img), error(ZENOENT, MC_NET, 7));
  EXPECT_TRUE(list_empty(&images));

  // No progress for the timeout: ETIMEDOUT, and the transfer is aborted.
  SetUp();
  srv.final_status = 1;
  EXPECT_EQ(image_download_string("http://host/b.efi", 3000, &img),
            error(ZETIMEDOUT, MC_CORE, 7));
  EXPECT_EQ(srv.closed_status, error(ZETIMEDOUT, MC_CORE, 7));
  EXPECT_TRUE(list_empty(&images));
}

TEST_F(Download, UnsupportedSchemeFailsToStart) {
  image* img = nullptr;
  int rc = image_download_string("https://host/x", 0, &img);
  EXPECT_EQ(rc, error(ZENOTSUP, MC_CORE, 9));
  EXPECT_EQ(zuvo_test::console_output(),
            std::string("Could not start download: ") + error_message_text(rc) + "\n");
  EXPECT_TRUE(list_empty(&images));
}

// A job answering progress queries with fixed amounts.
struct fixed_job {
  reference_count refcnt;
  interface job;
  job_progress_record record;
};
int fixed_progress(fixed_job* j, job_progress_record* p) {
  *p = j->record;
  return 0;
}
const interface_operation fixed_ops[] = {INTF_OP(job_progress, fixed_progress)};
const interface_descriptor fixed_desc = INTF_DESC(fixed_job, job, fixed_ops);


TEST_F(Download, MonitorPercentAndMessage) {
  fixed_job j = {};
  reference_init(&j.refcnt, reference_free_static);
  interface_init(&j.job, &fixed_desc, &j.refcnt);
  j.record.completed = 5000;
  j.record.total = 10000;
  strcpy(j.record.message, "abc");
  // Time moves at every round; the job ends at the third.
  zuvo_test::ticker t([&] {
    zuvo_test::fake_time_advance_ticks(1024);
    if (t.steps == 3) interface_shutdown(&j.job, 0);
  });
  interface_plug_both(&job_monitor, &j.job);
  EXPECT_EQ(job_monitor_wait("job", 0), 0);
  std::string erase10 = std::string(10, '\b') + std::string(10, ' ') + std::string(10, '\b');
  EXPECT_EQ(zuvo_test::console_output(),
            "job... 50% [abc]" + erase10 + " 50% [abc]" + erase10 + " ok\n");
}

TEST_F(Download, SyncAndPendingCounts) {
  zuvo_test::ticker t([] { zuvo_test::fake_time_advance_ticks(1024); });
  pending_operation op = {};
  pending_put(&op);
  EXPECT_EQ(pending_total, 0);
  EXPECT_EQ(sync_wait(0), 0);  // nothing pending: ends at the first query
  pending_get(&op);
  EXPECT_EQ(pending_total, 1);
  EXPECT_EQ(sync_wait(2048), error(ZETIMEDOUT, MC_CORE, 7));
  pending_put(&op);
  EXPECT_EQ(pending_total, 0);
}

}  // namespace
