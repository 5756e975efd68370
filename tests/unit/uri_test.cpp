// URI parsing, formatting, escaping, resolution and the working URI.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/socket.h"
#include "core/uri.h"

using namespace zuvo;

namespace {

struct uri_holder {
  uri* u;
  explicit uri_holder(uri* p) : u(p) {}
  ~uri_holder() { uri_put(u); }
  uri* operator->() const { return u; }
};

std::string opt(const char* s) { return s ? std::string("=") + s : std::string("-"); }

std::string format(const uri* u) {
  char* text = uri_format_alloc(u);
  std::string s = text ? text : "<none>";
  heap_free(text);
  return s;
}

struct parse_case {
  const char* text;
  const char* fields[URI_FIELDS];  // scheme .. efragment; null = absent
  const char* formatted;           // null = same as the text
};

const parse_case parse_cases[] = {
    {"http://user:pass@example.com:8080/dir/file.efi?x=1&y=2#frag",
     {"http", nullptr, "user", "pass", "example.com", "8080", "/dir/file.efi", "/dir/file.efi",
      "x=1&y=2", "frag"}},
    {"http://[fe80::1]/boot", {"http", nullptr, nullptr, nullptr, "[fe80::1]", nullptr, "/boot",
                               "/boot", nullptr, nullptr}},
    {"http://[fe80::1]:81/boot", {"http", nullptr, nullptr, nullptr, "[fe80::1]", "81", "/boot",
                                  "/boot", nullptr, nullptr}},
    {"mailto:someone@example.com",
     {"mailto", "someone@example.com", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr}},
    // A digit in the scheme name: the whole text is a relative path.
    {"x1:foo", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "x1:foo", "x1:foo",
                nullptr, nullptr}},
    {"http://host/a%2Fb%20c", {"http", nullptr, nullptr, nullptr, "host", nullptr, "/a/b c",
                               "/a%2Fb%20c", nullptr, nullptr}},
    {"tftp://10.0.0.1", {"tftp", nullptr, nullptr, nullptr, "10.0.0.1", nullptr, nullptr,
                         nullptr, nullptr, nullptr}},
    {"file.efi", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "file.efi", "file.efi",
                  nullptr, nullptr}},
    {"?only", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "only",
               nullptr}},
    {"http://h/p##params", {"http", nullptr, nullptr, nullptr, "h", nullptr, "/p", "/p",
                            nullptr, nullptr},
     "http://h/p"},
    {"http://h/p##params=form", {"http", nullptr, nullptr, nullptr, "h", nullptr, "/p", "/p",
                                 nullptr, nullptr},
     "http://h/p"},
    {"http://u@h/", {"http", nullptr, "u", nullptr, "h", nullptr, "/", "/", nullptr, nullptr}},
    // A drive letter reads as a scheme with an opaque part.
    {"C:\\boot\\x", {"C", "\\boot\\x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr}},
};

TEST(UriParse, FieldsAndFormat) {
  for (const auto& c : parse_cases) {
    SCOPED_TRACE(c.text);
    uri_holder u(uri_parse(c.text));
    ASSERT_TRUE(u.u);
    for (unsigned int i = 0; i < URI_FIELDS; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(opt(uri_field(u.u, i)), opt(c.fields[i]));
    }
    EXPECT_EQ(u->params, nullptr);
    EXPECT_EQ(format(u.u), c.formatted ? c.formatted : c.text);
  }
}

TEST(UriParse, Port) {
  uri_holder a(uri_parse("http://h:0x10/"));
  uri_holder b(uri_parse("http://h:010/"));
  uri_holder c(uri_parse("http://h/"));
  EXPECT_EQ(uri_port(a.u, 80), 16u);
  EXPECT_EQ(uri_port(b.u, 80), 8u);
  EXPECT_EQ(uri_port(c.u, 80), 80u);
  EXPECT_EQ(uri_port(nullptr, 69), 69u);
}

TEST(UriEscape, FieldsAndSizing) {
  char buf[32];
  // High bytes and controls become %XX; the path keeps "/" but escapes ":".
  const char bytes[] = "a b\x80:/";
  EXPECT_EQ(uri_encode_field(URI_PATH, bytes, 6, buf, sizeof(buf)), 12u);
  EXPECT_STREQ(buf, "a%20b%80%3A/");
  EXPECT_EQ(uri_encode_string(URI_USER, "a/b%", buf, sizeof(buf)), 8u);
  EXPECT_STREQ(buf, "a%2Fb%25");
  // Already-encoded fields keep their "%".
  EXPECT_EQ(uri_encode_string(URI_EQUERY, "a%20b?", buf, sizeof(buf)), 6u);
  EXPECT_STREQ(buf, "a%20b?");
  // A short buffer is cut and terminated; the full length is returned.
  char small[5];
  EXPECT_EQ(uri_encode_string(URI_PATH, "x y z", small, sizeof(small)), 9u);
  EXPECT_STREQ(small, "x%20");
  EXPECT_EQ(uri_encode_string(URI_PATH, "x y z", nullptr, 0), 9u);
}

TEST(UriEscape, Decode) {
  char buf[16];
  size_t len = uri_decode("a%41%4%zz%", buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, len), std::string("aA\x04%zz%"));
  // Only `size` bytes are stored, the full length is returned.
  EXPECT_EQ(uri_decode("abc%20def", buf, 2), 7u);
  EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST(UriResolve, Paths) {
  struct {
    const char* base;
    const char* rel;
    const char* want;
  } cases[] = {
      {"/a/b/c", "../x", "/a/x"}, {"/a/b", "./", "/a/"},   {"/a/b", "/abs", "/abs"},
      {"/a", "x", "/x"},          {"/a/b/c", "../../..", "/"}, {"/a/b", ".", "/a/"},
      {"/a/b/", "c/../../d", "/a/d"}, {"/a/b", "/x/./y/../z", "/x/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.rel);
    char* got = uri_resolve_path(c.base, c.rel);
    ASSERT_TRUE(got);
    EXPECT_STREQ(got, c.want);
    heap_free(got);
  }
}

// Reference resolution examples of RFC 3986 section 5.4, and dot segments
// inside a path, which resolution removes.
TEST(UriResolve, Rfc3986Examples) {
  const char* base_text = "http://a/b/c/d;p?q";
  struct {
    const char* rel;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"//g", "http://g"},
      {"//u@g:81/x/./../y?z#f", "http://u@g:81/y?z#f"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"a/../../b/./c/..", "http://a/b/b/"},
      {"http://h/a/../b/.", "http://h/b/"},
  };
  uri_holder base(uri_parse(base_text));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    uri_holder rel(uri_parse(c.rel));
    uri_holder got(uri_resolve(base.u, rel.u));
    ASSERT_TRUE(got.u);
    EXPECT_EQ(format(got.u), c.want);
  }
}

