// Decodes arbitrary 18-byte records, whatever their length byte says. Reads outside the record
// are caught by AddressSanitizer: the record is copied into a heap block of exactly 18 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ble/services/url_service.h"
#include "fuzz_input.h"
#include "utf8.h"

namespace {

using zelk::ble::UrlService;
using zelk::fuzz::require;

// The longest text 12 bytes can stand for: a scheme and eleven six-character expansions.
constexpr std::size_t kLongestUrl = 12 + 11 * 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UrlService::Bytes bytes{};
  std::copy_n(data, std::min(size, bytes.size()), bytes.begin());
  const auto service = std::make_unique<const UrlService>(UrlService::from_bytes(bytes));

  const std::string url(service->url().view());
  require(zelk::fuzz::valid_utf8(url), "the URL reads back as well-formed UTF-8");
  require(url.size() <= kLongestUrl, "the URL is no longer than 12 bytes can stand for");
  if (bytes[0] <= 5) require(url.empty(), "a record with L below 6 holds no URL");

  const auto structure = service->structure();
  const auto* const first = service->bytes().data();
  require(structure.data() == first, "the structure starts at byte 0");
  require(structure.size() == std::min<std::size_t>(bytes[0], 17) + 1,
          "the structure is bytes 0 to L, and never more than the record");
  require(std::equal(structure.begin(), structure.end(), bytes.begin()),
          "the structure is the record's own bytes");
  return 0;
}
