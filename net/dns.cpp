// DNS client: one question at a time over UDP to the configured servers,
// replies matched strictly against the question asked.
#include "core/feature.h"
#include "net/dns.h"

#include "core/errors.h"
#include "core/job.h"
#include "core/lib/ctype.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/crypto/rbg.h"
#include "core/retry.h"
#include "core/settings/settings_table.h"
#include "core/xfer.h"
#include "net/protocol.h"
#include "net/resolv.h"

namespace zuvo {

constinit dns_configuration dns_config = {};

// ---- Names ----------------------------------------------------------------------------------

// Walks the labels of a name, following compression pointers. Each pointer
// must lead strictly before the start of the run of labels it ends, so every
// walk ends; the label count is bounded by the message length as well.
struct dns_cursor {
  const uint8_t* data;
  size_t len;
  size_t offset;
  size_t run_start;
  size_t count;
};

static dns_cursor dns_cursor_of(const dns_name* name) {
  return {static_cast<const uint8_t*>(name->data), name->len, name->offset, name->offset, 0};
}

// 1 with the next label, 0 at the end of the name, or an error.
static int dns_next_label(dns_cursor* c, const uint8_t** label, size_t* label_len) {
  for (;;) {
    if (c->offset >= c->len) return error(ZEINVAL, MC_NET, DNS_MODULE);
    uint8_t b = c->data[c->offset];
    if ((b & 0xc0) == 0xc0) {
      if (c->len - c->offset < 2) return error(ZEINVAL, MC_NET, DNS_MODULE);
      size_t target = static_cast<size_t>(b & 0x3f) << 8 | c->data[c->offset + 1];
      if (target >= c->run_start || ++c->count > c->len) return error(ZEINVAL, MC_NET, DNS_MODULE);
      c->offset = c->run_start = target;
      continue;
    }
    if (b & 0xc0) return error(ZEINVAL, MC_NET, DNS_MODULE);  // reserved label types
    if (b == 0) return 0;
    if (c->len - c->offset - 1 < b || ++c->count > c->len)
      return error(ZEINVAL, MC_NET, DNS_MODULE);
    *label = c->data + c->offset + 1;
    *label_len = b;
    c->offset += 1 + static_cast<size_t>(b);
    return 1;
  }
}

int dns_encode(const char* text, void* buf, size_t len) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t pos = 0;
  auto put = [&](uint8_t b) {
    if (pos < len) out[pos] = b;
    pos++;
  };
  const char* p = text;
  if (p[0] == '.' && p[1] == '\0') p++;  // the root
  while (*p) {
    const char* end = p;
    while (*end && *end != '.') end++;
    size_t label = static_cast<size_t>(end - p);
    if (label == 0 || label > 63) return error(ZEINVAL, MC_NET, DNS_MODULE);
    put(static_cast<uint8_t>(label));
    for (; p < end; p++) put(static_cast<uint8_t>(*p));
    if (*p == '.') p++;
  }
  put(0);
  return static_cast<int>(pos);
}

int dns_decode(const dns_name* name, char* buf, size_t len) {
  dns_cursor c = dns_cursor_of(name);
  size_t pos = 0;
  const uint8_t* label;
  size_t label_len;
  int rc;
  while ((rc = dns_next_label(&c, &label, &label_len)) > 0) {
    if (pos) {
      if (pos < len) buf[pos] = '.';
      pos++;
    }
    for (size_t i = 0; i < label_len; i++, pos++)
      if (pos < len) buf[pos] = static_cast<char>(label[i]);
  }
  if (rc < 0) return rc;
  if (pos < len) buf[pos] = '\0';
  return static_cast<int>(pos);
}

int dns_compare(const dns_name* a, const dns_name* b) {
  dns_cursor ca = dns_cursor_of(a), cb = dns_cursor_of(b);
  for (;;) {
    const uint8_t *la, *lb;
    size_t na, nb;
    int ra = dns_next_label(&ca, &la, &na);
    if (ra < 0) return ra;
    int rb = dns_next_label(&cb, &lb, &nb);
    if (rb < 0) return rb;
    if (ra != rb) return error(ZENOENT, MC_NET, DNS_MODULE);
    if (ra == 0) return 0;
    if (na != nb) return error(ZENOENT, MC_NET, DNS_MODULE);
    for (size_t i = 0; i < na; i++)
      if (tolower(la[i]) != tolower(lb[i])) return error(ZENOENT, MC_NET, DNS_MODULE);
  }
}

