#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ble/services/battery_service.h"
#include "ble/services/temperature_service.h"
#include "ble/services/url_service.h"

namespace zelk::ble {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::span<const std::uint8_t> span) {
  return {span.begin(), span.end()};
}

TEST(BatteryService, StartsAtZeroAndStoresEveryLevelUnchanged) {
  BatteryService battery;
  EXPECT_EQ(bytes_of(battery.structure()), (Bytes{0x04, 0x16, 0x0F, 0x18, 0x00}));
  EXPECT_EQ(battery.level(), 0);
  for (const std::uint8_t level : Bytes{100, 255, 7}) {
    battery.set_level(level);
    EXPECT_EQ(battery.level(), level);
    EXPECT_EQ(bytes_of(battery.structure()), (Bytes{0x04, 0x16, 0x0F, 0x18, level}));
  }
}

TEST(TemperatureService, SaturatingConversionCoversEveryFloatClass) {
  EXPECT_EQ(saturating_to_u32(std::numeric_limits<float>::quiet_NaN()), 0U);
  EXPECT_EQ(saturating_to_u32(-std::numeric_limits<float>::infinity()), 0U);
  EXPECT_EQ(saturating_to_u32(-0.0F), 0U);
  EXPECT_EQ(saturating_to_u32(0.999F), 0U);
  EXPECT_EQ(saturating_to_u32(1.0F), 1U);
  EXPECT_EQ(saturating_to_u32(3659.999755859375F), 3659U);
  EXPECT_EQ(saturating_to_u32(4294967040.0F), 4294967040U);  // the largest float below 2^32
  EXPECT_EQ(saturating_to_u32(4294967296.0F), 0xFFFFFFFFU);
  EXPECT_EQ(saturating_to_u32(std::numeric_limits<float>::infinity()), 0xFFFFFFFFU);
}

