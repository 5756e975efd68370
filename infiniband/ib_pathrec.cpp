// Path-record queries and the path cache.
#include "infiniband/ib_pathrec.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"

namespace zuvo {

namespace {

// Asks the subnet administrator for the path to a GID and keeps the answers in a four-slot cache.
// ib_path_resolve does not wait: a miss starts a query and returns ENOENT, and a later call finds
// the answer in the slot. A cached query with LID 0 is still pending; a failed one empties its
// slot, so the next call asks again. Answers do not expire but stay until their slot is reused.
constexpr int32_t PATH_ENETUNREACH = error(ZENETUNREACH, MC_NET, IB_PATHREC_MODULE);
constexpr int32_t PATH_ENOENT = error(ZENOENT, MC_NET, IB_PATHREC_MODULE);
constexpr int32_t PATH_ENOMEM = error(ZENOMEM, MC_NET, IB_PATHREC_MODULE);

// Bits 2 and 3 of the component mask: only the destination and source GIDs in the query count.
constexpr uint64_t PATH_COMP_DGID_SGID = 0x000000000000000cull;
constexpr size_t PATH_CACHE_SLOTS = 4;

ib_path_record_query* path_cache[PATH_CACHE_SLOTS];
uint32_t path_cache_next;

void path_record_complete(ib_device* ibdev, ib_management_interface* mi, ib_mad_request* madx,
                          int rc, ib_mad* mad, ib_address_vector*) {
  auto* query = static_cast<ib_path_record_query*>(madx->owner_priv);
  if (rc == 0 && load_be16(&mad->bytes[IB_MAD_STATUS]) != 0) rc = PATH_ENETUNREACH;
  if (rc == 0) {
    const uint8_t* d = &mad->bytes[IB_SA_DATA];
    query->av.lid = load_be16(d + 40);
    query->av.sl = d[53] & 0x0f;
    // The top two bits are a selector, not part of the rate: 0x83 yields 3.
    query->av.rate = d[55] & 0x3f;
    // Equal first halves mean the same subnet prefix, so packets need no global route header.
    if (memcmp(query->av.gid.bytes, ibdev->gid.bytes, 8) == 0) query->av.gid_present = 0;
  }
  ib_mad_request_destroy(ibdev, mi, madx);
  // Cleared before the callback, which may destroy the query; otherwise the transaction would be
  // destroyed twice.
  query->madx = nullptr;
  query->op->complete(ibdev, query, rc, &query->av);
}

const ib_mad_request_operations path_record_op = {path_record_complete};

void path_cache_complete(ib_device* ibdev, ib_path_record_query* query, int rc,
                         ib_address_vector*) {
  if (rc == 0) return;  // the answer stays in its slot
  auto** slot = static_cast<ib_path_record_query**>(query->owner_priv);
  *slot = nullptr;
  ib_path_record_query_destroy(ibdev, query);
}

const ib_path_record_operations path_cache_op = {path_cache_complete};

}  // namespace

ib_path_record_query* ib_path_record_query_create(ib_device* ibdev, const ib_address_vector* dest,
                                                  const ib_path_record_operations* op) {
  if (!ibdev->gsi) return nullptr;  // the device is not open
  auto* query = static_cast<ib_path_record_query*>(heap_zalloc(sizeof(ib_path_record_query)));
  if (!query) return nullptr;
  query->ibdev = ibdev;
  query->av = *dest;
  query->op = op;
  ib_mad mad{};
  mad.bytes[IB_MAD_MGMT_CLASS] = IB_MGMT_CLASS_SUBN_ADM;
  mad.bytes[IB_MAD_CLASS_VERSION] = 2;
  mad.bytes[IB_MAD_METHOD] = IB_MGMT_METHOD_GET;
  store_be16(&mad.bytes[IB_MAD_ATTR_ID], IB_SA_ATTR_PATH_REC);
  store_be64(&mad.bytes[IB_SA_COMP_MASK], PATH_COMP_DGID_SGID);
  memcpy(&mad.bytes[IB_SA_DATA + 8], dest->gid.bytes, 16);
  memcpy(&mad.bytes[IB_SA_DATA + 24], ibdev->gid.bytes, 16);
  query->madx = ib_mad_request_create(ibdev, ibdev->gsi, &mad, nullptr, &path_record_op);
  if (!query->madx) {
    heap_free(query);
    return nullptr;
  }
  // Must be in place before the transaction completes, since the completion finds its query
  // through it.
  query->madx->owner_priv = query;
  return query;
}

void ib_path_record_query_destroy(ib_device* ibdev, ib_path_record_query* query) {
  // Cancels a pending query without calling its completion.
  if (query->madx) ib_mad_request_destroy(ibdev, ibdev->gsi, query->madx);
  heap_free(query);
}

int ib_path_resolve(ib_device* ibdev, ib_address_vector* av) {
  for (ib_path_record_query* query : path_cache) {
    if (!query || query->ibdev != ibdev) continue;
    if (memcmp(query->av.gid.bytes, av->gid.bytes, 16) != 0) continue;
    // The query is already under way, so no second one is started for the same GID.
    if (!query->av.lid) return PATH_ENOENT;
    av->lid = query->av.lid;
    av->rate = query->av.rate;
    av->sl = query->av.sl;
    av->gid_present = query->av.gid_present;
    return 0;
  }
  // Slots are reused in turn, whether answered or pending: the fifth miss takes slot 0 again. The
  // counter may wrap, as 4 divides 2^32.
  ib_path_record_query** slot = &path_cache[path_cache_next++ % PATH_CACHE_SLOTS];
  if (*slot) {
    // The evicted query may belong to another device, so its own is passed.
    ib_path_record_query_destroy((*slot)->ibdev, *slot);
    *slot = nullptr;
  }
  ib_address_vector dest = *av;
  dest.lid = 0;  // still unknown: the cache tells a pending query by it
  ib_path_record_query* query = ib_path_record_query_create(ibdev, &dest, &path_cache_op);
  if (!query) return PATH_ENOMEM;
  // Lets a failed query find and empty the slot that holds it.
  query->owner_priv = slot;
  *slot = query;
  return PATH_ENOENT;
}

void ib_path_cache_reset_for_test() {
  for (ib_path_record_query*& slot : path_cache) {
    if (slot) ib_path_record_query_destroy(slot->ibdev, slot);
    slot = nullptr;
  }
  path_cache_next = 0;
}

}  // namespace zuvo