int dns_copy(const dns_name* src, void* dest, size_t len) {
  uint8_t* out = static_cast<uint8_t*>(dest);
  dns_cursor c = dns_cursor_of(src);
  size_t pos = 0;
  const uint8_t* label;
  size_t label_len;
  int rc;
  while ((rc = dns_next_label(&c, &label, &label_len)) > 0) {
    if (pos < len) out[pos] = static_cast<uint8_t>(label_len);
    pos++;
    for (size_t i = 0; i < label_len; i++, pos++)
      if (pos < len) out[pos] = label[i];
  }
  if (rc < 0) return rc;
  if (pos < len) out[pos] = 0;
  return static_cast<int>(pos + 1);
}

int dns_skip(const dns_name* name) {
  // The whole name must be sound, wherever its pointers lead.
  int rc = dns_decode(name, nullptr, 0);
  if (rc < 0) return rc;
  const uint8_t* data = static_cast<const uint8_t*>(name->data);
  size_t pos = name->offset;
  for (;;) {
    uint8_t b = data[pos];
    if ((b & 0xc0) == 0xc0) return static_cast<int>(pos + 2);
    if (b == 0) return static_cast<int>(pos + 1);
    pos += 1 + static_cast<size_t>(b);
  }
}

// ---- Queries --------------------------------------------------------------------------------

constexpr size_t DNS_NAME_LIMIT = DNS_HEADER_LEN + DNS_MAX_NAME_LEN;

struct dns_query {
  reference_count refcnt;
  interface resolv;
  interface udp;
  retry_timer timer;
  socket_address sa;  // template, then the answer
  uint16_t qtype_base;
  uint8_t packet[DNS_NAME_LIMIT + 4];
  dns_name name;      // the question name inside the packet
  size_t offset;      // just past the encoded base name (its terminating zero)
  uint8_t* qtype;     // the question's type field
  size_t len;
  struct {
    const uint8_t* data;
    size_t offset;
    size_t len;
  } search;
  unsigned int server;        // counts timeouts: the server to ask
  unsigned int first_server;  // the first server asked with the current identifier
  uint16_t last_id;           // the previous question's identifier, never reused at once
  unsigned int failed;        // servers that could not answer the current question
  unsigned int cname;
  uint8_t search_copy[];
};

static void dns_done(dns_query* query, int rc) {
  retry_timer_stop(&query->timer);
  interface_shutdown_list(rc, &query->udp, &query->resolv, nullptr);
}

static void dns_udp_close(dns_query* query, int rc) {
  dns_done(query, rc ? rc : error(ZECONNABORTED, MC_NET, DNS_MODULE));
}

static int dns_progress(dns_query* query, job_progress_record* progress) {
  dns_decode(&query->name, progress->message, sizeof(progress->message) - 1);
  return 0;
}

static void dns_search_skip_padding(dns_query* query) {
  while (query->search.offset < query->search.len && query->search.data[query->search.offset] == 0)
    query->search.offset++;
}

// Builds the question from the base name, the current suffix and `qtype`.
static int dns_question(dns_query* query, uint16_t qtype) {
  uint8_t* pos = query->packet + query->offset;
  size_t room = DNS_NAME_LIMIT - query->offset;
  int len;
  if (query->search.offset < query->search.len) {
    dns_name suffix = {query->search.data, query->search.offset, query->search.len};
    len = dns_copy(&suffix, pos, room);
    if (len < 0) return len;
  } else {
    pos[0] = 0;
    len = 1;
  }
  if (static_cast<size_t>(len) > room) return error(ZEINVAL, MC_NET, DNS_MODULE);
  query->qtype = pos + len;
  store_be16(query->qtype, qtype);
  store_be16(query->qtype + 2, DNS_CLASS_IN);
  query->len = query->offset + static_cast<size_t>(len) + 4;
  if (load_be16(query->packet) != 0) memcpy(&query->last_id, query->packet, 2);
  store_be16(query->packet, 0);  // a new identifier goes with the next send
  query->failed = 0;
  return 0;
}

