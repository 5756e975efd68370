// Fake LoadImage, StartImage and UnloadImage over the fake handle database.
#include "tests/host/fake_image_loader.h"

#include <cstring>

#include "platform/uefi/efi.h"

using namespace zuvo;

namespace zuvo_test {

// Replaces the fake firmware's load, start and unload services with versions that keep a record
// for each loaded image. The services receive no context argument, so they find their loader
// through this pointer, which the constructor sets before it installs them. Loading checks the
// headers and publishes a handle, starting captures what the image would see and runs the test's
// entry routine, and unloading strips the handle's protocols. Records outlive the unload, so a
// test can still inspect them.
static fake_image_loader* current = nullptr;
fake_image_loader* current_fake_image_loader() { return current; }

static uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
static uint32_t get32(const uint8_t* p) {
  // The top byte is widened before its shift, since shifting it as an int could reach the sign
  // bit.
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> make_pe_image(uint16_t subsystem, uint16_t machine) {
  // The signature sits at 0x80, the file header at 0x84 and the optional header at 0x98, which
  // puts the subsystem at 0xdc.
  std::vector<uint8_t> pe(0x200, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3c] = 0x80;                       // e_lfanew
  memcpy(&pe[0x80], "PE\0\0", 4);
  pe[0x84] = machine & 0xff;
  pe[0x85] = machine >> 8;
  pe[0x94] = 0xf0;                       // size of the optional header
  pe[0x98] = 0x0b;                       // PE32+ magic 0x20b
  pe[0x99] = 0x02;
  pe[0x98 + 68] = subsystem & 0xff;
  pe[0x98 + 69] = subsystem >> 8;
  return pe;
}

// The checks a firmware makes before it looks at sections.
static efi_status pe_check(const uint8_t* data, uint64_t len, uint16_t* subsystem) {
  if (!data || len < 0x40 || data[0] != 'M' || data[1] != 'Z') return EFI_LOAD_ERROR;
  uint32_t pe = get32(data + 0x3c);
  // Testing pe against len first keeps the subtraction from wrapping. The 24 bytes cover signature
  // and file header, and 70 reach the end of the subsystem field.
  if (pe > len || len - pe < 24 + 70) return EFI_LOAD_ERROR;
  if (memcmp(data + pe, "PE\0\0", 4) != 0) return EFI_LOAD_ERROR;
  if (get16(data + pe + 4) != 0x8664) return EFI_UNSUPPORTED;
  if (get16(data + pe + 24) != 0x20b) return EFI_UNSUPPORTED;
  *subsystem = get16(data + pe + 24 + 68);
  if (*subsystem < 10 || *subsystem > 12) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

static size_t path_size(const efi_device_path_protocol* path) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  size_t at = 0;
  for (;;) {
    size_t n = static_cast<size_t>(p[at + 2] | p[at + 3] << 8);
    // A node shorter than its own 4-byte header ends the walk too, as a length of zero would loop
    // forever. A 12-byte node followed by an end node gives 16.
    if (p[at] == EFI_DEVICE_PATH_END_TYPE || n < 4) return at + 4;
    at += n;
  }
}

static efi_status EFIAPI f_load_image(uint8_t, efi_handle parent, efi_device_path_protocol* path,
                                      void* source, uint64_t size, efi_handle* image) {
  current->loads++;
  uint16_t subsystem = 0;
  efi_status status = pe_check(static_cast<uint8_t*>(source), size, &subsystem);
  current->fwr.log.push_back("load " + std::to_string(status & 0xff));
  if (efi_is_error(status)) return status;
  // Other failing verdicts leave here, before a handle or record exists, so resident() does not
  // count them.
  if (efi_is_error(current->load_verdict) && current->load_verdict != EFI_SECURITY_VIOLATION)
    return current->load_verdict;

  auto rec = std::make_unique<fake_loaded>();
  rec->handle = current->fwr.add_handle();
  rec->loaded.parent_handle = parent;
  rec->loaded.image_code_type = subsystem == 10 ? EFI_LOADER_CODE : EFI_BOOT_SERVICES_CODE;
  if (path) {
    const auto* p = reinterpret_cast<const uint8_t*>(path);
    // The record keeps its own copy, so file_path stays valid after the caller releases the path
    // it passed in.
    rec->path.assign(p, p + path_size(path));
    rec->loaded.file_path = reinterpret_cast<efi_device_path_protocol*>(rec->path.data());
  }
  // The protocol pointer refers into the heap-allocated record, whose address does not change when
  // it moves into images or when that vector grows.
  current->fwr.install(rec->handle, efi_loaded_image_protocol_guid, &rec->loaded);
  *image = rec->handle;
  current->images.push_back(std::move(rec));
  return current->load_verdict;
}

static efi_status EFIAPI f_start_image(efi_handle image, uint64_t*, char16_t**) {
  fake_loaded* rec = current->find(image);
  if (!rec || rec->unloaded) return EFI_INVALID_PARAMETER;
  current->fwr.log.push_back("start " + current->fwr.name(image));
  rec->started = true;
  // Captured before the entry routine runs, because that routine may alter the record. The option
  // size is in bytes, so 10 bytes become 5 characters.
  rec->options_size = rec->loaded.load_options_size;
  if (rec->loaded.load_options)
    rec->options.assign(static_cast<const char16_t*>(rec->loaded.load_options),
                        rec->loaded.load_options_size / 2);
  rec->device_at_start = rec->loaded.device_handle;
  rec->tpl_at_start = current->fwr.fw.tpl;
  return current->entry ? current->entry(*rec) : EFI_SUCCESS;
}

static efi_status EFIAPI f_unload_image(efi_handle image) {
  fake_loaded* rec = current->find(image);
  // Handles that this loader did not create go to the service that was installed before it.
  if (!rec) return current->original_unload(image);
  current->fwr.log.push_back("unload " + current->fwr.name(image));
  // A second unload is logged, then refused.
  if (rec->unloaded) return EFI_INVALID_PARAMETER;
  rec->unloaded = true;
  for (auto& h : current->fwr.handles) {
    if (h.get() == image) h->protocols.clear();
  }
  return EFI_SUCCESS;
}

fake_image_loader::fake_image_loader(fake_firmware& f) : fwr(f) {
  current = this;
  original_unload = f.fw.bs.unload_image;
  f.fw.bs.load_image = f_load_image;
  f.fw.bs.start_image = f_start_image;
  f.fw.bs.unload_image = f_unload_image;
}

fake_image_loader::~fake_image_loader() {
  fwr.fw.bs.load_image = nullptr;
  fwr.fw.bs.start_image = nullptr;
  fwr.fw.bs.unload_image = original_unload;
  // A loader constructed later may have taken over the pointer, and that one must keep it.
  if (current == this) current = nullptr;
}

fake_loaded* fake_image_loader::find(efi_handle handle) {
  for (auto& r : images)
    if (r->handle == handle) return r.get();
  return nullptr;
}

size_t fake_image_loader::resident() const {
  size_t n = 0;
  for (auto& r : images) n += !r->unloaded;
  return n;
}

}  // namespace zuvo_test
