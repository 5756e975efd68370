// Fake firmware file systems and PXE Base Code.
#include "tests/host/fake_filesys.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

using namespace zuvo;

namespace zuvo_test {

namespace {

// One open handle. The protocol must stay the first member, since of() casts the pointer the
// caller holds back to this struct.
struct fake_file {
  efi_file_protocol proto{};  // first
  fake_volume* vol = nullptr;
  std::string path;           // "" for the root
  size_t pos = 0;
};

// Deques keep elements in place as more are added, so installed protocol pointers and returned
// references stay valid until fake_filesys_reset().
std::deque<fake_volume> volumes;
std::deque<fake_pxe> pxes;

// Keeps only the low byte of each character, so paths and names must be plain ASCII.
std::string narrow(const char16_t* text) {
  std::string s;
  for (; *text; text++) s += static_cast<char>(*text);
  return s;
}

fake_file* of(efi_file_protocol* p) { return reinterpret_cast<fake_file*>(p); }

efi_status EFIAPI f_close(efi_file_protocol* self) {
  fake_file* f = of(self);
  // Balances the increment in new_file(), so a count above zero shows handles left open. The
  // volume must still exist here.
  f->vol->open_count--;
  delete f;
  return EFI_SUCCESS;
}

efi_status EFIAPI f_read(efi_file_protocol* self, uint64_t* size, void* buffer) {
  fake_file* f = of(self);
  auto it = f->vol->files.find(f->path);
  // The root has the empty path, so reading it fails unless the volume lists a file under that
  // name.
  if (it == f->vol->files.end()) return EFI_DEVICE_ERROR;
  size_t left = it->second.size() - f->pos;
  // max_read forces short reads: with 100 bytes left, 64 asked for and a limit of 16, the caller
  // gets 16 and must call again. At the end of the file this is success with size 0.
  size_t n = std::min<size_t>({left, static_cast<size_t>(*size), f->vol->max_read});
  std::memcpy(buffer, it->second.data() + f->pos, n);
  f->pos += n;
  *size = n;
  return EFI_SUCCESS;
}

efi_status EFIAPI f_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size,
                             void* buffer) {
  fake_file* f = of(self);
  std::vector<uint8_t> info;
  // Appends text as UTF-16 with a two-byte terminator, the form both info structures use for their
  // trailing string.
  auto put16 = [&](const std::string& text) {
    for (char c : text) info.insert(info.end(), {static_cast<uint8_t>(c), 0});
    info.insert(info.end(), {0, 0});
  };
  if (efi_guid_equal(type, &efi_file_info_guid)) {
    auto it = f->vol->files.find(f->path);
    uint64_t file_size = it == f->vol->files.end() ? 0 : it->second.size();
    // UINT64_MAX means no override; another value makes the reported size differ from the file's
    // data.
    if (f->vol->stated_size != UINT64_MAX) file_size = f->vol->stated_size;
    info.resize(EFI_FILE_INFO_FIXED_LEN);
    std::memcpy(info.data() + EFI_FILE_INFO_FILE_SIZE, &file_size, 8);
    // Only the last path component is reported. Without a backslash rfind gives npos, and npos + 1
    // wraps to 0, so the whole string is used.
    put16(f->path.substr(f->path.rfind('\\') + 1));
  } else if (efi_guid_equal(type, &efi_file_system_info_guid)) {
    info.resize(EFI_FILE_SYSTEM_INFO_LABEL);
    put16(f->vol->label);
  } else {
    return EFI_UNSUPPORTED;
  }
  // The structure's own size can be filled in only after the variable-length name has been added.
  uint64_t size_v = info.size();
  std::memcpy(info.data(), &size_v, 8);
  // Callers may pass a small buffer first: they get the needed size back and ask again.
  if (*size < info.size()) {
    *size = info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // info_len can cut the result short while the size field inside still states the full length.
  uint64_t n = std::min<uint64_t>(info.size(), f->vol->info_len);
  std::memcpy(buffer, info.data(), n);
  *size = n;
  return EFI_SUCCESS;
}

// Declared early because f_open() creates files through it and it in turn stores f_open.
efi_file_protocol* new_file(fake_volume* vol, const std::string& path);

efi_status EFIAPI f_open(efi_file_protocol* self, efi_file_protocol** out, const char16_t* name,
                         uint64_t mode, uint64_t) {
  fake_file* dir = of(self);
  std::string path = narrow(name);
  // Relative names are joined to the directory's path: "a" from the root is "\a", from "\EFI" it
  // is "\EFI\a". Dots are not resolved, so the keys in files must be full paths.
  if (path.empty() || path[0] != '\\') path = dir->path + "\\" + path;
  // Recorded before the checks, so refused and missing opens are logged too.
  dir->vol->opened.push_back(path);
  if (mode != EFI_FILE_MODE_READ) return EFI_ACCESS_DENIED;
  if (!dir->vol->files.count(path)) return EFI_NOT_FOUND;
  *out = new_file(dir->vol, path);
  return EFI_SUCCESS;
}

efi_file_protocol* new_file(fake_volume* vol, const std::string& path) {
  auto* f = new fake_file;
  f->vol = vol;
  f->path = path;
  f->proto.revision = 0x10000;
  f->proto.open = f_open;
  f->proto.close = f_close;
  f->proto.read = f_read;
  f->proto.get_info = f_get_info;
  vol->open_count++;
  return &f->proto;
}

efi_status EFIAPI f_open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
  // Relies on sfs being at the very start of fake_volume, as only its address was installed.
  auto* vol = reinterpret_cast<fake_volume*>(self);
  if (vol->fail_open_volume != EFI_SUCCESS) return vol->fail_open_volume;
  *root = new_file(vol, "");
  return EFI_SUCCESS;
}

fake_pxe* pxe_of(efi_pxe_base_code_protocol* p) { return reinterpret_cast<fake_pxe*>(p); }

efi_status EFIAPI f_mtftp(efi_pxe_base_code_protocol* self, efi_pxe_base_code_tftp_opcode op,
                          void* buffer, uint8_t, uint64_t* size, uint64_t*,
                          efi_ip_address* server, const uint8_t* filename, void*, uint8_t) {
  fake_pxe* p = pxe_of(self);
  std::string name(reinterpret_cast<const char*>(filename));
  char where[32];
  std::snprintf(where, sizeof(where), "%d.%d.%d.%d", server->addr[0], server->addr[1],
                server->addr[2], server->addr[3]);
  // Logged before the lookup as opcode, space, name, @ and server address, so requests for missing
  // files are recorded too.
  p->requests.push_back(std::to_string(op) + " " + name + "@" + where);
  auto it = p->files.find(name);
  if (it == p->files.end()) return EFI_NOT_FOUND;
  if (op == EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE) {
    *size = it->second.size();
    return EFI_SUCCESS;
  }
  if (op != EFI_PXE_BASE_CODE_TFTP_READ_FILE) return EFI_UNSUPPORTED;
  // Nothing is copied into a buffer that is too small; the caller learns the needed size instead.
  if (*size < it->second.size()) {
    *size = it->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, it->second.data(), it->second.size());
  *size = it->second.size();
  return EFI_SUCCESS;
}

}  // namespace

