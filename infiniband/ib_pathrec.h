// Path records: a destination GID turned into a routable address vector by
// a subnet-administrator query, with a small cache in front for IPoIB.
#pragma once

#include "infiniband/ib_mi.h"

namespace zuvo {

constexpr uint32_t IB_PATHREC_MODULE = 0x1c;

struct ib_path_record_query;

struct ib_path_record_operations {
  void (*complete)(ib_device* ibdev, ib_path_record_query* query, int rc, ib_address_vector* av);
};

struct ib_path_record_query {
  ib_device* ibdev;
  ib_address_vector av;  // the destination, completed by the answer
  ib_mad_request* madx;  // null once finished
  const ib_path_record_operations* op;
  void* owner_priv;
};

ib_path_record_query* ib_path_record_query_create(ib_device* ibdev, const ib_address_vector* dest,
                                                  const ib_path_record_operations* op);
void ib_path_record_query_destroy(ib_device* ibdev, ib_path_record_query* query);

// 0 with the address vector completed from the cache; ENOENT while the
// answer is awaited; ENOMEM.
int ib_path_resolve(ib_device* ibdev, ib_address_vector* av);

// Test support: empties the cache.
void ib_path_cache_reset_for_test();

}  // namespace zuvo