TEST(UriResolve, KeepsCredentialsAndDecodesPath) {
  uri_holder base(uri_parse("http://u:p@h:81/dir/x?q#f"));
  uri_holder rel(uri_parse("a%20b"));
  uri_holder got(uri_resolve(base.u, rel.u));
  EXPECT_EQ(format(got.u), "http://u:p@h:81/dir/a%20b");
  EXPECT_STREQ(got->path, "/dir/a b");
  // Without a base, or with a scheme and a clean path, the relative URI
  // itself comes back.
  uri* same = uri_resolve(nullptr, rel.u);
  EXPECT_EQ(same, rel.u);
  uri_put(same);
  uri_holder absolute(uri_parse("http://h/a/b"));
  same = uri_resolve(base.u, absolute.u);
  EXPECT_EQ(same, absolute.u);
  uri_put(same);
  // A network-path reference takes nothing of the base's authority.
  uri_holder other(uri_parse("//g/x/../a%20b"));
  uri_holder moved(uri_resolve(base.u, other.u));
  EXPECT_EQ(format(moved.u), "http://g/a%20b");
  EXPECT_STREQ(moved->path, "/a b");
}

TEST(UriDuplicate, CopiesEveryField) {
  uri_holder u(uri_parse("http://u:p@h:1/e%20p?q#f"));
  uri_holder d(uri_duplicate(u.u));
  ASSERT_TRUE(d.u);
  for (unsigned int i = 0; i < URI_FIELDS; i++) {
    EXPECT_EQ(opt(uri_field(d.u, i)), opt(uri_field(u.u, i)));
    if (uri_field(u.u, i)) EXPECT_NE(uri_field(d.u, i), uri_field(u.u, i));
  }
}