// Moves to the next search-list name; false when the list (and the bare
// name after it) is used up.
static bool dns_next_suffix(dns_query* query) {
  if (query->search.offset >= query->search.len) return false;
  dns_name current = {query->search.data, query->search.offset, query->search.len};
  int next = dns_skip(&current);
  query->search.offset = next < 0 ? query->search.len : static_cast<size_t>(next);
  dns_search_skip_padding(query);
  return true;
}

// Server number `index` (modulo the total): IPv6 servers first.
static void dns_server(unsigned int index, socket_address* server) {
  *server = socket_address{};
  index %= dns_config.total;
  if (index < dns_config.ipv6_count) {
    server->family = AF_IPV6;
    memcpy(server->address, dns_config.ipv6[index], 16);
  } else {
    server->family = AF_IPV4;
    memcpy(server->address, &dns_config.ipv4[index - dns_config.ipv6_count], 4);
  }
  server->port = to_be16(DNS_PORT);
}

static void dns_send(dns_query* query) {
  if (!dns_config.total) {
    dns_done(query, error(ZENXIO, MC_NET, DNS_MODULE, 2));
    return;
  }
  retry_timer_start(&query->timer);
  if (load_be16(query->packet) == 0) {
    // Identifiers an off-path host cannot guess; a late answer to the
    // previous question never matches the next one.
    uint16_t id = 0;
    while (id == 0 || id == query->last_id) {
      int rc = rbg_random_bytes(&id, sizeof(id));
      if (rc != 0) {
        dns_done(query, rc);
        return;
      }
    }
    memcpy(query->packet, &id, 2);
    query->first_server = query->server;
  }
  socket_address server;
  dns_server(query->server, &server);
  data_transfer_metadata meta = {};
  meta.dest = &server;
  data_transfer_deliver_raw_meta(&query->udp, query->packet, query->len, &meta);
}

static void dns_timer_expired(retry_timer* timer, int over) {
  dns_query* query = container_of(timer, dns_query, timer);
  if (over) {
    dns_done(query, error(ZETIMEDOUT, MC_NET, DNS_MODULE));
    return;
  }
  // Already asked once: ask the next server.
  if (load_be16(query->packet) != 0) query->server++;
  dns_send(query);
}

// True when `src` is a server that was sent the current identifier.
static bool dns_from_asked_server(const dns_query* query, const socket_address* src) {
  if (!src || !dns_config.total) return false;
  unsigned int asked = query->server - query->first_server + 1;
  if (asked > dns_config.total) asked = dns_config.total;
  for (unsigned int i = 0; i < asked; i++) {
    socket_address server;
    dns_server(query->first_server + i, &server);
    size_t alen = server.family == AF_IPV6 ? 16 : 4;
    if (src->family == server.family && src->port == server.port &&
        memcmp(src->address, server.address, alen) == 0)
      return true;
  }
  return false;
}

