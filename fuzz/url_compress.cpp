// Compresses arbitrary bytes as a URL, twice into the same record (the second, shorter write
// runs over what the first left behind), and checks the record after each write.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ble/services/url_service.h"
#include "fuzz_input.h"
#include "utf8.h"

namespace {

using zelk::ble::UrlService;
using zelk::fuzz::require;

bool printable_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool has_scheme(std::string_view text) {
  return std::ranges::any_of(zelk::ble::kUrlSchemes,
                             [&](std::string_view scheme) { return text.starts_with(scheme); });
}

void check_write(const UrlService& before, const UrlService& after, std::string_view url) {
  const UrlService::Bytes& old_bytes = before.bytes();
  const UrlService::Bytes& bytes = after.bytes();
  const std::uint8_t length = bytes[0];
  require(length >= 5 && length <= 17, "L is 5..17 after a write");
  require(url.empty() == (length == 5), "L is 5 exactly for the empty URL");
  require(std::equal(bytes.begin() + 1, bytes.begin() + 6, old_bytes.begin() + 1),
          "a write leaves bytes 1 to 5 alone");
  require(std::equal(bytes.begin() + length + 1, bytes.end(), old_bytes.begin() + length + 1),
          "a write leaves the bytes after L alone");
  require(after.structure().size() == std::size_t{length} + 1u, "the structure is bytes 0 to L");

  const std::string decoded(after.url().view());
  require(zelk::fuzz::valid_utf8(decoded), "the URL reads back as well-formed UTF-8");
  // Printable ASCII holds no byte below 14, so every stored byte reads back as what it came from:
  // the text read back is the URL cut where the record filled up.
  if (printable_ascii(url) && has_scheme(url)) {
    require(url.starts_with(decoded), "the URL reads back as a prefix of itself");
    require(decoded == url || length == 17, "only a full record cuts the URL");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  UrlService service;
  UrlService before = service;
  service.set_url(url);
  check_write(before, service, url);

  const std::string_view shorter = url.substr(url.size() / 2);
  before = service;
  service.set_url(shorter);
  check_write(before, service, shorter);
  return 0;
}
