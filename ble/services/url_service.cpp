#include "url_service.h"

#include <algorithm>

namespace zelk::ble {

namespace {

struct DecodedChar {
  char32_t code_point;
  std::size_t length;
};

constexpr bool is_continuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the character at the start of `text`, which must not be empty. Only well-formed
// sequences count; anything else is the first byte alone, standing for its own value, so the
// read never goes past `text`.
DecodedChar decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  const DecodedChar single{lead, 1};
  if (lead < 0x80) return single;

  std::size_t length = 0;
  char32_t code_point = 0;
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;  // no overlong forms
    if (lead == 0xED) second_max = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;  // no overlong forms
    if (lead == 0xF4) second_max = 0x8F;  // nothing above U+10FFFF
  } else {
    return single;
  }
  if (text.size() < length) return single;
  if (byte(1) < second_min || byte(1) > second_max) return single;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return single;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return {code_point, length};
}

void append_code_point(UrlText& text, std::uint8_t code_point) {
  if (code_point < 0x80) {
    text.push_back(static_cast<char>(code_point));
  } else {
    text.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

void UrlService::set_url(std::string_view url) {
  std::size_t write = kScheme;
  std::size_t read = 0;
  for (std::size_t code = 0; code < kUrlSchemes.size(); ++code) {
    if (url.starts_with(kUrlSchemes[code])) {
      bytes_[write++] = static_cast<std::uint8_t>(code);
      read = kUrlSchemes[code].size();
      break;
    }
  }
  // Without a known scheme byte 6 takes the first URL byte and keeps its old value for an empty
  // URL. Prefixes and expansions are ASCII, so `read` always lands on a character boundary.
  while (read < url.size() && write < kSize) {
    const std::string_view rest = url.substr(read);
    const auto expansion = std::ranges::find_if(
        kUrlExpansions, [&](std::string_view text) { return rest.starts_with(text); });
    if (expansion != kUrlExpansions.end()) {
      bytes_[write++] = static_cast<std::uint8_t>(expansion - kUrlExpansions.begin());
      read += expansion->size();
      continue;
    }
    const DecodedChar decoded = decode_utf8(rest);
    // Only the low 8 bits of the code point fit: U+20AC is stored as 0xAC.
    bytes_[write++] = static_cast<std::uint8_t>(decoded.code_point & 0xFF);
    read += decoded.length;
  }
  bytes_[kLength] = static_cast<std::uint8_t>(write - 1);
}

void UrlText::append(std::string_view more) {
  const std::size_t count = std::min(more.size(), kCapacity - size_);
  std::copy_n(more.begin(), count, chars_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += count;
}

UrlText UrlService::url() const {
  const std::size_t length = bytes_[kLength];
  UrlText text;
  // L = 5 holds an empty URL: byte 6 lies outside the structure and is not read.
  if (length <= kScheme - 1) return text;
  const std::size_t last = std::min(length, kSize - 1);

  std::size_t index = kScheme;
  if (const std::uint8_t scheme = bytes_[kScheme]; scheme < kUrlSchemes.size()) {
    text.append(kUrlSchemes[scheme]);
    ++index;
  }
  for (; index <= last; ++index) {
    const std::uint8_t byte = bytes_[index];
    if (byte < kUrlExpansions.size()) {
      text.append(kUrlExpansions[byte]);
    } else {
      append_code_point(text, byte);
    }
  }
  return text;
}

std::span<const std::uint8_t> UrlService::structure() const {
  const std::size_t length = std::min<std::size_t>(bytes_[kLength], kSize - 1);
  return std::span(bytes_).first(length + 1);
}

}  // namespace zelk::ble
