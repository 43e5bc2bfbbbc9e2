// Eddystone-URL service data in a fixed 18-byte record:
//   byte 0      L, the structure's length after byte 0 (0 until a URL is written, then 5..17)
//   bytes 1-3   16 AA FE
//   byte 4      frame type 0x10
//   byte 5      calibrated transmit power at 0 m, signed dBm
//   byte 6      scheme code 0..3, or the first URL byte when the URL has no known scheme
//   bytes 7-17  the compressed URL
// The structure is bytes 0 to L; bytes after L keep whatever earlier writes left there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "service_data.h"

namespace zelk::ble {

// Scheme prefixes by code; the longer "www." forms come first so that they win.
inline constexpr std::array<std::string_view, 4> kUrlSchemes = {"http://www.", "https://www.",
                                                                "http://", "https://"};

// Expansion texts by code; each form with a slash comes before the one without.
inline constexpr std::array<std::string_view, 14> kUrlExpansions = {
    ".com/", ".org/", ".edu/", ".net/", ".info/", ".biz/", ".gov/",
    ".com",  ".org",  ".edu",  ".net",  ".info",  ".biz",  ".gov"};

// A decoded URL, held inline. The structure holds at most twelve URL bytes after the scheme
// byte's place, each standing for at most six characters (".info/"), after a scheme prefix of at
// most twelve, so decoding needs no allocation.
class UrlText {
 public:
  static constexpr std::size_t kCapacity = 12 + 12 * 6;

  std::string_view view() const { return {chars_.data(), size_}; }
  // Implicit, like std::string's.
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  friend bool operator==(const UrlText& text, std::string_view other) {
    return text.view() == other;
  }

  // Appends as much of `more` as fits; with kCapacity above, that is always all of it.
  void append(std::string_view more);
  void push_back(char c) { append(std::string_view(&c, 1)); }

 private:
  std::array<char, kCapacity> chars_{};
  std::size_t size_ = 0;
};

class UrlService {
 public:
  static constexpr std::size_t kSize = 18;
  using Bytes = std::array<std::uint8_t, kSize>;

  // No URL yet (L = 0), transmit power -25 dBm.
  constexpr UrlService() = default;

  // A record exactly as given; its length byte may be anything, and every read stays within the
  // 18 bytes.
  static constexpr UrlService from_bytes(const Bytes& bytes) {
    UrlService service;
    service.bytes_ = bytes;
    return service;
  }

  // Compresses `url` (UTF-8) into the record, cutting whatever does not fit without notice.
  // Ill-formed UTF-8 (a stray, truncated, overlong or surrogate sequence) is taken one byte at a
  // time, each byte standing for the code point of its own value.
  void set_url(std::string_view url);

  // The URL decoded from the structure, as UTF-8. Gives "" while no URL is stored (L < 5) and for
  // an empty URL (L = 5); a length byte above 17 decodes the bytes up to the record's end.
  UrlText url() const;

  constexpr std::int8_t tx_power() const { return static_cast<std::int8_t>(bytes_[kTxPower]); }
  constexpr void set_tx_power(std::int8_t dbm) {
    bytes_[kTxPower] = static_cast<std::uint8_t>(dbm);
  }

  // Bytes 0 to L, or the whole record when L claims more than it holds.
  std::span<const std::uint8_t> structure() const;

  constexpr const Bytes& bytes() const { return bytes_; }

 private:
  static constexpr std::size_t kLength = 0;
  static constexpr std::size_t kTxPower = 5;
  static constexpr std::size_t kScheme = 6;
  static constexpr std::uint8_t kFrameTypeUrl = 0x10;
  static constexpr std::uint8_t kDefaultTxPower = 0xE7;  // -25 dBm
  static constexpr ServiceDataHead kHead = service_data_head(kEddystoneUuid, 0);

  Bytes bytes_{0, kHead.ad_type, kHead.uuid_low, kHead.uuid_high, kFrameTypeUrl, kDefaultTxPower};
};

}  // namespace zelk::ble
