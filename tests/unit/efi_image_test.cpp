// The "EFI" image type against fake firmware image services that check PE
// headers as a firmware does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/image/image.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/process.h"
#include "core/xfer.h"
#include "platform/uefi/efi_image.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_download.h"
#include "platform/uefi/provided/efi_snp.h"
#include "tests/host/fake_image_loader.h"
#include "tests/host/host_console.h"

using namespace zuvo;
using zuvo_test::fake_loaded;
using zuvo_test::make_pe_image;

namespace {

// A raw firmware status as the image type reports it.
int raw(efi_status status, uint32_t disc) {
  // The low byte keeps seven bits of the status, so the firmware's top error bit is dropped:
  // EFI_ABORTED (21) with disc 2 ends in 0x295, below the MC_IMAGE bits. In these tests disc 1
  // goes with a refused load and disc 2 with a program that started and failed.
  return -static_cast<int>(0x7f000000u | 3u << 16 | MC_IMAGE << 13 | disc << 8 |
                           (0x80u | static_cast<uint32_t>(status & 0x7f)));
}

// Fixture for probing and running images under fake firmware. The loader binds to fwr in its
// initializer, so fwr has to be declared, and thus constructed, before it.
class EfiImage : public ::testing::Test {
 protected:
  zuvo_test::fake_firmware fwr;
  zuvo_test::fake_image_loader loader{fwr};
  efi_priority_record priority;
  // Holds the reference from image_alloc for each image that make builds, until TearDown puts it.
  std::vector<image*> made;