// A test converter for dotted-quad IPv4 addresses.
const char* fake_ipv4_text(const socket_address* sa) {
  static char text[16];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", sa->address[0], sa->address[1], sa->address[2],
           sa->address[3]);
  return text;
}
int fake_ipv4_parse(const char*, socket_address*) { return -1; }
socket_address_converter fake_ipv4 = {AF_IPV4, fake_ipv4_text, fake_ipv4_parse};
socket_address_converter* fake_converters[] = {&fake_ipv4};

TEST(UriServerFilename, BareNamesBecomeTftp) {
  auto saved = sockaddr_converters_table;
  sockaddr_converters_table = {fake_converters, fake_converters + 1};
  socket_address server = {};
  server.family = AF_IPV4;
  const uint8_t addr[] = {192, 168, 0, 1};
  memcpy(server.address, addr, 4);

  uri_holder bare(uri_from_server_filename(&server, "boot/x.efi"));
  EXPECT_EQ(format(bare.u), "tftp://192.168.0.1/boot/x.efi");
  uri_holder drive(uri_from_server_filename(&server, "C:\\x.efi"));
  EXPECT_EQ(format(drive.u), "tftp://192.168.0.1/C:\\x.efi");
  uri_holder full(uri_from_server_filename(&server, "http://h/x"));
  EXPECT_EQ(format(full.u), "http://h/x");
  server.port = 0x4500;  // 69 in network order
  uri_holder port(uri_from_server_filename(&server, "x"));
  EXPECT_EQ(format(port.u), "tftp://192.168.0.1:69/x");
  EXPECT_EQ(uri_from_server_filename(&server, ""), nullptr);
  EXPECT_EQ(uri_from_server_filename(&server, nullptr), nullptr);
  server.family = 9;
  EXPECT_EQ(uri_from_server_filename(&server, "x"), nullptr);
  sockaddr_converters_table = saved;
}

TEST(WorkingUri, ChangeResolvesAgainstCurrent) {
  uri_holder a(uri_parse("http://h/dir/script"));
  uri_holder b(uri_parse("sub/next"));
  working_uri_change(a.u);
  working_uri_change(b.u);
  EXPECT_EQ(format(cwuri), "http://h/dir/sub/next");
  working_uri_change(nullptr);
  EXPECT_EQ(cwuri, nullptr);
}

}  // namespace

namespace {

TEST(UriParams, NamedListMovesToTheUri) {
  parameter_list form = {};
  reference_init(&form.refcnt, reference_free_static);
  form.name = "form";
  list_init(&form.parameters);
  list_insert_before(&form.list, &parameter_lists);
  uri_holder other(uri_parse("http://h/p##params=other"));
  EXPECT_EQ(other->params, nullptr);
  {
    uri_holder u(uri_parse("http://h/p##params=form"));
    EXPECT_EQ(u->params, &form);
    EXPECT_TRUE(list_empty(&parameter_lists));
    uri_holder dup(uri_duplicate(u.u));
    EXPECT_EQ(dup->params, &form);
    EXPECT_EQ(form.refcnt.count, 1);
  }
  EXPECT_EQ(form.refcnt.count, -1);
}

}  // namespace
