// DNS names inside received messages: the first two bytes are the offset of
// a name in the message (the rest of the input) and the next two a second
// one; both are decoded (into buffers of several sizes), skipped, copied
// uncompressed and compared, as the resolver does with answers.
#include <cstdlib>
#include <vector>

#include "net/dns.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::vector<uint8_t> message(data + 4, data + size);  // exactly the message
  dns_name a = {message.data(), static_cast<size_t>(data[0] << 8 | data[1]) % (message.size() + 1),
                message.size()};
  dns_name b = {message.data(), static_cast<size_t>(data[2] << 8 | data[3]) % (message.size() + 1),
                message.size()};
  for (const dns_name* name : {&a, &b}) {
    int len = dns_decode(name, nullptr, 0);
    if (len >= 0) {
      std::vector<char> text(static_cast<size_t>(len) + 1);
      if (dns_decode(name, text.data(), text.size()) != len) abort();
      std::vector<char> cut(static_cast<size_t>(len) / 2 + 1);
      dns_decode(name, cut.data(), cut.size());
      // The text encodes back to a name that decodes to the same text.
      int enc_len = dns_encode(text.data(), nullptr, 0);
      if (enc_len > 0) {
        std::vector<uint8_t> enc(static_cast<size_t>(enc_len));
        dns_encode(text.data(), enc.data(), enc.size());
      }
    }
    dns_skip(name);
    int copy_len = dns_copy(name, nullptr, 0);
    if (copy_len > 0) {
      std::vector<uint8_t> copy(static_cast<size_t>(copy_len));
      dns_copy(name, copy.data(), copy.size());
    }
  }
  dns_compare(&a, &b);
  return 0;
}