  void SetUp() override {
    ASSERT_EQ(fwr.init(), EFI_SUCCESS);
    efi_priority_raise(&priority);  // as the entry does for the whole run
    // The hooks are global. Left empty they give an exec without a boot device, which is what the
    // tests directly on this fixture run with.
    efi_image_hooks = {};
    // Entries from set-up are dropped so that logged sees just what the test itself causes.
    fwr.log.clear();
  }
  void TearDown() override {
    efi_image_hooks = {};
    for (image* img : made) image_put(img);
    image_reset_for_test();
  }
  // Builds an unregistered image from bytes, with no URI. The fixture keeps the reference, so a
  // test must not put the image itself. A null cmdline leaves the command line unset, the case
  // where the program's options are its name alone.
  image* make(const char* name, const std::vector<uint8_t>& data, const char* cmdline = nullptr) {
    image* img = image_alloc(nullptr);
    image_set_name(img, name);
    image_copy_in_data(img, data.data(), data.size());
    if (cmdline) image_set_command_line(img, cmdline);
    made.push_back(img);
    return img;
  }
  // The newest image the loader recorded. At least one must exist, since back() on an empty list
  // is undefined; a load refused with EFI_ACCESS_DENIED records none.
  fake_loaded& last() { return *loader.images.back(); }
  // Searching backwards from position 0 can match only at the start of an entry, so "connect " is
  // not found inside "disconnect ".
  bool logged(const std::string& prefix) {
    for (auto& l : fwr.log)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST_F(EfiImage, ProbeAsksTheFirmware) {
  std::vector<uint8_t> wrong_machine = make_pe_image(10, 0x014c);
  std::vector<uint8_t> bad_lfanew = make_pe_image();
  // The PE header offset is a little-endian field starting at 0x3c, so 0x7f in its second byte
  // makes the offset at least 0x7f00.
  bad_lfanew[0x3d] = 0x7f;  // PE header far past the end
  std::vector<uint8_t> script = {'#', '!', 'z', 'u', 'v', 'o', '\n'};
  struct {
    const char* name;
    std::vector<uint8_t> data;
    int rc;
  } cases[] = {
      {"application", make_pe_image(10), 0},
      {"driver", make_pe_image(11), 0},
      {"script", script, raw(EFI_LOAD_ERROR, 1)},
      {"empty", {}, raw(EFI_LOAD_ERROR, 1)},
      {"32-bit", wrong_machine, raw(EFI_UNSUPPORTED, 1)},
      {"truncated", bad_lfanew, raw(EFI_LOAD_ERROR, 1)},
      {"not UEFI", make_pe_image(3), raw(EFI_UNSUPPORTED, 1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict is the firmware's own status for a load. Even the empty image gets one, rather
    // than a separate error from the probe.
    EXPECT_EQ(efi_image_probe(make(c.name, c.data)), c.rc);
    EXPECT_EQ(loader.resident(), 0u);  // a probe leaves nothing loaded
  }
}

TEST_F(EfiImage, SecureBootRefusalUnloadsAndLeavesTheImageUntyped) {
  loader.load_verdict = EFI_SECURITY_VIOLATION;
  image* img = make("signed.efi", make_pe_image());
  EXPECT_EQ(efi_image_probe(img), raw(EFI_SECURITY_VIOLATION, 1));
  // With EFI_SECURITY_VIOLATION the firmware still hands back a loaded image, unlike other
  // refusals. The record count of 1 shows that it existed, and the next check that the probe
  // unloaded it despite the error.
  EXPECT_EQ(loader.images.size(), 1u);
  EXPECT_EQ(loader.resident(), 0u);
  // Registration succeeds even when no type accepts the image; the type just stays null.
  ASSERT_EQ(image_register(img), 0);
  EXPECT_EQ(img->type, nullptr);  // no other type claims it here either
}

TEST_F(EfiImage, RegistryTypesByProbeOrder) {
  image* efi = make("a.efi", make_pe_image());
  std::string text = "#!zuvo\necho\n";
  image* script = make("s", std::vector<uint8_t>(text.begin(), text.end()));
  image* other = make("junk", {'j', 'u', 'n', 'k'});
  for (image* img : {efi, script, other}) ASSERT_EQ(image_register(img), 0);
  ASSERT_NE(efi->type, nullptr);
  EXPECT_STREQ(efi->type->name, "EFI");
  ASSERT_NE(script->type, nullptr);
  EXPECT_STREQ(script->type->name, "script");
  EXPECT_EQ(other->type, nullptr);
  // An untyped image is refused at execution, not at registration, which returned 0 for it above.
  EXPECT_EQ(image_execute(other), error(ZENOEXEC, MC_IMAGE, 0));
}

TEST_F(EfiImage, StartsWithItsNameAndArgumentsAtTheFirmwarePriority) {
  // The reset counter runs on across tests in the process, so the check below compares against its
  // value here.
  int resets = zuvo_test::console_resets();
  image* img = make("hello", make_pe_image(), "a b");
  EXPECT_EQ(efi_image_exec(img), 0);
  fake_loaded& li = last();
  EXPECT_TRUE(li.started);
  // The explicit length of 10 keeps the terminating null in the comparison: nine characters plus
  // the null, at two bytes each, give the options size of 20.
  EXPECT_EQ(li.options, std::u16string(u"hello a b\0", 10));
  EXPECT_EQ(li.options_size, 20u);
  EXPECT_EQ(li.tpl_at_start, TPL_APPLICATION);  // lowered while it runs
  EXPECT_EQ(fwr.fw.tpl, TPL_CALLBACK);           // and raised again after
  EXPECT_EQ(zuvo_test::console_resets(), resets + 1);
  EXPECT_EQ(loader.resident(), 1u);  // the system does not unload a finished application

  // Path: a file-path node holding the name as UCS-2, then the end node.
  std::vector<uint8_t> expect = {4, 4, 16, 0, 'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0, 0, 0,
                                 0x7f, 0xff, 4, 0};
  // The node length 16 is a 4-byte header plus six two-byte units, "hello" and its null. With no
  // boot device there is no device path in front of it.
  EXPECT_EQ(li.path, expect);

  // Without a command line the options are the name alone.
  EXPECT_EQ(efi_image_exec(make("bare", make_pe_image())), 0);
  EXPECT_EQ(last().options, std::u16string(u"bare\0", 5));
  EXPECT_EQ(last().options_size, 10u);
}

TEST_F(EfiImage, RefusedOrFailingImagesAreReported) {
  // The firmware refuses to load it: reported, nothing left loaded.
  loader.load_verdict = EFI_ACCESS_DENIED;
  EXPECT_EQ(efi_image_exec(make("denied.efi", make_pe_image())), raw(EFI_ACCESS_DENIED, 1));
  EXPECT_EQ(loader.images.size(), 0u);

  // The image itself fails: unloaded, the priority raised again.
  loader.load_verdict = EFI_SUCCESS;
  // Replaces the program's body, so the load succeeds and the error comes from the start. That is
  // why the expected disc changes from 1 to 2.
  loader.entry = [](fake_loaded&) { return EFI_ABORTED; };
  EXPECT_EQ(efi_image_exec(make("fails.efi", make_pe_image())), raw(EFI_ABORTED, 2));
  EXPECT_TRUE(last().started);
  EXPECT_TRUE(last().unloaded);
  EXPECT_EQ(fwr.fw.tpl, TPL_CALLBACK);
}

TEST_F(EfiImage, ResidentDriverTriggersReconnect) {
  EXPECT_EQ(efi_image_exec(make("drv.efi", make_pe_image(11))), 0);
  EXPECT_FALSE(last().unloaded);
  EXPECT_TRUE(logged("connect "));

  // Without this the driver's connect entries would still be in the log and the check on the
  // application would fail.
  fwr.log.clear();
  EXPECT_EQ(efi_image_exec(make("app.efi", make_pe_image(10))), 0);
  EXPECT_FALSE(logged("connect "));
}

// Boot-device services as the net-device provider and protocol modules
// will supply them.
std::vector<std::string> calls;
// The hook lambdas below capture nothing, so what they hand out or consult lives at namespace
// scope.
efi_handle boot_handle = nullptr;
// One 6-byte device node followed by the 4-byte end node.
uint8_t boot_path[] = {1, 1, 6, 0, 9, 0, 0x7f, 0xff, 4, 0};
int fail_at = 0;  // 1 file, 2 pxe, 3 download
// Logs the step before deciding whether it fails, so a failed install still shows as "+name". With
// fail_at at 0 no step matches and all succeed.
int install_step(int step, const char* name) {
  calls.push_back(std::string("+") + name);
  return step == fail_at ? error(ZEIO, MC_OTHER, 1) : 0;
}

// Adds a boot device and hooks that record their calls, so that a test can compare the whole
// sequence of installs, claims and removals.
class EfiImageBootDevice : public EfiImage {
 protected:
  void SetUp() override {
    // Must come first: the base set-up clears the hooks that are filled in below.
    EfiImage::SetUp();
    calls.clear();
    fail_at = 0;
    boot_handle = fwr.add_handle();
    efi_image_hooks.boot_device = [](efi_image_boot_device* d) {
      calls.push_back("device");
      // Returning false reports that no device is open, and the exec then ends with ZENODEV.
      if (!boot_handle) return false;
      d->handle = boot_handle;
      d->path = reinterpret_cast<efi_device_path_protocol*>(boot_path);
      return true;
    };
    efi_image_hooks.file = {[](efi_handle) { return install_step(1, "file"); },
                            [](efi_handle) { calls.push_back("-file"); }};
    efi_image_hooks.pxe = {[](efi_handle) { return install_step(2, "pxe"); },
                           [](efi_handle) { calls.push_back("-pxe"); }};
    efi_image_hooks.download = {[](efi_handle) { return install_step(3, "download"); },
                                [](efi_handle) { calls.push_back("-download"); }};
    efi_image_hooks.claim_adjust = [](int delta) {
      calls.push_back(delta < 0 ? "release" : "claim");
    };
  }
};

TEST_F(EfiImageBootDevice, ProtocolsAroundTheStartAndTheBootDevicePath) {
  loader.entry = [](fake_loaded&) {
    calls.push_back("run");
    return EFI_SUCCESS;
  };
  EXPECT_EQ(efi_image_exec(make("x", make_pe_image())), 0);
  // Removal runs in reverse order of installation. The claim is released last before the program
  // runs, and taken back only after the download protocol is gone but before pxe and file are
  // removed.
  EXPECT_EQ(calls, (std::vector<std::string>{"device", "+file", "+pxe", "+download", "release",
                                             "run", "-download", "claim", "-pxe", "-file"}));
  EXPECT_EQ(last().device_at_start, boot_handle);
  // The boot path's own end node is dropped and the file node joined on: 6 bytes of device, 8 of
  // file (4 of header, then 'x' and its null), and a single end node.
  std::vector<uint8_t> expect = {1, 1, 6, 0, 9, 0, 4, 4, 8, 0, 'x', 0, 0, 0, 0x7f, 0xff, 4, 0};
  EXPECT_EQ(last().path, expect);
}

TEST_F(EfiImageBootDevice, NoOpenedDeviceAndInstallFailures) {
  boot_handle = nullptr;
  // The device is asked for before anything is installed or loaded, so this failure has nothing to
  // undo.
  EXPECT_EQ(efi_image_exec(make("x", make_pe_image())), error(ZENODEV, MC_IMAGE, 3));
  EXPECT_EQ(calls, (std::vector<std::string>{"device"}));
  EXPECT_EQ(loader.loads, 0);

  boot_handle = fwr.add_handle();
  struct {
    int fail_at;
    std::vector<std::string> calls;
  } cases[] = {
      {1, {"device", "+file"}},
      {2, {"device", "+file", "+pxe", "-file"}},
      {3, {"device", "+file", "+pxe", "+download", "-pxe", "-file"}},
  };
  for (auto& c : cases) {
    calls.clear();
    fail_at = c.fail_at;
    EXPECT_EQ(efi_image_exec(make("x", make_pe_image())), error(ZEIO, MC_OTHER, 1));
    // The failed step gets no removal call of its own; only those that succeeded before it are
    // undone, latest first. A failure at 2 therefore removes file but not pxe.
    EXPECT_EQ(calls, c.calls);
  }
  EXPECT_EQ(loader.loads, 0);

  // A load failure still removes everything installed.
  calls.clear();
  // The last case left this at 3, which would stop the exec before the load.
  fail_at = 0;
  loader.load_verdict = EFI_LOAD_ERROR;
  EXPECT_EQ(efi_image_exec(make("x", make_pe_image())), raw(EFI_LOAD_ERROR, 1));
  // No release or claim appears, because the claim is given up only around a start and this image
  // never reached one.
  EXPECT_EQ(calls, (std::vector<std::string>{"device", "+file", "+pxe", "+download", "-download",
                                             "-pxe", "-file"}));
}

// A server that never finishes: one piece of data at every scheduler step
// until its peer closes.
struct endless_server {
  reference_count refcnt;
  interface xfer;
  process proc;
  bool closed;
};
endless_server servers[2];
int opens = 0;

// Ends the server from its peer's side. Removing the process is what stops the deliveries; closed
// lets the test see that the close arrived.
void server_close(endless_server* srv, int) {
  srv->closed = true;
  interface_restart(&srv->xfer, 0);
  process_remove(&srv->proc);
}
void server_step(endless_server* srv) { data_transfer_deliver_raw(&srv->xfer, "piece", 5); }
const interface_operation server_ops[] = {INTF_OP(close, server_close)};
const interface_descriptor server_desc = INTF_DESC(endless_server, xfer, server_ops);
const process_descriptor server_proc = PROC_DESC_PERMANENT(endless_server, proc, server_step);
int endless_open(interface* intf, uri*) {
  // Keeps the index inside servers: the two slots serve one program's two downloads, and a third
  // open is refused.
  if (opens == 2) return error(ZENFILE, MC_OTHER, 1);
  endless_server& srv = servers[opens++];
  interface_plug_both(&srv.xfer, intf);
  process_add(&srv.proc);
  return 0;
}
uri_opener endless = {"endless", endless_open};
uri_opener* endless_openers[] = {&endless};

// What the booted program's download callbacks saw; a call after the
// program returned would have run code that is no longer there.
struct program_state {
  bool returned = false;
  int calls = 0, calls_after_return = 0;
} program;
// Adding the bool counts a call as late only once returned is set. The success status keeps the
// transfer going, so the program never ends it from here.
efi_status EFIAPI program_data(void*, void*, uint64_t, uint64_t) {
  program.calls++;
  program.calls_after_return += program.returned;
  return EFI_SUCCESS;
}
void EFIAPI program_finish(void*, efi_status) {
  program.calls++;
  program.calls_after_return += program.returned;
}

// Puts the real download protocol and claim counter behind the hooks, with the endless opener as
// the only URI scheme.
class EfiImageDownloads : public EfiImageBootDevice {
 protected:
  // Copied when the fixture is constructed, before SetUp replaces the table.
  table_span<uri_opener> saved_openers = uri_openers_table;
  void SetUp() override {
    EfiImageBootDevice::SetUp();
    efi_image_hooks.download = {efi_download_install, efi_download_uninstall};
    efi_image_hooks.claim_adjust = efi_snp_claim_adjust;
    uri_openers_table = {endless_openers, endless_openers + 1};
    reset_servers();
  }
  // Also run before each case, since a finished case leaves its servers closed and opens at 2. The
  // servers have static storage, so their reference counts must never free them.
  void reset_servers() {
    opens = 0;
    program = {};
    for (endless_server& srv : servers) {
      srv.closed = false;
      reference_init(&srv.refcnt, reference_free_static);
      interface_init(&srv.xfer, &server_desc, &srv.refcnt);
      process_init_stopped(&srv.proc, &server_proc, &srv.refcnt);
    }
  }
  void TearDown() override {
    // Stops leftover processes before the opener table and the base fixture are taken down.
    process_reset_for_test();
    uri_openers_table = saved_openers;
    EfiImageBootDevice::TearDown();
  }
};

// The program starts two downloads, steps one of them, and returns with
// both open: each is closed as the start returns, without a call into the
// program, and its claim is given back.
TEST_F(EfiImageDownloads, DownloadsLeftOpenEndWhenTheProgramReturns) {
  struct {
    const char* what;
    uint16_t subsystem;
    efi_status exit;
    int rc;
  } cases[] = {
      {"application", 10, EFI_SUCCESS, 0},
      {"failing application", 10, EFI_ABORTED, raw(EFI_ABORTED, 2)},
      {"resident driver", 11, EFI_SUCCESS, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_servers();
    // Static so that the captureless lambda can read it. The assignment is separate because a
    // static initializer would run only for the first case.
    static efi_status exit_status;
    exit_status = c.exit;
    loader.entry = [](fake_loaded& li) {
      auto* proto = zuvo_test::current_fake_firmware()->find(li.device_at_start, efi_download_protocol_guid);
      if (!proto) return EFI_NOT_FOUND;
      auto* dl = static_cast<efi_download_protocol*>(proto->iface);
      void* a = nullptr;
      void* b = nullptr;
      if (dl->start(dl, "endless://host/a", program_data, program_finish, nullptr, &a) ||
          dl->start(dl, "endless://host/b", program_data, program_finish, nullptr, &b))
        return EFI_DEVICE_ERROR;
      dl->poll(dl);
      return exit_status;
    };
    efi_snp_claim_adjust(+1);  // held while the system runs, as its boot does
    EXPECT_EQ(efi_image_exec(make("p.efi", make_pe_image(c.subsystem))), c.rc);
    // The exec releases the claim held above and takes it back at the end. A claim kept by either
    // unfinished download would leave the count above 1.
    EXPECT_EQ(efi_snp_claim_count(), 1u);
    efi_snp_claim_adjust(-1);
    // From here on a callback counts as late, and the steps below give a server that is still
    // running the chance to make one.
    program.returned = true;
    for (int i = 0; i < 5; i++) scheduler_step();
    EXPECT_EQ(opens, 2);
    EXPECT_GT(program.calls, 0);  // the poll while it ran delivered
    EXPECT_EQ(program.calls_after_return, 0);
    EXPECT_TRUE(servers[0].closed && servers[1].closed);
    EXPECT_FALSE(fwr.has(boot_handle, efi_download_protocol_guid));
  }
}

}  // namespace