TEST(TemperatureService, RoundsBeyondTheFloatRangeToInfinity) {
  EXPECT_EQ(to_single(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_single(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_single(25.5), 25.5F);
  EXPECT_TRUE(std::isnan(to_single(std::nan(""))));
}

struct TemperatureRow {
  double input;
  Bytes stored;  // bytes 4 to 7
  double reads;
};

TEST(TemperatureService, EncodesAndDecodesTheWorkedExamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const TemperatureRow rows[] = {
      {0.0, {0x00, 0x00, 0x00, 0xFE}, 0},
      {25.5, {0xF6, 0x09, 0x00, 0xFE}, 25.5},
      {-1.25, {0x00, 0x00, 0x00, 0xFE}, 0},
      {36.6, {0x4B, 0x0E, 0x00, 0xFE}, 36.59000015258789},
      {37.0, {0x74, 0x0E, 0x00, 0xFE}, 37},
      {0.1, {0x0A, 0x00, 0x00, 0xFE}, 0.10000000149011612},
      {0.009, {0x00, 0x00, 0x00, 0xFE}, 0},
      {100.0, {0x10, 0x27, 0x00, 0xFE}, 100},
      {167772.15, {0x00, 0x00, 0x00, 0xFE}, 0},
      {200000.0, {0x00, 0x2D, 0x31, 0xFE}, 32227.83984375},
      {nan, {0x00, 0x00, 0x00, 0xFE}, 0},
      {inf, {0xFF, 0xFF, 0xFF, 0xFE}, 167772.15625},
      {-0.0, {0x00, 0x00, 0x00, 0xFE}, 0},
      {-inf, {0x00, 0x00, 0x00, 0xFE}, 0},
      {1e300, {0xFF, 0xFF, 0xFF, 0xFE}, 167772.15625},
  };
  for (const TemperatureRow& row : rows) {
    TemperatureService temperature;
    temperature.set_temperature(25.5);  // every row overwrites all three mantissa bytes
    temperature.set_temperature(row.input);
    Bytes expected{0x07, 0x16, 0x09, 0x18};
    expected.insert(expected.end(), row.stored.begin(), row.stored.end());
    EXPECT_EQ(bytes_of(temperature.structure()), expected) << row.input;
    EXPECT_EQ(static_cast<double>(temperature.temperature()), row.reads) << row.input;
  }
}

TEST(TemperatureService, DecodesAnyMantissaAndIgnoresTheExponentByte) {
  const auto reads = [](std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7) {
    return static_cast<double>(
        TemperatureService::from_bytes({0x07, 0x16, 0x09, 0x18, b4, b5, b6, b7}).temperature());
  };
  EXPECT_EQ(reads(0xF6, 0x09, 0x00, 0xFF), 25.5);
  EXPECT_EQ(reads(0xFF, 0xFF, 0xFF, 0xFE), 167772.15625);
  EXPECT_EQ(reads(0x01, 0x00, 0x00, 0xFE), 0.009999999776482582);
  EXPECT_EQ(reads(0xFF, 0xFF, 0x7F, 0xFE), 83886.0703125);  // the FLOAT's NaN is a number here
}

Bytes url_structure(std::string_view url) {
  UrlService service;
  service.set_url(url);
  return bytes_of(service.structure());
}

Bytes head(std::uint8_t length) {
  return {length, 0x16, 0xAA, 0xFE, 0x10, 0xE7};
}

Bytes concat(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct UrlRow {
  std::string written;
  Bytes structure;
  std::string reads;
};

TEST(UrlService, StartsUnsetWithDefaultTransmitPower) {
  const UrlService service;
  EXPECT_EQ(bytes_of(service.structure()), Bytes{0x00});
  EXPECT_EQ(service.url(), "");
  EXPECT_EQ(service.tx_power(), -25);
  EXPECT_EQ(bytes_of(service.bytes()), concat(head(0), Bytes(12, 0)));
}

TEST(UrlService, CompressesAndDecompressesTheTableRows) {
  const Bytes example{0x65, 0x78, 0x61, 0x6D, 0x70, 0x6C, 0x65};
  const UrlRow rows[] = {
      {"https://www.example.org/", concat(concat(head(0x0E), {0x01}), concat(example, {0x01})),
       "https://www.example.org/"},
      {"http://example.com", concat(concat(head(0x0E), {0x02}), concat(example, {0x07})),
       "http://example.com"},
      {"https://www.example.com/index",
       concat(concat(head(0x11), {0x01}), concat(example, {0x00, 0x69, 0x6E, 0x64})),
       "https://www.example.com/ind"},
      {"https://example.net/a.info/b",
       concat(concat(head(0x11), {0x03}), concat(example, {0x03, 0x61, 0x04, 0x62})),
       "https://example.net/a.info/b"},
      {"example.edu.gov", concat(head(0x0E), concat(example, {0x09, 0x0D})), "example.edu.gov"},
      {"abc.info", concat(head(0x09), {0x61, 0x62, 0x63, 0x0B}), "abc.info"},
      {".com/x", concat(head(0x07), {0x00, 0x78}), "http://www.x"},
      {"HTTP://x", concat(head(0x0D), {0x48, 0x54, 0x54, 0x50, 0x3A, 0x2F, 0x2F, 0x78}),
       "HTTP://x"},
      {"\u00e9.com/", concat(head(0x07), {0xE9, 0x00}), "\u00e9.com/"},
      {"http://www.", concat(head(0x06), {0x00}), "http://www."},
      {"abcdefghijklmnopqrstuvwxyz",
       concat(head(0x11), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}),
       "abcdefghijkl"},
      {"\u20ac", concat(head(0x06), {0xAC}), "\u00ac"},
      {"\U0001F600x", concat(head(0x07), {0x00, 0x78}), "http://www.x"},  // U+1F600 keeps 0x00
      {"", head(0x05), ""},
  };
  for (const UrlRow& row : rows) {
    UrlService service;
    service.set_url(row.written);
    EXPECT_EQ(bytes_of(service.structure()), row.structure) << row.written;
    EXPECT_EQ(service.url(), row.reads) << row.written;
  }
}

TEST(UrlService, ShorterRewriteKeepsTheOldTailOutsideTheStructure) {
  UrlService service;
  service.set_tx_power(-128);
  service.set_url("https://www.example.org/");
  service.set_url("abc.info");
  Bytes expected = concat(head(0x09), {0x61, 0x62, 0x63, 0x0B});
  expected[5] = 0x80;  // writing a URL leaves the transmit power alone
  EXPECT_EQ(bytes_of(service.structure()), expected);
  EXPECT_EQ(service.bytes()[14], 0x01);  // the first URL's ".org/" is still there
  EXPECT_EQ(service.url(), "abc.info");
  // An empty URL keeps byte 6 from the previous write but reads as empty.
  service.set_url("");
  EXPECT_EQ(service.bytes()[6], 0x61);
  EXPECT_EQ(service.url(), "");
}

TEST(UrlService, TakesIllFormedUtf8OneByteAtATime) {
  const struct {
    std::string written;
    Bytes stored;  // from byte 6
  } rows[] = {
      {"\xC3", {0xC3}},                                // truncated at the end of the input
      {"a\xE2\x82", {0x61, 0xE2, 0x82}},               // truncated three-byte sequence
      {"\xFF\x80x", {0xFF, 0x80, 0x78}},               // bytes that never start a character
      {"\xC0\xAF", {0xC0, 0xAF}},                      // overlong '/'
      {"\xED\xA0\x80", {0xED, 0xA0, 0x80}},            // a surrogate
      {"\xF4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}},  // above U+10FFFF
      {"\xE2\x82.com", {0xE2, 0x82, 0x07}},            // the expansion after it still matches
  };
  for (const auto& row : rows) {
    EXPECT_EQ(url_structure(row.written),
              concat(head(static_cast<std::uint8_t>(5 + row.stored.size())), row.stored));
  }
  // A lone byte inside a longer buffer does not swallow what follows it.
  const std::string bounded("\xE2\x82\xAC", 3);
  EXPECT_EQ(url_structure(std::string_view(bounded).substr(0, 2)),
            concat(head(0x07), {0xE2, 0x82}));
}

TEST(UrlService, ReadsStayWithinTheRecordWhateverTheLengthByte) {
  UrlService::Bytes record = {0x00, 0x16, 0xAA, 0xFE, 0x10, 0xE7, 0x01, 'a', 'b',
                              'c',  'd',  'e',  'f',  'g',  'h',  'i',  'j', 'k'};
  for (const std::uint8_t length : Bytes{1, 4}) {
    record[0] = length;
    const UrlService service = UrlService::from_bytes(record);
    EXPECT_EQ(service.url(), "");
    EXPECT_EQ(service.structure().size(), length + 1U);
  }
  for (const std::uint8_t length : Bytes{18, 200, 255}) {
    record[0] = length;
    const UrlService service = UrlService::from_bytes(record);
    EXPECT_EQ(service.url(), "https://www.abcdefghijk");
    EXPECT_EQ(bytes_of(service.structure()), bytes_of(record));
  }
}

}  // namespace
}  // namespace zelk::ble