static int dns_reply(dns_query* query, const uint8_t* msg, size_t len,
                     const data_transfer_metadata* meta) {
  const int invalid = error(ZEINVAL, MC_NET, DNS_MODULE);
  if (len < DNS_HEADER_LEN) return invalid;
  if (memcmp(msg, query->packet, 2) != 0 || load_be16(query->packet) == 0) return invalid;
  if (!(load_be16(msg + 2) & DNS_FLAG_QR) || load_be16(msg + 4) != 1) return invalid;
  if (!dns_from_asked_server(query, meta ? meta->src : nullptr)) return invalid;

  // The reply must echo our question.
  dns_name question = {msg, DNS_HEADER_LEN, len};
  if (dns_compare(&question, &query->name) != 0) return invalid;
  int off = dns_skip(&question);
  if (off < 0 || len - static_cast<size_t>(off) < 4 ||
      memcmp(msg + off, query->qtype, 4) != 0)
    return invalid;
  size_t answers = static_cast<size_t>(off) + 4;
  unsigned int count = load_be16(msg + 6);

  // A server that failed (a dead upstream) or refused us says nothing about
  // the name: the same question goes to the next server. Once every server
  // has failed it, the question counts as answered without records.
  uint16_t rcode = load_be16(msg + 2) & DNS_RCODE_MASK;
  if (rcode == DNS_RCODE_SERVFAIL || rcode == DNS_RCODE_REFUSED) {
    if (++query->failed < dns_config.total) {
      query->server++;
      dns_send(query);
      return 0;
    }
    count = 0;
  }
  bool chased = false;

restart:
  size_t pos = answers;
  for (unsigned int i = 0; i < count; i++) {
    dns_name rr = {msg, pos, len};
    int next = dns_skip(&rr);
    if (next < 0 || len - static_cast<size_t>(next) < 10) return invalid;
    size_t rdata = static_cast<size_t>(next) + 10;
    uint16_t type = load_be16(msg + next);
    size_t rdlen = load_be16(msg + next + 8);
    if (rdlen > len - rdata) return invalid;
    pos = rdata + rdlen;
    if (dns_compare(&rr, &query->name) != 0) continue;

    switch (type) {
      case DNS_TYPE_CNAME: {
        if (++query->cname > DNS_MAX_CNAME_RECURSION) {
          dns_done(query, error(ZELOOP, MC_NET, DNS_MODULE));
          return 0;
        }
        uint8_t target[DNS_MAX_NAME_LEN];
        dns_name alias = {msg, rdata, len};
        int tlen = dns_copy(&alias, target, sizeof(target));
        if (tlen < 0) return tlen;
        if (static_cast<size_t>(tlen) > sizeof(target)) return invalid;
        // The alias is a complete name: the search list no longer applies.
        memcpy(query->packet + DNS_HEADER_LEN, target, static_cast<size_t>(tlen));
        query->offset = DNS_HEADER_LEN + static_cast<size_t>(tlen) - 1;
        query->search.offset = query->search.len;
        int rc = dns_question(query, query->qtype_base);
        if (rc != 0) {
          dns_done(query, rc);
          return 0;
        }
        chased = true;
        goto restart;
      }
      case DNS_TYPE_AAAA:
        if (rdlen < 16) break;
        query->sa.family = AF_IPV6;
        memset(query->sa.address, 0, sizeof(query->sa.address));
        memcpy(query->sa.address, msg + rdata, 16);
        resolve_done(&query->resolv, &query->sa);
        dns_done(query, 0);
        return 0;
      case DNS_TYPE_A:
        if (rdlen < 4) break;
        query->sa.family = AF_IPV4;
        memset(query->sa.address, 0, sizeof(query->sa.address));
        memcpy(query->sa.address, msg + rdata, 4);
        resolve_done(&query->resolv, &query->sa);
        dns_done(query, 0);
        return 0;
      default:
        break;
    }
  }

  // Nothing usable: ask the next question at once, of the same server. An
  // alias followed in this reply is asked about with the base type first.
  retry_timer_stop(&query->timer);
  if (!chased) {
    uint16_t qtype = load_be16(query->qtype);
    if (qtype == DNS_TYPE_AAAA) {
      qtype = DNS_TYPE_A;
    } else if (qtype == DNS_TYPE_A) {
      qtype = DNS_TYPE_CNAME;
    } else {
      if (!dns_next_suffix(query)) {
        dns_done(query, error(ZENXIO, MC_NET, DNS_MODULE, 1));
        return 0;
      }
      qtype = query->qtype_base;
    }
    int rc = dns_question(query, qtype);
    if (rc != 0) {
      dns_done(query, rc);
      return 0;
    }
  }
  dns_send(query);
  return 0;
}

static int dns_receive(dns_query* query, io_buffer* iobuf, data_transfer_metadata* meta) {
  int rc = dns_reply(query, iobuf->data, io_buffer_length(iobuf), meta);
  io_buffer_free(iobuf);
  return rc;
}

static const interface_operation dns_resolv_ops[] = {
    INTF_OP(job_progress, dns_progress),
    INTF_OP(close, dns_done),
};
static constinit const interface_descriptor dns_resolv_desc =
    INTF_DESC(dns_query, resolv, dns_resolv_ops);
static const interface_operation dns_udp_ops[] = {
    INTF_OP(deliver, dns_receive),
    INTF_OP(close, dns_udp_close),
};
static constinit const interface_descriptor dns_udp_desc = INTF_DESC(dns_query, udp, dns_udp_ops);