fake_volume& add_fake_volume(fake_firmware& fwr, efi_handle handle, const std::string& label) {
  fake_volume& vol = volumes.emplace_back();
  vol.sfs.revision = 0x10000;
  vol.sfs.open_volume = f_open_volume;
  vol.label = label;
  // The new volume is already counted, so the first one without a handle gets device number 0x41.
  vol.handle = handle ? handle : fwr.add_device(static_cast<uint8_t>(0x40 + volumes.size()));
  fwr.install(vol.handle, efi_simple_file_system_protocol_guid, &vol.sfs);
  return vol;
}

fake_pxe& add_fake_pxe(fake_firmware& fwr, efi_handle handle) {
  fake_pxe& p = pxes.emplace_back();
  p.pxe.revision = 0x10000;
  p.pxe.mtftp = reinterpret_cast<void*>(&f_mtftp);
  // The mode structure is overlaid on the raw storage in fake_pxe, so changes to those bytes are
  // what the code under test reads.
  p.pxe.mode = reinterpret_cast<efi_pxe_base_code_mode_head*>(p.mode);
  fwr.install(handle, efi_pxe_base_code_protocol_guid, &p.pxe);
  return p;
}

void fake_bootp(efi_pxe_base_code_packet& packet, const std::string& file, const uint8_t server[4],
                uint8_t marker) {
  std::memset(packet.raw, 0, sizeof(packet.raw));
  uint8_t* b = packet.raw;
  b[0] = 2;  // reply
  b[1] = 1;
  b[2] = 6;
  b[4] = marker;  // transaction id
  b[28] = 0x52;   // client hardware address 52:54:00:12:34:56
  b[29] = 0x54;
  b[31] = 0x12;
  b[32] = 0x34;
  b[33] = 0x56;
  std::memcpy(b + 20, server, 4);
  // The boot file field is 128 bytes wide and longer names are cut. A shorter one is ended by the
  // zeros from the memset.
  std::memcpy(b + 108, file.data(), std::min<size_t>(file.size(), 128));
  // The four-byte DHCP magic cookie, then option 53 with length 1 and value 5 (an ACK), then the
  // end option.
  const uint8_t options[] = {99, 130, 83, 99, 53, 1, 5, 255};
  std::memcpy(b + 236, options, sizeof(options));
}

std::vector<uint8_t> fake_file_path(const std::string& path) {
  // Four header bytes plus two per character and two for the terminator: "\a" gives 4 + 2 * 3 =
  // 10, stored low byte first.
  size_t len = 4 + 2 * (path.size() + 1);
  std::vector<uint8_t> v = {EFI_DEVICE_PATH_MEDIA_TYPE, EFI_MEDIA_FILE_PATH_SUBTYPE,
                            static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
  for (char c : path) v.insert(v.end(), {static_cast<uint8_t>(c), 0});
  // The string's terminator, then the four-byte node that ends the whole device path; len covers
  // only the first node.
  v.insert(v.end(), {0, 0, 0x7f, 0xff, 0x04, 0x00});
  return v;
}

void fake_filesys_reset() {
  // Destroys the objects that installed protocols and open files point to, so none of them may be
  // used afterwards.
  volumes.clear();
  pxes.clear();
}

}  // namespace zuvo_test
