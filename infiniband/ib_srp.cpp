// SRP over Infiniband and the sBFT.
#include "infiniband/ib_srp.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/base16.h"
#include "core/lib/ctype.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/uri.h"
#include "infiniband/ib_cmrc.h"
#include "net/storage/san_target.h"

namespace zuvo {

// Opens SRP disks named by a root path and describes them in a boot table. Opening splits the path
// into fields, finds the local device by source GID, then builds an object that sits between the
// SRP initiator and a reliable connection. The object is reference counted, and a close from
// either side shuts down both. It also carries a partly filled table, which the installer
// completes and hands over for each descriptor on the model's list.
extern acpi_model sbft_model;

namespace {

constexpr int32_t IB_SRP_NO_OPAQUE = error(ZEINVAL, MC_NET, IB_SRP_MODULE, 0);
constexpr int32_t IB_SRP_BAD_HEX_LEN = error(ZEINVAL, MC_NET, IB_SRP_MODULE, 1);
constexpr int32_t IB_SRP_PKEY_RANGE = error(ZEINVAL, MC_NET, IB_SRP_MODULE, 2);
constexpr int32_t IB_SRP_BAD_PKEY = error(ZEINVAL, MC_NET, IB_SRP_MODULE, 3);
constexpr int32_t IB_SRP_FEW_FIELDS = error(ZEINVAL, MC_NET, IB_SRP_MODULE, 4);
constexpr int32_t IB_SRP_ENODEV = error(ZENODEV, MC_NET, IB_SRP_MODULE);
constexpr int32_t IB_SRP_ENOMEM = error(ZENOMEM, MC_NET, IB_SRP_MODULE);

constexpr size_t ROOT_PATH_FIELDS = 9;
constexpr uint16_t SBFT_SCSI_OFFSET = offsetof(sbft_table, lun);
constexpr uint16_t SBFT_SRP_OFFSET = offsetof(sbft_table, initiator);
constexpr uint16_t SBFT_IB_OFFSET = offsetof(sbft_table, sgid);
// The first 36 bytes are the ACPI header: 36 + 3 * 2 + 6 reserved = 48, plus an 8-byte LUN = 56,
// plus two 16-byte port identifiers = 88. The offsets are written into the table, so the layout
// must not shift.
static_assert(SBFT_SCSI_OFFSET == 48 && SBFT_SRP_OFFSET == 56 && SBFT_IB_OFFSET == 88);

struct ib_srp_device {
  reference_count refcnt;
  interface srp;   // to the SRP initiator
  interface cmrc;  // to the reliable connection
  ib_device* ibdev;
  acpi_descriptor desc;
  sbft_table sbft;
};

// A hex field of exactly `len` bytes; empty is allowed only with a default.
int parse_hex(const char* text, uint8_t* out, size_t len, bool required) {
  size_t digits = strlen(text);
  if (digits == 0 && !required) return 1;  // caller applies the default
  if (digits != 2 * len) return IB_SRP_BAD_HEX_LEN;
  int rc = base16_decode(0, text, out, len);
  // Any non-negative decoder result becomes 0, so it can't be taken for the 1 that means an empty
  // field.
  return rc < 0 ? rc : 0;
}

int parse_pkey(const char* text, uint32_t* pkey) {
  if (!*text) {
    *pkey = 0xffff;
    return 0;
  }
  uint64_t value = 0;
  for (const char* p = text; *p; p++) {
    if (!isxdigit(*p)) return IB_SRP_BAD_PKEY;
    // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f', which gives 15.
    int digit = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
    value = value << 4 | static_cast<uint64_t>(digit);
    // Tested after each digit, so value is below 2^31 before every shift and a long string can't
    // overflow it. Leading zeros are harmless.
    if (value >= 0x80000000u) return IB_SRP_PKEY_RANGE;
  }
  *pkey = static_cast<uint32_t>(value);
  return 0;
}

int parse_field(size_t index, const char* text, ib_srp_root_path* path) {
  int rc;
  switch (index) {
    case 0:
      rc = parse_hex(text, path->sgid.bytes, 16, false);
      if (rc == 1) {
        // With no opened device the GID keeps the zeros set by ib_srp_parse_root_path.
        if (ib_device* last = ib_last_opened_device()) path->sgid = last->gid;
        rc = 0;
      }
      return rc;
    case 1:
      rc = parse_hex(text, path->initiator, 8, false);
      return rc == 1 ? 0 : rc;
    case 2:
      rc = parse_hex(text, path->initiator + 8, 8, false);
      if (rc == 1) {
        // Needs field 0 to be parsed already: the port GUID defaults to the second half of the
        // source GID.
        memcpy(path->initiator + 8, path->sgid.bytes + 8, 8);
        rc = 0;
      }
      return rc;
    case 3:
      return parse_hex(text, path->dgid.bytes, 16, true);
    case 4:
      return parse_pkey(text, &path->pkey);
    case 5:
      return parse_hex(text, path->service_id, 8, true);
    case 6:
      return scsi_parse_lun(text, path->lun);
    case 7:
      return parse_hex(text, path->target, 8, true);
    default:
      return parse_hex(text, path->target + 8, 8, true);
  }
}

// Runs when the last reference goes, and gives back the device reference taken in ib_srp_open_uri.
void ib_srp_free(reference_count* refcnt) {
  ib_srp_device* dev = container_of(refcnt, ib_srp_device, refcnt);
  ib_device_put(dev->ibdev);
  heap_free(dev);
}

// Serves both interfaces, so whichever side closes first takes the other down with the same rc.
void ib_srp_close(ib_srp_device* dev, int rc) {
  interface_shutdown_list(rc, &dev->cmrc, &dev->srp, nullptr);
}

acpi_descriptor* ib_srp_describe(ib_srp_device* dev) { return &dev->desc; }

int ib_srp_san_describe(ib_srp_device* dev, san_target* target) {
  target->kind = SAN_TARGET_SRP;
  target->device = dev->ibdev->dev;
  memcpy(target->lun, dev->sbft.lun, sizeof(target->lun));
  memcpy(target->port_gid, dev->sbft.dgid, sizeof(target->port_gid));
  memcpy(target->service_id, dev->sbft.service_id, sizeof(target->service_id));
  memcpy(target->target_port_id, dev->sbft.target, SAN_IB_ID_LEN);
  memcpy(target->device_id, dev->sbft.target + SAN_IB_ID_LEN, SAN_IB_ID_LEN);
  return 0;
}

constinit const interface_operation srp_side_ops[] = {
    INTF_OP(acpi_describe, ib_srp_describe),
    INTF_OP(san_describe, ib_srp_san_describe),
    INTF_OP(close, ib_srp_close),
};
constinit const interface_descriptor srp_side_desc =
    INTF_DESC_PASSTHRU(ib_srp_device, srp, srp_side_ops, cmrc);

constinit const interface_operation cmrc_side_ops[] = {
    INTF_OP(close, ib_srp_close),
};
constinit const interface_descriptor cmrc_side_desc =
    INTF_DESC_PASSTHRU(ib_srp_device, cmrc, cmrc_side_ops, srp);

// Nothing to complete here: opening fills in the connection's fields and sbft_install the rest.
int sbft_complete(acpi_descriptor*) { return 0; }

int sbft_install(acpi_install_fn install) {
  list_for_each_entry(desc, &sbft_model.descs, acpi_descriptor, list) {
    ib_srp_device* dev = container_of(desc, ib_srp_device, desc);
    sbft_table* t = &dev->sbft;
    t->header.signature = acpi_signature("sBFT");
    t->header.length = sizeof(*t);
    t->header.revision = 1;
    t->scsi_offset = SBFT_SCSI_OFFSET;
    t->srp_offset = SBFT_SRP_OFFSET;
    t->ib_offset = SBFT_IB_OFFSET;
    // The port may have been reconfigured since the disk was opened.
    memcpy(t->sgid, dev->ibdev->gid.bytes, sizeof(t->sgid));
    t->pkey = dev->ibdev->pkey;
    int rc = install(&t->header);
    // One refused table ends the walk, and the tables after it are not installed.
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

ACPI_MODEL(sbft_model, ZT_ACPI_MODEL_SBFT, sbft_complete, sbft_install);

int ib_srp_parse_root_path(const char* text, ib_srp_root_path* path) {
  *path = {};
  // The colons are overwritten with terminators, which needs a writable copy.
  char* copy = strdup(text);
  if (!copy) return IB_SRP_ENOMEM;
  char* fields[ROOT_PATH_FIELDS];
  char* p = copy;
  int rc = 0;
  for (size_t i = 0; i < ROOT_PATH_FIELDS; i++) {
    fields[i] = p;
    // The last field takes the rest of the text, any further colons included.
    if (i == ROOT_PATH_FIELDS - 1) break;
    char* colon = strchr(p, ':');
    if (!colon) {
      rc = IB_SRP_FEW_FIELDS;
      break;
    }
    *colon = '\0';
    p = colon + 1;
  }
  // A path with too few colons leaves later entries of fields unset, so rc must be tested before
  // the first one is read.
  for (size_t i = 0; rc == 0 && i < ROOT_PATH_FIELDS; i++) rc = parse_field(i, fields[i], path);
  heap_free(copy);
  return rc;
}

int ib_srp_open_uri(interface* upper, uri* u) {
  if (!u->opaque) return IB_SRP_NO_OPAQUE;
  ib_srp_root_path path;
  int rc = ib_srp_parse_root_path(u->opaque, &path);
  if (rc != 0) return rc;
  ib_device* ibdev = ib_find_device_by_gid(&path.sgid);
  if (!ibdev) return IB_SRP_ENODEV;

  auto* dev = static_cast<ib_srp_device*>(heap_zalloc(sizeof(ib_srp_device)));
  if (!dev) return IB_SRP_ENOMEM;
  reference_init(&dev->refcnt, ib_srp_free);
  interface_init(&dev->srp, &srp_side_desc, &dev->refcnt);
  interface_init(&dev->cmrc, &cmrc_side_desc, &dev->refcnt);
  // The object keeps a pointer to the device, so it holds a reference until ib_srp_free.
  reference_get(&ibdev->refcnt);
  dev->ibdev = ibdev;
  acpi_init(&dev->desc, &sbft_model, &dev->refcnt);
  memcpy(dev->sbft.lun, path.lun, sizeof(dev->sbft.lun));
  memcpy(dev->sbft.initiator, path.initiator, sizeof(dev->sbft.initiator));
  memcpy(dev->sbft.target, path.target, sizeof(dev->sbft.target));
  memcpy(dev->sbft.dgid, path.dgid.bytes, sizeof(dev->sbft.dgid));
  memcpy(dev->sbft.service_id, path.service_id, sizeof(dev->sbft.service_id));

  rc = ib_cmrc_open(&dev->cmrc, ibdev, &path.dgid, path.service_id, "SRP");
  if (rc == 0)
    rc = srp_open(upper, &dev->srp, path.initiator, path.target, ibdev->rdma_key, path.lun);
  // A failure at either step closes both interfaces, including a connection that was already
  // opened.
  if (rc != 0) ib_srp_close(dev, rc);
  // Drops the reference from reference_init. After this the object lives only as long as others
  // hold it.
  reference_put(&dev->refcnt);
  return rc;
}

static constinit uri_opener ib_srp_uri_opener = {"ib_srp", ib_srp_open_uri};
URI_OPENER(ib_srp_uri_opener, ZT_URI_IB_SRP);

}  // namespace zuvo