static int dns_resolve(interface* resolv, const char* name, socket_address* sa) {
  int rc;
  if (!dns_config.total) return error(ZENXIO, MC_NET, DNS_MODULE, 2);
  // Only names without a dot are completed from the search list.
  size_t search_len = strchr(name, '.') ? 0 : dns_config.search_len;
  dns_query* query = static_cast<dns_query*>(heap_zalloc(sizeof(dns_query) + search_len));
  if (!query) return error(ZENOMEM, MC_NET, DNS_MODULE);
  reference_init(&query->refcnt, nullptr);
  interface_init(&query->resolv, &dns_resolv_desc, &query->refcnt);
  interface_init(&query->udp, &dns_udp_desc, &query->refcnt);
  retry_timer_init(&query->timer, dns_timer_expired, &query->refcnt);
  query->sa = *sa;
  if (search_len) memcpy(query->search_copy, dns_config.search, search_len);
  query->search.data = query->search_copy;
  query->search.len = search_len;
  dns_search_skip_padding(query);

  store_be16(query->packet + 2, DNS_FLAG_RD);
  store_be16(query->packet + 4, 1);
  query->name = {query->packet, DNS_HEADER_LEN, DNS_NAME_LIMIT};
  rc = dns_encode(name, query->packet + DNS_HEADER_LEN, DNS_MAX_NAME_LEN);
  if (rc < 0) goto err;
  if (static_cast<size_t>(rc) > DNS_MAX_NAME_LEN) {
    rc = error(ZEINVAL, MC_NET, DNS_MODULE);
    goto err;
  }
  query->offset = DNS_HEADER_LEN + static_cast<size_t>(rc) - 1;
  // A template of the IPv4 family asks for IPv4 addresses only.
  query->qtype_base = dns_config.ipv6_count && sa->family != AF_IPV4 ? DNS_TYPE_AAAA : DNS_TYPE_A;
  rc = dns_question(query, query->qtype_base);
  if (rc != 0) goto err;
  rc = data_transfer_open_socket(&query->udp, SOCKET_DATAGRAM, nullptr, nullptr);
  if (rc != 0) goto err;

  retry_timer_start_fixed(&query->timer, 0);
  interface_plug_both(&query->resolv, resolv);
  reference_put(&query->refcnt);
  return 0;

err:
  reference_put(&query->refcnt);
  return rc;
}

RESOLVER(dns_resolver, ZT_RESOLVER_DNS, "DNS", dns_resolve);

// ---- Configuration --------------------------------------------------------------------------

void dns_reset_for_test() {
  heap_free(dns_config.ipv4);
  heap_free(dns_config.ipv6);
  heap_free(dns_config.search);
  dns_config = dns_configuration{};
}

void dns_settings_apply() {
  dns_reset_for_test();
  void* data = nullptr;
  int len = setting_fetch_raw_alloc(nullptr, &dns_setting, &data);
  if (len >= 4) {
    dns_config.ipv4 = static_cast<uint32_t*>(data);
    dns_config.ipv4_count = static_cast<unsigned int>(len) / 4;
  } else if (len >= 0) {
    heap_free(data);
  }
  data = nullptr;
  len = setting_fetch_raw_alloc(nullptr, &dns6_setting, &data);
  if (len >= 16) {
    dns_config.ipv6 = static_cast<uint8_t(*)[16]>(data);
    dns_config.ipv6_count = static_cast<unsigned int>(len) / 16;
  } else if (len >= 0) {
    heap_free(data);
  }
  dns_config.total = dns_config.ipv4_count + dns_config.ipv6_count;

  data = nullptr;
  len = setting_fetch_raw_alloc(nullptr, &dnssl_setting, &data);
  if (len > 0) {
    dns_config.search = static_cast<uint8_t*>(data);
    dns_config.search_len = static_cast<size_t>(len);
    return;
  }
  if (len >= 0) heap_free(data);
  char* domain = nullptr;
  if (setting_fetch_string_alloc(nullptr, &domain_setting, &domain) >= 0 && domain) {
    int elen = dns_encode(domain, nullptr, 0);
    if (elen > 0) {
      dns_config.search = static_cast<uint8_t*>(heap_malloc(static_cast<size_t>(elen)));
      if (dns_config.search) {
        dns_encode(domain, dns_config.search, static_cast<size_t>(elen));
        dns_config.search_len = static_cast<size_t>(elen);
      }
    }
    heap_free(domain);
  }
}

SETTINGS_APPLICATOR(dns_applicator, ZT_APPLICATOR_DNS, dns_settings_apply);

FEATURE(feature_dns, ZT_FEATURE_DNS, "DNS", 23);

}  // namespace zuvo
